// Span resolution on dissected packets with known offsets, on reassembled data and on packets whose
// working length is shorter than the frame; the allow-list of patchable generated fields.

#include "pipeline/field_spans.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "pipeline/dissect_helpers.h"
#include "pipeline/edit_records.h"

namespace {

// Checks how a dissected field is mapped to a byte range in the working packet, and which
// generated field names may be patched. The span tests mostly take one path: hex bytes go through
// a test dissector, a field is fetched by its abbreviation, a packet context is set up, and the
// resolver's start and length are compared with offsets worked out by hand. The reassembly tests
// feed two segments to the same dissector, first segment first, because the field under test
// appears only once both are in. The last test needs no packet and looks only at names.
struct known_span {
    std::string_view packet_hex;
    const char* abbrev;
    int start;
    int length;
    const char* text;  // expected inside the span's bytes, or null
};

TEST(FieldSpans, KnownOffsetsMatchTheBytes) {
    // Starts count from the first byte of the frame and lengths cover the encoded form. The DNS
    // names take 18 bytes for 16 visible characters: 1+3, 1+7 and 1+4 for the length-prefixed
    // labels, plus the closing zero. That is why only "example" is searched for there, as the
    // dotted name never stands in the bytes. Likewise dns.a starts at 104: the name ends at 94,
    // and type, class, TTL and data length take 10 more.
    const known_span cases[] = {
        {k_arp_hex, "eth.src", 6, 6, nullptr},
        {k_arp_hex, "arp.src.hw_mac", 22, 6, nullptr},
        {k_arp_hex, "arp.src.proto_ipv4", 28, 4, nullptr},
        {k_arp_hex, "arp.dst.proto_ipv4", 38, 4, nullptr},
        {k_ipv6_hex, "ipv6.src", 22, 16, nullptr},
        {k_ipv6_hex, "ipv6.dst", 38, 16, nullptr},
        {k_dns_query_hex, "ip.src", 26, 4, nullptr},
        {k_dns_query_hex, "dns.qry.name", 54, 18, "example"},
        {k_dns_response_hex, "dns.resp.name", 76, 18, "example"},
        {k_dns_response_hex, "dns.a", 104, 4, nullptr},
        {k_dhcp_hex, "dhcp.hw.mac_addr", 70, 6, nullptr},
        {k_dhcp_hex, "dhcp.option.requested_ip_address", 287, 4, nullptr},
        {k_dhcp_hex, "dhcp.option.hostname", 293, 11, "client-host"},
        {k_http_hex, "http.host", 80, 24, "www.example.test"},
        {k_tls_hex, "tls.handshake.extensions_server_name", 117, 19, "secure.example.test"},
    };
    pktveil_run_context run;
    for (const auto& c : cases) {
        // A new dissector for each case keeps the fields of one packet out of the next lookup.
        pktveil_test_dissector d;
        ASSERT_TRUE(d.dissect(pktveil_test_hex(c.packet_hex), {c.abbrev})) << c.abbrev;
        const auto fields = d.fields(c.abbrev);
        ASSERT_FALSE(fields.empty()) << c.abbrev;
        const pktveil_field_view& f = fields.front();
        // The field has to lie in the frame itself, otherwise its own offsets would not be
        // comparable with the table.
        EXPECT_FALSE(pktveil_field_in_secondary_source(f)) << c.abbrev;

        pktveil_packet_context pkt;
        d.context(pkt, &run);
        pktveil_range r;
        ASSERT_TRUE(pktveil_resolve_field_span(pkt, f, &r)) << c.abbrev;
        EXPECT_EQ(r.start, c.start) << c.abbrev;
        EXPECT_EQ(r.length, c.length) << c.abbrev;

        // The value is copied from the field's own source and compared with the packet at the
        // resolved start, so a span with the right numbers over the wrong bytes still fails.
        std::vector<std::uint8_t> value(static_cast<std::size_t>(f.length));
        ASSERT_TRUE(pktveil_field_copy_source_bytes(f, 0, value)) << c.abbrev;
        EXPECT_EQ(0, std::memcmp(pkt.data + r.start, value.data(), value.size())) << c.abbrev;
        if (c.text != nullptr) {
            const std::string span(reinterpret_cast<const char*>(pkt.data + r.start),
                                   static_cast<std::size_t>(r.length));
            EXPECT_NE(span.find(c.text), std::string::npos) << c.abbrev << ": " << span;
        }

        // Marked ranges are half-open. For eth.src at 6 with length 6, byte 11 counts as patched
        // and byte 12 does not, so a neighbouring field stays free to be edited.
        pktveil_mark_span_patched(pkt, f);
        EXPECT_TRUE(pktveil_range_overlaps_patched(pkt.patched_ranges, c.start + c.length - 1, 1))
            << c.abbrev;
        EXPECT_FALSE(pktveil_range_overlaps_patched(pkt.patched_ranges, c.start + c.length, 1)) << c.abbrev;
    }
}

TEST(FieldSpans, FieldTypesOfTheView) {
    struct row {
        std::string_view hex;
        const char* abbrev;
        pktveil_field_type type;
    };
    const row rows[] = {
        {k_arp_hex, "eth.src", PKTVEIL_FT_ETHER},
        {k_dns_query_hex, "ip.src", PKTVEIL_FT_IPv4},
        {k_ipv6_hex, "ipv6.src", PKTVEIL_FT_IPv6},
        {k_dns_query_hex, "udp.srcport", PKTVEIL_FT_UINT16},
        {k_dns_query_hex, "dns.qry.name", PKTVEIL_FT_STRING},
        {k_dns_query_hex, "ip", PKTVEIL_FT_PROTOCOL},
    };
    for (const auto& r : rows) {
        pktveil_test_dissector d;
        ASSERT_TRUE(d.dissect(pktveil_test_hex(r.hex), {r.abbrev}));
        const auto f = d.fields(r.abbrev);
        ASSERT_FALSE(f.empty()) << r.abbrev;
        EXPECT_EQ(f[0].type, r.type) << r.abbrev;
        EXPECT_STREQ(f[0].abbrev, r.abbrev);
    }
    // Beyond the type, the value must decode: the port as an integer, and the name as dotted text
    // of 16 characters although its span in the frame is 18 bytes long.
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_dns_query_hex), {"udp.srcport", "dns.qry.name"}));
    std::uint64_t port = 0;
    ASSERT_TRUE(pktveil_field_uint_value(d.fields("udp.srcport")[0], &port));
    EXPECT_EQ(port, 40000u);
    std::string text;
    ASSERT_TRUE(pktveil_field_display_text(d.fields("dns.qry.name")[0], &text));
    EXPECT_EQ(text, "www.example.test");
}

