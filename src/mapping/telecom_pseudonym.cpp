// PLMN, IMSI, MSISDN and byte-string pseudonyms, and the TBCD and PLMN identity codecs.
#include "mapping/telecom_pseudonym.h"

#include <algorithm>

#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/pseudonym_key.h"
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

// Candidates tried in order once the drawn ones are all taken: enough to cover every short class.
constexpr std::size_t kSweep = 100000;

// Steps the digits behind the first `fixed` characters like an odometer.
void next_digits(std::string& c, std::size_t fixed) {
    for (std::size_t k = c.size(); k-- > fixed;) {
        if (c[k] != '9') {
            ++c[k];
            return;
        }
        c[k] = '0';
    }
}

// Stores and returns the first candidate that differs from `original` and is unique in `family`. The
// candidates start at the family's counter, or keyed at a draw per original; when the drawn ones all
// stand for other originals, the digits behind the first `fixed` characters are swept in order, and
// when the sweep finds none either the run fails with the exhaustion diagnostic (`what` names the class).
template <class Make>
std::optional<std::string> first_unique(pktveil_run_context& run, std::string_view family, std::string_view original,
                                        std::size_t fixed, std::string_view what, Make&& make) {
    const std::uint64_t counter = pktveil_keyed_seed(run, family, original, pktveil_next_counter(run, family));
    const auto take = [&](const std::string& candidate) {
        if (candidate == original || !pktveil_text_anon_is_unique(run, family, original, candidate)) return false;
        pktveil_text_mapping_store(run, family, original, candidate);
        return true;
    };
    for (int i = 0; i < kCandidates; ++i) {
        std::string candidate = make(candidate_seed(counter, i));
        if (take(candidate)) return candidate;
    }
    const std::string class_name = std::string(what) + " of length " + std::to_string(original.size());
    if (pktveil_pseudonym_exhaustion_reported(run, family, class_name)) return std::nullopt;
    std::string candidate = make(candidate_seed(counter, 0));
    std::size_t values = 1;  // in the class, up to the sweep's bound
    for (std::size_t k = fixed; k < candidate.size() && values < kSweep; ++k) values *= 10;
    for (std::size_t i = 0; i < values && fixed < candidate.size(); ++i) {
        next_digits(candidate, fixed);
        if (take(candidate)) return candidate;
    }
    pktveil_report_pseudonym_exhausted(run, family, class_name);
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
    return first_unique(run, "plmn", digits, 1, "PLMN identities", [&](std::uint64_t seed) {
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
    return first_unique(run, "imsi", digits, prefix->size(), "IMSIs under one network", [&](std::uint64_t seed) {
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
    return first_unique(run, "msisdn", value, 0, "MSISDNs", [&](std::uint64_t seed) {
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
    // step apart. Keyed, the seed is a draw per family and value (both halves folded in).
    const std::uint64_t drawn = pktveil_keyed_seed(run, family, hex, pktveil_str_hash(key.c_str()));
    const auto seed = static_cast<std::uint32_t>(drawn ^ (drawn >> 32));
    std::vector<std::uint8_t> cand(value.size());
    // A candidate is taken when it is neither all zero (reads as unset) nor the original, and unused.
    const auto take = [&] {
        if (std::all_of(cand.begin(), cand.end(), [](std::uint8_t b) { return b == 0; })) return false;
        if (std::equal(cand.begin(), cand.end(), value.begin())) return false;
        const std::string cand_hex = pktveil_hex_lower(cand);
        if (!pktveil_text_anon_is_unique(run, family, hex, cand_hex)) return false;
        pktveil_text_mapping_store(run, family, hex, cand_hex);
        *out = cand;
        return true;
    };
    for (std::uint32_t step = 0; step < 256; ++step) {
        std::uint32_t x = seed ^ (step * 0x9E3779B9u);
        for (auto& b : cand) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        if (take()) return true;
    }
    // All drawn candidates taken: sweep the values in order (every one of a short string).
    const std::string class_name = "byte strings of length " + std::to_string(value.size());
    if (pktveil_pseudonym_exhaustion_reported(run, family, class_name)) return false;
    const std::size_t values = value.size() == 1 ? 256 : 65536;
    for (std::size_t i = 0; i < values; ++i) {
        for (std::size_t k = cand.size(); k-- > 0 && ++cand[k] == 0;) {
        }
        if (take()) return true;
    }
    pktveil_report_pseudonym_exhausted(run, family, class_name);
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
