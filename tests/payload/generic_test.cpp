// Generic payload scrubbing: the text test, printable runs, the known-replacement matcher (boundaries,
// case, order, masks, params values, verify mode) and the forced pass over whole packets.
#include "payload/generic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "mapping/known_replacements.h"
#include "mapping/text_pseudonym.h"
#include "payload/payload_test_util.h"
#include "pipeline/edit_records.h"
#include "pipeline/scan_work.h"

namespace {

// Checks the payload scrubber at three levels: the text and printable-run helpers over raw bytes,
// the known-replacement matcher over bare text, and the forced pass over whole UDP frames. Rows of
// `entry_spec` are turned by `make_list` into an indexed list, which `apply` runs over a text or
// `make_lists` wraps for the forced pass. The expected strings have the length of their inputs,
// since replacements are written over the originals in place. A run context carries counters,
// mapping tables and diagnostics from call to call, so tests share one only where that carry-over
// does no harm or is the point.
struct entry_spec {
    const char* family;
    const char* original;
    const char* replacement;
    bool text_match;
    // When set, `make_list` turns `text_match` off again, so the `true` given before it in a
    // params row has no effect.
    bool params_value = false;
};

// Declared ahead of its definition because `make_lists` below calls it.
pktveil_known_replacement_list make_list(std::initializer_list<entry_spec> specs);

// Lists of a forced pass whose known values are `specs`.
pktveil_forced_replacements make_lists(std::initializer_list<entry_spec> specs) {
    // Only `known` is filled; the journal and the recent entries keep their default state, so a
    // test that needs them must set them up itself.
    pktveil_forced_replacements lists;
    lists.known = make_list(specs);
    return lists;
}

// Builds the list in three steps whose order matters: add the entries, sort them, then hand the
// vector over to be indexed. After the move the vector is no longer usable, so flags and order
// must be final by then.
pktveil_known_replacement_list make_list(std::initializer_list<entry_spec> specs) {
    std::vector<pktveil_known_replacement> list;
    std::unordered_set<std::string> keys;
    for (const entry_spec& s : specs) {
        pktveil_add_known_replacement(list, keys, s.family, s.original, s.replacement, s.original, s.replacement,
                                      s.text_match);
        // The flags are set on the last entry, so this relies on the call above having appended
        // one for this spec. A params row that repeats an earlier key should not be assumed to do
        // that.
        if (s.params_value) {
            list.back().params_value = true;
            list.back().text_match = false;
        }
    }
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.original.size() > b.original.size();
    });
    return pktveil_index_known_replacements(std::move(list));
}

// Applies the list over a bare text in rewrite mode; returns the text after it.
std::string apply(const pktveil_known_replacement_list& list, const std::string& text, std::uint32_t* matches = nullptr) {
    // A new run for each call keeps counters and patched ranges of one text from affecting the
    // next. The text is stored without any headers, so the range from 0 to `pkt.len` is exactly
    // the text.
    pktveil_run_context run;
    pktveil_test_packet p(run, pktveil_test_bytes(text));
    const std::uint32_t n = pktveil_apply_known_replacements_in_range(p.pkt, 0, p.pkt.len, list, false);
    if (matches != nullptr) *matches = n;
    return p.text();
}

// Lines of a diagnostics stream written to a temporary file.
struct diagnostics_capture {
    // Opened before the constructor body runs, which then hands the same stream to the run. Only
    // diagnostics written after this object is built are captured.
    std::FILE* file = std::tmpfile();
    explicit diagnostics_capture(pktveil_run_context& run) { run.diagnostics_file = file; }
    std::vector<std::string> lines() const {
        // The stream is both written and read, and C requires a flush or a reposition between the
        // two. Without the rewind, reading would begin behind the last line written.
        std::fflush(file);
        std::rewind(file);
        std::vector<std::string> out;
        // A diagnostic longer than 4095 bytes would come back as several entries and upset tests
        // that count lines.
        char buf[4096];
        while (std::fgets(buf, sizeof buf, file) != nullptr) out.emplace_back(buf);
        return out;
    }
};

