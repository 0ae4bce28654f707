#pragma once
// Known replacements: every mapping made so far as an (original bytes -> replacement bytes) pair,
// longest first, for the passes that look for surviving originals in whole packets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct pktveil_run_context;

struct pktveil_known_replacement {
    std::string family;
    std::optional<std::string> original_text;  // for reports
    std::optional<std::string> anonymized_text;
    std::vector<std::uint8_t> original;  // same non-zero length as replacement, different bytes
    std::vector<std::uint8_t> replacement;
    std::uint8_t first_byte = 0;  // original[0] and its ASCII lower-case form
    std::uint8_t first_byte_lower = 0;
    bool text_match = false;  // printable text form: a match must stand on token boundaries
    bool host_like = false;   // label-wise, "callid-host" or "dnn" family: matches ignore ASCII case
    bool dotted = false;      // host-like with a dotted original: takes part in host-suffix matching
    // The text of a params value: the user declared it sensitive, so it is matched wherever it occurs
    // (no token boundary) and in every packet, also those a protocol path owns.
    bool params_value = false;
    bool numeric = false;     // the original is all digits: only a digit next to it breaks a text match
};

// Builds the list fresh from the text, IPv4, IPv6 and params mappings; `strict` (leak verification)
// leaves out SIP users, charging and session identifiers and originals that look like pseudonyms. The
// text of every params value is in it, with a same-length stand-in where an address pseudonym is
// written shorter or longer than the value.
[[nodiscard]] std::vector<pktveil_known_replacement> pktveil_build_known_replacements(
    const pktveil_run_context& run, bool strict);

// Entries for the text mappings of `mapping_keys` only (keys of text_mappings made after a list was
// built), longest first; `keys` is the set of entries already present, as pktveil_add_known_replacement
// keeps it.
[[nodiscard]] std::vector<pktveil_known_replacement> pktveil_build_known_replacements_for_keys(
    const pktveil_run_context& run, std::span<const std::string> mapping_keys, std::unordered_set<std::string>& keys);

// Adds one entry unless the lengths differ or are zero, the bytes are equal, or (family, text match,
// original, replacement) is already in `keys`.
void pktveil_add_known_replacement(std::vector<pktveil_known_replacement>& list,
                                   std::unordered_set<std::string>& keys, std::string_view family,
                                   std::string_view original, std::string_view replacement,
                                   std::optional<std::string_view> original_text,
                                   std::optional<std::string_view> anonymized_text, bool text_match);

// Whether a value of `family` is worth searching for in whole packets (not a keyword, long enough).
[[nodiscard]] bool pktveil_forced_text_candidate_is_viable(std::string_view family, std::string_view value);
