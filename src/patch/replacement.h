#pragma once
// Replacement application: writes a pseudonym over a field with exactly the field's byte length,
// turning one of another length into a same-length text or byte fallback first.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pipeline/packet_context.h"
#include "platform/field_tree.h"

struct pktveil_run_context;

// Writes `replacement` over the field (fallback when its length differs). True when written or when
// the same-length result already stands there; false when no same-length result could be made or the
// field's bytes could not be reached (diagnostic reported).
[[nodiscard]] bool pktveil_queue_or_apply_replacement(pktveil_packet_context& packet,
                                                      const pktveil_field_view& field,
                                                      std::span<const std::uint8_t> replacement);

// Same-length result of `replacement` for a field whose current bytes are `original`: the
// replacement itself, a text fallback (text fields, or printable bytes), else the binary fallback
// when `allow_binary`, both unique per field abbreviation (mapping/fallback_pseudonym.h). Null when
// none could be made.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> pktveil_same_length_replacement(
    pktveil_run_context& run, const pktveil_field_view& field, std::span<const std::uint8_t> original,
    std::span<const std::uint8_t> replacement, bool allow_binary);