TEST(GenericText, TextRatioAboveEightyNinePercent) {
    // The literal is split after the escape because `e` and `f` are hex digits and would be read
    // as part of it. The explicit length of 10 gives 9 printable bytes out of 10 here, 90 percent,
    // and 8 out of 10 in the next text, 80 percent: one on each side of the limit.
    const std::vector<std::uint8_t> one = pktveil_test_bytes(std::string("abcd\x01" "efghi", 10));
    const std::vector<std::uint8_t> two = pktveil_test_bytes(std::string("abcd\x01\x02" "efgh", 10));
    EXPECT_TRUE(pktveil_range_is_text(one, 0, 10));
    EXPECT_FALSE(pktveil_range_is_text(two, 0, 10));
    // An empty range is not text, and neither is one that ends past the buffer, such as 0 to 11
    // over 10 bytes.
    EXPECT_FALSE(pktveil_range_is_text(one, 5, 5));
    EXPECT_FALSE(pktveil_range_is_text(one, 0, 11));
}

TEST(GenericText, PrintableRunsOfEightBytesOrMore) {
    pktveil_run_context run;
    const std::string bin("\x01\x02", 2);
    // The layout fixes the offsets used below: 2 binary bytes, the 7-byte run at 2, 2 binary bytes
    // at 9, the 8-byte run at 11, and 2 binary bytes at 19.
    const std::string in = bin + "a.bc.de" + bin + "a.bc.def" + bin;
    pktveil_test_packet p(run, pktveil_test_bytes(in));
    ASSERT_TRUE(pktveil_rewrite_printable_runs_in_range(p.pkt, 0, p.pkt.len));
    const std::string out = p.text();
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out.substr(2, 7), "a.bc.de");    // 7 bytes: left alone
    EXPECT_NE(out.substr(11, 8), "a.bc.def");  // 8 bytes: its host name rewritten
    // The first label stays one byte long, so the dot is still at index 1 although the name has
    // changed.
    EXPECT_EQ(out.substr(11, 8).find_first_of("."), 1u);
}

