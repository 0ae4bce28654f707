// Diagnostics stream: counters, record layout, channel selection, trace lines.
#include "audit/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/run_context.h"
#include "platform/json_reader.h"

namespace {

// Temporary stream whose content can be read back.
struct temp_stream {
    // The stream is open for writing and reading and vanishes when closed. This struct owns it and
    // a run gets the bare pointer, so it must outlive each emit that uses it.
    std::FILE* file = std::tmpfile();
    ~temp_stream() {
        if (file != nullptr) std::fclose(file);
    }
    // The flush and rewind are required because C allows no read straight after a write on one
    // stream. Reading stops at end of file, so later records are appended and another call returns
    // the full text so far.
    std::string text() const {
        std::fflush(file);
        std::rewind(file);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
        return out;
    }
};

// The whole stream is compared with a literal, which fixes member order, spacing and the newline
// after each record. A null field becomes an unquoted JSON null, -1 stays -1, and escaping the
// line break keeps a record on one line.
TEST(Diagnostics, RecordHasMembersInOrder) {
    pktveil_run_context run;
    temp_stream diag;
    run.diagnostics_file = diag.file;
    pktveil_diag_emit(run, PKTVEIL_SEV_WARNING, "SPAN_UNPATCHABLE", 7, "ip.src", 26, 4,
                      "quote \" and \\ and\nline");
    pktveil_diag_emit(run, PKTVEIL_SEV_FATAL, "RULES_MISSING_RULESETS", 0, nullptr, -1, -1,
                      "Rules JSON is missing rule_sets.");
    EXPECT_EQ(
        diag.text(),
        "{\"severity\":\"warning\",\"code\":\"SPAN_UNPATCHABLE\",\"packet_number\":7,\"field\":\"ip.src\","
        "\"span_start\":26,\"span_length\":4,\"message\":\"quote \\\" and \\\\ and\\nline\"}\n"
        "{\"severity\":\"fatal\",\"code\":\"RULES_MISSING_RULESETS\",\"packet_number\":0,\"field\":null,"
        "\"span_start\":-1,\"span_length\":-1,\"message\":\"Rules JSON is missing rule_sets.\"}\n");
    // diag is declared after run and so is destroyed first; clearing the pointer keeps run from
    // holding a closed stream during its own destruction.
    run.diagnostics_file = nullptr;
}

TEST(Diagnostics, EveryLineParsesWithMembersInOrder) {
    pktveil_run_context run;
    temp_stream diag;
    run.diagnostics_file = diag.file;
    const char* messages[] = {"plain", "tab\tand \x01 control", "unicode \xc3\xa9", "", "{\"json\":[1]}"};
    // Packet numbers start at 0 and rise by one per message, so the line counter below serves for
    // both the expected message and the expected packet number. The empty message goes out with a
    // null field.
    std::uint32_t packet = 0;
    for (const char* m : messages)
        pktveil_diag_emit(run, 2, "CODE_X", packet++, m[0] ? "f.x" : nullptr, -1, 3, m);
    const std::string text = diag.text();
    run.diagnostics_file = nullptr;

    const char* order[] = {"severity",   "code",        "packet_number", "field",
                           "span_start", "span_length", "message"};
    size_t line_start = 0;
    int lines = 0;
    // Each piece up to a newline is parsed by itself. An unescaped line break inside a message
    // would split a record, and a last record without its newline would fail the npos check.
    while (line_start < text.size()) {
        const size_t nl = text.find('\n', line_start);
        ASSERT_NE(nl, std::string::npos);
        pktveil_json_document doc;
        ASSERT_EQ(pktveil_json_parse(doc, text.substr(line_start, nl - line_start)), PKTVEIL_JSON_PARSED);
        const auto members = pktveil_json_object_members(doc, 0);
        ASSERT_EQ(members.size(), 7u);
        for (size_t i = 0; i < 7; ++i) EXPECT_EQ(members[i].first, order[i]);
        // The decoded string is compared with the text passed in, so an escape that parses but
        // stands for another character is caught.
        EXPECT_EQ(pktveil_json_member_string(doc, 0, "message"), messages[lines]);
        EXPECT_EQ(pktveil_json_raw_text(doc, members[2].second), std::to_string(lines));
        ++lines;
        line_start = nl + 1;
    }
    // An empty stream would skip the loop without a failure, so the number of lines is checked
    // too.
    EXPECT_EQ(lines, 5);
}

// What a single record of this severity leaves in a new run. file_name is the severity's name
// inside the written record, not the name of a file.
struct severity_case {
    int severity;
    const char* file_name;
    std::uint64_t total, warning, error, fatal;
    int fatal_seen;
};

TEST(Diagnostics, SeverityNamesAndCounters) {
    // Debug and info raise just the total; warning, error and fatal also have a counter each.
    // Severities outside 0 to 4, here 5 and -3, are written as "debug" and counted like it.
    const severity_case cases[] = {
        {0, "debug", 1, 0, 0, 0, 0},  {1, "info", 1, 0, 0, 0, 0},  {2, "warning", 1, 1, 0, 0, 0},
        {3, "error", 1, 0, 1, 0, 0},  {4, "fatal", 1, 0, 0, 1, 1}, {5, "debug", 1, 0, 0, 0, 0},
        {-3, "debug", 1, 0, 0, 0, 0},
    };
    for (const severity_case& c : cases) {
        SCOPED_TRACE(c.severity);
        pktveil_run_context run;
        temp_stream diag;
        run.diagnostics_file = diag.file;
        pktveil_diag_emit(run, c.severity, "X", 1, "f", 0, 1, "m");
        EXPECT_NE(diag.text().find(std::string("{\"severity\":\"") + c.file_name + "\""), std::string::npos);
        EXPECT_EQ(run.counters.diagnostics_total, c.total);
        EXPECT_EQ(run.counters.diagnostics_warning, c.warning);
        EXPECT_EQ(run.counters.diagnostics_error, c.error);
        EXPECT_EQ(run.counters.diagnostics_fatal, c.fatal);
        EXPECT_EQ(run.fatal_seen, c.fatal_seen);
        run.diagnostics_file = nullptr;
    }
}

// The file gets three records and stdout two, as the debug record is not copied. Severity 9 is
// named "warning" on stdout but "debug" in the file, and both names are pinned here.
TEST(Diagnostics, SafeDiagnosticsCopiesWarningsToStdout) {
    pktveil_run_context run;
    temp_stream diag;
    run.diagnostics_file = diag.file;
    run.safe_diagnostics = true;
    testing::internal::CaptureStdout();
    pktveil_diag_emit(run, 2, "W", 3, nullptr, -1, -1, "warned");
    pktveil_diag_debug(run, "D", 3, "f", 1, 2, "debug only");
    pktveil_diag_emit(run, 9, "ODD", 0, nullptr, -1, -1, "odd severity");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        out,
        "{\"severity\":\"warning\",\"code\":\"W\",\"packet_number\":3,\"field\":null,\"span_start\":-1,"
        "\"span_length\":-1,\"message\":\"warned\"}\n"
        "{\"severity\":\"warning\",\"code\":\"ODD\",\"packet_number\":0,\"field\":null,\"span_start\":-1,"
        "\"span_length\":-1,\"message\":\"odd severity\"}\n");
    const std::string file = diag.text();
    EXPECT_NE(file.find("\"code\":\"W\""), std::string::npos);
    EXPECT_NE(file.find("\"severity\":\"debug\",\"code\":\"D\""), std::string::npos);
    EXPECT_NE(file.find("\"severity\":\"debug\",\"code\":\"ODD\""), std::string::npos);
    EXPECT_EQ(run.counters.diagnostics_total, 3u);
    run.diagnostics_file = nullptr;
}

