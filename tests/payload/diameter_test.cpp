// The Diameter AVP walker on byte-array messages: values rewritten at their own length by family,
// structure (codes, flags, vendor ids, lengths, padding) never touched, bad lengths left alone with a
// warning, the 3GPP QoS profile restored as read.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "mapping/address_pseudonym.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "payload/diameter.h"
#include "payload/diameter_test_util.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"

namespace {

constexpr std::uint32_t k3gpp = PKTVEIL_VENDOR_3GPP;
// Offset 42 of the Diameter header in a UDP frame; the first AVP follows 20 bytes later, at 62.
constexpr std::uint32_t kUdpPayload = 14 + 20 + 8;

// Code, flags, vendor id and length of every AVP, grouped ones included, in walk order.
void collect_headers(const pktveil_test_bytes& b, std::uint32_t start, std::uint32_t end,
                     std::vector<std::array<std::uint32_t, 4>>& out, int depth = 0) {
    // Held in 64 bits because padded_end is; the loop condition keeps it below end before it is
    // narrowed for the reader.
    std::uint64_t off = start;
    pktveil_diameter_avp avp;
    // The walk ends at the first AVP the reader rejects, so bytes behind a malformed AVP add no
    // records.
    while (off < end && pktveil_read_diameter_avp(b, static_cast<std::uint32_t>(off), end, &avp)) {
        out.push_back({avp.code, avp.flags, avp.vendor_id, avp.length});
        // Padding bytes belong to the structure too.
        for (std::uint64_t p = avp.offset + avp.length; p < avp.padded_end && p < end; ++p) out.push_back({0, 0, 0, b[p]});
        // No code table is consulted: a value of 8 bytes or more is tried as a group. Plain text
        // normally adds nothing, since "mme.exam" would read as an AVP of length 0x78616d, far
        // past the range. The depth limit bounds the recursion.
        if (depth < 8 && avp.value_length >= 8) collect_headers(b, avp.value_offset, avp.value_offset + avp.value_length, out, depth + 1);
        off = avp.padded_end;
    }
}

// Here message is the offset of the Diameter header in the frame. Values may differ freely,
// because the collected records hold header fields and padding but no value bytes.
void expect_same_structure(const pktveil_test_bytes& before, const pktveil_test_bytes& after, std::uint32_t message) {
    // Leaves this helper at once on a size mismatch, since the comparison below reads the same
    // offsets in both frames; the calling test carries on.
    ASSERT_EQ(before.size(), after.size());
    // The range starts at the first byte of the frame, so the Ethernet, IP and transport headers,
    // checksums included, have to be unchanged as well.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + message + 20, after.begin())) << "headers changed";
    std::vector<std::array<std::uint32_t, 4>> a, b;
    collect_headers(before, message + 20, static_cast<std::uint32_t>(before.size()), a);
    collect_headers(after, message + 20, static_cast<std::uint32_t>(after.size()), b);
    EXPECT_EQ(a, b);
}

// The range has to lie inside b, so callers pass an offset that pktveil_test_find located.
std::string text_at(const pktveil_test_bytes& b, std::size_t at, std::size_t n) {
    return {reinterpret_cast<const char*>(b.data()) + at, n};
}

pktveil_test_bytes plmn_bytes(std::uint8_t a, std::uint8_t b, std::uint8_t c) { return {a, b, c}; }

TEST(DiameterAvp, HeadersAndBounds) {
    struct row {
        const char* name;
        pktveil_test_bytes bytes;
        bool ok;
        std::uint32_t header, value_length;
        std::uint64_t padded_end;
    };
    // In the vendor row, 12 header bytes and a 3-byte value make 15, padded to 16. The cut vendor
    // header claims 10 bytes, less than the 12 its vendor bit calls for. A zero length has to be
    // refused, because a walk that moves on by the AVP's own length would stay in place.
    const row rows[] = {
        {"plain", pktveil_test_avp(264, "ab"), true, 8, 2, 12},
        {"vendor bit: 12-byte header", pktveil_test_avp(1407, plmn_bytes(0, 0xf1, 0x10), k3gpp), true, 12, 3, 16},
        {"empty value", pktveil_test_avp(1, ""), true, 8, 0, 8},
        {"length below header", {0, 0, 1, 8, 0x40, 0, 0, 7}, false, 0, 0, 0},
        {"zero length", {0, 0, 1, 8, 0x40, 0, 0, 0, 1, 2, 3, 4}, false, 0, 0, 0},
        {"vendor header cut", {0, 0, 1, 8, 0xc0, 0, 0, 10, 0, 0}, false, 0, 0, 0},
        {"runs past the range", {0, 0, 1, 8, 0x40, 0, 0, 40, 'a', 'b', 'c', 'd'}, false, 0, 0, 0},
        {"fewer than 8 bytes", {0, 0, 1, 8, 0x40, 0, 0}, false, 0, 0, 0},
    };
    for (const row& r : rows) {
        pktveil_diameter_avp avp;
        const bool ok = pktveil_read_diameter_avp(r.bytes, 0, static_cast<std::uint32_t>(r.bytes.size()), &avp);
        EXPECT_EQ(ok, r.ok) << r.name;
        // The fields are compared just for rows where the reader both succeeds and is expected to.
        if (!ok || !r.ok) continue;
        EXPECT_EQ(avp.header_length, r.header) << r.name;
        EXPECT_EQ(avp.value_length, r.value_length) << r.name;
        EXPECT_EQ(avp.padded_end, r.padded_end) << r.name;
    }
    // A message header: version 1, a length of at least 20 that fits.
    pktveil_test_bytes m = pktveil_test_diameter(272, {});
    EXPECT_EQ(pktveil_diameter_message_length_at(m, 0, 20), 20u);
    // Byte 3 is the low byte of the three-byte length; 19 is one less than the header alone.
    m[3] = 19;
    EXPECT_EQ(pktveil_diameter_message_length_at(m, 0, 20), 0u);
    // The length is made valid again so that the version byte is the sole reason for the next
    // rejection.
    m[3] = 20;
    m[0] = 2;
    EXPECT_EQ(pktveil_diameter_message_length_at(m, 0, 20), 0u);
}

TEST(DiameterWalk, RewritesEachValueByItsFamilyAndKeepsTheStructure) {
    const std::string session = "mme.example.test;1234;5678";
    const std::string host = "host1.example.test";
    const pktveil_test_bytes qos = pktveil_test_text_bytes("08-5B921F7396FE742BFFFF00");
    const pktveil_test_bytes message = pktveil_test_diameter(
        316, {
                 pktveil_test_avp(263, session),
                 pktveil_test_avp(264, host, k3gpp),  // vendor bit on a base AVP: 12-byte header
                 pktveil_test_avp(296, "example.test"),
                 pktveil_test_avp(1, "001010123456789"),
                 pktveil_test_avp(257, pktveil_test_bytes{0x00, 0x01, 192, 0, 2, 10}),
                 pktveil_test_avp(97, pktveil_test_bytes{0x00, 48, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0x00, 0x00}),
                 pktveil_test_avp(1407, plmn_bytes(0x00, 0xf1, 0x10), k3gpp),
                 pktveil_test_grouped(9999, {pktveil_test_avp(444, "001010987654321")}),
                 pktveil_test_grouped(443, {pktveil_test_u32_avp(450, 0), pktveil_test_avp(444, "491711234567")}),
                 pktveil_test_avp(5, qos, k3gpp),
                 pktveil_test_avp(701, pktveil_test_bytes{0x94, 0x71, 0x11, 0x32, 0x54, 0xf6}, k3gpp),
             });
    // The expected pseudonyms below are asked from this same run, after the rewrite, so the test
    // needs no fixed pseudonym values.
    pktveil_run_context run;
    const pktveil_test_bytes before = pktveil_test_udp(3868, 3868, message);
    pktveil_test_bytes after;
    ASSERT_TRUE(pktveil_test_rewrite_frame(run, before, pktveil_apply_diameter_value_rewrites, &after));
    expect_same_structure(before, after, kUdpPayload);
    // 001010987654321 sits inside a group with code 9999 and 491711234567 inside group 443, so the
    // walk has to descend into both for this to hold.
    for (const char* original : {"mme.example.test", "host1", "example.test", "001010123456789", "001010987654321",
                                 "491711234567"}) {
        EXPECT_EQ(pktveil_test_find(after, original), std::string_view::npos) << original;
    }
    // Text values take their family's pseudonym, of their own length.
    const std::size_t session_at = pktveil_test_find(before, session);
    // The whole string, with its ";1234;5678" tail, is the key of the session mapping, not just
    // the host part.
    EXPECT_EQ(text_at(after, session_at, session.size()),
              *pktveil_lookup_or_create_text_mapping(run, "diameter-session-id", session));
    const std::size_t host_at = pktveil_test_find(before, host);
    EXPECT_EQ(text_at(after, host_at, host.size()), *pktveil_lookup_or_create_text_mapping(run, "diameter-host", host));
    // Host-IP-Address: address family 1 stays, the address takes its pseudonym.
    const std::size_t ip_at = pktveil_test_find(before, std::string_view("\x00\x01\xc0\x00\x02\x0a", 6));
    std::array<std::uint8_t, 4> mapped{};
    pktveil_allocate_ipv4(std::array<std::uint8_t, 4>{192, 0, 2, 10}, mapped, run);
    EXPECT_EQ(after[ip_at], 0);
    EXPECT_EQ(after[ip_at + 1], 1);
    EXPECT_TRUE(std::equal(mapped.begin(), mapped.end(), after.begin() + static_cast<std::ptrdiff_t>(ip_at + 2)));
    // Framed-IPv6-Prefix /48: reserved byte, prefix length and the two bytes past the prefix stay.
    const std::size_t prefix_at = pktveil_test_find(before, std::string_view("\x00\x30\x20\x01\x0d\xb8", 6));
    EXPECT_EQ(after[prefix_at], 0);
    EXPECT_EQ(after[prefix_at + 1], 48);
    // A /48 covers six bytes, at 2 to 7 of the value. They have to differ as a whole, though a
    // single byte may come out the same.
    EXPECT_NE(text_at(after, prefix_at + 2, 6), text_at(before, prefix_at + 2, 6));
    EXPECT_EQ(text_at(after, prefix_at + 8, 2), text_at(before, prefix_at + 8, 2));
    // Visited-PLMN-Id: another PLMN in the same nibble layout, the two-digit MNC's filler kept.
    const std::size_t plmn_at = pktveil_test_find(before, std::string_view("\x00\xf1\x10", 3));
    EXPECT_NE(text_at(after, plmn_at, 3), text_at(before, plmn_at, 3));
    EXPECT_EQ(after[plmn_at + 1] >> 4, 0xF);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_LE(after[plmn_at + i] & 0x0F, 9);
        // The high nibble of the middle byte is the filler checked above, so it is left out of the
        // digit check.
        if (i != 1) {
            EXPECT_LE(after[plmn_at + i] >> 4, 9);
        }
    }
    // The QoS profile is structured data: it comes through as read.
    const std::size_t qos_at = pktveil_test_find(before, "08-5B921F");
    EXPECT_EQ(text_at(after, qos_at, qos.size()), text_at(before, qos_at, qos.size()));
    // Subscriber identities take the subscriber mappings, so they map alike in every protocol: the
    // User-Name and a 15-digit Subscription-Id-Data as IMSIs, the END_USER_E164 one as an MSISDN.
    const std::size_t imsi_at = pktveil_test_find(before, "001010123456789");
    EXPECT_EQ(text_at(after, imsi_at, 15), *pktveil_lookup_or_create_imsi_mapping(run, "001010123456789"));
    const std::size_t grouped_imsi_at = pktveil_test_find(before, "001010987654321");
    // This value's group has no type AVP beside it, unlike group 443, and the 15 digits still map
    // as an IMSI.
    EXPECT_EQ(text_at(after, grouped_imsi_at, 15), *pktveil_lookup_or_create_imsi_mapping(run, "001010987654321"));
    const std::size_t msisdn_at = pktveil_test_find(before, "491711234567");
    EXPECT_EQ(text_at(after, msisdn_at, 12), *pktveil_lookup_or_create_msisdn_mapping(run, "491711234567"));
    // MSISDN AVP in TBCD: the digits' MSISDN pseudonym, TBCD again, the filler nibble where it was.
    const std::size_t tbcd_at = pktveil_test_find(before, std::string_view("\x94\x71\x11\x32\x54\xf6", 6));
    std::string digits;
    // Decodes the rewritten bytes, not the original ones: 94 71 11 32 54 f6 stood for 49171123456,
    // eleven digits and a filler, and the pseudonym of that string has to come out here.
    ASSERT_TRUE(pktveil_decode_tbcd_digits({after.data() + tbcd_at, 6}, &digits));
    EXPECT_EQ(digits, *pktveil_lookup_or_create_msisdn_mapping(run, "49171123456"));
    EXPECT_EQ(after[tbcd_at + 5] >> 4, 0xF);
    EXPECT_GT(run.counters.fields_modified, 0u);
}

