// Field dispatch: which rule a field meets (exact beats type, first rule wins, disabled rules are not
// there), the address fallbacks, generated and ownership filters, transform mismatches, the byte
// transform and the coverage scan with --coverage-scan and --flag-unanonymized-fields.

#include "pipeline/field_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "payload/sip_generated.h"
#include "pipeline/dissect_helpers.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_loop.h"
#include "rules/rules.h"

namespace {

// One rule object of a rules document. Rules on the tests' own field names ("x.") are optional: the
// engine does not register those names.
std::string rule(const char* id, const char* kind, const char* value, const char* transform,
                 bool enabled = true) {
    // The id, value and transform go into the JSON unescaped, so callers must pass text without
    // quotes or backslashes.
    const bool own_name = std::string_view(value).starts_with("x.");
    return std::string("{\"id\": \"") + id + "\", \"enabled\": " + (enabled ? "true" : "false") +
           (own_name ? ", \"optional\": true" : "") + ", \"match\": {\"kind\": \"" + kind +
           "\", \"value\": \"" + value + "\"}, \"transform\": {\"kind\": \"" + transform + "\"}}";
}

// Wraps the rules in a single rule set and keeps their order, which matters because the first
// matching rule wins. The default mode turns a rule that cannot be applied into a fatal
// diagnostic; tests that expect a warning pass "best_effort".
std::string document(const std::vector<std::string>& rules, const char* failure_mode = "fail_closed") {
    std::string doc = std::string("{\"failure_policy\": {\"mode\": \"") + failure_mode +
                      "\"}, \"rule_sets\": [{\"id\": \"t\", \"rules\": [";
    // The separator goes before every rule but the first, so an empty list still gives valid JSON.
    for (std::size_t i = 0; i < rules.size(); ++i) doc += (i ? ", " : "") + rules[i];
    return doc + "]}]}";
}

// A run with its diagnostics captured in a temporary file.
struct dispatch_run {
    pktveil_run_context run;
    // The file has no name to clean up: closing it in the destructor also deletes it.
    std::FILE* diag = std::tmpfile();

    explicit dispatch_run(const std::string& rules_doc) {
        // Attached before the rules are loaded, so that diagnostics from loading are captured too.
        run.diagnostics_file = diag;
        run.debug_spans = true;
        // An empty text loads nothing at all. That is a different state from a document whose
        // rules do not fit the field: with no rules, IPv4 falls back to address pseudonyms; with
        // unrelated rules it is left alone.
        if (!rules_doc.empty()) {
            EXPECT_TRUE(pktveil_load_rules_text(run, rules_doc));
        }
    }
    ~dispatch_run() {
        // Detached before closing, because the run member is destroyed after this body and must
        // not be left holding a closed file.
        run.diagnostics_file = nullptr;
        std::fclose(diag);
    }