// With no file and safe_diagnostics off, a warning reaches stderr as "CODE: message". The info
// record appears on neither stream.
TEST(Diagnostics, WithoutFileWarningsAreLoggedNotPrinted) {
    pktveil_run_context run;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    pktveil_diag_emit(run, 2, "SPAN_PATCH_IPV4", 1, "ip.src", 12, 4, "could not patch");
    pktveil_diag_emit(run, 1, "INFO_ONLY", 1, nullptr, -1, -1, "not logged");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("SPAN_PATCH_IPV4: could not patch"), std::string::npos);
    EXPECT_EQ(err.find("INFO_ONLY"), std::string::npos);
}

// Errors and fatal findings always reach the console as one plain line, with or without a diagnostics
// file, and the first one of a code with a hint says what the user can do.
TEST(Diagnostics, ErrorsGetAPlainConsoleLineAlways) {
    // expected is compared with the start of stderr, so a row can stop inside the hint and leave
    // the rest of its wording free to change.
    struct console_case {
        const char* name;
        bool with_file;
        bool safe;
        int severity;
        std::uint32_t packet;
        const char* field;
        const char* code;
        std::string expected;
    };
    // The line is built from the parts that exist: packet 0 drops "frame N: " and a null field
    // drops its name, so the second row begins directly with the message.
    const console_case cases[] = {
        {"fatal with a file", true, false, 4, 1811, "tls.handshake.extensions_server_name", "SPAN_UNPATCHABLE",
         "pktveil: frame 1811: tls.handshake.extensions_server_name: m (SPAN_UNPATCHABLE)\npktveil: hint: "},
        {"error without a file", false, false, 3, 0, nullptr, "MAP_WRITE_FAILED",
         "pktveil: m (MAP_WRITE_FAILED)\npktveil: hint: check that --map-out"},
        {"fatal under --safe-diagnostics", false, true, 4, 0, "rule-7", "RULE_TRANSFORM_UNSUPPORTED",
         "pktveil: rule-7: m (RULE_TRANSFORM_UNSUPPORTED)\npktveil: hint: disable the rule"},
        {"no hint for this code", true, false, 3, 2, "f", "OTHER", "pktveil: frame 2: f: m (OTHER)\n"},
        {"warning with a file", true, false, 2, 2, "f", "W", ""},
    };
    for (const console_case& c : cases) {
        SCOPED_TRACE(c.name);
        pktveil_run_context run;
        temp_stream diag;
        if (c.with_file) run.diagnostics_file = diag.file;
        run.safe_diagnostics = c.safe;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The record is sent twice: the first line has to match expected, the second shows whether
        // the hint is repeated.
        pktveil_diag_emit(run, c.severity, c.code, c.packet, c.field, -1, -1, "m");
        pktveil_diag_emit(run, c.severity, c.code, c.packet, c.field, -1, -1, "m");
        (void)testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        run.diagnostics_file = nullptr;
        EXPECT_EQ(err.substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(err.find("WARNING"), std::string::npos);   // no log decoration
        // find and rfind agree when "hint" occurs once. For code OTHER, which has no hint, both
        // return npos and the check holds as well.
        if (!c.expected.empty()) {
            // The second line of the same code comes without the hint.
            EXPECT_EQ(err.find("hint"), err.rfind("hint"));
        }
    }
}

// Frame 20 still gets a console line, frame 21 does not, and a closing line announces the cut. The
// limit leaves the error counter alone, which reaches 30. Numbering starts at 1 because packet 0
// would print no frame.
TEST(Diagnostics, ConsoleLinesStopAfterTwenty) {
    pktveil_run_context run;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 30; ++i) pktveil_diag_emit(run, 3, "E", static_cast<std::uint32_t>(i + 1), nullptr, -1, -1, "m");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pktveil: frame 20: m (E)\n"), std::string::npos);
    EXPECT_EQ(err.find("frame 21:"), std::string::npos);
    EXPECT_NE(err.find("pktveil: further errors are not shown here\n"), std::string::npos);
    EXPECT_EQ(run.counters.diagnostics_error, 30u);
}

