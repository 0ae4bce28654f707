#pragma once
// Same-length, shape-preserving text and host-name pseudonyms, drawn per family from order of first
// appearance, per-family counters and fixed mixing constants (no randomness, no key).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mapping/known_text_scan.h"
#include "mapping/literal_set.h"
#include "mapping/text_table.h"

struct pktveil_run_context;

// Seed constants shared by every counter-seeded generator of the tool.
inline constexpr std::uint64_t PKTVEIL_SPLITMIX_GAMMA = 0x9E3779B97F4A7C15ULL;  // SplitMix64 increment
inline constexpr std::uint64_t PKTVEIL_SEED_STRIDE = 0xA24BAED4963EE407ULL;  // odd; step between candidates

// One value of the params file with its pseudonym, in file order.
struct pktveil_param_mapping {
    std::string original;
    std::string anonymized;
};

template <typename Value>
using pktveil_text_map = pktveil_text_table<Value>;

// Process-wide text pseudonym state (kept across the files of a batch-coherent run). The per-family
// counters are the mapping registry's (pktveil_next_counter).
struct pktveil_text_tables {
    // "family|original" (IP literals: "family|canonical|text") -> pseudonym; hashed by parts, so that
    // a lookup by family and original builds no key.
    pktveil_text_table<std::string, pktveil_family_key_hash> text_mappings;
    // "family|pseudonym" and "shared-base|pseudonym" -> the original it stands for.
    pktveil_text_map<std::string> anon_reverse_index;
    // Family part of every text_mappings key -> its entries in order of insertion, and the number of
    // stores into that family (the payload scanners' literal lists are rebuilt when it moves). Entries
    // of a text table keep their address when it grows.
    struct family_entries {
        std::vector<const pktveil_text_map<std::string>::value_type*> entries;
        std::uint64_t generation = 0;
    };
    // Looked up by the family part of a key as it is (the hash equals std::hash<std::string>'s, so the
    // iteration order is the plain map's).
    std::unordered_map<std::string, family_entries, pktveil_text_key_hash, std::equal_to<>> text_families;
    std::uint64_t family_stores = 0;  // stores into any family: a list whose count is current is too
    // Known originals the payload scanners search for, per scanned family, with the sum of the
    // generations of the families they were drawn from (rebuilt when it moves).
    struct literal_list {
        std::uint64_t stamp = 0;
        std::uint64_t family_stores = 0;  // the tables' count when the stamp was last found current
        // Stores into those families that added no entry, and how many entries of each family the list
        // has seen: while no store replaced a pseudonym, only the entries added since are read again.
        std::uint64_t restores = 0;
        std::vector<std::pair<const family_entries*, std::size_t>> drawn;
        std::shared_ptr<const pktveil_literal_set> originals;
    };
    pktveil_text_map<literal_list> literal_lists;
    // Original part of every text_mappings key -> number of keys carrying it (uniqueness test index).
    pktveil_text_map<std::uint32_t> mapped_originals;
    // Host name -> (place of its family in the label-wise lookup order, pseudonym): the pseudonym of the
    // first label-wise family holding the name, found in one lookup instead of one per family.
    pktveil_text_map<std::pair<std::size_t, std::string>> hostname_index;
    // "ipv4|canonical|text" / "ipv6|canonical|text" -> pseudonym stored under any family of that base.
    pktveil_text_map<std::string> ip_text_index;
    // Printable strings of the inputs: no pseudonym may equal one of them (pktveil_known_texts_settled).
    pktveil_known_texts known_raw_texts;
    // Values no pseudonym may contain (PKTVEIL_FORBIDDEN_LITERALS_FILE).
    std::vector<std::string> forbidden_literals;
    // Params values and their pseudonyms, in file order.
    std::vector<pktveil_param_mapping> param_mappings;
    // Same-length fallbacks: "text|family|value" and "bytes|key|value" -> fallback (mapping/fallback_pseudonym.h).
    pktveil_text_map<std::string> fallbacks;
    // "key|fallback bytes" -> the original bytes it stands for.
    pktveil_text_map<std::string> fallback_owners;
    // While set, every key newly added to text_mappings is appended here (a pass that searches for
    // known originals follows the mappings it makes itself).
    std::vector<std::string>* new_key_journal = nullptr;
    // Stored pseudonyms (values of text_mappings, by address) that passed the uniqueness test, with the
    // tables' change count then: while the count stands still the test would pass again.
    std::unordered_map<const std::string*, std::uint64_t> unique_stored;
};