TEST(DiameterWalk, SameValueSamePseudonymAcrossTransports) {
    // One run serves the three packets, so a value mapped in the first has to get the same
    // pseudonym in the others.
    pktveil_run_context run;
    const pktveil_test_bytes message =
        pktveil_test_diameter(272, {pktveil_test_avp(264, "pcrf.operator.test"), pktveil_test_avp(283, "operator.test")});
    pktveil_test_bytes outs[3];
    const pktveil_test_bytes packets[3] = {pktveil_test_udp(3868, 3868, message), pktveil_test_tcp(3868, 40000, message),
                                           pktveil_test_sctp(message)};
    // Start of the message in each frame: 42 for UDP, 54 for TCP, and 62 for SCTP, whose common
    // header takes 12 bytes and DATA chunk header 16.
    const std::uint32_t offsets[3] = {kUdpPayload, 14 + 20 + 20, 14 + 20 + 12 + 16};
    for (int i = 0; i < 3; ++i) {
        pktveil_test_packet p(run, packets[i], static_cast<std::uint32_t>(i + 1));
        p.pkt.is_diameter = 1;
        ASSERT_TRUE(pktveil_apply_diameter_value_rewrites(p.pkt));
        const pktveil_test_bytes after = p.bytes();
        // The word occurs in both the host and the realm, so one search covers the two AVPs.
        EXPECT_EQ(pktveil_test_find(after, "operator"), std::string_view::npos) << i;
        // Cuts out just the Diameter message, because the headers in front differ between the
        // transports and would spoil the comparison.
        outs[i].assign(after.begin() + offsets[i], after.begin() + offsets[i] + static_cast<std::ptrdiff_t>(message.size()));
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(outs[0], outs[2]);
}

TEST(DiameterWalk, CxUserDataTakesTheSubscriberPseudonyms) {
    // Server-Assignment-Answer: the private identity in User-Name, then the subscription document
    // (Cx-User-Data, code 606) naming the IMSI-based public identity and the subscriber's number twice.
    const std::string imsi = "001011234567895";
    const std::string number = "0598765432100";
    // The IMSI stands twice in the document, once bare and once behind sip:, and the number stands
    // once behind tel: and once behind sip:.
    const std::string document = "<IMSSubscription><PrivateID>" + imsi + "@ims.mnc001.mcc001.3gppnetwork.org" +
                                 "</PrivateID><Identity>sip:" + imsi + "@ims.mnc001.mcc001.3gppnetwork.org" +
                                 "</Identity><Identity>tel:" + number + "</Identity><Identity>sip:" + number +
                                 "</Identity></IMSSubscription>";
    const pktveil_test_bytes message = pktveil_test_diameter(
        301, {pktveil_test_avp(1, imsi + "@ims.mnc001.mcc001.3gppnetwork.org"), pktveil_test_avp(606, document, k3gpp)},
        16777216);
    pktveil_run_context run;
    const pktveil_test_bytes before = pktveil_test_tcp(3868, 40000, message);
    pktveil_test_bytes after;
    ASSERT_TRUE(pktveil_test_rewrite_frame(run, before, pktveil_apply_diameter_value_rewrites, &after));
    expect_same_structure(before, after, 14 + 20 + 20);
    // mnc001 is searched too, because the realm behind the @ names the home network even when the
    // IMSI is replaced.
    for (const std::string& original : {imsi, number, std::string("mnc001")}) {
        EXPECT_EQ(pktveil_test_find(after, original), std::string_view::npos) << original;
    }
    // Markup stays; the IMSI is one pseudonym in the User-Name and both places of the document, the
    // number one pseudonym as tel: and as sip: URI.
    EXPECT_NE(pktveil_test_find(after, "<IMSSubscription><PrivateID>"), std::string_view::npos);
    const std::string imsi_pseudonym = *pktveil_lookup_or_create_imsi_mapping(run, imsi);
    const std::string number_pseudonym = *pktveil_lookup_or_create_msisdn_mapping(run, number);
    const std::string written(after.begin(), after.end());
    std::size_t count = 0;
    // The @ in the pattern ties a hit to an identity with its realm. The three hits are the
    // User-Name, the PrivateID and the sip: Identity.
    for (std::size_t at = written.find(imsi_pseudonym + "@"); at != std::string::npos;
         at = written.find(imsi_pseudonym + "@", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u);
    EXPECT_NE(written.find("sip:" + imsi_pseudonym + "@"), std::string::npos);
    // The "<" right after the pseudonym shows that the number ends there and that the closing tag
    // follows directly.
    EXPECT_NE(written.find("tel:" + number_pseudonym + "<"), std::string::npos);
    EXPECT_NE(written.find("sip:" + number_pseudonym + "<"), std::string::npos);
}

TEST(DiameterWalk, BadLengthsAreLeftAloneWithAWarning) {
    struct row {
        const char* name;
        pktveil_test_bytes tail;  // appended after a good Origin-Host
        const char* code;
    };
    // Code 0x107 is 263, the Session-Id, which is rewritten when its length is good. Here it
    // claims 200 bytes where 16 are left.
    const pktveil_test_bytes lying = {0, 0, 1, 0x07, 0x40, 0, 0, 200, 's', 'e', 'c', 'r', 'e', 't', '.', 't'};
    const pktveil_test_bytes zero = {0, 0, 1, 0x07, 0x40, 0, 0, 0, 's', 'e', 'c', 'r', 'e', 't', '.', 't'};
    const row rows[] = {
        {"length past the message", lying, "DIAMETER_AVP_MALFORMED"},
        {"zero length", zero, "DIAMETER_AVP_MALFORMED"},
    };
    for (const row& r : rows) {
        // A new run for each row lets the warning count start from zero.
        pktveil_run_context run;
        pktveil_test_bytes message = pktveil_test_diameter(272, {pktveil_test_avp(264, "peer.example.test"), r.tail});
        const pktveil_test_bytes before = pktveil_test_udp(3868, 3868, message);
        pktveil_test_bytes after;
        ASSERT_TRUE(pktveil_test_rewrite_frame(run, before, pktveil_apply_diameter_value_rewrites, &after)) << r.name;
        // The good AVP in front of the bad one is still rewritten; a malformed tail does not
        // cancel the work done before it.
        EXPECT_EQ(pktveil_test_find(after, "peer.example"), std::string_view::npos) << r.name;
        // The tail is the last AVP and a multiple of four long, so its start can be counted back
        // from the end of the frame.
        const std::size_t bad = before.size() - r.tail.size();
        EXPECT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(bad), before.end(),
                               after.begin() + static_cast<std::ptrdiff_t>(bad)))
            << r.name;
        EXPECT_EQ(run.counters.diagnostics_warning, 1u) << r.name;
    }
}