// The JSON record on stdout takes the place of the log line. The check searches for the log form
// "F: stop" instead of expecting an empty stderr, because a fatal record still gets its console
// line there, in the form "stop (F)".
TEST(Diagnostics, SafeDiagnosticsWithoutFileReplacesLog) {
    pktveil_run_context run;
    run.safe_diagnostics = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    pktveil_diag_emit(run, 4, "F", 0, nullptr, -1, -1, "stop");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("\"severity\":\"fatal\",\"code\":\"F\""), std::string::npos);
    EXPECT_EQ(err.find("F: stop"), std::string::npos);
}

TEST(Diagnostics, TraceLinesFollowEnvironment) {
    unsetenv("PKTVEIL_TRACE_PACKET");
    unsetenv("PKTVEIL_TRACE_FIELDS");
    testing::internal::CaptureStderr();
    pktveil_trace_packet(1, "start");
    pktveil_trace_field(1, "before-process", "ip.src", 26, 4, 12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The calls above ran in this process with both variables unset, so a setting read once and
    // then kept would fail from here on.
    setenv("PKTVEIL_TRACE_PACKET", "", 1);  // set but empty still switches it on
    setenv("PKTVEIL_TRACE_FIELDS", "1", 1);
    testing::internal::CaptureStderr();
    pktveil_trace_packet(5, "after-run");
    pktveil_trace_field(5, "before-process", "ip.src", 26, 4, 12);
    pktveil_trace_field(5, "after-fallback-process", nullptr, -1, -1, -1);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "pktveil trace: packet=5 stage=after-run\n"
        "pktveil trace: packet=5 field-stage=before-process field=ip.src start=26 len=4 type=12\n"
        "pktveil trace: packet=5 field-stage=after-fallback-process field=(null) start=-1 len=-1 type=-1\n");
    // Environment changes last for the whole process; left set, they could add trace lines to the
    // stderr that later tests capture.
    unsetenv("PKTVEIL_TRACE_PACKET");
    unsetenv("PKTVEIL_TRACE_FIELDS");
}

}  // namespace
