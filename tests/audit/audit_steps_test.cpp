// The run's audit steps on small written outputs: output validation of recorded edits, leak
// verification of known replacements, and the leak-check display filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audit/audit_files.h"
#include "audit/leak_verify.h"
#include "audit/validation.h"
#include "base/run_context.h"
#include "mapping/known_replacements.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "pipeline/edit_records.h"
#include "pipeline/frame_set.h"
#include "pipeline/packet_context.h"
#include "pipeline/packet_loop.h"
#include "platform/engine_test_env.h"

namespace {

using audit_files::bytes;

// A run context whose output is `file`, with its diagnostics in a temporary stream.
struct audit_run {
    pktveil_run_context run;
    std::unique_ptr<audit_files::temp_file> output;

    explicit audit_run(const bytes& file) : output(std::make_unique<audit_files::temp_file>(file)) {
        run.output_path = output->path();
        run.diagnostics_file = std::tmpfile();
        run.progress = false;
    }
    ~audit_run() {
        std::fclose(run.diagnostics_file);
        run.diagnostics_file = nullptr;
    }
    std::string diagnostics() { return audit_files::read_stream(run.diagnostics_file); }
    int count(const std::string& code) {
        const std::string text = diagnostics();
        int n = 0;
        for (std::size_t at = text.find("\"" + code + "\""); at != std::string::npos; at = text.find("\"" + code + "\"", at + 1)) ++n;
        return n;
    }
};

// Records an edit of packet n: the bytes at `start` went from `original` to `replacement`.
void edit(pktveil_run_context& run, std::uint32_t n, const char* field, int start, const bytes& original,
          const bytes& replacement) {
    pktveil_record_edit_span_for_packet(&run, n, field, start, original, replacement);
    pktveil_note_modified_frame(run, n);
}

const bytes kPayload = audit_files::text("hello world, anonymized");

TEST(Validation, RecordedEditsAgainstTheWrittenBytes) {
    const bytes packet = audit_files::udp_packet(kPayload);
    audit_run a(audit_files::pcap({packet, packet}));
    pktveil_run_context& run = a.run;
    run.validate_output = true;
    run.fail_closed = 0;   // best effort: every failure is reported
    run.snaplen_enabled = false;
    // Packet 1: the source address as written (correct); the payload as written under a tolerant field
    // but overwritten since by other bytes (correct); an edit beyond the packet (span missing).
    edit(run, 1, "ip.src", 26, {10, 0, 0, 1}, {192, 0, 2, 1});
    edit(run, 1, "payload.generic", 42, audit_files::text("HELLO"), audit_files::text("QWERT"));
    edit(run, 1, "frame.beyond", static_cast<int>(packet.size()) - 2, {1, 2, 3, 4}, {5, 6, 7, 8});
    // Packet 2: a replacement equal to its original (still present), a mismatch whose bytes are the
    // original, and a record whose bytes were not kept.
    edit(run, 2, "ip.dst", 30, {198, 51, 100, 7}, {198, 51, 100, 7});
    edit(run, 2, "udp.srcport", 34, {0x03, 0xe8}, {0x11, 0x11});
    edit(run, 2, "eth.src", 6, {2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 9});
    run.edits->packet_edit_records[2].back()->bytes = nullptr;
    EXPECT_EQ(pktveil_validate_output(run), 0);
    EXPECT_EQ(run.counters.packets_validated, 2u);
    EXPECT_EQ(a.count("VALIDATE_SPAN_MISSING"), 1);
    EXPECT_EQ(a.count("VALIDATE_VALUE_STILL_PRESENT"), 2);   // packet 2's first two records
    EXPECT_EQ(a.count("VALIDATE_EXPECTED_VALUE_MISMATCH"), 1);
    EXPECT_EQ(a.count("VALIDATE_RECORD_INVALID"), 1);
    EXPECT_EQ(run.counters.validation_failures, 5u);

    // Slicing may cut recorded spans: with it on, the span beyond the packet is skipped.
    audit_run b(audit_files::pcap({packet}));
    b.run.validate_output = true;
    b.run.fail_closed = 0;
    edit(b.run, 1, "frame.beyond", static_cast<int>(packet.size()) - 2, {1, 2, 3, 4}, {5, 6, 7, 8});
    EXPECT_EQ(pktveil_validate_output(b.run), 0);
    EXPECT_EQ(b.run.counters.validation_failures, 0u);
}

TEST(Validation, FailClosedStopsAtTheFirstFailureAndOnlyWhenAsked) {
    const bytes packet = audit_files::udp_packet(kPayload);
    audit_run a(audit_files::pcap({packet, packet}));
    a.run.validate_output = true;
    edit(a.run, 1, "ip.dst", 30, {198, 51, 100, 7}, {198, 51, 100, 7});
    edit(a.run, 2, "ip.dst", 30, {198, 51, 100, 7}, {198, 51, 100, 7});
    EXPECT_EQ(pktveil_validate_output(a.run), 3);
    EXPECT_EQ(a.run.counters.validation_failures, 1u);
    EXPECT_EQ(a.run.counters.packets_validated, 1u);

    // Without --validate, or without modified packets, nothing is read.
    audit_run off(audit_files::text("not a capture"));
    edit(off.run, 1, "ip.dst", 30, {1, 2, 3, 4}, {1, 2, 3, 4});
    EXPECT_EQ(pktveil_validate_output(off.run), 0);
    audit_run none(audit_files::text("not a capture"));
    none.run.validate_output = true;
    EXPECT_EQ(pktveil_validate_output(none.run), 0);
    EXPECT_EQ(none.run.counters.validation_failures, 0u);

    // An output that cannot be read again fails closed.
    audit_run broken(audit_files::text("not a capture"));
    broken.run.validate_output = true;
    edit(broken.run, 1, "ip.dst", 30, {1, 2, 3, 4}, {5, 6, 7, 8});
    EXPECT_EQ(pktveil_validate_output(broken.run), 3);
    EXPECT_EQ(broken.count("VALIDATE_OPEN_FAILED"), 1);
}

TEST(Validation, TolerantFields) {
    for (const char* f : {"payload.generic", "payload.force.generic", "payload.transport-only", "sip.payload.generic",
                          "diameter.payload.value", "sdp.owner.address", "sdp.phone", "sip.from.host"}) {
        EXPECT_TRUE(pktveil_validation_field_is_tolerant(f)) << f;
    }
    for (const char* f : {"ip.src", "sip.Call-ID", "sdp.connection_info", "payload", static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(pktveil_validation_field_is_tolerant(f)) << (f ? f : "null");
    }
}

// A run whose text mappings hold `original` -> `pseudonym` (family "hostname").
void map_host(pktveil_run_context& run, const std::string& original, const std::string& pseudonym) {
    run.text_tables->text_mappings.try_emplace("hostname:dns.qry.name|" + original).first->second = pseudonym;
}

TEST(LeakVerification, SurvivorsAreCountedPerMatchAndPacket) {
    const bytes leaky = audit_files::udp_packet(audit_files::text("a www.example.com and WWW.EXAMPLE.COM"));
    const bytes clean = audit_files::udp_packet(audit_files::text("nothing to see here"));
    audit_run a(audit_files::pcap({clean, leaky}));
    pktveil_run_context& run = a.run;
    run.verify_leaks = true;
    run.fail_closed = 0;
    run.force_generic_payload_rewrite = true;   // every packet is a candidate
    run.explain_verify_failures = true;
    map_host(run, "www.example.com", "abc.xyzwvut.gzh");
    pktveil_note_modified_frame(run, 1);
    pktveil_frame_set leak_frames;
    EXPECT_EQ(pktveil_verify_output_leaks(run, leak_frames), 0);
    EXPECT_EQ(run.counters.leak_matches_found, 2u);
    EXPECT_EQ(run.counters.validation_failures, 2u);
    EXPECT_EQ(run.counters.leak_packets, 1u);
    EXPECT_EQ(a.count("VERIFY_LEAK_ORIGINAL_VALUE_FOUND"), 2);
    EXPECT_EQ(a.count("VERIFY_LEAK_MATCH_CONTEXT"), 2);
    EXPECT_EQ(a.count("VERIFY_LEAK_FAILURE_CONTEXT"), 1);
    const std::string d = a.diagnostics();
    // The value itself only with --show-leaked-values.
    EXPECT_NE(d.find("\"Found leaked original value from family 'hostname:dns.qry.name'.\""), std::string::npos);
    EXPECT_EQ(d.find("www.example.com"), std::string::npos);
    EXPECT_NE(d.find("\"packet_number\":2,\"field\":\"payload.force.generic\",\"span_start\":44,\"span_length\":15"),
              std::string::npos);

    // Fail-closed: the first packet with survivors ends the verification.
    audit_run b(audit_files::pcap({leaky, leaky}));
    b.run.verify_leaks = true;
    b.run.force_generic_payload_rewrite = true;
    b.run.debug_raw_values = true;
    map_host(b.run, "www.example.com", "abc.xyzwvut.gzh");
    pktveil_note_modified_frame(b.run, 1);
    EXPECT_EQ(pktveil_verify_output_leaks(b.run, leak_frames), 3);
    EXPECT_EQ(b.run.counters.leak_matches_found, 2u);
    EXPECT_NE(b.diagnostics().find("family 'hostname:dns.qry.name' value='www.example.com'."), std::string::npos);
}

TEST(LeakVerification, WithoutTheForcedPassOnlyGenericallyRewrittenPacketsAreSearched) {
    const bytes leaky = audit_files::udp_packet(audit_files::text("a www.example.com b"));
    audit_run a(audit_files::pcap({leaky, leaky}));
    a.run.verify_leaks = true;
    a.run.fail_closed = 0;
    a.run.validate_output = true;   // edit records are kept
    map_host(a.run, "www.example.com", "abc.xyzwvut.gzh");
    edit(a.run, 1, "ip.src", 26, {10, 0, 0, 1}, {192, 0, 2, 1});
    edit(a.run, 2, "payload.generic", 60, audit_files::text("x"), audit_files::text("b"));
    pktveil_frame_set leak_frames;
    EXPECT_EQ(pktveil_verify_output_leaks(a.run, leak_frames), 0);
    EXPECT_EQ(a.run.counters.leak_matches_found, 1u);
    EXPECT_TRUE(leak_frames.contains(2));
    EXPECT_FALSE(leak_frames.contains(1));

    // Nothing modified: nothing read, no diagnostics.
    audit_run none(audit_files::pcap({leaky}));
    none.run.verify_leaks = true;
    none.run.force_generic_payload_rewrite = true;
    map_host(none.run, "www.example.com", "abc.xyzwvut.gzh");
    EXPECT_EQ(pktveil_verify_output_leaks(none.run, leak_frames), 0);
    EXPECT_EQ(none.diagnostics(), "");
}

TEST(DisplayFilter, TermsSortedEscapedAndFiltered) {
    pktveil_run_context run;
    run.display_filter = true;
    for (const char* original : {"ab\"cd", "10.0.0.1", "abc", "tab\there", "10.0.0.1"}) {
        pktveil_record_map_event(run, "text", "text", "f", nullptr, "structured", original, "zzzzz");
    }
    pktveil_record_map_event(run, "text", "text", "f", nullptr, "structured", std::string(513, 'x'), "y");
    pktveil_record_map_event(run, "text", "text", "f", nullptr, "structured", std::string(512, 'x'), "y");
    EXPECT_EQ(pktveil_display_filter_text(run),
              "frame contains \"10.0.0.1\" or frame contains \"ab\\\"cd\" or frame contains \"" + std::string(512, 'x') +
                  "\"\n");
    pktveil_run_context empty;
    EXPECT_EQ(pktveil_display_filter_text(empty), "");
}

}  // namespace