// Options of a text rule's transform: digits-only keeps everything but digits, zero-fill writes "0"
// everywhere, a mask character (non-zero) replaces every letter and digit.
struct pktveil_text_options {
    bool digits_only = false;
    bool zero_fill = false;
    char mask = 0;
};

// --- counters and tables ---------------------------------------------------------------------------

// Stored pseudonym of `original` in `family` (key "family|original"), or null.
const std::string* pktveil_text_mapping_find(const pktveil_run_context& run, std::string_view family,
                                             std::string_view original);

// Number of stored mappings whose family has the base `base` (the family up to its first ':').
std::uint32_t pktveil_text_mapping_count_for_base(const pktveil_run_context& run, std::string_view base);

// Stores (or replaces) the pseudonym of `original` in `family`, keeping the uniqueness indexes in step.
void pktveil_text_mapping_store(pktveil_run_context& run, std::string_view family, std::string_view original,
                                std::string_view pseudonym);

// Keeps text_families in step after a store of `entry` (inserted or replaced) into text_mappings.
void pktveil_text_family_note_store(pktveil_text_tables& t, const pktveil_text_map<std::string>::value_type& entry,
                                    bool inserted);

// True when `text` was handed out as a pseudonym in `family`.
[[nodiscard]] bool pktveil_text_is_known_pseudonym(const pktveil_run_context& run, std::string_view family,
                                                   std::string_view text);

// True when a pseudonym text must not be handed out: it contains a forbidden literal, or it is a raw
// text of the input other than the original's (also the address allocator's conflict hook).
bool pktveil_text_literal_conflicts(const pktveil_run_context& run, std::string_view candidate,
                                    std::string_view original);

// Records candidate -> original in the reverse index under the family and its shared base (kept when
// present).
void pktveil_text_register_anon(pktveil_run_context& run, std::string_view family, std::string_view original,
                                std::string_view candidate);

// --- classification --------------------------------------------------------------------------------

// True when `family` equals `base` or starts with base followed by ':'.
bool pktveil_family_has_prefix(std::string_view family, std::string_view base);
// Host-name families whose values are mapped label by label.
bool pktveil_is_labelwise_hostname_family(std::string_view family);
// Report type of a family's mapping events ("text" for an empty family).
const char* pktveil_map_type_for_family(std::string_view family);
// Transform name of a family's mapping events; "pseudonymize_msisdn" whenever `is_msisdn`.
const char* pktveil_transform_name_for_family(std::string_view family, bool is_msisdn);
// Shared base the family also counts under for uniqueness (empty when none).
std::string_view pktveil_text_family_shared_base(std::string_view family);

// --- recognizers -----------------------------------------------------------------------------------

bool pktveil_text_is_ipv4_literal(std::string_view text);  // digits and dots, exactly three dots
bool pktveil_text_is_ipv6_literal(std::string_view text);  // hex digits and colons, two colons or more
bool pktveil_text_looks_like_hostname_literal(
    std::string_view text);  // letters/digits/-._, a letter, inner dots
bool pktveil_span_should_use_digit_only_identifier(std::string_view text);  // a digit and no letter

// --- generation ------------------------------------------------------------------------------------

// SplitMix64 finalizer.
std::uint64_t pktveil_splitmix64_mix(std::uint64_t z);
// Character `c` at `position` under `seed`: digits and letters keep their class, others stay.
char pktveil_shape_char_for_family(std::string_view family, char c, std::uint64_t seed, std::size_t position);
// Same-length text for `value` under `seed`, never reading as an IPv4 literal unless the value was one.
std::string pktveil_generate_text_replacement(std::string_view family, std::string_view value,
                                              std::uint64_t seed, const pktveil_text_options& opts);
// Replaces the first digit of a digits-and-three-dots text by a letter, so it never reads as an address.
void pktveil_rewrite_hostname_like_output(std::string& text, std::uint64_t seed);

// Structured generators; null when the value does not fit the structure.
std::optional<std::string> pktveil_generate_structured_sip_uri_replacement(std::string_view value,
                                                                           std::uint64_t seed);
std::optional<std::string> pktveil_generate_structured_sdp_phone_replacement(std::string_view value,
                                                                             std::uint64_t seed);
// A decimal SSRC of RFC 5576 (at most 4294967295) as another of its digit count; null for other text.
std::optional<std::string> pktveil_generate_structured_ssrc_replacement(std::string_view value,
                                                                       std::uint64_t seed);
