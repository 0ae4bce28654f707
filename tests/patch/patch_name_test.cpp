// Label-encoded and NetBIOS name patchers on dissected byte-array packets.
#include "patch/patch_name.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/run_context.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_test_util.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_loop.h"

namespace {

// Shared by the label-name tests. A label's length byte sits in the packet next to its text, so a
// rule that keeps the shape lets the text change while the length bytes stay.
const pktveil_rule kHostRule = pktveil_test_rule(PKTVEIL_TRANSFORM_SHAPE_PRESERVING_HOSTNAME);

// Label bytes and lengths of a DNS name span, with the label texts replaced by '*'.
std::string layout_of(const pktveil_packet_context& pkt, int start, int length) {
    std::string out;
    int off = start;
    while (off < start + length) {
        const std::uint8_t n = pkt.data[off];
        out.push_back(static_cast<char>(n));
        // Zero ends a name, and a byte of 192 or more has the two top bits set that mark a
        // compression pointer. Either one ends the walk after being recorded; the pointer's second
        // byte is not.
        if (n == 0 || n >= 192) break;
        out.append(n, '*');
        off += 1 + n;
    }
    return out;
}

// The layout is taken before the patch because the patcher writes into the same packet bytes.
// Afterwards the length bytes, the packet length, the counters and the patched range are checked
// against that state.
TEST(PatchLabelName, QueryNameRewrittenLabelByLabel) {
    pktveil_run_context run;
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_dns_query_hex), {"dns.qry.name"}));
    const auto fields = d.fields("dns.qry.name");
    ASSERT_EQ(fields.size(), 1u);
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    const std::uint32_t len = pkt.len;
    const pktveil_field_view& f = fields.front();
    const std::string before_layout = layout_of(pkt, f.start, f.length);

    // The last argument decides whether a span that holds the terminating zero is accepted; the
    // next test passes false for this same name and expects a refusal.
    ASSERT_TRUE(pktveil_patch_label_name_field(pkt, f, kHostRule, true));
    EXPECT_EQ(pkt.len, len);
    EXPECT_TRUE(pkt.modified);
    EXPECT_EQ(run.counters.fields_modified, 1u);
    EXPECT_EQ(layout_of(pkt, f.start, f.length), before_layout);
    EXPECT_TRUE(pktveil_range_overlaps_patched(pkt.patched_ranges, f.start, f.length));
    const std::string written = pktveil_test_bytes_text(pkt, f.start, f.length);
    EXPECT_EQ(written.find("example"), std::string::npos);

    // Asking for the mapping after the patch must return the pseudonym that was written, since the
    // run keeps its mappings. The family is "hostname:" plus the field's abbreviation.
    auto expect = pktveil_lookup_or_create_text_mapping(run, "hostname:dns.qry.name", "www.example.test");
    ASSERT_TRUE(expect.has_value());
    // The first length byte shifts wire offsets one past text offsets: the first label is at wire
    // 1 to 3 and text 0 to 2, the second at wire 5 to 11 and text 4 to 10. Byte 4 is a length on
    // the wire and a dot in the text.
    EXPECT_EQ(written.substr(1, 3), expect->substr(0, 3));
    EXPECT_EQ(written.substr(5, 7), expect->substr(4, 7));
    // A second patch of the same span is refused: the range is already patched.
    EXPECT_FALSE(pktveil_patch_label_name_field(pkt, f, kHostRule, true));
}

// The name and the rule are the same as in the test above; the false flag alone turns the call
// into a refusal.
TEST(PatchLabelName, TerminatorOnlyWhenAllowed) {
    pktveil_run_context run;
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_dns_query_hex), {"dns.qry.name"}));
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    const auto before = pkt.original_bytes;
    EXPECT_FALSE(pktveil_patch_label_name_field(pkt, d.fields("dns.qry.name").front(), kHostRule, false));
    // The comparison covers the whole packet, so a label rewritten before the refusal would fail
    // here.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), pkt.data));
}

