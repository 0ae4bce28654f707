// Mapping registry: distinct entries with counts and sources, per-family counters, the report text.
#include "mapping/mapping_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/run_outputs.h"
#include "base/run_context.h"
#include "mapping/text_pseudonym.h"

namespace {

// The process id in the name keeps two test processes that run at once from writing the same file.
// Within one process the same name gives the same path again, so write_report removes its file
// before it returns.
std::string temp_path(const char* name) {
    return std::string(::testing::TempDir()) + "pktveil_" + std::to_string(::getpid()) + "_" + name;
}

// A file that cannot be opened gives an empty string, not an error, so a caller has to allow for
// empty text. Binary mode hands the bytes over exactly as they were written.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes, commits and reads back the report, then returns its text without the final newline. The
// checks are EXPECT and not ASSERT because a googletest ASSERT can only stand in a function that
// returns void.
std::string write_report(pktveil_run_context& run) {
    const std::string path = temp_path("map.json");
    // Replaces whatever path the test has set before. This comes after the test's recording calls,
    // so a test must have turned recording on by itself: with display_filter for bare entries, or
    // with a placeholder path if it needs counts.
    run.map_out_path = path;
    EXPECT_TRUE(pktveil_write_reverse_map(run));
    EXPECT_TRUE(pktveil_commit_run_outputs(run));   // the report reaches its path with the commit
    std::string text = slurp(path);
    std::remove(path.c_str());
    // The emptiness check must come first, since back() on an empty string is undefined. With one
    // newline dropped, the expected texts can be bare JSON.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The same call is made twice on one context: it leaves no entry while neither option is set and
// one entry after display_filter is turned on. The condition is therefore looked at on each
// recording call and not settled when the context is made.
TEST(MappingRegistry, NothingRecordedWithoutMapOutOrDisplayFilter) {
    pktveil_run_context run;
    pktveil_record_reverse_map(run, "ipv4", "ip.src", "pseudonymize_ipv4", "10.0.0.1", "10.3.4.2");
    EXPECT_TRUE(run.mapping_registry->map_entries.empty());
    EXPECT_TRUE(pktveil_write_reverse_map(run));  // no path: nothing written, no diagnostic
    EXPECT_EQ(run.counters.diagnostics_total, 0u);

    run.display_filter = true;
    pktveil_record_reverse_map(run, "ipv4", "ip.src", "pseudonymize_ipv4", "10.0.0.1", "10.3.4.2");
    EXPECT_EQ(run.mapping_registry->map_entries.size(), 1u);
}

TEST(MappingRegistry, SkipsMissingAndUnchangedTexts) {
    pktveil_run_context run;
    // With recording switched on, an empty registry at the end can only come from the texts
    // themselves: one pair that is equal, one without an original and one without a pseudonym.
    run.display_filter = true;
    pktveil_record_reverse_map(run, "ipv4", "ip.src", "pseudonymize_ipv4", "10.0.0.1", "10.0.0.1");
    pktveil_record_reverse_map(run, "ipv4", "ip.src", "pseudonymize_ipv4", nullptr, "10.0.0.1");
    pktveil_record_reverse_map(run, "ipv4", "ip.src", "pseudonymize_ipv4", "10.0.0.1", nullptr);
    EXPECT_TRUE(run.mapping_registry->map_entries.empty());
}

// Five calls must give two entries. The first four agree in type, transform, original and
// pseudonym and differ only in the field, so they share an entry with count 4. The fifth differs
// from the first only in the transform, which is enough for an entry of its own.
TEST(MappingRegistry, OneEntryPerDistinctMappingWithFieldAndSourceCounts) {
    pktveil_run_context run;
    run.map_out_path = "map.json";
    pktveil_record_reverse_map(run, "ipv4", "ip.src", "pseudonymize_ipv4", "10.0.0.1", "10.3.4.2");
    pktveil_record_reverse_map(run, "ipv4", "arp.src.proto_ipv4", "pseudonymize_ipv4", "10.0.0.1",
                               "10.3.4.2");
    // This call passes no source, so the source has to follow from the field name. The two fields
    // starting with "payload." land under "payload-postprocess" and ip.src and arp.src.proto_ipv4
    // under "structured", which gives the 2 and 2 checked below.
    pktveil_record_reverse_map(run, "ipv4", "payload.force.generic", "pseudonymize_ipv4", "10.0.0.1",
                               "10.3.4.2");
    pktveil_record_reverse_map(run, "ipv4", "payload.transport-only.x", "pseudonymize_ipv4", "10.0.0.1",
                               "10.3.4.2");
    pktveil_record_reverse_map(run, "ipv4", "ip.src", "other", "10.0.0.1", "10.3.4.2");  // other transform

    const auto& entries = run.mapping_registry->map_entries;
    ASSERT_EQ(entries.size(), 2u);
    const pktveil_map_entry& e = *entries[0];
    EXPECT_EQ(e.type, "ipv4");
    EXPECT_EQ(e.family, "ipv4");
    EXPECT_EQ(e.count, 4u);
    ASSERT_EQ(e.fields.list.size(), 4u);
    // Fields stand in the order in which they were first seen, not sorted: ip.src precedes
    // arp.src.proto_ipv4. Its count is 1 although ip.src was recorded twice, because the second
    // time belongs to the entry of the other transform.
    EXPECT_EQ(e.fields.list[0].name, "ip.src");
    EXPECT_EQ(e.fields.list[0].count, 1u);
    ASSERT_EQ(e.sources.list.size(), 2u);
    EXPECT_EQ(e.sources.list[0].name, "structured");
    EXPECT_EQ(e.sources.list[0].count, 2u);
    EXPECT_EQ(e.sources.list[1].name, "payload-postprocess");
    EXPECT_EQ(e.sources.list[1].count, 2u);
}

// The leak-check filter and the byte audit of --paranoid need every distinct value, not the counts.
TEST(MappingRegistry, AuditsWithoutTheReportGetTheValuesWithoutCounts) {
    // Each pass turns on exactly one of the two options and leaves the report path unset, so
    // either option has to be enough on its own to get the values recorded.
    for (const bool filter : {true, false}) {
        pktveil_run_context run;
        run.display_filter = filter;
        run.audit_output = !filter;
        EXPECT_TRUE(pktveil_map_events_recorded(run));
        pktveil_record_reverse_map(run, "ipv4", "ip.src", "pseudonymize_ipv4", "10.0.0.1", "10.3.4.2");
        pktveil_record_reverse_map(run, "mac", "eth.src", "pseudonymize_mac", "02:00:00:00:00:01", "02:00:00:00:00:07");
        // Repeats the first mapping under another field. It must find the existing entry, so the
        // size stays 2, and it must leave the count at 0 and the field list empty, because no
        // report is asked for.
        pktveil_record_reverse_map(run, "ipv4", "ip.dst", "pseudonymize_ipv4", "10.0.0.1", "10.3.4.2");
        const auto& entries = run.mapping_registry->map_entries;
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0]->original, "10.0.0.1");
        EXPECT_EQ(entries[1]->original, "02:00:00:00:00:01");
        EXPECT_EQ(entries[0]->count, 0u);
        EXPECT_TRUE(entries[0]->fields.list.empty());
    }
    EXPECT_FALSE(pktveil_map_events_recorded(pktveil_run_context{}));
}

