// Run report: member order, number and literal formats, null paths, absent report file.
#include "audit/run_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/run_context.h"
#include "platform/json_reader.h"

namespace {

// Runs the report writer against an anonymous temporary file and returns the exact bytes it
// produced. The run only borrows the handle: the pointer is cleared before fclose so that the
// context never holds a closed stream.
std::string report_text(pktveil_run_context& run) {
    std::FILE* file = std::tmpfile();
    run.report_file = file;
    pktveil_write_report(run);
    run.report_file = nullptr;
    // The stream turns from writing to reading here, which C allows only after a flush or a
    // reposition.
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    std::fclose(file);
    return out;
}

// Compares the whole text, so member order, spacing, number format and the final newline are all
// fixed. A member added to the report changes this literal and the member count in the next test.
TEST(RunReport, KnownCountersInFixedOrder) {
    pktveil_run_context run;
    run.input_path = "in.pcap";
    run.output_path = "in-anon.pcapng";
    run.rules_loaded = 76;
    pktveil_counters& c = run.counters;
    // Distinct values so a swapped member shows.
    c.packets_seen = 1;
    c.packets_written = 2;
    c.packets_dropped = 3;
    c.packets_modified = 4;
    c.packets_sliced = 5;
    c.payload_bytes_removed = 6;
    c.packets_zeroed_after_boundary = 7;
    c.payload_boundary_unknown_packets = 8;
    c.packets_validated = 9;
    c.validation_failures = 10;
    c.fields_modified = 11;
    c.forced_payload_rewrites = 12;
    c.leak_matches_found = 13;
    c.leak_packets = 14;
    c.fields_walked = 15;
    c.ipv4_fields_modified = 16;
    c.mac_fields_modified = 17;
    c.checksum_repairs = 18;
    c.uncovered_field_hits = 19;
    c.packets_with_tree = 20;
    c.diagnostics_total = 21;
    c.diagnostics_warning = 22;
    c.diagnostics_error = 23;
    // The largest 64-bit unsigned value, 2^64 - 1. Formatting through a signed type would print
    // -1, and through a double would lose digits.
    c.diagnostics_fatal = 18446744073709551615ull;
    // The policy and three of the four flags differ from the defaults that the next test expects,
    // so a writer that ignored the run's settings would fail here. Neighbouring flags alternate,
    // which exposes a swap.
    run.unsupported_payload_policy = PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY;
    run.snaplen_bytes = 4294967295u;
    run.adaptive_snaplen = false;
    run.validate_output = true;
    run.verify_leaks = false;
    run.coverage_scan = true;
    EXPECT_EQ(
        report_text(run),
        "{\"input_path\":\"in.pcap\",\"output_path\":\"in-anon.pcapng\",\"rules_path\":null,"
        "\"rules_loaded\":76,\"packets_seen\":1,\"packets_written\":2,\"packets_dropped\":3,"
        "\"packets_modified\":4,\"packets_sliced\":5,\"payload_bytes_removed\":6,"
        "\"packets_zeroed_after_boundary\":7,\"payload_boundary_unknown_packets\":8,"
        "\"packets_validated\":9,\"validation_failures\":10,\"fields_modified\":11,"
        "\"forced_payload_rewrites\":12,\"leak_matches_found\":13,\"leak_packets\":14,"
        "\"fields_walked\":15,\"ipv4_fields_modified\":16,\"mac_fields_modified\":17,"
        "\"checksum_repairs\":18,\"uncovered_field_hits\":19,\"packets_with_tree\":20,"
        "\"diagnostics_total\":21,\"diagnostics_warning\":22,\"diagnostics_error\":23,"
        "\"diagnostics_fatal\":18446744073709551615,\"unsupported_payload_policy\":\"zero-after-boundary\","
        "\"snaplen_bytes\":4294967295,\"adaptive_snaplen\":false,\"validate_enabled\":true,"
        "\"verify_leaks_enabled\":false,\"coverage_scan_enabled\":true}\n");
}

TEST(RunReport, DefaultsParseAsOneObject) {
    pktveil_run_context run;
    // The quotes must be escaped in the output or the parse below fails. The later string lookup
    // then checks that they come back unescaped.
    run.input_path = "dir/\"odd\" name.pcap";
    run.rules_path = "r.json";
    const std::string text = report_text(run);
    pktveil_json_document doc;
    // ASSERT ends the test here, because the lookups below mean nothing without a parsed document.
    ASSERT_EQ(pktveil_json_parse(doc, text), PKTVEIL_JSON_PARSED);
    const auto members = pktveil_json_object_members(doc, 0);
    // 3 paths, rules_loaded, 24 counters and 6 settings make 34. This is an ASSERT because front()
    // and back() need a non-empty list.
    ASSERT_EQ(members.size(), 34u);
    EXPECT_EQ(members.front().first, "input_path");
    EXPECT_EQ(pktveil_json_member_string(doc, 0, "input_path"), "dir/\"odd\" name.pcap");
    // output_path was left unset, so it must be the literal null, which the reader classes as a
    // primitive and not as a string.
    EXPECT_EQ(
        pktveil_json_kind_of(doc, pktveil_json_find_member(doc, 0, "output_path", PKTVEIL_JSON_PRIMITIVE)),
        PKTVEIL_JSON_PRIMITIVE);
    EXPECT_EQ(pktveil_json_member_string(doc, 0, "rules_path"), "r.json");
    EXPECT_EQ(pktveil_json_member_string(doc, 0, "unsupported_payload_policy"), "adaptive-truncate");
    EXPECT_EQ(pktveil_json_member_bool(doc, 0, "adaptive_snaplen"), true);
    EXPECT_EQ(pktveil_json_member_bool(doc, 0, "validate_enabled"), false);
    EXPECT_EQ(pktveil_json_member_bool(doc, 0, "verify_leaks_enabled"), false);
    EXPECT_EQ(pktveil_json_member_bool(doc, 0, "coverage_scan_enabled"), false);
    EXPECT_EQ(members.back().first, "coverage_scan_enabled");
}

TEST(RunReport, NoReportFileWritesNothing) {
    pktveil_run_context run;
    // report_file is left at its default here. The test can fail only by crashing, since SUCCEED
    // checks nothing.
    pktveil_write_report(run);  // must not crash or write anywhere
    SUCCEED();
}

}  // namespace