    // Diagnostic lines written so far.
    std::vector<std::string> lines() {
        // Flushing puts buffered lines into the file before it is read back from the start. Each
        // call returns the whole history of the run, not just what is new, so callers that want a
        // difference must remember the earlier count.
        std::fflush(diag);
        std::rewind(diag);
        std::vector<std::string> out;
        // A line longer than 1023 characters would come back in pieces: it would count more than
        // once, and a search text across the cut would not be found.
        char buf[1024];
        while (std::fgets(buf, sizeof buf, diag) != nullptr) out.emplace_back(buf);
        // Leaves the position at the end so that the next diagnostic is appended and does not
        // overwrite one already read.
        std::fseek(diag, 0, SEEK_END);
        return out;
    }
    // The text must lie within one line. Two calls joined by && may therefore be satisfied by two
    // different lines.
    bool saw(const std::string& needle) {
        for (const auto& l : lines()) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return false;
    }
};

// Dissects `hex` and dispatches every record of `abbrev`; returns the packet's bytes afterwards.
std::vector<std::uint8_t> dispatch_field(dispatch_run& r, std::string_view hex, const char* abbrev,
                                         pktveil_packet_context* out_pkt = nullptr) {
    // The dissector lives as long as this call, and the packet context points into its bytes.
    pktveil_test_dissector d;
    EXPECT_TRUE(d.dissect(pktveil_test_hex(hex), {abbrev}));
    pktveil_packet_context pkt;
    d.context(pkt, &r.run);
    for (const auto& f : d.fields(abbrev)) pktveil_process_field_info(pkt, f);
    // Copied out because the packet's bytes go away with the dissector when the function returns.
    std::vector<std::uint8_t> after(pkt.data, pkt.data + pkt.len);
    if (out_pkt != nullptr) {
        out_pkt->modified = pkt.modified;
        out_pkt->is_sip = pkt.is_sip;
    }
    return after;
}

// Compares a window of the result with the frame as written in the hex text and is true if at
// least one byte differs. The window must lie inside both, as the ends are not checked.
bool bytes_changed(std::string_view hex, const std::vector<std::uint8_t>& after, std::size_t start,
                   std::size_t len) {
    const auto before = pktveil_test_hex(hex);
    return !std::equal(before.begin() + start, before.begin() + start + len, after.begin() + start);
}

// One row: the rules in document order and what dispatching ip.src must lead to. A rule may match
// and still leave the bytes alone, so the match and the change are expected separately.
struct match_case {
    const char* name;
    std::vector<std::string> rules;
    const char* matched;     // id in RULE_MATCHED, or null when no rule may match
    bool src_changed;        // ip.src bytes rewritten
    const char* diagnostic;  // a code that must appear, or null
};

// A rule is chosen first and applied afterwards, with no second choice. In the first row the exact
// rule wins over the type rule, its MAC transform does not fit an IPv4 field, and the address
// stays as it was although the type rule could have handled it.
TEST(FieldDispatch, RuleMatchTable) {
    const match_case cases[] = {
        {"exact beats type",
         {rule("type-v4", "field_type", "FT_IPv4", "pseudonymize_ipv4"),
          rule("exact-src", "field_exact", "ip.src", "pseudonymize_mac")},
         "exact-src",
         false,
         "RULE_TRANSFORM_TYPE_MISMATCH"},
        {"first exact rule wins",
         {rule("first", "field_exact", "ip.src", "pseudonymize_ipv4"),
          rule("second", "field_exact", "ip.src", "pseudonymize_mac")},
         "first",
         true,
         nullptr},
        {"first exact rule wins even when it cannot apply",
         {rule("first", "field_exact", "ip.src", "pseudonymize_mac"),
          rule("second", "field_exact", "ip.src", "pseudonymize_ipv4")},
         "first",
         false,
         "RULE_TRANSFORM_TYPE_MISMATCH"},
        {"first type rule wins",
         {rule("t1", "field_type", "FT_IPv4", "pseudonymize_ipv4"),
          rule("t2", "field_type", "FT_IPv4", "pseudonymize_mac")},
         "t1",
         true,
         nullptr},
        {"disabled rule is not in the list",
         {rule("off", "field_exact", "ip.src", "pseudonymize_mac", false),
          rule("on", "field_exact", "ip.src", "pseudonymize_ipv4")},
         "on",
         true,
         nullptr},
        {"disabled type rule leaves the exact one",
         {rule("off", "field_type", "FT_IPv4", "pseudonymize_ipv4", false),
          rule("exact", "field_exact", "ip.src", "pseudonymize_ipv4")},
         "exact",
         true,
         nullptr},
        {"rules without an IPv4 rule leave IPv4 alone",
         {rule("other", "field_exact", "eth.src", "pseudonymize_mac")},
         nullptr,
         false,
         nullptr},
        {"type rule of another type never matches",
         {rule("str", "field_type", "FT_STRING", "shape_preserving_text")},
         nullptr,
         false,
         nullptr},
        {"no rules at all: address fallback by type", {}, nullptr, true, nullptr},
    };
    for (const auto& c : cases) {
        dispatch_run r(c.rules.empty() ? std::string() : document(c.rules));
        const auto after = dispatch_field(r, k_dns_query_hex, "ip.src");
        // ip.src lies at 26: 14 bytes of Ethernet header plus offset 12 in the IP header.
        EXPECT_EQ(bytes_changed(k_dns_query_hex, after, 26, 4), c.src_changed) << c.name;
        if (c.matched != nullptr) {
            // The id is searched with its quotes, so a longer id that merely contains it does not
            // count.
            EXPECT_TRUE(r.saw(std::string("\"RULE_MATCHED\"")) && r.saw(std::string("\"") + c.matched + "\""))
                << c.name;
        } else {
            EXPECT_FALSE(r.saw("\"RULE_MATCHED\"")) << c.name;
        }
        if (c.diagnostic != nullptr) {
            EXPECT_TRUE(r.saw(c.diagnostic)) << c.name;
        }
        // The field is counted as walked before the outcome is known, so rows without a matching
        // rule also give 1.
        EXPECT_EQ(r.run.counters.fields_walked, 1u) << c.name;
    }
}

// The same mismatch is run under both failure modes. fail_closed counts it as fatal and sets
// fatal_seen; best_effort counts one warning and no fatal.
TEST(FieldDispatch, MismatchIsFatalOnlyWhenFailClosed) {
    const auto rules = {rule("m", "field_exact", "ip.src", "pseudonymize_ipv6")};
    dispatch_run closed(document(rules));
    dispatch_field(closed, k_dns_query_hex, "ip.src");
    EXPECT_EQ(closed.run.counters.diagnostics_fatal, 1u);
    EXPECT_EQ(closed.run.fatal_seen, 1);

    dispatch_run open(document(rules, "best_effort"));
    dispatch_field(open, k_dns_query_hex, "ip.src");
    EXPECT_EQ(open.run.counters.diagnostics_fatal, 0u);
    EXPECT_EQ(open.run.counters.diagnostics_warning, 1u);
    EXPECT_TRUE(open.saw("IPv6 pseudonymization rule matched a non-IPv6 field."));
}

// The document holds just an IPv4 rule. Unlike IPv4, an IPv6 address is rewritten even when rules
// are loaded and none of them covers it. ipv6.src lies at 14 + 8 = 22.
TEST(FieldDispatch, Ipv6WithoutRuleStillPseudonymized) {
    dispatch_run r(document({rule("v4", "field_type", "FT_IPv4", "pseudonymize_ipv4")}));
    const auto after = dispatch_field(r, k_ipv6_hex, "ipv6.src");
    EXPECT_TRUE(bytes_changed(k_ipv6_hex, after, 22, 16));
}

TEST(FieldDispatch, TelecomTransformsReachTheirPatchers) {
    // The ISUP called party number: digits 99 to 105 of the frame.
    for (const char* transform : {"pseudonymize_imsi", "pseudonymize_msisdn"}) {
        // best_effort keeps a failed transform from being fatal, so the bytes and the diagnostics
        // can be judged one by one.
        dispatch_run r(document({rule("tel", "field_exact", "isup.called", transform)}, "best_effort"));
        const auto after = dispatch_field(r, k_isup_iam_hex, "isup.called");
        // The number is stored with the low half of a byte first: 0x94 0x03 reads 4, 9, 3, 0, the
        // start of 4930123456789. Seven bytes hold its 13 digits and a filler.
        EXPECT_TRUE(bytes_changed(k_isup_iam_hex, after, 99, 7)) << transform;
        // The two bytes in front of the digits belong to the parameter but not to the number, and
        // must survive.
        EXPECT_FALSE(bytes_changed(k_isup_iam_hex, after, 97, 2)) << transform;
        EXPECT_FALSE(r.saw("RULE_TRANSFORM_UNSUPPORTED")) << transform;
    }
    // Seven BCD bytes are no PLMN identity: reported, left whole.
    dispatch_run plmn(document({rule("tel", "field_exact", "isup.called", "pseudonymize_plmn")}, "best_effort"));
    const auto after = dispatch_field(plmn, k_isup_iam_hex, "isup.called");
    // Compares the whole frame, since a refused identity must not leave a partial write anywhere.
    EXPECT_FALSE(bytes_changed(k_isup_iam_hex, after, 0, after.size()));
    EXPECT_TRUE(plmn.saw("TELECOM_IDENTITY_MALFORMED"));
    EXPECT_EQ(plmn.run.counters.diagnostics_warning, 1u);
}

// The name starts at 54 = 14 Ethernet + 20 IP + 8 UDP + 12 DNS header. It takes 18 bytes: a length
// byte with 3, 7 and 4 letters for www, example and test, and the closing zero.
TEST(FieldDispatch, BytesTransformIsStableAndSameLength) {
    const auto rules = {rule("b", "field_exact", "dns.qry.name", "pseudonymize_bytes")};
    dispatch_run r(document(rules));
    // Needed for the ledger checks below, as edits are not recorded without it.
    r.run.validate_output = true;
    const auto first = dispatch_field(r, k_dns_query_hex, "dns.qry.name");
    ASSERT_TRUE(bytes_changed(k_dns_query_hex, first, 54, 18));
    EXPECT_FALSE(bytes_changed(k_dns_query_hex, first, 0, 54));  // nothing else touched
    EXPECT_EQ(r.run.counters.fields_modified, 1u);
    ASSERT_EQ(r.run.edits->edit_records.size(), 1u);
    EXPECT_EQ(r.run.edits->edit_records[0]->start, 54);
    EXPECT_EQ(*r.run.edits->edit_records[0]->field, "dns.qry.name");
    // The same frame is dissected afresh within the same run, so equal output shows that the
    // pseudonym depends on the value and not on the packet that brought it.
    const auto second = dispatch_field(r, k_dns_query_hex, "dns.qry.name");
    EXPECT_EQ(first, second);  // one value, one pseudonym
}

// A generated field is one the engine derived, so its range need not hold its value. The rule fits
// by name, and still the field is passed over before a rule is looked up.
TEST(FieldDispatch, GeneratedNonAddressFieldsAreSkipped) {
    dispatch_run r(document({rule("p", "field_exact", "x.generated", "pseudonymize_bytes")}));
    std::vector<std::uint8_t> bytes(40, 0x41);
    pktveil_packet_context pkt;
    pktveil_packet_context_init(pkt, &r.run, nullptr, bytes.data(), 40, 1);
    pktveil_field_view f;
    f.abbrev = "x.generated";
    f.type = PKTVEIL_FT_BYTES;
    f.start = 4;
    f.length = 8;
    f.generated = true;
    pktveil_process_field_info(pkt, f);
    EXPECT_EQ(pkt.modified, 0);
    EXPECT_FALSE(r.saw("RULE_MATCHED"));
    // The counterpart: the same view without the flag is rewritten, which shows that the flag
    // alone held it back the first time.
    f.generated = false;
    pktveil_process_field_info(pkt, f);
    EXPECT_EQ(pkt.modified, 1);
    // Both calls count as walked, including the one that was skipped.
    EXPECT_EQ(r.run.counters.fields_walked, 2u);
}

// The name of a field tells the dispatch which protocol the packet carries, and the flag is set
// even if the field itself is not rewritten. A rule for sip.User-Agent is loaded on purpose: it
// fits, but must not be applied here.
TEST(FieldDispatch, ProtocolFlagsAndSipOwnership) {
    dispatch_run r(document({rule("u", "field_exact", "sip.User-Agent", "shape_preserving_text")}));
    std::vector<std::uint8_t> bytes(40, 0x41);
    pktveil_packet_context pkt;
    pktveil_packet_context_init(pkt, &r.run, nullptr, bytes.data(), 40, 1);
    struct row {
        const char* abbrev;
        // Pointer to the context member that this field should set, so one loop can check
        // different flags.
        int pktveil_packet_context::*flag;
    };
    const row rows[] = {
        {"sip.User-Agent", &pktveil_packet_context::is_sip},
        {"diameter.Session-Id", &pktveil_packet_context::is_diameter},
        {"m3ua", &pktveil_packet_context::is_h248_m3ua_bctp},
        {"s1ap.ENB_UE_S1AP_ID", &pktveil_packet_context::is_ran_signalling},
    };
    // The rows share one context and flags stay set, so each row checks its own flag and says
    // nothing about the others.
    for (const auto& rw : rows) {
        pktveil_field_view f;
        f.abbrev = rw.abbrev;
        f.type = PKTVEIL_FT_STRING;
        f.start = 0;
        f.length = 4;
        pktveil_process_field_info(pkt, f);
        EXPECT_EQ(pkt.*rw.flag, 1) << rw.abbrev;
    }
    // The SIP field in the frame's bytes is left to the packet-level SIP rewriting.
    EXPECT_EQ(pkt.modified, 0);
    EXPECT_FALSE(r.saw("RULE_MATCHED"));
    EXPECT_TRUE(pktveil_field_uses_packet_level_sip_rewrite("sip.User-Agent"));
    EXPECT_FALSE(pktveil_field_uses_packet_level_sip_rewrite("sip.from.user"));
    // The parsed parts of a From header are left to field dispatch, in contrast to the User-Agent
    // field above.
    EXPECT_FALSE(pktveil_field_uses_packet_level_sip_rewrite("sip.from.display.info"));
    EXPECT_TRUE(pktveil_field_uses_packet_level_sip_rewrite("sdp"));
    // The protocol prefix has to end at a dot or at the end of the name: "sdp" alone counts, while
    // "sipx.from" does not belong to SIP.
    EXPECT_FALSE(pktveil_field_uses_packet_level_sip_rewrite("sipx.from"));
}

// With a packet loop, what a field's name tells the dispatch is worked out on its first packet and
// remembered per engine field: later packets get the same flags, the same rule and the same ownership.
TEST(FieldDispatch, RememberedFieldsDispatchAsOnTheirFirstPacket) {
    dispatch_run r(document({rule("u", "field_exact", "sip.User-Agent", "shape_preserving_text"),
                              rule("n", "field_exact", "x.text", "shape_preserving_text")}));
    // Gives the run the loop state in which facts about a field are remembered. The tests above
    // run without it and work them out on each call.
    r.run.loop = std::make_unique<pktveil_loop_state>();
    struct row {
        const char* abbrev;
        int id;
        int pktveil_packet_context::*flag;  // set by the field; null: none
    };
    // The ids are the keys of what is remembered, so they must differ between rows and stay the
    // same from packet to packet. Two names under one id would share flags and rule.
    const row rows[] = {
        {"sip.User-Agent", 11, &pktveil_packet_context::is_sip},
        {"diameter.Session-Id", 12, &pktveil_packet_context::is_diameter},
        {"m3ua", 13, &pktveil_packet_context::is_h248_m3ua_bctp},
        {"s1ap.ENB_UE_S1AP_ID", 14, &pktveil_packet_context::is_ran_signalling},
        {"x.text", 15, nullptr},
    };
    std::size_t matched = 0;
    for (std::uint32_t packet_number = 1; packet_number <= 3; ++packet_number) {
        std::vector<std::uint8_t> bytes(40, 0x41);
        pktveil_packet_context pkt;
        pktveil_packet_context_init(pkt, &r.run, nullptr, bytes.data(), 40, packet_number);
        for (const auto& rw : rows) {
            pktveil_field_view f;
            f.abbrev = rw.abbrev;
            f.id = rw.id;
            f.type = PKTVEIL_FT_STRING;
            // The ruled field is put at 20 to 23 and the others at 0 to 3, so a wrong rewrite of
            // the SIP field shows up in the first 20 bytes.
            f.start = rw.flag == nullptr ? 20 : 0;
            f.length = 4;
            pktveil_process_field_info(pkt, f);
            if (rw.flag != nullptr) {
                EXPECT_EQ(pkt.*rw.flag, 1) << rw.abbrev << " in packet " << packet_number;
            }
        }
        // Only the rule of x.text applies: the SIP field stays with the packet-level rewriting.
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 20, [](std::uint8_t b) { return b == 0x41; }));
        // Counts the matches since the run began; the difference to the previous total is this
        // packet's share. After packet 2 the total must be 2. A remembered rule that got lost
        // would leave it at 1.
        std::size_t now = 0;
        for (const auto& line : r.lines()) now += line.find("RULE_MATCHED") != std::string::npos ? 1 : 0;
        EXPECT_EQ(now, matched + 1) << packet_number;
        matched = now;
    }
}