TEST(DiameterWalk, GroupsNestedOneThousandDeepStopWithAWarning) {
    pktveil_test_bytes inner = pktveil_test_avp(264, "deep.example.test");
    // The innermost AVP takes 28 bytes and each level adds an 8-byte header, so the group is 8028
    // bytes and the message 8048, within the 16-bit UDP and IP lengths.
    for (int i = 0; i < 1000; ++i) inner = pktveil_test_avp(9000, inner);
    pktveil_run_context run;
    const pktveil_test_bytes before = pktveil_test_udp(3868, 3868, pktveil_test_diameter(272, {inner}));
    pktveil_test_packet p(run, pktveil_test_bytes(before));
    p.pkt.is_diameter = 1;
    // 1000 levels fit in 8 KB; the walk must not follow them with unbounded recursion.
    ASSERT_TRUE(pktveil_apply_diameter_value_rewrites(p.pkt));
    // The one rewritable value lies below the depth the walk follows, so the frame comes out byte
    // for byte as it went in.
    EXPECT_EQ(p.bytes(), before);
    // Stopping is reported once for the packet, not once for each level left unread.
    EXPECT_EQ(run.counters.diagnostics_warning, 1u);
}

TEST(DiameterWalk, QosProfileRestoredAfterAnyWrite) {
    const pktveil_test_bytes qos = pktveil_test_text_bytes("08-5B921F7396FE742BFFFF00");
    pktveil_run_context run;
    const pktveil_test_bytes before =
        pktveil_test_udp(3868, 3868, pktveil_test_diameter(272, {pktveil_test_avp(5, qos, k3gpp)}));
    pktveil_test_packet p(run, before);
    p.pkt.is_diameter = 1;
    const std::size_t at = pktveil_test_find(before, "08-5B");
    const std::uint8_t scribble[] = {'x', 'x', 'x', 'x'};
    // Overwrites four characters inside the profile, "5B92", through the normal edit path, so the
    // restore has real damage to undo.
    ASSERT_TRUE(pktveil_apply_packet_edit(p.pkt, "test", static_cast<int>(at + 3), scribble));
    ASSERT_TRUE(pktveil_restore_safe_telco_structured_values(p.pkt));
    EXPECT_EQ(p.bytes(), before);

    std::uint32_t value = 0, length = 0, padded = 0;
    const std::uint32_t avp = kUdpPayload + 20;
    ASSERT_TRUE(pktveil_diameter_avp_is_safe_3gpp_qos(before, avp, static_cast<std::uint32_t>(before.size()), &value,
                                                      &length, &padded));
    // value is an offset in the frame, 62 + 12 = 74, because the vendor id makes the header 12
    // bytes long.
    EXPECT_EQ(value, avp + 12);
    EXPECT_EQ(length, qos.size());
    // padded is a size and not an end offset like padded_end: 12 header bytes and 25 characters
    // make 37, rounded up to 40.
    EXPECT_EQ(padded, 40u);
    // Code 5 without the 3GPP vendor is no QoS profile.
    const pktveil_test_bytes other = pktveil_test_avp(5, qos);
    EXPECT_FALSE(pktveil_diameter_avp_is_safe_3gpp_qos(other, 0, static_cast<std::uint32_t>(other.size()), &value,
                                                       &length, &padded));
}

