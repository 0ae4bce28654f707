// PLMN, IMSI, MSISDN and byte-string pseudonyms, and the TBCD and PLMN identity codecs.
#include "mapping/telecom_pseudonym.h"

#include <algorithm>

#include "app/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "pipeline/edit_records.h"
#include "platform/engine.h"

namespace {

constexpr int kCandidates = 128;
constexpr std::uint8_t kFiller = 0x0F;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digit k (counting from 1) under `seed`: the digit rule every counter-seeded generator shares.
char generated_digit(std::uint64_t seed, std::size_t k) { return pktveil_shape_char_for_family({}, '0', seed, k - 1); }

std::uint64_t candidate_seed(std::uint64_t counter, int i) {
    return counter + PKTVEIL_SEED_STRIDE * static_cast<std::uint64_t>(i);
}

// Stores and returns the first candidate that differs from `original` and is unique in `family`.
template <class Make>
std::optional<std::string> first_unique(pktveil_run_context& run, std::string_view family, std::string_view original,
                                        Make&& make) {
    const std::uint64_t counter = pktveil_next_counter(run, family);
    for (int i = 0; i < kCandidates; ++i) {
        std::string candidate = make(candidate_seed(counter, i));
        if (candidate == original || !pktveil_text_anon_is_unique(run, family, original, candidate)) continue;
        pktveil_text_mapping_store(run, family, original, candidate);
        return candidate;
    }
    return std::nullopt;
}

// Length of an IMSI's PLMN prefix: a PLMN of the network mapped before decides (the tool cannot know
// the MNC length), else a sixth digit "0" is read as the start of the MSIN behind a two-digit MNC.
std::size_t imsi_prefix_length(const pktveil_run_context& run, std::string_view digits) {
    if (digits.size() <= 5) return 5;
    if (pktveil_text_mapping_find(run, "plmn", digits.substr(0, 6)) != nullptr) return 6;
    if (pktveil_text_mapping_find(run, "plmn", digits.substr(0, 5)) != nullptr) return 5;
    return digits[5] == '0' ? 5 : 6;
}

}  // namespace

bool pktveil_text_is_all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

std::optional<std::string> pktveil_lookup_or_create_plmn_mapping(pktveil_run_context& run, std::string_view digits) {
    if ((digits.size() != 5 && digits.size() != 6) || !pktveil_text_is_all_digits(digits)) return std::nullopt;
    if (const std::string* stored = pktveil_text_mapping_find(run, "plmn", digits)) return *stored;
    return first_unique(run, "plmn", digits, [&](std::uint64_t seed) {
        std::string c(digits.size(), '7');
        for (std::size_t k = 1; k < c.size(); ++k) c[k] = generated_digit(seed, k);
        return c;
    });
}

std::optional<std::string> pktveil_lookup_or_create_imsi_mapping(pktveil_run_context& run, std::string_view digits) {
    if (digits.size() <= 4 || !pktveil_text_is_all_digits(digits)) return std::nullopt;
    if (const std::string* stored = pktveil_text_mapping_find(run, "imsi", digits)) return *stored;
    if (pktveil_text_value_is_known_anon(run, "imsi", digits)) return std::string(digits);
    const std::size_t prefix_length = std::min(imsi_prefix_length(run, digits), digits.size());
    const std::optional<std::string> prefix =
        pktveil_lookup_or_create_plmn_mapping(run, digits.substr(0, prefix_length));
    if (!prefix) return std::nullopt;
    return first_unique(run, "imsi", digits, [&](std::uint64_t seed) {
        std::string c = *prefix;
        for (std::size_t k = 1; c.size() < digits.size(); ++k) c.push_back(generated_digit(seed, k));
        return c;
    });
}

std::optional<std::string> pktveil_lookup_or_create_msisdn_mapping(pktveil_run_context& run,
                                                                   std::string_view value) {
    if (value.empty()) return std::nullopt;
    if (const std::string* stored = pktveil_text_mapping_find(run, "msisdn", value)) return *stored;
    if (pktveil_text_value_is_known_anon(run, "msisdn", value)) return std::string(value);
    return first_unique(run, "msisdn", value, [&](std::uint64_t seed) {
        std::string c(value.size(), '0');
        for (std::size_t k = 1; k <= c.size(); ++k) c[k - 1] = generated_digit(seed, k);
        return c;
    });
}