// A text field under a covered prefix with no rule: reported once per process.
void dispatch_uncovered(dispatch_run& r, const char* abbrev, std::uint32_t packet_number) {
    // The buffer is new for each call, so repeated reports can be held back only by what the run
    // remembers.
    std::vector<std::uint8_t> bytes(40, 0x41);
    pktveil_packet_context pkt;
    pktveil_packet_context_init(pkt, &r.run, nullptr, bytes.data(), 40, packet_number);
    pktveil_field_view f;
    f.abbrev = abbrev;
    f.type = PKTVEIL_FT_STRING;
    f.start = 2;
    f.length = 6;
    pktveil_process_field_info(pkt, f);
}

// Two switches turn the report on and the stricter one decides the severity: coverage_scan alone
// gives info, flag_unanonymized_fields gives a warning with or without the scan, and with neither
// switch nothing is written or counted.
TEST(FieldDispatch, CoverageDiagnostics) {
    struct row {
        bool coverage_scan;
        bool flag_unanonymized;
        const char* severity;  // expected severity, null for no report
    };
    const row rows[] = {
        {false, false, nullptr},
        {true, false, "\"info\""},
        {false, true, "\"warning\""},
        {true, true, "\"warning\""},
    };
    for (const auto& rw : rows) {
        // The loaded rule covers an unrelated field. Rules are present, then, but none fits the
        // fields sent below.
        dispatch_run r(document({rule("x", "field_exact", "eth.src", "pseudonymize_mac")}));
        // Span debugging would add lines of its own, and this test counts lines.
        r.run.debug_spans = false;
        r.run.coverage_scan = rw.coverage_scan;
        r.run.flag_unanonymized_fields = rw.flag_unanonymized;
        // Three packets with the same field must yield one report, as the hit counter and the line
        // count below confirm.
        for (std::uint32_t n = 1; n <= 3; ++n) dispatch_uncovered(r, "diameter.Session-Id", n);
        dispatch_uncovered(r, "dns.qry.name", 4);  // not a covered prefix
        const auto lines = r.lines();
        if (rw.severity == nullptr) {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(r.run.counters.uncovered_field_hits, 0u);
            continue;
        }
        // Asserted because the checks below read the first line.
        ASSERT_EQ(lines.size(), 1u) << rw.severity;
        EXPECT_NE(lines[0].find("COVERAGE_UNANONYMIZED_FIELD"), std::string::npos);
        EXPECT_NE(lines[0].find("Observed field was not anonymized by the current implementation."),
                  std::string::npos);
        EXPECT_NE(lines[0].find(rw.severity), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("\"diameter.Session-Id\""), std::string::npos);
        EXPECT_EQ(r.run.counters.uncovered_field_hits, 1u);
        // The names already reported are kept by field name in the coverage state, apart from the
        // counters.
        EXPECT_EQ(r.run.coverage->coverage_reported.count("diameter.Session-Id"), 1u);
    }
}

