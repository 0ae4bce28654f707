#pragma once
// Same-length fallbacks that stay injective: the pseudonym a patcher writes when the one it drew has
// another length (texts), or when no pseudonym of the value's kind exists (bytes).
//
// A fallback is stored per value, so a value met again gets the same one, and checked against the
// pseudonyms handed out before (texts: every pseudonym of the family; bytes: every fallback of the
// key); a taken candidate is stepped to the next one of the same character classes. When the class
// has no unused value left the exhaustion diagnostic is emitted and the result is null: the run fails
// rather than give two originals one pseudonym.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pktveil_run_context;

// Text of `value`'s length for `family`, its first candidate built from `value`'s classes and
// `material` (the pseudonym of another length). Null for an empty value or when none is left.
[[nodiscard]] std::optional<std::string> pktveil_unique_same_length_text_fallback(pktveil_run_context& run,
                                                                                  std::string_view family,
                                                                                  std::string_view value,
                                                                                  std::string_view material);

// Bytes of `original`'s length under `key` (a field abbreviation): the original masked by a
// counter-started keystream, or keyed by a keyed stream per value. Null for an empty original or when
// none is left.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> pktveil_unique_binary_fallback(
    pktveil_run_context& run, std::string_view key, std::span<const std::uint8_t> original);