// The field's start counts within the reassembled request, and the raw offset of 0 gives no help
// in turning it into a frame position. The span must therefore come out at 54, which is 14 bytes
// of Ethernet, 20 of IP and 20 of TCP.
TEST(FieldSpans, ReassembledValueIsFoundInTheFrameThatCarriesIt) {
    pktveil_run_context run;
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_http_seg1_hex), {"http.host"}));
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_http_seg2_hex), {"http.host"}));
    const auto fields = d.fields("http.host");
    ASSERT_EQ(fields.size(), 1u);
    const pktveil_field_view& f = fields[0];
    ASSERT_TRUE(pktveil_field_in_secondary_source(f));  // the reassembled request
    EXPECT_EQ(pktveil_field_source_raw_offset(f), 0);   // the engine's answer for any root buffer

    pktveil_packet_context pkt;
    d.context(pkt, &run);
    pktveil_range r;
    ASSERT_TRUE(pktveil_resolve_field_span(pkt, f, &r));
    EXPECT_EQ(r.start, 54);  // first payload byte of the second segment
    EXPECT_EQ(r.length, 24);
    // 24 bytes are "Host: " (6), the name (16) and the line end (2); the literal's terminating
    // zero is left out.
    EXPECT_EQ(0, std::memcmp(pkt.data + r.start, "Host: www.example.test\r\n", 24));
}

TEST(FieldSpans, ValueSpreadOverSegmentsIsNotPlacedOnUnrelatedBytes) {
    pktveil_run_context run;
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_http_split1_hex), {"http.host"}));
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_http_split2_hex), {"http.host"}));
    const auto fields = d.fields("http.host");
    // Exactly one field has to exist, so that the refusal below comes from the resolver and not
    // from a missing field.
    ASSERT_EQ(fields.size(), 1u);
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    pktveil_range r;
    // The line begins in the first segment; its offset in the reassembled request would land on the
    // second frame's IP header, so the field must not resolve there.
    EXPECT_FALSE(pktveil_resolve_field_span(pkt, fields[0], &r)) << r.start;
}