// Both names are patched in one run, because the agreement rests on the mappings that run holds.
TEST(PatchLabelName, ResponseNamesAgreeWithQuery) {
    pktveil_run_context run;
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_dns_response_hex), {"dns.qry.name", "dns.resp.name"}));
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    const auto q = d.fields("dns.qry.name").front();
    const auto r = d.fields("dns.resp.name").front();
    ASSERT_TRUE(pktveil_patch_label_name_field(pkt, q, kHostRule, true));
    // This call must succeed, so the answer's name has to have labels in its own bytes: a bare
    // pointer is refused, and so is a span that is already patched.
    ASSERT_TRUE(pktveil_patch_label_name_field(pkt, r, kHostRule, true));
    // Different families (qualified by field) but the same labels: the names agree.
    EXPECT_EQ(pktveil_test_bytes_text(pkt, q.start, q.length),
              pktveil_test_bytes_text(pkt, r.start, r.length));
}

TEST(PatchLabelName, NameEndingInPointerKeepsPointer) {
    // Response: question www.example.test, answer name "mail" + pointer to "example.test" (offset 16).
    std::vector<std::uint8_t> dns = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    // The name starts at message offset 12, after the header. Byte 12 is the length 3, "www" fills
    // 13 to 15, and the length byte of "example" lands on 16, the offset the pointer below uses.
    // The terminator is pushed separately.
    pktveil_test_put_labels(dns, "www.example.test");
    dns.push_back(0);
    dns.insert(dns.end(), {0, 1, 0, 1});
    // 12 header bytes, 18 name bytes and 4 bytes of type and class put the answer at message
    // offset 34.
    const std::size_t answer = dns.size();
    dns.insert(dns.end(), {4, 'm', 'a', 'i', 'l', 0xC0, 16});
    dns.insert(dns.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 20});
    pktveil_run_context run;
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(pktveil_test_udp_packet(53, 40000, dns), {"dns.qry.name", "dns.resp.name"}));
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    const auto resp = d.fields("dns.resp.name");
    ASSERT_FALSE(resp.empty());
    // 42 is 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP, so the answer's length byte is at
    // packet offset 42 + 34 = 76.
    const int answer_at = 42 + static_cast<int>(answer);
    // The spelled-out labels get their label pseudonyms; length byte and pointer stay.
    ASSERT_TRUE(pktveil_patch_label_name_field(pkt, resp.front(), kHostRule, true));
    // The lookup goes by the single label, not by a dotted name: the labels behind the pointer are
    // not part of this field's own bytes.
    const auto mail = pktveil_lookup_or_create_text_mapping(run, "hostlabel", "mail");
    ASSERT_TRUE(mail.has_value());
    EXPECT_EQ(pkt.data[answer_at], 4);
    EXPECT_EQ(pktveil_test_bytes_text(pkt, answer_at + 1, 4), *mail);
    // The pointer follows the length byte and four letters. Changing it would make the name
    // continue at another place in the message.
    EXPECT_EQ(0, std::memcmp(pkt.data + answer_at + 5, "\xc0\x10", 2));
    // The name the pointer leads to is rewritten where it is spelled out, with the same labels the
    // whole name "mail.example.test" maps to.
    ASSERT_TRUE(pktveil_patch_label_name_field(pkt, d.fields("dns.qry.name").front(), kHostRule, true));
    // The family suffix "x" belongs to no patched field. The labels must still agree, so a label's
    // pseudonym may not depend on the field or on the name around it.
    const auto whole = pktveil_lookup_or_create_text_mapping(run, "hostname:x", "mail.example.test");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->substr(0, 4), *mail);
    // In the message "example" has its text at offset 17 and "test" at offset 25, which are the 12
    // + 5 and 12 + 13 here. The dot is put in by hand because the wire has a length byte in its
    // place.
    EXPECT_EQ(whole->substr(5), pktveil_test_bytes_text(pkt, 42 + 12 + 5, 7) + "." +
                                    pktveil_test_bytes_text(pkt, 42 + 12 + 13, 4));
}

