#pragma once
// Findings as JSON Lines diagnostics, counted in the run context; trace lines for following a run by hand.

#include <cstdint>
#include <string_view>

struct pktveil_run_context;

enum pktveil_severity : int {
    PKTVEIL_SEV_DEBUG = 0,
    PKTVEIL_SEV_INFO = 1,
    PKTVEIL_SEV_WARNING = 2,
    PKTVEIL_SEV_ERROR = 3,
    PKTVEIL_SEV_FATAL = 4,
};

// Emits one diagnostic: counts it, writes it to the diagnostics file and, for warnings and worse, to
// standard output (--safe-diagnostics) or the log. `field` may be null; span -1/-1 means no span.
void pktveil_diag_emit(pktveil_run_context& run, int severity, std::string_view code,
                       std::uint32_t packet_number, const char* field, int span_start, int span_length,
                       std::string_view message);

// Debug-severity form for span-level records (callers emit them only with debug_spans).
void pktveil_diag_debug(pktveil_run_context& run, std::string_view code, std::uint32_t packet_number,
                        const char* field, int span_start, int span_length, std::string_view message);

// With PKTVEIL_TRACE_PACKET set (to anything): "pktveil trace: packet=<n> stage=<stage>" on standard error.
void pktveil_trace_packet(std::uint32_t packet_number, const char* stage);

// With PKTVEIL_TRACE_FIELDS set: one line per field stage on standard error. `abbrev` is the field's
// abbreviation or null; start/length are -1 without a field record, `type` is the engine's field-type
// number or -1 without a header description.
void pktveil_trace_field(std::uint32_t packet_number, const char* stage, const char* abbrev, long start,
                         long length, int type);