TEST(FieldDispatch, CoverageReportedOncePerProcessAcrossFiles) {
    dispatch_run r(document({rule("x", "field_exact", "eth.src", "pseudonymize_mac")}));
    r.run.coverage_scan = true;
    dispatch_uncovered(r, "sdp.media", 1);
    pktveil_edit_ledger_clear(*r.run.edits);  // a new file of the same process
    // Ledger and counters start over with a file, but the set of reported names does not. A
    // counter of 0 after the second call shows that the field was recognised as already reported.
    r.run.counters = {};
    dispatch_uncovered(r, "sdp.media", 1);
    EXPECT_EQ(r.run.counters.uncovered_field_hits, 0u);
}

}  // namespace

namespace {

// A field view over caller-owned bytes (no engine record, taken as the frame's own bytes).
pktveil_field_view plain_field(const char* abbrev, pktveil_field_type type, int start, int length) {
    // Members not set here keep their defaults. The range is not checked, which one test below
    // uses to place a field past the end of the packet.
    pktveil_field_view f;
    f.abbrev = abbrev;
    f.type = type;
    f.start = start;
    f.length = length;
    return f;
}

// The value is a reserved byte, a prefix length in bits and the prefix itself. The length decides
// how much is rewritten: 48 bits are 6 bytes, 64 bits are 8. No rule covers the field, so this
// handling works without one.
TEST(FieldDispatch, FramedIpv6PrefixRewritesOnlyThePrefixBytes) {
    struct row {
        std::uint8_t prefix_len;
        int changed;  // prefix bytes expected to change (0: nothing written)
    };
    // The last two lengths must lead to no write: 72 bits would need nine bytes where eight are
    // present, and 44 bits do not end on a byte boundary.
    const row rows[] = {{48, 6}, {64, 8}, {72, 0}, {44, 0}};
    for (const auto& rw : rows) {
        dispatch_run r(document({rule("x", "field_exact", "eth.src", "pseudonymize_mac")}));
        // The 0xee bytes at both ends lie outside the field, which runs from 1 to 10, and serve as
        // guards against writes beyond it.
        std::vector<std::uint8_t> bytes = {0xee, 0x00, rw.prefix_len, 0x2a, 0x00, 0x14,
                                           0x50, 0x40, 0x01,          0x08, 0x0a, 0xee};
        const auto before = bytes;
        pktveil_packet_context pkt;
        pktveil_packet_context_init(pkt, &r.run, nullptr, bytes.data(),
                                    static_cast<std::uint32_t>(bytes.size()), 1);
        pktveil_process_field_info(pkt, plain_field("diameter.Framed-IPv6-Prefix", PKTVEIL_FT_BYTES, 1, 10));
        int diff = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) diff += bytes[i] != before[i];
        if (rw.changed == 0) {
            // Cast to int because a uint8_t would be printed as a character.
            EXPECT_EQ(bytes, before) << int{rw.prefix_len};
            continue;
        }
        // Asks for some change and not for an exact count, since a byte of the pseudonym may
        // happen to equal the original.
        EXPECT_GT(diff, 0) << int{rw.prefix_len};
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 3, before.begin()));  // reserved, length kept
        // For 48 bits this tail starts at 9, so it includes two bytes of the field that lie behind
        // the prefix, as well as the guard.
        EXPECT_TRUE(std::equal(bytes.begin() + 3 + rw.changed, bytes.end(), before.begin() + 3 + rw.changed))
            << int{rw.prefix_len};
        EXPECT_EQ(r.run.counters.fields_modified, 1u);
    }
}