// The packet loop keeps the patcher's buffers from one name to the next: a name longer or shorter
// than the one before, or one with fewer labels, must come out with none of the earlier name's bytes.
TEST(PatchLabelName, LoopBuffersServeNamesOfEveryShape) {
    pktveil_run_context run;
    // Without a loop state there would be no buffers carried over from one name to the next, and
    // the test would prove nothing about reuse.
    run.loop = std::make_unique<pktveil_loop_state>();
    // The lengths run 46, 16, 3, 21, 5 and the label counts 5, 3, 2, 3, 2, so the buffers both
    // shrink and grow, and leftovers of a longer name would show in a shorter one.
    const char* const names[] = {"a-rather-long-label.mail.internal.example.test", "ns1.example.test",
                                 "x.y", "www.corp-example.test", "ab.cd"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::vector<std::uint8_t> dns = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
        pktveil_test_put_labels(dns, name);
        dns.push_back(0);
        dns.insert(dns.end(), {0, 1, 0, 1});
        // Dissector and packet are new for each name, while the run is shared. What survives an
        // iteration is therefore the run's loop state and its mappings.
        pktveil_test_dissector d;
        ASSERT_TRUE(d.dissect(pktveil_test_udp_packet(40000, 53, dns), {"dns.qry.name"}));
        pktveil_packet_context pkt;
        d.context(pkt, &run);
        const pktveil_field_view f = d.fields("dns.qry.name").front();
        const std::string before_layout = layout_of(pkt, f.start, f.length);
        ASSERT_TRUE(pktveil_patch_label_name_field(pkt, f, kHostRule, true));
        EXPECT_EQ(layout_of(pkt, f.start, f.length), before_layout);
        // The buffer must hold exactly the clear name; a tail left from a longer predecessor would
        // make the comparison fail.
        EXPECT_EQ(run.loop->label_name_buffers.name, name);   // the loop's buffers did the work
        const auto expect = pktveil_lookup_or_create_text_mapping(run, "hostname:dns.qry.name", name);
        ASSERT_TRUE(expect.has_value());
        std::string shown;   // the written labels, dotted
        // Each step skips the length byte and its label. The length bytes come from the patched
        // packet, so the walk reaches the zero terminator because the patch leaves them alone, as
        // the layout check above requires.
        for (int off = f.start; pkt.data[off] != 0; off += 1 + pkt.data[off]) {
            if (!shown.empty()) shown.push_back('.');
            shown += pktveil_test_bytes_text(pkt, off + 1, pkt.data[off]);
        }
        EXPECT_EQ(shown, *expect);
    }
}

// The answer's whole name is the two-byte pointer to offset 12, where the question's name starts.
// Its labels can be rewritten through the question's field, not through this one.
TEST(PatchLabelName, PointerInsideNameIsRefused) {
    std::vector<std::uint8_t> dns = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    pktveil_test_put_labels(dns, "www.example.test");
    dns.push_back(0);
    dns.insert(dns.end(), {0, 1, 0, 1});
    dns.insert(dns.end(), {0xC0, 12});
    dns.insert(dns.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 20});
    pktveil_run_context run;
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(pktveil_test_udp_packet(53, 40000, dns), {"dns.resp.name"}));
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    const auto resp = d.fields("dns.resp.name");
    ASSERT_FALSE(resp.empty());
    // A bare pointer: nothing is spelled out here.
    EXPECT_FALSE(pktveil_patch_label_name_field(pkt, resp.front(), kHostRule, true));
    EXPECT_FALSE(pkt.modified);
}

// NBNS name query for "WORKSTATION1" with suffix 0x20 (RFC 1002 section 4.2.12).
std::vector<std::uint8_t> nbns_query(std::string_view name, std::uint8_t suffix) {
    std::vector<std::uint8_t> p = {0x81, 0x02, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 32};
    std::uint8_t raw[16];
    std::memset(raw, ' ', 15);
    std::memcpy(raw, name.data(), name.size());
    raw[15] = suffix;
    // Each byte becomes two letters, high half first: 'W' is 0x57 and gives "FH", a blank is 0x20
    // and gives "CA". The 16 bytes thus fill the 32 announced in the length byte.
    for (std::uint8_t b : raw) {
        p.push_back(static_cast<std::uint8_t>('A' + (b >> 4)));
        p.push_back(static_cast<std::uint8_t>('A' + (b & 0x0F)));
    }
    p.push_back(0);
    p.insert(p.end(), {0, 0x20, 0, 1});
    return p;
}

