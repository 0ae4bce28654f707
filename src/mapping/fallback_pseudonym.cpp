// Same-length text and byte fallbacks, stored per value and stepped past the pseudonyms taken already.
#include "mapping/fallback_pseudonym.h"

#include <algorithm>

#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/pseudonym_key.h"
#include "mapping/text_pseudonym.h"

namespace {

// Byte keystream of the unkeyed fallback: k(0) = counter + kKeyStart, then steps of kKeyStep (odd, so
// every residue mod 256 is visited before a repeat).
constexpr std::uint8_t kKeyStart = 0x5A;
constexpr std::uint8_t kKeyStep = 0x3B;
// Odd step between the keyed streams of successive attempts.
constexpr std::uint64_t kAttemptStride = 0xD1B54A32D192ED03ULL;
// Drawn candidates before the sweep, and the sweep's bound: every value of a short class is reached.
constexpr std::uint32_t kDrawn = 256;
constexpr std::size_t kSweep = 100000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Steps the letters and digits of `text` like an odometer, each within its class (others stay).
void next_text(std::string& text) {
    for (std::size_t k = text.size(); k-- > 0;) {
        char& c = text[k];
        if (is_digit(c)) {
            if (c != '9') return void(++c);
            c = '0';
        } else if (is_upper(c)) {
            if (c != 'Z') return void(++c);
            c = 'A';
        } else if (is_lower(c)) {
            if (c != 'z') return void(++c);
            c = 'a';
        }
    }
}

// Values of `text`'s class (digits 10, letters 26 per place), up to kSweep.
std::size_t text_class_size(std::string_view text) {
    std::size_t n = 1;
    for (const char c : text) {
        if (n >= kSweep) break;
        if (is_digit(c)) n *= 10;
        else if (is_upper(c) || is_lower(c)) n *= 26;
    }
    return std::min(n, kSweep);
}

void next_bytes(std::vector<std::uint8_t>& bytes) {
    for (std::size_t k = bytes.size(); k-- > 0 && ++bytes[k] == 0;) {
    }
}

std::string table_key(std::string_view kind, std::string_view family, std::string_view value) {
    std::string key(kind);
    key.append(family).push_back('|');
    key.append(value);
    return key;
}

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::optional<std::string> pktveil_unique_same_length_text_fallback(pktveil_run_context& run,
                                                                    std::string_view family,
                                                                    std::string_view value,
                                                                    std::string_view material) {
    std::optional<std::string> first = pktveil_generate_same_length_text_fallback(value, material);
    // Without a letter or digit there is nothing to replace: the value comes back as it is.
    if (!first || *first == value) return first;
    pktveil_text_tables& t = *run.text_tables;
    const std::string stored_key = table_key("text|", family, value);
    if (const auto* stored = t.fallbacks.find(stored_key)) return stored->second;
    const auto take = [&](const std::string& candidate) {
        if (candidate == value || !pktveil_text_anon_is_unique(run, family, value, candidate)) return false;
        t.fallbacks.try_emplace(stored_key, candidate);
        return true;
    };
    std::string candidate = std::move(*first);
    if (take(candidate)) return candidate;
    const std::string class_name = "same-length texts of length " + std::to_string(value.size());
    if (pktveil_pseudonym_exhaustion_reported(run, family, class_name)) return std::nullopt;
    for (std::size_t i = 0, n = text_class_size(value); i < n; ++i) {
        next_text(candidate);
        if (take(candidate)) return candidate;
    }
    pktveil_report_pseudonym_exhausted(run, family, class_name);
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> pktveil_unique_binary_fallback(pktveil_run_context& run,
                                                                        std::string_view key,
                                                                        std::span<const std::uint8_t> original) {
    if (original.empty()) return std::nullopt;
    pktveil_text_tables& t = *run.text_tables;
    const std::string stored_key = table_key("bytes|", key, as_text(original));
    if (const auto* stored = t.fallbacks.find(stored_key))
        return std::vector<std::uint8_t>(stored->second.begin(), stored->second.end());
    const auto k0 = static_cast<std::uint8_t>(pktveil_next_counter(run, key) + kKeyStart);
    const bool keyed = pktveil_pseudonym_keyed(run);
    // Keyed, the mask is a keyed stream per value: without the key it cannot be taken off.
    const std::uint64_t seed = keyed ? pktveil_keyed_seed(run, key, original, 0) : 0;
    std::vector<std::uint8_t> candidate(original.begin(), original.end());
    const auto make = [&](std::uint32_t attempt) {
        std::copy(original.begin(), original.end(), candidate.begin());
        if (keyed) {
            const std::uint64_t s = seed + kAttemptStride * attempt;
            std::uint64_t word = 0;
            for (std::size_t i = 0; i < candidate.size(); ++i) {
                if (i % 8 == 0) word = pktveil_splitmix64_mix(s + PKTVEIL_SPLITMIX_GAMMA * (i / 8 + 1));
                candidate[i] ^= static_cast<std::uint8_t>(word >> (8 * (i % 8)));
            }
            return;
        }
        auto k = static_cast<std::uint8_t>(k0 + attempt);
        for (std::uint8_t& b : candidate) {
            b ^= k;
            k = static_cast<std::uint8_t>(k + kKeyStep);
        }
    };
    const auto take = [&]() {
        if (std::equal(candidate.begin(), candidate.end(), original.begin())) return false;
        const std::string text(candidate.begin(), candidate.end());
        const auto [owner, added] = t.fallback_owners.try_emplace(table_key("", key, text), as_text(original));
        if (!added && owner->second != as_text(original)) return false;
        t.fallbacks.try_emplace(stored_key, text);
        return true;
    };
    for (std::uint32_t attempt = 0; attempt < kDrawn; ++attempt) {
        make(attempt);
        if (take()) return candidate;
    }
    const std::string class_name = "byte strings of length " + std::to_string(original.size());
    if (pktveil_pseudonym_exhaustion_reported(run, key, class_name)) return std::nullopt;
    std::size_t values = 1;
    for (std::size_t k = 0; k < candidate.size() && values < kSweep; ++k) values *= 256;
    for (std::size_t i = 0; i < std::min(values, kSweep); ++i) {
        next_bytes(candidate);
        if (take()) return candidate;
    }
    pktveil_report_pseudonym_exhausted(run, key, class_name);
    return std::nullopt;
}
