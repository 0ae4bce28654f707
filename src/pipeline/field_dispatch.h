#pragma once
// Field dispatch: decides for one field record of a packet's tree whether and how its bytes are
// rewritten (protocol flags, ownership filters, rule lookup, the transform's patcher, coverage scan).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "pipeline/packet_context.h"
#include "platform/field_tree.h"

struct pktveil_run_context;

// Abbreviations already reported by the coverage scan; kept for the whole process.
struct pktveil_coverage_state {
    std::unordered_set<std::string> coverage_reported;
};

// Dispatches one field record (primed walk, fallback walk or synthetic RADIUS attribute). Its effects
// are byte edits, packet flags, counters, diagnostics and mapping-report entries.
void pktveil_process_field_info(pktveil_packet_context& packet, const pktveil_field_view& field);

// Reports a field a patcher could not rewrite: fatal when fail_closed, else warning, with the field's
// abbreviation, start and length (no span without a field). Always returns false.
bool pktveil_mark_match_failure(pktveil_run_context& run, std::uint32_t packet_number,
                                const pktveil_field_view* field, std::string_view code,
                                std::string_view message);

// Reports a value a patcher could not rewrite where it lies (SPAN_UNPATCHABLE, as above), unless the
// payload policy removes every byte that carries it from the output: the value cannot leak then, and
// it is only counted (unpatchable_values_sliced; a debug diagnostic SPAN_UNPATCHABLE_SLICED under
// --debug-spans). Always returns false.
bool pktveil_mark_unpatchable_span(pktveil_packet_context& packet, const pktveil_field_view& field,
                                   std::string_view message);
