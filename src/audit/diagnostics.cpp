// Diagnostics stream: counting, JSON Lines records, standard-output copies, log lines; trace lines.
#include "audit/diagnostics.h"

#include <cstdio>
#include <cstdlib>

#include "app/run_context.h"
#include "platform/engine.h"
#include "platform/json_writer.h"

namespace {

const char* file_severity_name(int severity) {
    switch (severity) {
        case PKTVEIL_SEV_INFO:
            return "info";
        case PKTVEIL_SEV_WARNING:
            return "warning";
        case PKTVEIL_SEV_ERROR:
            return "error";
        case PKTVEIL_SEV_FATAL:
            return "fatal";
        default:
            return "debug";
    }
}

// Only severities above info reach standard output; unknown higher values read as warnings there.
const char* stdout_severity_name(int severity) {
    switch (severity) {
        case PKTVEIL_SEV_ERROR:
            return "error";
        case PKTVEIL_SEV_FATAL:
            return "fatal";
        default:
            return "warning";
    }
}

void write_record(std::FILE* out, const char* severity_name, std::string_view code,
                  std::uint32_t packet_number, const char* field, int span_start, int span_length,
                  std::string_view message) {
    pktveil_json_writer writer = pktveil_json_writer_to_file(out);
    pktveil_json_begin_object(writer);
    pktveil_json_member(writer, "severity");
    pktveil_json_value_string(writer, severity_name);
    pktveil_json_member(writer, "code");
    pktveil_json_value_string(writer, code);
    pktveil_json_member(writer, "packet_number");
    pktveil_json_value_u64(writer, packet_number);
    pktveil_json_member(writer, "field");
    pktveil_json_value_string_or_null(writer, field);
    pktveil_json_member(writer, "span_start");
    pktveil_json_value_i64(writer, span_start);
    pktveil_json_member(writer, "span_length");
    pktveil_json_value_i64(writer, span_length);
    pktveil_json_member(writer, "message");
    pktveil_json_value_string(writer, message);
    pktveil_json_end_object(writer);
    // Write errors are not reported: the record is lost and the run goes on.
    (void)pktveil_json_finish(writer);
}

}  // namespace

void pktveil_diag_emit(pktveil_run_context& run, int severity, std::string_view code,
                       std::uint32_t packet_number, const char* field, int span_start, int span_length,
                       std::string_view message) {
    pktveil_counters& counters = run.counters;
    ++counters.diagnostics_total;
    if (severity == PKTVEIL_SEV_WARNING) ++counters.diagnostics_warning;
    if (severity == PKTVEIL_SEV_ERROR) ++counters.diagnostics_error;
    if (severity == PKTVEIL_SEV_FATAL) {
        ++counters.diagnostics_fatal;
        run.fatal_seen = 1;
    }

    const bool serious = severity > PKTVEIL_SEV_INFO;
    if (run.safe_diagnostics && serious) {
        write_record(stdout, stdout_severity_name(severity), code, packet_number, field, span_start,
                     span_length, message);
    }
    if (run.diagnostics_file != nullptr) {
        write_record(run.diagnostics_file, file_severity_name(severity), code, packet_number, field,
                     span_start, span_length, message);
    } else if (!run.safe_diagnostics && serious) {
        pktveil_log_warning("%.*s: %.*s", static_cast<int>(code.size()), code.data(),
                            static_cast<int>(message.size()), message.data());
    }
}

void pktveil_diag_debug(pktveil_run_context& run, std::string_view code, std::uint32_t packet_number,
                        const char* field, int span_start, int span_length, std::string_view message) {
    pktveil_diag_emit(run, PKTVEIL_SEV_DEBUG, code, packet_number, field, span_start, span_length, message);
}

void pktveil_trace_packet(std::uint32_t packet_number, const char* stage) {
    // Looked up on every call so a debugger session can switch the trace on mid-run.
    if (std::getenv("PKTVEIL_TRACE_PACKET") == nullptr) return;
    std::fprintf(stderr, "pktveil trace: packet=%u stage=%s\n", packet_number,
                 stage != nullptr ? stage : "(null)");
    std::fflush(stderr);
}

void pktveil_trace_field(std::uint32_t packet_number, const char* stage, const char* abbrev, long start,
                         long length, int type) {
    if (std::getenv("PKTVEIL_TRACE_FIELDS") == nullptr) return;
    std::fprintf(stderr, "pktveil trace: packet=%u field-stage=%s field=%s start=%ld len=%ld type=%d\n",
                 packet_number, stage != nullptr ? stage : "(null)", abbrev != nullptr ? abbrev : "(null)",
                 start, length, type);
    std::fflush(stderr);
}