// The rule asks for a plain byte transform, but an engine ID that carries an IPv4 address is
// treated by its structure: the first five bytes stay and the last four are mapped as an address.
TEST(FieldDispatch, SnmpEngineIdKeepsHeaderAndMapsTheAddress) {
    dispatch_run r(
        document({rule("e", "field_exact", "snmp.msgAuthoritativeEngineID", "pseudonymize_bytes")}));
    std::vector<std::uint8_t> bytes = {0x80, 0x00, 0x1f, 0x88, 0x01, 0xc6, 0x33, 0x64, 0x07};
    const auto before = bytes;
    pktveil_packet_context pkt;
    pktveil_packet_context_init(pkt, &r.run, nullptr, bytes.data(), 9, 1);
    pktveil_process_field_info(pkt, plain_field("snmp.msgAuthoritativeEngineID", PKTVEIL_FT_BYTES, 0, 9));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 5, before.begin()));
    EXPECT_FALSE(std::equal(bytes.begin() + 5, bytes.end(), before.begin() + 5));
    std::array<std::uint8_t, 4> expected{};
    // Asks the allocator of the same run for the pseudonym of the original address. Equality means
    // that the address gets the same replacement here as from the address mapping itself, so the
    // two can still be matched in the output.
    pktveil_allocate_ipv4(std::span<const std::uint8_t, 4>(before.data() + 5, 4), expected, r.run);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + 5));
}

