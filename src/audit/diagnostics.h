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
// standard output (--safe-diagnostics); errors and fatal ones also get a console line on standard error
// (pktveil_diag_console_line), warnings without a diagnostics file or --safe-diagnostics go to the log.
// `field` may be null; span -1/-1 means no span.
void pktveil_diag_emit(pktveil_run_context& run, int severity, std::string_view code,
                       std::uint32_t packet_number, const char* field, int span_start, int span_length,
                       std::string_view message);

// Prints the console line of a diagnostic on standard error, "pktveil: frame <n>: <field>: <message>
// (<CODE>)" (frame and field only when given), and after the first line of a code in the run the
// hint of what the user can do, when the code has one. Every error and fatal diagnostic gets one; a
// run shows at most 20 and then says that the rest are not shown.
void pktveil_diag_console_line(pktveil_run_context& run, std::uint32_t packet_number, const char* field,
                               std::string_view code, std::string_view message);

// A diagnostic without a span that also gets a console line whatever its severity (instead of a log
// line), naming `console_field` there (for example "rule dns-names").
void pktveil_diag_emit_on_console(pktveil_run_context& run, int severity, std::string_view code,
                                  std::uint32_t packet_number, const char* field, const char* console_field,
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
