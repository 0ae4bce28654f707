#pragma once
// Mobile-network identities: PLMN, IMSI and MSISDN pseudonyms of their own shape, same-length byte
// pseudonyms, and the digit encodings of 3GPP TS 24.008 / TS 29.002 (TBCD and the 3-byte PLMN identity).
//
// Every mapping is stored in the text mappings ("plmn|digits", "imsi|digits", "msisdn|value",
// "family|hex") and checked by the text uniqueness test, so no two originals of a family ever share a
// pseudonym. With a pseudonym key the candidates start at a keyed draw per original instead of the
// family's counter. A null result means the value is not of the identity's shape, or the class has no
// unused value left: then the fatal exhaustion diagnostic has been emitted and the run fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pktveil_run_context;

// ---- Pseudonyms ----

// PLMN identity of 5 or 6 digits -> another of the same length whose MCC starts with 7; null for any
// other length, a non-digit, or when no unique candidate is left.
[[nodiscard]] std::optional<std::string> pktveil_lookup_or_create_plmn_mapping(pktveil_run_context& run,
                                                                               std::string_view digits);

// IMSI of more than 4 digits -> the pseudonym of its PLMN prefix (5 or 6 digits: a PLMN mapped before
// decides, else the sixth digit "0" means 5) followed by generated digits. An IMSI that is already a
// pseudonym comes back unchanged. Null for 4 digits or fewer, a non-digit, or no unique candidate.
[[nodiscard]] std::optional<std::string> pktveil_lookup_or_create_imsi_mapping(pktveil_run_context& run,
                                                                               std::string_view digits);

// MSISDN -> a digit string of the same length (every character becomes a digit: callers keep prefixes
// and non-digits themselves). A value that is already a pseudonym comes back unchanged. Null for an
// empty value or when no unique candidate is left.
[[nodiscard]] std::optional<std::string> pktveil_lookup_or_create_msisdn_mapping(pktveil_run_context& run,
                                                                                 std::string_view value);

// Same-length byte pseudonym of `value` in `family` (key family|hex): the stored one, else the first
// unique candidate of a hash-seeded (keyed: HMAC-seeded) linear congruential sequence, so it depends
// only on family and value (and key); never all zero. False when none is left (reported as exhaustion).
[[nodiscard]] bool pktveil_lookup_or_create_bytes_mapping(pktveil_run_context& run, std::string_view family,
                                                          std::span<const std::uint8_t> value,
                                                          std::vector<std::uint8_t>* out);

// ---- Wire encodings ----

// TBCD: first digit in the low nibble, second in the high nibble; the output is first filled with 0xFF
// so an odd count ends in the filler nibble and unused bytes stay filler. False for no digits, a
// non-digit, or an output shorter than (count + 1) / 2 bytes.
[[nodiscard]] bool pktveil_encode_tbcd_digits(std::string_view digits, std::span<std::uint8_t> out);

// Digits of TBCD bytes: a nibble 0-9 is a digit, 0xF is filler and skipped, 0xA-0xE fails. False also
// when no digit results.
[[nodiscard]] bool pktveil_decode_tbcd_digits(std::span<const std::uint8_t> bytes, std::string* digits);

// The 3-byte PLMN identity: MCC2|MCC1, MNC3|MCC3, MNC2|MNC1 (high|low nibble), MNC3 = 0xF for a
// two-digit MNC. Digits come out as MCC1 MCC2 MCC3 MNC1 MNC2 [MNC3]; false when a digit nibble exceeds 9
// or MNC3 is neither a digit nor 0xF.
[[nodiscard]] bool pktveil_decode_plmn_bytes(std::span<const std::uint8_t> bytes, std::string* digits);
// The inverse, for 5 or 6 digits; false for any other input or an output shorter than 3 bytes.
[[nodiscard]] bool pktveil_encode_plmn_bytes(std::string_view digits, std::span<std::uint8_t> out);

// True when every character is an ASCII digit (false for an empty text).
[[nodiscard]] bool pktveil_text_is_all_digits(std::string_view text);