TEST(KnownReplacements, BoundariesCaseAndOrder) {
    // The second original is the tail of the first. The rows below show that the longer one is
    // replaced as a whole and that the shorter one is not matched inside a longer name.
    const auto hosts = make_list({{"hostname", "www.example.com", "abc.qwerpty.xyz", true},
                                  {"hostname", "example.com", "qwerpty.xyz", true}});
    struct row {
        const char* in;
        const char* out;
    };
    const row rows[] = {
        {"see www.example.com now", "see abc.qwerpty.xyz now"},
        {"see WWW.Example.COM now", "see abc.qwerpty.xyz now"},     // host names ignore case
        {"(www.example.com)", "(abc.qwerpty.xyz)"},
        {"xwww.example.com", "xwww.example.com"},                   // a letter touches it
        {"www.example.com.au", "www.example.com.au"},               // so does a dot, for host names
        {"www.example.com_x", "www.example.com_x"},
        {"mail.example.com", "mail.example.com"},                   // the shorter original: a dot before it
        {"example.com;example.com", "qwerpty.xyz;qwerpty.xyz"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(apply(hosts, r.in), r.out);
    }
    // Exact families keep their case; a number is cut apart only by another digit.
    const auto exact = make_list({{"identifier", "Secret77", "Kqwert12", true},
                                  {"imsi", "001010123456789", "769150000000001", true}});
    EXPECT_EQ(apply(exact, "id=Secret77;"), "id=Kqwert12;");
    EXPECT_EQ(apply(exact, "id=secret77;"), "id=secret77;");
    EXPECT_EQ(apply(exact, "/v1/imsi-001010123456789/x"), "/v1/imsi-769150000000001/x");
    // The leading 9 makes this a 16-digit number, so the 15-digit original inside it is not an
    // occurrence.
    EXPECT_EQ(apply(exact, "9001010123456789"), "9001010123456789");
}

TEST(KnownReplacements, ParamsValuesMatchInsideWordsAndShortOnes) {
    // Both entries match without boundaries: "secret" is found between "my" and "words", and "abc"
    // twice in a row in "abcabc", which makes the 3 matches expected below.
    const auto list = make_list({{"params", "secret", "qwerty", true, true}, {"params", "abc", "xyz", true, true}});
    std::uint32_t n = 0;
    EXPECT_EQ(apply(list, "mysecretwords abcabc", &n), "myqwertywords xyzxyz");
    EXPECT_EQ(n, 3u);
}

TEST(KnownReplacements, PatchedBytesAndMasksAreLeftAlone) {
    const auto list = make_list({{"hostname", "db1.corp.test", "xk7.abcd.qwer", true}});
    pktveil_run_context run;
    const std::string text = "a db1.corp.test b db1.corp.test";
    pktveil_test_packet p(run, pktveil_test_bytes(text));
    // The first occurrence covers bytes 2 to 14 and the second bytes 18 to 30. One already patched
    // part is enough to keep the whole first occurrence from being overwritten.
    pktveil_mark_range_patched(p.pkt, 2, 3);   // inside the first occurrence
    // The result counts both occurrences found, while the counters checked below count only the
    // one written.
    EXPECT_EQ(pktveil_apply_known_replacements_in_range(p.pkt, 0, p.pkt.len, list, false), 2u);
    EXPECT_EQ(p.text(), "a db1.corp.test b xk7.abcd.qwer");
    EXPECT_EQ(run.counters.forced_payload_rewrites, 1u);
    EXPECT_EQ(run.counters.fields_modified, 1u);

    std::vector<std::uint8_t> mask(text.size(), 1);
    // Byte 25 lies within the second occurrence. A single zero in the mask excludes all of it, and
    // unlike a patched occurrence it is not counted in the result either.
    mask[25] = 0;
    // A second packet is needed because the first one carries the patched mark and the changed
    // bytes.
    pktveil_test_packet q(run, pktveil_test_bytes(text));
    EXPECT_EQ(pktveil_apply_known_replacements_in_range(q.pkt, 0, q.pkt.len, list, false, mask), 1u);
    EXPECT_EQ(q.text(), "a xk7.abcd.qwer b db1.corp.test");
}

TEST(KnownReplacements, VerifyModeReportsAndWritesNothing) {
    const auto list = make_list({{"hostname", "db1.corp.test", "xk7.abcd.qwer", true}});
    pktveil_run_context run;
    diagnostics_capture diags(run);
    // With explanations on, each match gives two lines, the finding and then its details, hence 4
    // lines for 2 matches.
    run.explain_verify_failures = true;
    const std::string text = "db1.corp.test and db1.corp.test";
    pktveil_test_packet p(run, pktveil_test_bytes(text), 7);
    EXPECT_EQ(pktveil_apply_known_replacements_in_range(p.pkt, 0, p.pkt.len, list, true), 2u);
    EXPECT_EQ(p.text(), text);
    EXPECT_EQ(run.counters.leak_matches_found, 2u);
    const auto lines = diags.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("\"VERIFY_LEAK_ORIGINAL_VALUE_FOUND\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Found leaked original value from family 'hostname'."), std::string::npos);
    EXPECT_EQ(lines[0].find("db1.corp.test"), std::string::npos);   // no raw value unless asked for
    EXPECT_NE(lines[1].find("family=hostname same_length_candidates=1 family_candidates=1 "
                            "forced_generic_edit_count=0 forced_generic_overlap=no boundary_required=yes."),
              std::string::npos)
        << lines[1];

    pktveil_run_context shown;
    diagnostics_capture shown_diags(shown);
    shown.debug_raw_values = true;
    pktveil_test_packet q(shown, pktveil_test_bytes(text));
    // The range ends at 13, right behind the first 13-byte name, so only one of the two
    // occurrences is reported.
    EXPECT_EQ(pktveil_apply_known_replacements_in_range(q.pkt, 0, 13, list, true), 1u);
    EXPECT_NE(shown_diags.lines()[0].find("family 'hostname' value='db1.corp.test'."), std::string::npos);
}