// A byte-keyed rewrite counts as recorded only once noted with the same kind, original and pseudonym,
// and never while the mapping report keeps counts.
TEST(MappingRegistry, RewritesRecordedByTheirBytes) {
    const std::vector<std::uint8_t> a = {10, 0, 0, 1};
    const std::vector<std::uint8_t> b = {10, 3, 4, 2};
    const std::vector<std::uint8_t> c = {10, 3, 4, 3};
    const std::vector<std::uint8_t> mac_a = {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const std::vector<std::uint8_t> mac_b = {0, 0x1a, 0x2b, 0, 0, 1};
    // The first four bytes of both addresses, looked up under the same kind as the full six. A
    // match here would mean that the length is not part of the comparison.
    const std::vector<std::uint8_t> mac_a4(mac_a.begin(), mac_a.begin() + 4);
    const std::vector<std::uint8_t> mac_b4(mac_b.begin(), mac_b.begin() + 4);
    const std::vector<std::uint8_t> long_a(17, 1);
    const std::vector<std::uint8_t> long_b(17, 2);
    struct row {
        const char* name;
        std::uint8_t tag;
        // The rows refer to the vectors above instead of copying them, so those vectors must
        // outlive the table.
        const std::vector<std::uint8_t>& original;
        const std::vector<std::uint8_t>& pseudonym;
        bool recorded;
    };
    const row rows[] = {
        {"the noted rewrite", 1, a, b, true},
        {"another kind", 2, a, b, false},
        {"another pseudonym", 1, a, c, false},
        {"swapped", 1, b, a, false},
        {"another length", 3, mac_a, mac_b, true},
        {"a prefix of the noted bytes", 3, mac_a4, mac_b4, false},
        {"too long to be noted", 4, long_a, long_b, false},
    };
    // Both passes note the same three rewrites and differ only in the report path. With the report
    // on, even the noted ones must answer false: a caller that skipped recording on a true answer
    // would lose an occurrence from the counts.
    for (const bool report : {false, true}) {
        pktveil_run_context run;
        run.audit_output = true;
        if (report) run.map_out_path = "unused";
        pktveil_map_bytes_note(run, 1, a, b);
        pktveil_map_bytes_note(run, 3, mac_a, mac_b);
        pktveil_map_bytes_note(run, 4, long_a, long_b);
        for (const row& r : rows) {
            EXPECT_EQ(pktveil_map_bytes_recorded(run, r.tag, r.original, r.pseudonym), r.recorded && !report)
                << r.name << (report ? " (with the mapping report)" : "");
        }
    }
}

// Growing the set keeps every rewrite noted before.
TEST(MappingRegistry, RewritesRecordedByTheirBytesSurviveGrowth) {
    pktveil_run_context run;
    run.audit_output = true;
    // Puts the low 24 bits of i behind the given top byte. For i = 4999, which is 0x1387, and top
    // 10 this gives 10, 0, 0x13, 0x87. Originals start with 10 and pseudonyms with 11, so the two
    // never coincide.
    const auto address = [](std::uint32_t i, std::uint8_t top) {
        return std::vector<std::uint8_t>{top, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                         static_cast<std::uint8_t>(i)};
    };
    constexpr std::uint32_t kCount = 5000;
    for (std::uint32_t i = 0; i < kCount; ++i) pktveil_map_bytes_note(run, 1, address(i, 10), address(i, 11));
    for (std::uint32_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(pktveil_map_bytes_recorded(run, 1, address(i, 10), address(i, 11))) << i;
        // Pairs an original with its neighbour's pseudonym. Up to the last i but one, both halves
        // have been noted, though not together, so the set must match the whole pair and not each
        // half.
        ASSERT_FALSE(pktveil_map_bytes_recorded(run, 1, address(i, 10), address(i + 1, 11))) << i;
    }
    EXPECT_FALSE(pktveil_map_bytes_recorded(run, 1, address(kCount, 10), address(kCount, 11)));
}

// Texts holding the key separator must not merge two different mappings.
TEST(MappingRegistry, SeparatorInsideTextsKeepsMappingsApart) {
    pktveil_run_context run;
    run.display_filter = true;
    // Joined with a plain bar, both this pair and the next would read a|b|c. Two entries show that
    // the boundary between original and pseudonym is part of the key.
    pktveil_record_map_event(run, "text", "text", "f", nullptr, "structured", "a|b", "c");
    pktveil_record_map_event(run, "text", "text", "f", nullptr, "structured", "a", "b|c");
    EXPECT_EQ(run.mapping_registry->map_entries.size(), 2u);
}

TEST(MappingRegistry, MissingTypeIsTheFamilysReportType) {
    pktveil_run_context run;
    // The type is null and the family is given, so the type is derived from the family. The next
    // call leaves out both, which falls back to type "text" and an empty family, not to a null
    // string.
    pktveil_record_map_event(run, nullptr, "hostname:dns.qry.name", "dns.qry.name",
                             "shape_preserving_hostname", "structured", "www.example.test",
                             "abc.wdjxuwq.test");
    pktveil_record_map_event(run, nullptr, nullptr, "x", nullptr, "structured", "a", "b");
    ASSERT_EQ(run.mapping_registry->map_entries.size(), 2u);
    EXPECT_EQ(run.mapping_registry->map_entries[0]->type,
              pktveil_map_type_for_family("hostname:dns.qry.name"));
    EXPECT_EQ(run.mapping_registry->map_entries[1]->type, "text");
    EXPECT_EQ(run.mapping_registry->map_entries[1]->family, "");
}

// A null name and an empty one are both dropped without creating an item, while the repeated "x"
// raises the count of a single item to 2.
TEST(MappingRegistry, EmptyNamesAreNotCounted) {
    pktveil_map_counters counters;
    pktveil_map_counter_increment(counters, nullptr);
    pktveil_map_counter_increment(counters, "");
    pktveil_map_counter_increment(counters, "x");
    pktveil_map_counter_increment(counters, "x");
    ASSERT_EQ(counters.list.size(), 1u);
    EXPECT_EQ(counters.list[0].count, 2u);
}

// Numbers start at 1 and run separately for each family: "tac" gets its own 1 between the second
// and third number of "teid", and does not disturb that sequence.
TEST(MappingRegistry, NextCounterPerFamily) {
    pktveil_run_context run;
    EXPECT_EQ(pktveil_next_counter(run, "teid"), 1u);
    EXPECT_EQ(pktveil_next_counter(run, "teid"), 2u);
    EXPECT_EQ(pktveil_next_counter(run, "tac"), 1u);
    EXPECT_EQ(pktveil_next_counter(run, "teid"), 3u);
}

TEST(MappingRegistry, EmptyReport) {
    pktveil_run_context run;
    // A run without replacements still writes a complete document with zero totals and an empty
    // array, so a reader of the report needs no special case for it.
    EXPECT_EQ(
        write_report(run),
        R"({"version":2,"summary":{"unique_replacements":0,"total_occurrences":0,"packets_modified":0},)"
        R"("replacements":[]})");
}

TEST(MappingRegistry, ReportListsEachMappingOnceSorted) {
    pktveil_run_context run;
    // The report takes packets_modified from the run's counters. It does not follow from the
    // recorded mappings, whose totals here are 4 distinct and 1 + 2 + 2 + 2 = 7 occurrences.
    run.counters.packets_modified = 3;
    // Any non-empty path turns on the counting that the expected totals need; display_filter alone
    // would leave the counts at 0. The file of this name is not written, since write_report puts
    // its own path in place first.
    run.map_out_path = "unused";
    // b: count 1; a, c: count 2 each (a before c by type); d: count 2, type "ipv4", original after a's.
    pktveil_record_reverse_map(run, "mac", "eth.src", "pseudonymize_mac", "00:11:22:33:44:55",
                               "00:11:22:00:00:01");
    pktveil_record_reverse_map(run, "ipv4", "ip.src", "pseudonymize_ipv4", "10.0.0.1", "10.3.4.2");
    pktveil_record_reverse_map(run, "ipv4", "ip.dst", "pseudonymize_ipv4", "10.0.0.1", "10.3.4.2");
    pktveil_record_reverse_map(run, "ipv6", "ipv6.src", "pseudonymize_ipv6", "2001:db8::5", "2001:db8::2");
    pktveil_record_reverse_map(run, "ipv6", "ipv6.src", "pseudonymize_ipv6", "2001:db8::5", "2001:db8::2");
    pktveil_record_reverse_map(run, "ipv4", "ip.dst", "pseudonymize_ipv4", "10.0.0.9", "10.3.4.3");
    pktveil_record_reverse_map(run, "ipv4", "ip.dst", "pseudonymize_ipv4", "10.0.0.9", "10.3.4.3");
    // The order is that of the report, not of recording: the mac entry was recorded first and
    // comes last. The same holds inside an entry, where ip.dst precedes ip.src at equal counts
    // although ip.src was seen first.
    EXPECT_EQ(
        write_report(run),
        R"({"version":2,"summary":{"unique_replacements":4,"total_occurrences":7,"packets_modified":3},"replacements":[)"
        R"({"type":"ipv4","family":"ipv4","transform":"pseudonymize_ipv4","original":"10.0.0.1","anonymized":"10.3.4.2",)"
        R"("total_occurrences":2,"fields":[{"field":"ip.dst","count":1},{"field":"ip.src","count":1}],)"
        R"("sources":[{"source":"structured","count":2}]},)"
        R"({"type":"ipv4","family":"ipv4","transform":"pseudonymize_ipv4","original":"10.0.0.9","anonymized":"10.3.4.3",)"
        R"("total_occurrences":2,"fields":[{"field":"ip.dst","count":2}],"sources":[{"source":"structured","count":2}]},)"
        R"({"type":"ipv6","family":"ipv6","transform":"pseudonymize_ipv6","original":"2001:db8::5","anonymized":"2001:db8::2",)"
        R"("total_occurrences":2,"fields":[{"field":"ipv6.src","count":2}],"sources":[{"source":"structured","count":2}]},)"
        R"({"type":"mac","family":"mac","transform":"pseudonymize_mac","original":"00:11:22:33:44:55",)"
        R"("anonymized":"00:11:22:00:00:01","total_occurrences":1,"fields":[{"field":"eth.src","count":1}],)"
        R"("sources":[{"source":"structured","count":1}]}]})");
}

TEST(MappingRegistry, NullTransformAndEscapingInReport) {
    pktveil_run_context run;
    // Enough to have the entry recorded before write_report sets a path. The test looks only for
    // pieces of the text, so the zero counts this leaves do not matter.
    run.display_filter = true;
    pktveil_record_map_event(run, "text", "text", "x.y", nullptr, "structured", "a\"b\\c", "d\ne");
    const std::string text = write_report(run);
    EXPECT_NE(text.find(R"("transform":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("original":"a\"b\\c")"), std::string::npos) << text;
    // In the raw string \n is a backslash and the letter n, while the recorded text holds a real
    // newline. The check therefore passes only if the newline was escaped on output.
    EXPECT_NE(text.find(R"("anonymized":"d\ne")"), std::string::npos) << text;
}

TEST(MappingRegistry, UnopenableReportIsAnError) {
    pktveil_run_context run;
    // The directory does not exist, so the failure has to show up in the write call already,
    // without waiting for the commit, and leave exactly one error diagnostic.
    run.map_out_path = "/nonexistent-dir/pktveil/map.json";
    EXPECT_FALSE(pktveil_write_reverse_map(run));
    EXPECT_EQ(run.counters.diagnostics_error, 1u);
}

TEST(MappingRegistry, FullDiskIsAnError) {
    // On Linux /dev/full can be opened but fails each write with "no space left". With a text this
    // short a buffered writer may meet that error only when it flushes, so a successful open
    // proves nothing. Systems without the device skip the test.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    pktveil_run_context run;
    run.map_out_path = "/dev/full";
    run.display_filter = true;
    pktveil_record_reverse_map(run, "ipv4", "ip.src", "pseudonymize_ipv4", "10.0.0.1", "10.3.4.2");
    EXPECT_FALSE(pktveil_write_reverse_map(run));
    EXPECT_EQ(run.counters.diagnostics_error, 1u);
}

}  // namespace