TEST(DiameterWalk, SegmentsAndPayloadsWithoutAWholeMessage) {
    pktveil_run_context run;
    // A TCP segment continuing a message: only host and realm AVPs are found, byte by byte.
    pktveil_test_bytes tail = {0xde, 0xad};
    for (const auto& a : {pktveil_test_avp(264, "cont.example.test"), pktveil_test_avp(1, "someone-else")}) {
        tail.insert(tail.end(), a.begin(), a.end());
    }
    pktveil_test_packet tcp(run, pktveil_test_tcp(3868, 40000, tail));
    tcp.pkt.is_diameter = 1;
    ASSERT_TRUE(pktveil_apply_diameter_value_rewrites(tcp.pkt));
    EXPECT_EQ(pktveil_test_find(tcp.bytes(), "cont.example"), std::string_view::npos);
    // The User-Name has a well-formed header too, but it is neither host nor realm and therefore
    // stays as it was in a segment without a message header.
    EXPECT_NE(pktveil_test_find(tcp.bytes(), "someone-else"), std::string_view::npos);

    // A UDP payload that is no message: printable runs of 8 bytes or more are scanned, shorter ones not.
    pktveil_test_bytes udp_payload = {0, 1, 2};
    for (char c : std::string_view("host.example.test")) udp_payload.push_back(static_cast<std::uint8_t>(c));
    udp_payload.insert(udp_payload.end(), {0, 0});
    for (char c : std::string_view("a.b.cd")) udp_payload.push_back(static_cast<std::uint8_t>(c));
    pktveil_test_packet udp(run, pktveil_test_udp(3868, 3868, udp_payload));
    udp.pkt.is_diameter = 1;
    ASSERT_TRUE(pktveil_apply_diameter_value_rewrites(udp.pkt));
    EXPECT_EQ(pktveil_test_find(udp.bytes(), "host.example"), std::string_view::npos);
    EXPECT_NE(pktveil_test_find(udp.bytes(), "a.b.cd"), std::string_view::npos);

    // The head of a message in its first SCTP fragment: the whole AVPs now, the cut one left to the
    // reassembly, no warning; a later fragment without a header is left to the reassembly.
    pktveil_test_bytes head = pktveil_test_diameter(272, {pktveil_test_avp(264, "head.example.test"),
                                                          pktveil_test_avp(263, "cut.example.test;1;2")});
    // The length goes from 76 to 176, so the addition does not carry out of the low byte.
    head[3] = static_cast<std::uint8_t>(head[3] + 100);  // the message goes on in the next fragment
    // Takes the last 8 bytes off the Session-Id value, which leaves "cut.example." in this
    // fragment for the check below.
    head.resize(head.size() - 8);
    pktveil_test_packet first(run, pktveil_test_sctp(head, 0x02));
    first.pkt.is_diameter = 1;
    // The earlier packets used the same run, so the count is compared with its value at this point
    // and not with zero.
    const std::uint64_t warnings = run.counters.diagnostics_warning;
    ASSERT_TRUE(pktveil_apply_diameter_value_rewrites(first.pkt));
    EXPECT_EQ(pktveil_test_find(first.bytes(), "head.example"), std::string_view::npos);
    EXPECT_NE(pktveil_test_find(first.bytes(), "cut.example"), std::string_view::npos);
    EXPECT_EQ(run.counters.diagnostics_warning, warnings);
    const pktveil_test_bytes later_bytes = pktveil_test_sctp(pktveil_test_avp(264, "late.example.test"), 0x01);
    pktveil_test_packet later(run, later_bytes);
    later.pkt.is_diameter = 1;
    ASSERT_TRUE(pktveil_apply_diameter_value_rewrites(later.pkt));
    // The fragment holds a whole, well-formed Origin-Host and still stays untouched, unlike the
    // same kind of AVP in the TCP segment above.
    EXPECT_EQ(later.bytes(), later_bytes);
}

}  // namespace