TEST(KnownReplacements, WorkGrowsWithThePayloadNotWithTheOriginals) {
    // 100,000 originals sharing their first bytes with the payload: each position costs a bit test and
    // the few candidates of its own prefix, never a walk over the list.
    std::vector<pktveil_known_replacement> entries;
    std::unordered_set<std::string> keys;
    for (int i = 0; i < 100000; ++i) {
        // Starting at 100000 keeps the number at six digits, so all originals are 23 bytes long
        // and the list needs no sorting by length.
        const std::string o = "host" + std::to_string(100000 + i) + ".example.test";
        std::string r = o;
        r[0] = 'q';
        pktveil_add_known_replacement(entries, keys, "hostname", o, r, o, r, true);
    }
    const auto list = pktveil_index_known_replacements(std::move(entries));
    std::string payload;
    while (payload.size() < 1400) payload += "host123456.example.test hostile words ";
    // The 38-byte phrase is repeated until it reaches 1400 bytes, which takes 37 copies or 1406
    // bytes. Each copy holds one real match, and "hostile" adds a near miss that shares only
    // "host" with the originals.
    pktveil_run_context run;
    pktveil_test_packet p(run, pktveil_test_bytes(payload));
    // The step counter runs on across calls, so only the difference is meaningful. The bound is 4
    // steps per payload byte, 5624 here, far below the 100,000 entries.
    const std::uint64_t before = pktveil_scan_steps();
    EXPECT_GT(pktveil_apply_known_replacements_in_range(p.pkt, 0, p.pkt.len, list, false), 30u);
    EXPECT_LT(pktveil_scan_steps() - before, 4 * payload.size());
}

// A UDP frame whose payload is `payload`, with the forced pass switched on.
struct forced_packet {
    // The packet context is given the address of this member. Declared before `p`, it is destroyed
    // after it; moving a `forced_packet` would leave the context pointing at the old run.
    pktveil_run_context run;
    std::unique_ptr<pktveil_test_packet> p;
    // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP header.
    std::size_t payload_offset = 42;
    explicit forced_packet(const std::string& payload) {
        run.force_generic_payload_rewrite = true;
        p = std::make_unique<pktveil_test_packet>(run, pktveil_test_udp_frame(40000, 40001, pktveil_test_bytes(payload)));
    }
    std::string payload() const { return p->text().substr(payload_offset); }
};

TEST(ForcedPass, ParentDomainsFollowTheirPseudonymizedHost) {
    forced_packet f("cfg www.example.com, zone example.com, tld com, other.example.org\n");
    // Only the full host is listed. The parent's replacement follows from dropping the first label
    // on both sides, example.com to qwerpty.xyz, while the single label "com" is left alone.
    auto lists = make_lists({{"hostname", "www.example.com", "abc.qwerpty.xyz", true}});
    // dotted entries need their family's host-name flag: "hostname" is mapped label by label
    ASSERT_TRUE(lists.known.entries[0].dotted);
    ASSERT_TRUE(pktveil_apply_forced_generic_payload_rewrites_with_entries(f.p->pkt, &lists));
    const std::string out = f.payload();
    EXPECT_NE(out.find("cfg abc.qwerpty.xyz, zone qwerpty.xyz, tld com,"), std::string::npos) << out;
    EXPECT_EQ(out.find("example.com"), std::string::npos) << out;
}