TEST(PatchNetbiosName, KeepsSuffixAndPadding) {
    pktveil_run_context run;
    // The test reads the map entries at the end, so the run is given a map output path; the null
    // device discards whatever goes there.
    run.map_out_path = "/dev/null";
    pktveil_test_dissector d;
    ASSERT_TRUE(
        d.dissect(pktveil_test_udp_packet(137, 137, nbns_query("WORKSTATION1", 0x20)), {"nbns.name"}));
    const auto fields = d.fields("nbns.name");
    ASSERT_FALSE(fields.empty());
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    const auto f = fields.front();
    ASSERT_TRUE(
        pktveil_patch_netbios_name_field(pkt, f, pktveil_test_rule(PKTVEIL_TRANSFORM_SHAPE_PRESERVING_TEXT)));
    // Decode what was written: 12 letters and digits of the same classes, blanks, then 0x20.
    const int enc = f.start + (f.length == 34 ? 1 : 0);
    std::uint8_t decoded[16];
    for (int i = 0; i < 16; ++i) {
        // Reverses the encoding in nbns_query: 'F' and 'H' give 5 and 7, joined to 0x57.
        decoded[i] = static_cast<std::uint8_t>(((pkt.data[enc + 2 * i] - 'A') << 4) |
                                               (pkt.data[enc + 2 * i + 1] - 'A'));
    }
    EXPECT_EQ(decoded[15], 0x20);
    // The name has 12 characters, so positions 12 to 14 are padding and position 15 is the suffix.
    EXPECT_EQ(decoded[12], ' ');
    EXPECT_EQ(decoded[14], ' ');
    EXPECT_NE(std::string(reinterpret_cast<char*>(decoded), 12), "WORKSTATION1");
    // Position 11 held the digit 1; a letter there would mean the character class was lost.
    EXPECT_TRUE(decoded[11] >= '0' && decoded[11] <= '9');
    ASSERT_FALSE(run.mapping_registry->map_entries.empty());
    const auto& e = *run.mapping_registry->map_entries.front();
    // The map entry shows the suffix byte as "<20>" behind the name, in the original and the
    // pseudonym alike.
    EXPECT_EQ(e.original, "WORKSTATION1<20>");
    EXPECT_EQ(e.anonymized.substr(12), "<20>");
}

TEST(PatchNetbiosName, AnswerNameWithoutLengthByte) {
    // The engine shows an answer record's name as 33 bytes: the encoded name and its terminator.
    pktveil_run_context run;
    auto bytes = pktveil_test_udp_packet(137, 137, nbns_query("GUNNAR", 0x00));
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(bytes, {"nbns.name"}));
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    const int name_at = 42 + 12;
    // The view starts one byte after the length byte and covers 32 letters plus the terminator, 33
    // bytes in all.
    const auto answer =
        pktveil_field_view_synthetic(d.dissection(), "nbns.name", PKTVEIL_FT_STRING, name_at + 1, 33);
    ASSERT_TRUE(pktveil_patch_netbios_name_field(pkt, answer,
                                                 pktveil_test_rule(PKTVEIL_TRANSFORM_SHAPE_PRESERVING_TEXT)));
    // The length byte lies outside the view and the terminator is its last byte; both must keep
    // their values.
    EXPECT_EQ(pkt.data[name_at], 32);
    EXPECT_EQ(pkt.data[name_at + 33], 0);
    // 13 bytes are the length byte and the 12 letters that encode six characters. The next 21 are
    // nine blanks and the suffix as 20 letters, then the terminator.
    EXPECT_NE(0, std::memcmp(pkt.data + name_at, bytes.data() + name_at, 13));
    EXPECT_EQ(0, std::memcmp(pkt.data + name_at + 13, bytes.data() + name_at + 13, 21));  // blanks and suffix
}

TEST(PatchNetbiosName, MalformedNamesAreLeftAlone) {
    pktveil_run_context run;
    auto bytes = pktveil_test_udp_packet(137, 137, nbns_query("HOST", 0x00));
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(bytes, {"nbns.name"}));
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    const int name_at = 42 + 12;
    const auto rule = pktveil_test_rule(PKTVEIL_TRANSFORM_SHAPE_PRESERVING_TEXT);
    // 33 bytes: no NetBIOS layout.
    const auto odd =
        pktveil_field_view_synthetic(d.dissection(), "nbns.name", PKTVEIL_FT_STRING, name_at, 33);
    // The test above patches a 33-byte view that starts at the letters. This one starts at the
    // length byte, so the length alone does not decide whether a name is accepted.
    EXPECT_FALSE(pktveil_patch_netbios_name_field(pkt, odd, rule));
    // A character outside "A".."P".
    pkt.data[name_at + 3] = 'Z';
    const auto bad =
        pktveil_field_view_synthetic(d.dissection(), "nbns.name", PKTVEIL_FT_STRING, name_at, 34);
    EXPECT_FALSE(pktveil_patch_netbios_name_field(pkt, bad, rule));
    // The 'Z' was stored directly in the packet, past the patcher, so the flag still tells whether
    // the patcher wrote something.
    EXPECT_FALSE(pkt.modified);
}

}  // namespace