bool pktveil_lookup_or_create_bytes_mapping(pktveil_run_context& run, std::string_view family,
                                            std::span<const std::uint8_t> value, std::vector<std::uint8_t>* out) {
    if (value.empty()) return false;
    const std::string hex = pktveil_hex_lower(value);
    if (const std::string* stored = pktveil_text_mapping_find(run, family, hex); stored != nullptr) {
        out->resize(value.size());
        return pktveil_hex_decode(*stored, *out);
    }
    if (pktveil_text_value_is_known_anon(run, family, hex)) {
        out->assign(value.begin(), value.end());
        return true;
    }
    std::string key(family);
    key += '|';
    key += hex;
    // Numerical Recipes' linear congruential generator, top byte of each step; seeds a golden-ratio
    // step apart.
    const std::uint32_t seed = pktveil_str_hash(key.c_str());
    std::vector<std::uint8_t> cand(value.size());
    for (std::uint32_t step = 0; step < 256; ++step) {
        std::uint32_t x = seed ^ (step * 0x9E3779B9u);
        for (auto& b : cand) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        if (std::all_of(cand.begin(), cand.end(), [](std::uint8_t b) { return b == 0; })) continue;
        if (std::equal(cand.begin(), cand.end(), value.begin())) continue;
        const std::string cand_hex = pktveil_hex_lower(cand);
        if (pktveil_text_anon_is_unique(run, family, hex, cand_hex)) {
            pktveil_text_mapping_store(run, family, hex, cand_hex);
            *out = cand;
            return true;
        }
    }
    return false;
}

bool pktveil_encode_tbcd_digits(std::string_view digits, std::span<std::uint8_t> out) {
    if (digits.empty() || out.size() < (digits.size() + 1) / 2 || !pktveil_text_is_all_digits(digits)) return false;
    std::fill(out.begin(), out.end(), std::uint8_t{0xFF});
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const auto d = static_cast<std::uint8_t>(digits[i] - '0');
        std::uint8_t& byte = out[i / 2];
        byte = i % 2 == 0 ? static_cast<std::uint8_t>((byte & 0xF0) | d) : static_cast<std::uint8_t>((byte & 0x0F) | d << 4);
    }
    return true;
}

bool pktveil_decode_tbcd_digits(std::span<const std::uint8_t> bytes, std::string* digits) {
    digits->clear();
    for (const std::uint8_t byte : bytes) {
        for (const std::uint8_t nibble : {static_cast<std::uint8_t>(byte & 0x0F), static_cast<std::uint8_t>(byte >> 4)}) {
            if (nibble == kFiller) continue;
            if (nibble > 9) return false;
            digits->push_back(static_cast<char>('0' + nibble));
        }
    }
    return !digits->empty();
}

bool pktveil_decode_plmn_bytes(std::span<const std::uint8_t> bytes, std::string* digits) {
    if (bytes.size() < 3) return false;
    const std::uint8_t mcc1 = bytes[0] & 0x0F, mcc2 = bytes[0] >> 4;
    const std::uint8_t mcc3 = bytes[1] & 0x0F, mnc3 = bytes[1] >> 4;
    const std::uint8_t mnc1 = bytes[2] & 0x0F, mnc2 = bytes[2] >> 4;
    if (mcc1 > 9 || mcc2 > 9 || mcc3 > 9 || mnc1 > 9 || mnc2 > 9 || (mnc3 > 9 && mnc3 != kFiller)) return false;
    digits->clear();
    for (const std::uint8_t d : {mcc1, mcc2, mcc3, mnc1, mnc2}) digits->push_back(static_cast<char>('0' + d));
    if (mnc3 != kFiller) digits->push_back(static_cast<char>('0' + mnc3));
    return true;
}

bool pktveil_encode_plmn_bytes(std::string_view digits, std::span<std::uint8_t> out) {
    if ((digits.size() != 5 && digits.size() != 6) || out.size() < 3 || !pktveil_text_is_all_digits(digits))
        return false;
    const auto d = [&](std::size_t i) { return static_cast<std::uint8_t>(digits[i] - '0'); };
    const std::uint8_t mnc3 = digits.size() == 6 ? d(5) : kFiller;
    out[0] = static_cast<std::uint8_t>(d(1) << 4 | d(0));
    out[1] = static_cast<std::uint8_t>(mnc3 << 4 | d(2));
    out[2] = static_cast<std::uint8_t>(d(4) << 4 | d(3));
    return true;
}