std::optional<std::string> pktveil_generate_structured_diameter_service_context_replacement(
    std::string_view value, std::uint64_t seed);

// --- uniqueness ------------------------------------------------------------------------------------

// True (and registers candidate -> original) when `candidate` stands for no other value of the run.
bool pktveil_text_anon_is_unique(pktveil_run_context& run, std::string_view family, std::string_view original,
                                 std::string_view candidate);
// The same test for the pseudonym `stored` that text_mappings holds for (family, original), passed at
// once when it passed before and no table it reads has changed since (every field occurrence of a
// known value asks again).
bool pktveil_stored_text_anon_is_unique(pktveil_run_context& run, std::string_view family,
                                        std::string_view original, const std::string& stored);
// True when `value` is already a pseudonym handed out in the family or its shared base.
bool pktveil_text_value_is_known_anon(const pktveil_run_context& run, std::string_view family,
                                      std::string_view value);

// --- lookups ---------------------------------------------------------------------------------------

// The pseudonym pktveil_lookup_or_create_text_mapping returns at once for a value already mapped: the
// stored one when it has the value's length and differs from it; null when that call must be made
// (nothing stored yet, or a subscriber or network identity family, which has mappings of its own).
// Valid until the next store; the repeat of a known value costs one table probe and no copy.
const std::string* pktveil_text_mapping_ready(const pktveil_run_context& run, std::string_view family,
                                              std::string_view value);

// The family's pseudonym of `value`, created on first use; null when none can be made.
std::optional<std::string> pktveil_lookup_or_create_text_mapping(pktveil_run_context& run,
                                                                 std::string_view family,
                                                                 std::string_view value,
                                                                 const pktveil_text_options& opts = {});
// Pseudonym of an IPv4 literal written as text, in the text's own octet widths; null when it cannot be.
std::optional<std::string> pktveil_lookup_or_create_ipv4_text_mapping(pktveil_run_context& run,
                                                                      std::string_view family,
                                                                      std::string_view text);
// Pseudonym of an IPv6 literal written as text, in the text's own group layout; null when it cannot be.
std::optional<std::string> pktveil_lookup_or_create_ipv6_text_mapping(pktveil_run_context& run,
                                                                      std::string_view family,
                                                                      std::string_view text);
// Pseudonym of `value` under any unqualified label-wise host-name family, or null.
const std::string* pktveil_lookup_existing_hostname_text_mapping(const pktveil_run_context& run,
                                                                 std::string_view value);
// Pseudonym stored for (canonical, text) under any family of base "ipv4" or "ipv6", or null.
const std::string* pktveil_lookup_existing_ip_text_mapping(const pktveil_run_context& run,
                                                           std::string_view base, std::string_view canonical,
                                                           std::string_view text);

// --- candidates for the text patcher ---------------------------------------------------------------

// A unique same-length candidate seeded from family and original; null when none.
std::optional<std::string> pktveil_generate_unique_text_candidate(pktveil_run_context& run,
                                                                  std::string_view family,
                                                                  std::string_view value, std::size_t length,
                                                                  std::string_view original,
                                                                  const pktveil_text_options& opts);
// Candidate for 1- and 2-character values; null when none differs.
std::optional<std::string> pktveil_generate_short_text_fallback_candidate(pktveil_run_context& run,
                                                                          std::string_view family,
                                                                          std::string_view value,
                                                                          const pktveil_text_options& opts);
// Text of `value`'s length, classes from `value`, material from `key`; null for an empty value.
std::optional<std::string> pktveil_generate_same_length_text_fallback(std::string_view value,
                                                                      std::string_view key);

// --- family selection ------------------------------------------------------------------------------

// Flags a text patcher derives from its rule's transform.
struct pktveil_family_flags {
    bool hostname = false;
    bool identifier = false;
    bool zero = false;
    char mask = 0;
};

// Family for a field: `abbrev` null for a field without header information; `transform` is the rule's
// transform kind number; `identity_group` empty when the rule has none.
std::string pktveil_select_text_family_for(const char* abbrev, std::uint32_t field_length,
                                           std::string_view identity_group, int transform,
                                           const pktveil_family_flags& flags);
// The same family written into *out, whose buffer is reused.
void pktveil_select_text_family_into(std::string* out, const char* abbrev, std::uint32_t field_length,
                                     std::string_view identity_group, int transform,
                                     const pktveil_family_flags& flags);
