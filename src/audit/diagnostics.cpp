// Diagnostics stream: counting, JSON Lines records, standard-output copies, log lines; trace lines.
#include "audit/diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/progress.h"
#include "base/run_context.h"
#include "platform/engine.h"
#include "platform/json_writer.h"

namespace {

// Debug has no case of its own: it shares the default with numbers outside the enum. A severity of
// 7 would therefore read "debug" in the file but "warning" on standard output.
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

// Both destinations go through this function, so their records have the same seven keys in the
// same order. Missing values keep their key: a diagnostic without a packet or span shows 0 and -1
// rather than leaving the member out.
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

// What the user can do about a code, shown once per run after its first console line.
const char* hint_for(const pktveil_run_context& run, std::string_view code) {
    // The advice depends on whether payload slicing was able to act. With slicing off or the
    // policy set to keep, the first hint points to slicing as the way out. Otherwise slicing was
    // already available and did not help, so what remains is to disable the rule or accept a
    // warning.
    if (code == "SPAN_UNPATCHABLE") {
        if (!run.snaplen_enabled || run.unsupported_payload_policy == PKTVEIL_POLICY_KEEP) {
            return "the value cannot be rewritten where it lies; without --unsupported-payload-policy keep, "
                   "payload slicing removes such bytes from the output and the run goes on";
        }
        return "the value cannot be rewritten where it lies and the bytes that carry it are kept; disable "
               "the rule for this field, or set \"failure_policy\": {\"mode\": \"best_effort\"} in a rules file "
               "to go on with a warning (the value then stays in the output)";
    }
    // Has to be tested before the prefixes below, because "RULE_" matches this code as well and
    // would give the general advice about the rules file.
    if (code == "RULE_FIELD_UNKNOWN") {
        return "check the field name (tshark -G fields lists the engine's fields), or give the rule "
               "\"optional\": true to accept that the engine lacks it";
    }
    // Three prefixes are needed because the underscore is part of each: "RULES_" and "RULESET_"
    // codes do not start with "RULE_". Inside, the two transform codes are picked out first and
    // the rest share the general hint.
    if (code.starts_with("RULES_") || code.starts_with("RULESET_") || code.starts_with("RULE_")) {
        if (code == "RULE_TRANSFORM_TYPE_MISMATCH") return "change the rule's transform.kind to one for this field's type";
        if (code == "RULE_TRANSFORM_UNSUPPORTED") return "disable the rule or choose another transform.kind";
        return "fix the rules file (--rules, else pktveil-rules.json in the current directory); "
               "--write-default-rules writes a valid one to start from";
    }
    if (code == "PARAMS_OPEN_FAILED" || code == "PARAMS_MAPPING_FAILED") return "check the file given with --params";
    if (code.starts_with("PARAMS_ANON_")) return "check that --params-anon-out names a writable place with free space";
    if (code == "MAP_WRITE_FAILED") return "check that --map-out names a writable place with free space";
    if (code == "FORBIDDEN_LITERALS_LOAD_FAILED") return "check the file named by PKTVEIL_FORBIDDEN_LITERALS_FILE";
    // Null means the code has no hint; the caller then prints the plain line and does not record
    // the code as hinted.
    return nullptr;
}

// Errors shown on the console before the rest are left to the diagnostics file.
constexpr std::uint32_t kMaxConsoleLines = 20;

}  // namespace