// The field would end at 16 + 8 = 24 in a packet of 20 bytes. A rule for its name exists, but the
// bounds are looked at first, so the skip is reported and no match.
TEST(FieldDispatch, HelperTextFieldOutsideThePacketIsSkipped) {
    dispatch_run r(document({rule("m", "field_exact", "e164.msisdn", "shape_preserving_text")}));
    std::vector<std::uint8_t> bytes(20, 0x31);
    pktveil_packet_context pkt;
    pktveil_packet_context_init(pkt, &r.run, nullptr, bytes.data(), 20, 3);
    pktveil_process_field_info(pkt, plain_field("e164.msisdn", PKTVEIL_FT_STRING, 16, 8));
    EXPECT_TRUE(r.saw("SPAN_SKIP_HELPER_FIELD"));
    EXPECT_TRUE(
        r.saw("Skipping helper text field: out_of_bounds=true non_primary_ds=false start=16 length=8 "
              "caplen=20"));
    EXPECT_FALSE(r.saw("RULE_MATCHED"));
}

// Runs the built-in rules over real frames, with the place of the field written down independently
// of the dissection. For example, arp.src.hw_mac is at 14 + 8 = 22, and the 19 bytes at 117 are
// secure.example.test.
TEST(FieldDispatch, DefaultProfileRewritesNamesAndAddresses) {
    struct row {
        std::string_view hex;
        const char* abbrev;
        int start;
        int length;
    };
    const row rows[] = {
        {k_dns_query_hex, "dns.qry.name", 54, 18},
        {k_dns_query_hex, "ip.src", 26, 4},
        {k_arp_hex, "arp.src.hw_mac", 22, 6},
        {k_dhcp_hex, "dhcp.option.hostname", 293, 11},
        {k_tls_hex, "tls.handshake.extensions_server_name", 117, 19},
        {k_ipv6_hex, "ipv6.src", 22, 16},
    };
    for (const auto& rw : rows) {
        // A run of its own per row keeps pseudonyms, counters and edit records of one field out of
        // the next row's checks.
        pktveil_run_context run;
        ASSERT_TRUE(pktveil_load_rules_text(run, std::string(pktveil_builtin_rules_json())));
        run.validate_output = true;
        pktveil_test_dissector d;
        ASSERT_TRUE(d.dissect(pktveil_test_hex(rw.hex), {rw.abbrev}));
        pktveil_packet_context pkt;
        d.context(pkt, &run);
        for (const auto& f : d.fields(rw.abbrev)) pktveil_process_field_info(pkt, f);
        EXPECT_EQ(pkt.modified, 1) << rw.abbrev;
        EXPECT_EQ(run.counters.diagnostics_fatal, 0u) << rw.abbrev;
        const auto before = pktveil_test_hex(rw.hex);
        // Only the field's own bytes changed.
        for (std::size_t i = 0; i < before.size(); ++i) {
            // Half-open again: for ip.src at 26 with length 4, bytes 26 to 29 may change and 30
            // may not.
            const bool inside = static_cast<int>(i) >= rw.start && static_cast<int>(i) < rw.start + rw.length;
            if (!inside) {
                // This covers the header checksums too: field dispatch leaves them as they are,
                // even after an address change. The assertion stops at the first wrong byte to
                // keep the output short.
                ASSERT_EQ(pkt.data[i], before[i]) << rw.abbrev << " byte " << i;
            }
        }
        EXPECT_TRUE(pktveil_range_overlaps_patched(pkt.patched_ranges, rw.start, rw.length)) << rw.abbrev;
        ASSERT_FALSE(run.edits->edit_records.empty()) << rw.abbrev;
    }
}

