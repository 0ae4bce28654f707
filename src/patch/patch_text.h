#pragma once
// Text field patcher: host names, user names, realms and other text fields rewritten in place with
// their same-length pseudonym; plus the small text writers the payload rewriters share.

#include <cstddef>
#include <string>
#include <string_view>

#include "mapping/text_pseudonym.h"
#include "pipeline/packet_context.h"
#include "platform/field_tree.h"

struct pktveil_run_context;
struct pktveil_rule;

// Family of a field's pseudonyms under `rule` (its identity group, else chosen from the abbreviation,
// the transform and the flags).
[[nodiscard]] std::string pktveil_select_text_family(const pktveil_field_view& field,
                                                     const pktveil_rule& rule,
                                                     const pktveil_family_flags& flags);
// The same family written into *out, whose buffer is reused.
void pktveil_select_text_family(std::string* out, const pktveil_field_view& field, const pktveil_rule& rule,
                                const pktveil_family_flags& flags);

// Rewrites a field matched by a text transform (shape_preserving_text, shape_preserving_hostname,
// masked_text, zero_fill, infer_by_identifier). True when the packet was changed.
[[nodiscard]] bool pktveil_patch_text_field(pktveil_packet_context& packet, const pktveil_field_view& field,
                                            const pktveil_rule& rule);

// Fields pktveil_try_patch_generated_safe_direct_text_value considers (by abbreviation).
[[nodiscard]] bool pktveil_field_is_safe_direct_text(std::string_view abbrev);

// Host and identity fields whose displayed value is located and replaced where it lies, for a field
// pktveil_field_is_safe_direct_text names (the dispatch knows that of each field already); sets
// *handled when the dispatch must stop with this field. True when the packet was changed.
[[nodiscard]] bool pktveil_try_patch_generated_safe_direct_text_value(pktveil_packet_context& packet,
                                                                      const pktveil_field_view& field,
                                                                      bool* handled);

// Fields whose bytes must equal their displayed value before they are patched directly.
[[nodiscard]] bool pktveil_field_is_guarded_direct_text(const pktveil_run_context& run, const char* abbrev);

// True unless a guarded field's bytes in the packet differ from its displayed value.
[[nodiscard]] bool pktveil_direct_text_field_matches_packet_bytes(const pktveil_packet_context& packet,
                                                                  const pktveil_field_view& field);

// Rewrites the first occurrence of `original` in [range_start, range_end) with the same-length
// `replacement` (edit recorded under `field`). False when absent or when arguments do not fit.
[[nodiscard]] bool pktveil_patch_same_length_text_in_packet_range(pktveil_packet_context& packet,
                                                                  const char* field,
                                                                  std::string_view original,
                                                                  std::string_view replacement,
                                                                  int range_start, int range_end);

// Replaces the text in [start, end) by its pseudonym in `family` (IP literals by their address
// mappings; `numeric` keeps all but digits). Always true: a value without a same-length pseudonym is
// left as it is.
bool pktveil_replace_text_subrange(pktveil_packet_context& packet, int start, int end, const char* field,
                                   std::string_view family, bool numeric);

// Offset past a leading "Type <digits> " prefix (any case) of text[offset, end), else `offset`.
[[nodiscard]] std::size_t pktveil_skip_text_type_prefix(std::string_view text, std::size_t offset,
                                                        std::size_t end);