// Shared by the diagnostics that emit() sends to the console. Callers may also use it directly, in
// which case nothing is counted in the run's diagnostics counters and no record is written.
void pktveil_diag_console_line(pktveil_run_context& run, std::uint32_t packet_number, const char* field,
                               std::string_view code, std::string_view message) {
    // Counted before the test, so calls 1 to 20 print their line, call 21 prints the closing
    // notice once, and later calls return silently. A suppressed line does not use up its code's
    // hint.
    ++run.console_lines;
    if (run.console_lines > kMaxConsoleLines) {
        if (run.console_lines == kMaxConsoleLines + 1) {
            std::fprintf(stderr, "pktveil: further errors are not shown here%s\n",
                         run.diagnostics_file != nullptr ? "; the diagnostics file has them all" : "");
        }
        return;
    }
    // The whole text is gathered in one string and written with one call, so the line and its hint
    // stay together. Frame 7, field ip.src, message "bad" and code X give "pktveil: frame 7:
    // ip.src: bad (X)".
    std::string line = "pktveil: ";
    if (packet_number != 0) line += "frame " + std::to_string(packet_number) + ": ";
    if (field != nullptr && *field != '\0') line += std::string(field) + ": ";
    line.append(message);
    line += " (";
    line.append(code);
    line += ")\n";
    const char* hint = hint_for(run, code);
    // emplace reports true just for the first insertion of a code, which limits the hint to once
    // per run. The null test comes first, so codes without a hint never enter the set.
    if (hint != nullptr && run.console_hints.emplace(code).second) {
        line += "pktveil: hint: ";
        line += hint;
        line += "\n";
    }
    // A progress line being redrawn on the terminal is ended first.
    if (run.progress_state && run.progress_state->line_open) {
        // The newline goes in front of the text, so the message starts on a fresh line instead of
        // being appended to the progress line. Clearing the flag keeps the next message from
        // adding a blank line.
        line.insert(line.begin(), '\n');
        run.progress_state->line_open = false;
    }
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

namespace {

// Common path of the public emit functions. Counting comes first and does not depend on where the
// diagnostic goes. `field` is what the JSON records carry, while `console_field` is what the
// console line shows; `console` forces that line for severities below error.
void emit(pktveil_run_context& run, int severity, std::string_view code, std::uint32_t packet_number,
          const char* field, int span_start, int span_length, std::string_view message, const char* console_field,
          bool console) {
    pktveil_counters& counters = run.counters;
    // Debug and info raise just this total; they have no counter of their own here.
    ++counters.diagnostics_total;
    if (severity == PKTVEIL_SEV_WARNING) ++counters.diagnostics_warning;
    if (severity == PKTVEIL_SEV_ERROR) ++counters.diagnostics_error;
    if (severity == PKTVEIL_SEV_FATAL) {
        ++counters.diagnostics_fatal;
        // Set here and not cleared here, so one fatal diagnostic marks the run even if later ones
        // are mild.
        run.fatal_seen = 1;
    }

    const bool serious = severity > PKTVEIL_SEV_INFO;
    if (run.safe_diagnostics && serious) {
        write_record(stdout, stdout_severity_name(severity), code, packet_number, field, span_start,
                     span_length, message);
    }
    // The file takes every severity, debug and info included, unlike standard output above. With
    // both destinations active, a warning is written to each.
    if (run.diagnostics_file != nullptr) {
        write_record(run.diagnostics_file, file_severity_name(severity), code, packet_number, field,
                     span_start, span_length, message);
    }
    // Errors always reach the console as a plain line, whatever else receives them.
    if (console || severity >= PKTVEIL_SEV_ERROR) {
        pktveil_diag_console_line(run, packet_number, console_field, code, message);
    } else if (run.diagnostics_file == nullptr && !run.safe_diagnostics && serious) {
        // A string_view need not end in a null byte, so the length is passed as the precision,
        // which printf expects as an int.
        pktveil_log_warning("%.*s: %.*s", static_cast<int>(code.size()), code.data(),
                            static_cast<int>(message.size()), message.data());
    }
}

}  // namespace

void pktveil_diag_emit(pktveil_run_context& run, int severity, std::string_view code,
                       std::uint32_t packet_number, const char* field, int span_start, int span_length,
                       std::string_view message) {
    emit(run, severity, code, packet_number, field, span_start, span_length, message, field, false);
}

void pktveil_diag_emit_on_console(pktveil_run_context& run, int severity, std::string_view code,
                                  std::uint32_t packet_number, const char* field, const char* console_field,
                                  std::string_view message) {
    // The -1/-1 marks the absent span, and the final true asks for the console line even for an
    // info or debug severity.
    emit(run, severity, code, packet_number, field, -1, -1, message, console_field, true);
}

// Goes through the normal path, so the total counter rises even when no diagnostics file is open;
// in that case the count is the only effect.
void pktveil_diag_debug(pktveil_run_context& run, std::string_view code, std::uint32_t packet_number,
                        const char* field, int span_start, int span_length, std::string_view message) {
    pktveil_diag_emit(run, PKTVEIL_SEV_DEBUG, code, packet_number, field, span_start, span_length, message);
}

void pktveil_trace_packet(std::uint32_t packet_number, const char* stage) {
    // Looked up on every call so a debugger session can switch the trace on mid-run.
    if (std::getenv("PKTVEIL_TRACE_PACKET") == nullptr) return;
    // Passing a null pointer to %s is undefined, hence the substitute text.
    std::fprintf(stderr, "pktveil trace: packet=%u stage=%s\n", packet_number,
                 stage != nullptr ? stage : "(null)");
    std::fflush(stderr);
}

void pktveil_trace_field(std::uint32_t packet_number, const char* stage, const char* abbrev, long start,
                         long length, int type) {
    // Separate from the packet trace's variable, so either trace can be switched on alone. The
    // test is for presence: a variable set to an empty value also enables it.
    if (std::getenv("PKTVEIL_TRACE_FIELDS") == nullptr) return;
    std::fprintf(stderr, "pktveil trace: packet=%u field-stage=%s field=%s start=%ld len=%ld type=%d\n",
                 packet_number, stage != nullptr ? stage : "(null)", abbrev != nullptr ? abbrev : "(null)",
                 start, length, type);
    // Flushed line by line, so the last stage reached is visible even if the process stops right
    // afterwards.
    std::fflush(stderr);
}