TEST(ForcedPass, ValuesMetInThePassAreFollowedToTheirOtherOccurrences) {
    // The JSON rewriter maps the SUPI; the same IMSI in a URL of the same packet, and in a later
    // packet, goes too.
    forced_packet f(R"({"supi":"imsi-001010123456789","uri":"/v1/imsi-001010123456789/x"})");
    pktveil_forced_replacements lists;
    // Keys newly mapped during the pass are recorded in this journal, which is how the pass learns
    // of values that no list named beforehand. `lists` must outlive the pointer.
    f.run.text_tables->new_key_journal = &lists.journal;
    ASSERT_TRUE(pktveil_apply_forced_generic_payload_rewrites_with_entries(f.p->pkt, &lists));
    EXPECT_EQ(f.payload().find("001010123456789"), std::string::npos) << f.payload();
    EXPECT_FALSE(lists.recent.entries.empty());
    // This packet has no JSON around the number. It uses the same run and the same lists, so the
    // value met in the first packet is still available.
    pktveil_test_packet later(f.run, pktveil_test_udp_frame(40000, 40001, pktveil_test_bytes("id imsi-001010123456789")));
    ASSERT_TRUE(pktveil_apply_forced_generic_payload_rewrites_with_entries(later.pkt, &lists));
    EXPECT_EQ(later.text().find("001010123456789"), std::string::npos) << later.text();
    // `lists` is destroyed before `f`, so the tables must not keep a pointer into it.
    f.run.text_tables->new_key_journal = nullptr;
}

TEST(ForcedPass, ProtocolPathsKeepTheirPacketsButNotTheParamsValues) {
    auto list = make_lists({{"hostname", "www.example.com", "abc.qwerpty.xyz", true},
                            {"params", "topsecret", "qwertyuio", true, true}});
    forced_packet f("www.example.com topsecret\n");
    // These two flags mark the packet as belonging to a protocol path of its own. The listed host
    // name then stays, while the params value is still replaced.
    f.p->pkt.has_upper_layer = 1;
    f.p->pkt.is_ftp_or_web = 1;
    ASSERT_TRUE(pktveil_apply_forced_generic_payload_rewrites_with_entries(f.p->pkt, &list));
    EXPECT_EQ(f.payload(), "www.example.com qwertyuio\n");

    // Off: nothing at all.
    forced_packet off("www.example.com topsecret\n");
    // The list is the same as before, so the untouched params value shows that the switch alone
    // stops the pass.
    off.run.force_generic_payload_rewrite = false;
    ASSERT_TRUE(pktveil_apply_forced_generic_payload_rewrites_with_entries(off.p->pkt, &list));
    EXPECT_EQ(off.payload(), "www.example.com topsecret\n");

    // Without a list while an output file is written: left to the run's pass over the written file.
    forced_packet later("www.example.com topsecret\n");
    later.run.output_path = "out.pcap";
    ASSERT_TRUE(pktveil_apply_forced_generic_payload_rewrites_with_entries(later.p->pkt, nullptr));
    EXPECT_FALSE(later.p->pkt.modified);
}

TEST(ForcedPass, OpaquePayloadsGetOnlyKnownReplacements) {
    // A TLS application-data record carrying the original by chance, then a host name the text
    // rewriters would otherwise take.
    std::string payload("\x17\x03\x03\x00\x40", 5);
    // These 32 bytes bring the payload to 37. The filler that follows has the high bit set in
    // every byte up to 80, so about 41 percent is printable, too little to pass as text.
    payload += "www.example.com other.host.test ";
    while (payload.size() < 80) payload += static_cast<char>(0x80 + payload.size());
    forced_packet f(payload);
    auto lists = make_lists({{"hostname", "www.example.com", "abc.qwerpty.xyz", true}});
    ASSERT_TRUE(pktveil_apply_forced_generic_payload_rewrites_with_entries(f.p->pkt, &lists));
    const std::string out = f.payload();
    // The listed host is replaced, but the unlisted one next to it must survive, which shows that
    // the text rewriters did not run.
    EXPECT_NE(out.find("abc.qwerpty.xyz other.host.test "), std::string::npos);
}

}  // namespace