TEST(FieldDispatch, WildcardCertificateNameKeepsTheStar) {
    struct row {
        const char* text;
        bool rewritten;
    };
    // The two short names must come back unchanged. In the long one the labels after the star are
    // rewritten at the same length.
    const row rows[] = {{"*.mail.corp.test", true}, {"*.x", false}, {"*.abc", false}};
    for (const auto& rw : rows) {
        pktveil_run_context run;
        ASSERT_TRUE(pktveil_load_rules_text(
            run, document({rule("x", "field_exact", "eth.src", "pseudonymize_mac")})));
        pktveil_test_dissector d;
        auto bytes = pktveil_test_hex(k_dns_query_hex);
        const std::size_t n = std::strlen(rw.text);
        // Places the text where the DNS name stood. Offset 54 leaves 22 bytes to the end of the
        // frame and the longest text has 16, so the frame keeps its size.
        std::memcpy(bytes.data() + 54, rw.text, n);
        // No field is primed, because the view is built by hand below; the dissection is needed to
        // attach that view to a frame.
        ASSERT_TRUE(d.dissect(bytes, {}));
        pktveil_packet_context pkt;
        d.context(pkt, &run);
        const auto f = pktveil_field_view_synthetic(d.dissection(), "x509sat.uTF8String", PKTVEIL_FT_STRING,
                                                    54, static_cast<int>(n));
        pktveil_process_field_info(pkt, f);
        const std::string after(reinterpret_cast<const char*>(pkt.data + 54), n);
        EXPECT_EQ(after != rw.text, rw.rewritten) << rw.text << " -> " << after;
        // Holds for all rows, rewritten or not: the star and its dot mark a wildcard and have to
        // stay readable as one.
        EXPECT_EQ(after.substr(0, 2), "*.");
        if (rw.rewritten) {
            EXPECT_EQ(after.size(), n);
            EXPECT_EQ(run.counters.fields_modified, 1u);
        }
    }
}

}  // namespace