TEST(FieldSpans, FrameFieldBeyondTheWorkingLength) {
    pktveil_run_context run;
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_dns_response_hex), {"dns.resp.name"}));
    const auto fields = d.fields("dns.resp.name");
    ASSERT_EQ(fields.size(), 1u);
    const pktveil_field_view& f = fields[0];  // 76..94; the query name holds the same bytes at 54

    auto bytes = pktveil_test_hex(k_dns_response_hex);
    pktveil_packet_context pkt;
    // A working length of 90 cuts off the last four bytes of 76..94, so the field's own position
    // no longer fits and the resolver has to look for its value elsewhere.
    pktveil_packet_context_init(pkt, &run, nullptr, bytes.data(), 90, 1);
    pktveil_range r;
    ASSERT_TRUE(pktveil_resolve_field_span(pkt, f, &r));  // its only copy inside the working bytes
    EXPECT_EQ(r.start, 54);
    EXPECT_EQ(r.length, 18);

    // The copy goes to 0..18, clear of the source at 54..72, so memcpy is allowed. With two equal
    // matches the resolver must refuse instead of picking one.
    std::memcpy(bytes.data(), bytes.data() + 54, 18);  // a second copy: ambiguous
    EXPECT_FALSE(pktveil_resolve_field_span(pkt, f, &r));

    // 18 value bytes cannot fit into 10, whatever those bytes hold.
    pkt.len = 10;  // longer than the working bytes: never searched
    EXPECT_FALSE(pktveil_resolve_field_span(pkt, f, &r));
}

TEST(FieldSpans, FieldsWithoutSourceOrLength) {
    std::vector<std::uint8_t> bytes(64, 0x5a);
    pktveil_run_context run;
    pktveil_packet_context pkt;
    pktveil_packet_context_init(pkt, &run, nullptr, bytes.data(), 64, 1);
    struct row {
        int start;
        int length;
        bool ok;
    };
    // The end may touch the packet length but not pass it: 60+4 is 64 and resolves, 60+5 is 65 and
    // does not. An empty field and a negative start are refused as well.
    const row rows[] = {{0, 64, true}, {60, 4, true}, {60, 5, false}, {10, 0, false}, {-1, 4, false}};
    for (const auto& r : rows) {
        // Built by hand with only a name, start and length, so the result depends on the bounds
        // alone.
        pktveil_field_view f;
        f.abbrev = "x.y";
        f.start = r.start;
        f.length = r.length;
        pktveil_range out;
        EXPECT_EQ(pktveil_resolve_field_span(pkt, f, &out), r.ok) << r.start << "+" << r.length;
        if (r.ok) {
            EXPECT_EQ(out.start, r.start);
            EXPECT_EQ(out.length, r.length);
        }
    }
}

// Uses the same two segments as the reassembly test, but the context carries no run. The resolver
// then does not translate the offset, and the start returned is the field's own, even though it
// counts within the reassembled request.
TEST(FieldSpans, NoRunTakesTheFieldAsFrameBytes) {
    pktveil_run_context run;
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_http_seg1_hex), {"http.host"}));
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_http_seg2_hex), {"http.host"}));
    auto f = d.fields("http.host").at(0);
    pktveil_packet_context pkt;
    d.context(pkt, nullptr);
    pktveil_range r;
    ASSERT_TRUE(pktveil_resolve_field_span(pkt, f, &r));
    EXPECT_EQ(r.start, f.start);  // taken as it stands
}

TEST(FieldSpans, GeneratedFieldsThatMayBePatched) {
    pktveil_run_context run;
    struct row {
        const char* abbrev;
        bool allowed;
    };
    // A known beginning is not enough to pass. "radius.User_Name" is allowed but the longer
    // "radius.User_Name.x" is not, "sip.from.user" passes while plain "sip" fails, and diameter
    // names differ among themselves. A null name must be answered with false, not read.
    const row rows[] = {
        {nullptr, false},
        {"radius.User_Name", true},
        {"radius.NAS_Identifier", true},
        {"radius.User_Name.x", false},
        {"http2.headers.authority", true},
        {"x509sat.uTF8String", true},
        {"xml.cdata", true},
        {"diameter.SGSN-Address.IPv4", true},
        {"diameter.framed_ipv6_prefix_bytes", true},
        {"diameter.Session-Id", false},
        {"ngap.AMF_UE_NGAP_ID", true},
        {"sip.from.user", true},
        {"sdp.owner.address", true},
        {"sip", false},
        {"ip.src", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(pktveil_field_can_patch_generated_span(&run, r.abbrev), r.allowed)
            << (r.abbrev ? r.abbrev : "(null)");
    }
}

}  // namespace