namespace {

TEST(FieldDispatch, ImeiDigitsAndTbcdKeepTheirForm) {
    dispatch_run r(document({rule("i", "field_exact", "x.imei", "pseudonymize_imei")}));
    // ASCII digits: digits of the same length.
    std::string text = "xx356938035643809yy";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    pktveil_packet_context pkt;
    pktveil_packet_context_init(pkt, &r.run, nullptr, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1);
    // The field covers the 15 digits from 2 to 16 and leaves the letters on both sides as guards.
    pktveil_process_field_info(pkt, plain_field("x.imei", PKTVEIL_FT_STRING, 2, 15));
    const std::string after(bytes.begin(), bytes.end());
    EXPECT_NE(after, text);
    EXPECT_EQ(after.substr(0, 2), "xx");
    EXPECT_EQ(after.substr(17), "yy");
    for (std::size_t i = 2; i < 17; ++i) {
        EXPECT_TRUE(after[i] >= '0' && after[i] <= '9') << after;
    }

    // TBCD (low nibble first, 0xF filler): stays valid TBCD with the filler where it was.
    std::vector<std::uint8_t> tbcd = {0x53, 0x96, 0x83, 0x30, 0x65, 0x34, 0x08, 0xf9};
    // These bytes hold the same number in packed form: 0x53 0x96 reads 3, 5, 6, 9, and 0xf9 ends
    // it with 9 and a filler, because 15 digits leave half a byte over.
    const auto tbcd_before = tbcd;
    pktveil_packet_context pkt2;
    pktveil_packet_context_init(pkt2, &r.run, nullptr, tbcd.data(), 8, 2);
    pktveil_process_field_info(pkt2, plain_field("x.imei", PKTVEIL_FT_BYTES, 0, 8));
    EXPECT_NE(tbcd, tbcd_before);
    EXPECT_EQ(tbcd[7] >> 4, 0xf);
    // Low halves must be digits in every byte, high halves in all but the last, where the filler
    // stands.
    for (std::size_t i = 0; i < tbcd.size(); ++i) {
        EXPECT_LE(tbcd[i] & 0x0f, 9);
        if (i + 1 < tbcd.size()) {
            EXPECT_LE(tbcd[i] >> 4, 9);
        }
    }
    // Counts both forms, since the two packets share one run.
    EXPECT_EQ(r.run.counters.fields_modified, 2u);
}

}  // namespace

namespace {

// Character data the engine shows with a 3GPP home-network domain: the private identities of the
// packet are rewritten at their length.
TEST(FieldDispatch, XmlCharacterDataWithPrivateIdentities) {
    // The loaded rule does not concern xml.cdata, so the rewrite is triggered by the content of
    // the field and not by a rule.
    pktveil_run_context run;
    ASSERT_TRUE(pktveil_load_rules_text(run, document({rule("x", "field_exact", "eth.src", "pseudonymize_mac")})));
    const std::string impi = "001011234567895@ims.mnc001.mcc001.3gppnetwork.org";
    auto bytes = pktveil_test_hex(k_dns_query_hex);
    // The text is appended behind the DNS query, so it starts at the old frame size, 76. The
    // dissector does not report it as XML, hence the view made by hand.
    const std::size_t at = bytes.size();
    bytes.insert(bytes.end(), impi.begin(), impi.end());
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(bytes, {}));
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    pktveil_process_field_info(pkt, pktveil_field_view_synthetic(d.dissection(), "xml.cdata", PKTVEIL_FT_STRING,
                                                                 static_cast<int>(at), static_cast<int>(impi.size())));
    // Rewriting at the same length must leave the packet size alone, and the read below relies on
    // it.
    ASSERT_EQ(pkt.len, bytes.size());
    const std::string after(reinterpret_cast<const char*>(pkt.data + at), impi.size());
    EXPECT_EQ(after.find("001011234567895"), std::string::npos) << after;
    // The new user part must again be 15 digits with the @ at index 15, so the identity keeps its
    // shape while its number is gone.
    EXPECT_EQ(after.find_first_not_of("0123456789"), 15u) << after;
    EXPECT_EQ(after[15], '@');
    EXPECT_EQ(run.counters.diagnostics_fatal, 0u);
}

}  // namespace
