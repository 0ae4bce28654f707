// Transport-only marker, RTP silence, opaque-payload and upper-layer classifiers, record-level policy.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "platform/capture.h"
#include "platform/checksum_lib.h"
#include "repair/checksum.h"
#include "repair/hex_bytes.h"
#include "slicing/slicing.h"

namespace {

// Ethernet / IPv4 / UDP header (ports 40000 -> 40002) in front of `payload`, lengths and checksums set.
std::vector<std::uint8_t> eth_udp(const std::vector<std::uint8_t>& payload) {
    // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP. The fixed offsets used below follow from
    // this: IPv4 length at 16, addresses at 26, UDP length at 38, UDP checksum at 40, payload at
    // 42.
    std::vector<std::uint8_t> f = hex_bytes(
        "0200000000020200000000010800450000000001000040110000c000020ac6336407"
        "9c409c4200000000");
    // The payload goes in before the lengths are written, because they come from the final size. A
    // 172-byte payload makes a 214-byte frame, with 200 as the IPv4 length and 180 as the UDP
    // length.
    f.insert(f.end(), payload.begin(), payload.end());
    (void)pktveil_write_be16(f, 16, static_cast<std::uint16_t>(f.size() - 14));
    (void)pktveil_write_be16(f, 38, static_cast<std::uint16_t>(f.size() - 34));
    pktveil_checksum_outcome out;
    // Taken before the placeholder is written, so the copy keeps a zero UDP checksum while f holds
    // 1.
    const std::vector<std::uint8_t> copy = f;
    (void)pktveil_write_be16(f, 40, 1);  // non-zero so that it is computed
    EXPECT_TRUE(pktveil_fixup_checksum_bytes(f, copy, PKTVEIL_ENCAP_ETHERNET, &out));
    return f;
}

// Builds a 12-byte RTP header followed by media bytes of one value. The first byte carries
// version, padding flag, extension flag and CSRC count, the second the marker and payload type.
// CSRC entries, extensions and padding are not added: the tests carve them out of the media bytes.
// The default 0x12 differs from both silence values, so a rewrite shows.
std::vector<std::uint8_t> rtp(std::uint8_t first, std::uint8_t second, std::size_t media,
                              std::uint8_t value = 0x12) {
    std::vector<std::uint8_t> p = {first, second, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
    p.insert(p.end(), media, value);
    return p;
}

// The last three members are compared only when rewrite is true. The test adds 42 to the offsets,
// the frame position where the payload starts.
struct rtp_case {
    const char* name;
    std::vector<std::uint8_t> payload;
    bool rewrite;
    std::uint32_t media_start;  // offset inside the payload
    std::uint32_t media_end;
    std::uint8_t fill;
};

TEST(RtpSilence, RangeTable) {
    // 0x82 is version 2 with two CSRC entries. They take the first 8 of the 40 media bytes, so
    // media runs from 12 + 8 = 20 to 52.
    std::vector<std::uint8_t> with_csrc = rtp(0x82, 0x00, 40);
    // 0x90 sets the extension flag. The 4-byte extension header sits at 12 with its word count at
    // 14 and 15; two words add 8 bytes, so media starts at 24.
    std::vector<std::uint8_t> with_ext = rtp(0x90, 0x08, 40);
    with_ext[12 + 2] = 0;  // extension of 2 words
    with_ext[12 + 3] = 2;
    // 0xA0 sets the padding flag, and the last byte then counts the padding, itself included: 52 -
    // 4 = 48 is the media end.
    std::vector<std::uint8_t> padded = rtp(0xA0, 0x00, 40);
    padded.back() = 4;
    // Only the high length byte is set and the low one stays 0x12, so the extension claims 0xFF12
    // = 65298 words in a 32-byte payload.
    std::vector<std::uint8_t> lying_ext = rtp(0x90, 0x00, 20);
    lying_ext[12 + 2] = 0xFF;
    // 200 bytes of padding cannot fit in 20 bytes of media. The packet is refused as a whole, not
    // clamped.
    std::vector<std::uint8_t> lying_pad = rtp(0xA0, 0x00, 20);
    lying_pad.back() = 200;
    // Payload type 0 is filled with 0xFF and type 8 with 0xD5; 0x88 is type 8 with the marker bit
    // set. A stream that already holds the fill value reports no range, so it is not counted as a
    // rewrite. 0x8F announces 15 CSRC entries, 60 bytes, where only 8 follow the header.
    const rtp_case cases[] = {
        {"mu-law", rtp(0x80, 0x00, 160), true, 12, 172, 0xFF},
        {"a-law with marker", rtp(0x80, 0x88, 160), true, 12, 172, 0xD5},
        {"payload type 18", rtp(0x80, 18, 160), false, 0, 0, 0},
        {"version 1", rtp(0x40, 0x00, 160), false, 0, 0, 0},
        {"already silent", rtp(0x80, 0x00, 160, 0xFF), false, 0, 0, 0},
        {"two csrc", with_csrc, true, 20, 52, 0xFF},
        {"extension", with_ext, true, 12 + 4 + 8, 52, 0xD5},
        {"padding", padded, true, 12, 48, 0xFF},
        {"extension past end", lying_ext, false, 0, 0, 0},
        {"padding past media", lying_pad, false, 0, 0, 0},
        {"header only", rtp(0x80, 0x00, 0), false, 0, 0, 0},
        {"eleven bytes", std::vector<std::uint8_t>(11, 0x80), false, 0, 0, 0},
        {"csrc past end", rtp(0x8F, 0x00, 8), false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> frame = eth_udp(c.payload);
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        std::uint8_t fill = 0;
        std::uint8_t type = 0;
        // 42 is where the UDP payload begins in a frame from eth_udp; the results are frame
        // offsets too, not payload offsets.
        const bool found = pktveil_rtp_silence_range(frame, 42, static_cast<std::uint32_t>(frame.size()),
                                                     &start, &end, &fill, &type);
        ASSERT_EQ(found, c.rewrite);
        if (found) {
            EXPECT_EQ(start, 42 + c.media_start);
            EXPECT_EQ(end, 42 + c.media_end);
            EXPECT_EQ(fill, c.fill);
        }
    }
}

// pkt is set up with raw pointers to run and to the bytes of rec, so both are declared before it
// and outlive it.
struct packet_fixture {
    pktveil_run_context run;
    pktveil_record_ptr rec = pktveil_record_new();
    pktveil_packet_context pkt;

    explicit packet_fixture(const std::vector<std::uint8_t>& bytes) {
        // EXPECT_ is used because ASSERT_ contains a return that does not compile in a
        // constructor.
        EXPECT_TRUE(pktveil_record_set_packet(*rec, bytes, static_cast<std::uint32_t>(bytes.size()),
                                              PKTVEIL_ENCAP_ETHERNET));
        const std::span<std::uint8_t> data = pktveil_record_bytes(*rec);
        // The final 3 is the packet number under which the edit is looked up again in
        // PacketRewriteRecordsEditAndCounts.
        pktveil_packet_context_init(pkt, &run, rec.get(), data.data(),
                                    static_cast<std::uint32_t>(data.size()), 3);
    }
    // Copies through pkt, so a test sees the data and length as the rewrite left them.
    std::vector<std::uint8_t> bytes() const { return {pkt.data, pkt.data + pkt.len}; }
};

// Works only on frames laid out as by eth_udp: IPv4 without options and no bytes after the
// datagram.
bool udp_checksum_valid(const std::vector<std::uint8_t>& f) {
    std::uint8_t pseudo[12];
    // The pseudo header is source and destination address (frame bytes 26 to 33), a zero byte,
    // protocol 17 and the UDP length.
    std::copy(f.begin() + 26, f.begin() + 34, pseudo);
    pseudo[8] = 0;
    pseudo[9] = 17;
    (void)pktveil_write_be16(pseudo, 10, static_cast<std::uint16_t>(f.size() - 34));
    const std::span<const std::uint8_t> parts[2] = {pseudo, std::span<const std::uint8_t>(f).subspan(34)};
    // The stored checksum is part of the summed bytes, so a correct datagram comes out as 0.
    return pktveil_internet_checksum(parts) == 0;
}

// Checks that one rewrite leaves one edit and one count, however many media bytes it covers.
TEST(RtpSilence, PacketRewriteRecordsEditAndCounts) {
    packet_fixture f(eth_udp(rtp(0x80, 0x00, 160)));
    f.run.rtp_silence_replacement = true;
    f.run.validate_output = true;
    ASSERT_TRUE(pktveil_replace_rtp_silence(f.pkt));
    const std::vector<std::uint8_t> out = f.bytes();
    // Media starts at 42 + 12 = 54; the RTP header before it must survive, which the check of byte
    // 42 samples.
    EXPECT_TRUE(std::all_of(out.begin() + 54, out.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(out[42], 0x80);
    EXPECT_TRUE(f.pkt.modified);
    EXPECT_EQ(f.run.counters.forced_payload_rewrites, 1u);
    EXPECT_EQ(pktveil_count_packet_edit_field_prefix(&f.run, 3, "rtp.payload"), 1u);
    // Switched off: nothing happens.
    packet_fixture g(eth_udp(rtp(0x80, 0x08, 160)));
    // Payload type 8 would qualify, but the option is left at its default. The call still reports
    // success, and byte 60, which is media, keeps 0x12.
    ASSERT_TRUE(pktveil_replace_rtp_silence(g.pkt));
    EXPECT_EQ(g.run.counters.forced_payload_rewrites, 0u);
    EXPECT_EQ(g.bytes()[60], 0x12);
}

// The marker repeats every 29 bytes. 70 bytes hold two whole copies and the first 12 bytes of a
// third, so the test also covers a marker cut off at the end of the payload.
TEST(TransportOnly, MarkerCoversExactlyThePayload) {
    const std::vector<std::uint8_t> payload(70, 0x33);
    packet_fixture f(eth_udp(payload));
    f.pkt.transport_only = 1;
    ASSERT_TRUE(pktveil_sanitize_transport_only_payload(f.pkt));
    const std::vector<std::uint8_t> out = f.bytes();
    ASSERT_EQ(out.size(), 42u + 70);
    for (std::size_t i = 0; i < 70; ++i) {
        EXPECT_EQ(out[42 + i], static_cast<std::uint8_t>(PKTVEIL_TRANSPORT_ONLY_MARKER[i % 29])) << i;
    }
    // The whole fill counts as a single modified field.
    EXPECT_EQ(f.run.counters.fields_modified, 1u);
    EXPECT_TRUE(f.pkt.modified);
    // The payload changed, so the UDP checksum must have been recomputed; the next check covers
    // the 20-byte IPv4 header the same way.
    EXPECT_TRUE(udp_checksum_valid(out));
    EXPECT_EQ(pktveil_internet_checksum(std::span<const std::uint8_t>(out).subspan(14, 20)), 0);
}

// Both calls return true: having nothing to rewrite is not an error. The first packet has a
// payload but is marked reassembled, the second is just the 42 header bytes.
TEST(TransportOnly, ReassembledOrPayloadlessPacketsAreUntouched) {
    packet_fixture reassembled(eth_udp(std::vector<std::uint8_t>(20, 0x33)));
    reassembled.pkt.transport_only = 1;
    reassembled.pkt.reassembled = 1;
    const std::vector<std::uint8_t> before = reassembled.bytes();
    ASSERT_TRUE(pktveil_sanitize_transport_only_payload(reassembled.pkt));
    EXPECT_EQ(reassembled.bytes(), before);
    packet_fixture empty(eth_udp({}));
    empty.pkt.transport_only = 1;
    ASSERT_TRUE(pktveil_sanitize_transport_only_payload(empty.pkt));
    EXPECT_EQ(empty.run.counters.fields_modified, 0u);
}

TEST(OpaquePayload, Classification) {
    std::vector<std::uint8_t> random(1000);
    std::uint32_t state = 12345;
    // A fixed generator gives the same bytes on each run; unsigned wraparound is defined. Bits 16
    // to 23 are taken because the low bits of such a generator repeat after short periods.
    for (auto& b : random) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 16);
    }
    EXPECT_TRUE(pktveil_payload_looks_obviously_opaque(random, 0, 1000));
    EXPECT_FALSE(pktveil_payload_looks_obviously_opaque(random, 0, 96));  // too few distinct values possible
    EXPECT_FALSE(pktveil_payload_looks_obviously_opaque(random, 0, 31));
    // Starts like a TLS handshake record, and the rest is one repeated letter. The header alone
    // makes it opaque, but only from 32 bytes on: the same bytes with an end of 31 are refused.
    std::vector<std::uint8_t> tls(32, 'a');
    tls[0] = 0x16;
    tls[1] = 0x03;
    tls[2] = 0x01;
    EXPECT_TRUE(pktveil_payload_looks_obviously_opaque(tls, 0, 32));
    EXPECT_FALSE(pktveil_payload_looks_obviously_opaque(tls, 0, 31));
    const std::string text(200, 'x');
    const std::vector<std::uint8_t> plain(text.begin(), text.end());
    EXPECT_FALSE(pktveil_payload_looks_obviously_opaque(plain, 0, 200));
    EXPECT_TRUE(pktveil_payload_looks_obviously_opaque(random, 500, 5000));  // end clamped to the bytes
    // Text in a non-Latin script is mostly high bytes but has far fewer distinct values.
    std::vector<std::uint8_t> utf8;
    // All 900 bytes are 0x80 or above, yet they take only 1 + 4 + 48 = 53 distinct values.
    for (int i = 0; i < 300; ++i) {
        utf8.push_back(0xE4);
        utf8.push_back(static_cast<std::uint8_t>(0xB8 + i % 4));
        utf8.push_back(static_cast<std::uint8_t>(0x80 + i % 48));
    }
    EXPECT_FALSE(pktveil_payload_looks_obviously_opaque(utf8, 0, static_cast<std::uint32_t>(utf8.size())));
    // The start lies beyond the 1000 bytes, so nothing is left to classify and the answer is
    // false.
    EXPECT_FALSE(pktveil_payload_looks_obviously_opaque(random, 2000, 3000));
}

TEST(UpperLayer, ProtocolListTable) {
    struct list_case {
        const char* protocols;
        bool upper;
    };
    // A transport at the end of the list is not an upper layer, nor are data, names beginning with
    // _ws. or the empty names in "tcp::". In the vxlan row the list ends in tcp, but the protocols
    // after the first udp already count. The arp row has no transport at all.
    const list_case cases[] = {
        {"eth:ethertype:ip:tcp:http", true},
        {"eth:ethertype:ip:tcp", false},
        {"eth:ethertype:ip:tcp:data", false},
        {"eth:ethertype:ip:udp:_ws.malformed", false},
        {"eth:ethertype:ip:udp:dns", true},
        {"eth:ethertype:ip:sctp:m3ua", true},
        {"eth:ethertype:arp", false},
        {"eth:ethertype:ip:udp:vxlan:eth:ethertype:ip:tcp", true},
        {"", false},
        {"tcp::", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pktveil_protocol_list_has_upper_layer(c.protocols), c.upper) << c.protocols;
    // The helper judges a single name, so an empty or dotted name must be turned down here as
    // well.
    EXPECT_FALSE(pktveil_is_nonpayload_post_transport_protocol(""));
    EXPECT_FALSE(pktveil_is_nonpayload_post_transport_protocol("_ws.expert"));
    EXPECT_FALSE(pktveil_is_nonpayload_post_transport_protocol("tcp.analysis"));
    EXPECT_TRUE(pktveil_is_nonpayload_post_transport_protocol("sip"));
}

// 1500 - 64 = 1436 bytes are removed from the captured data, while the wire length still tells how
// long the packet was.
TEST(RecordPolicy, CutsCapturedLengthKeepsWireLength) {
    pktveil_run_context run;
    run.unsupported_payload_policy = PKTVEIL_POLICY_TRUNCATE;
    run.snaplen_bytes = 64;
    const std::vector<std::uint8_t> frame(1500, 0x41);
    pktveil_record_ptr rec = pktveil_record_new();
    ASSERT_TRUE(pktveil_record_set_packet(*rec, frame, 1500, PKTVEIL_ENCAP_ETHERNET));
    ASSERT_TRUE(pktveil_apply_unsupported_payload_policy_to_record(run, *rec));
    EXPECT_EQ(pktveil_record_caplen(*rec), 64u);
    EXPECT_EQ(pktveil_record_wire_len(*rec), 1500u);
    EXPECT_EQ(run.counters.packets_sliced, 1u);
    EXPECT_EQ(run.counters.payload_bytes_removed, 1436u);
    // Policy switched off by the command line: untouched.
    run.snaplen_enabled = false;
    // A fresh record is needed because the first one is already cut to 64 bytes.
    pktveil_record_ptr other = pktveil_record_new();
    ASSERT_TRUE(pktveil_record_set_packet(*other, frame, 1500, PKTVEIL_ENCAP_ETHERNET));
    ASSERT_TRUE(pktveil_apply_unsupported_payload_policy_to_record(run, *other));
    EXPECT_EQ(pktveil_record_caplen(*other), 1500u);
}

TEST(RecordPolicy, ZeroAfterBoundaryAndUnknownEncapsulation) {
    pktveil_run_context run;
    run.unsupported_payload_policy = PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY;
    run.snaplen_bytes = 100;
    const std::vector<std::uint8_t> frame(300, 0x41);
    pktveil_record_ptr rec = pktveil_record_new();
    ASSERT_TRUE(pktveil_record_set_packet(*rec, frame, 300, PKTVEIL_ENCAP_ETHERNET));
    ASSERT_TRUE(pktveil_apply_unsupported_payload_policy_to_record(run, *rec));
    const std::span<const std::uint8_t> bytes = pktveil_record_bytes(std::as_const(*rec));
    ASSERT_EQ(pktveil_record_caplen(*rec), 300u);
    // Byte 99 is the last one kept; zeros run from 100 to the end and the captured length stays at
    // 300.
    EXPECT_EQ(bytes[99], 0x41);
    EXPECT_TRUE(std::all_of(bytes.begin() + 100, bytes.begin() + 300, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(run.counters.packets_zeroed_after_boundary, 1u);
    // Zeroing counts as slicing too, so both counters move.
    EXPECT_EQ(run.counters.packets_sliced, 1u);

    run.unsupported_payload_policy = PKTVEIL_POLICY_ADAPTIVE_TRUNCATE;
    run.snaplen_bytes = 0;
    // Encapsulation 20 has no boundary rule and the snapshot length is 0, so there is no place to
    // cut. The record stays whole and is only counted as unknown.
    pktveil_record_ptr wifi = pktveil_record_new();
    ASSERT_TRUE(pktveil_record_set_packet(*wifi, frame, 300, 20));
    ASSERT_TRUE(pktveil_apply_unsupported_payload_policy_to_record(run, *wifi));
    EXPECT_EQ(pktveil_record_caplen(*wifi), 300u);
    EXPECT_EQ(run.counters.payload_boundary_unknown_packets, 1u);
}

// Whatever the policy does to the bytes (cut them or zero them), the record's checksums end as the
// reseal makes them from the bytes as read, and the record holds the cut length.
TEST(RecordPolicy, ResealsFromTheBytesAsRead) {
    std::vector<std::uint8_t> payload(600);
    // The values step by 7 and pass through all 256 before repeating, so the bytes that are cut or
    // zeroed weigh in the checksum. With an all-zero payload they would not.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::vector<std::uint8_t> frame = eth_udp(payload);
    struct policy_case {
        std::uint32_t policy;
        std::uint32_t snaplen;
    };
    // The frame has 642 bytes. Lengths 60 and 200 fall inside the payload, keeping 18 and 158 of
    // its bytes; the adaptive case gets no length and finds its own boundary.
    const policy_case cases[] = {
        {PKTVEIL_POLICY_TRUNCATE, 60},          {PKTVEIL_POLICY_TRUNCATE, 200},
        {PKTVEIL_POLICY_ADAPTIVE_TRUNCATE, 0},  {PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY, 60},
        {PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY, 200},
    };
    for (const policy_case& c : cases) {
        pktveil_run_context run;
        run.unsupported_payload_policy = c.policy;
        run.snaplen_bytes = c.snaplen;
        pktveil_record_ptr rec = pktveil_record_new();
        ASSERT_TRUE(pktveil_record_set_packet(*rec, frame, static_cast<std::uint32_t>(frame.size()),
                                              PKTVEIL_ENCAP_ETHERNET));
        ASSERT_TRUE(pktveil_apply_unsupported_payload_policy_to_record(run, *rec));

        // Rebuilds the expected record step by step with the byte-level functions, to compare it
        // with what the single record-level call made.
        std::vector<std::uint8_t> expected = frame;
        std::uint32_t kept = 0;
        pktveil_counters counters;
        ASSERT_TRUE(pktveil_apply_unsupported_payload_policy_to_bytes(expected, PKTVEIL_ENCAP_ETHERNET, c.snaplen,
                                                                      c.policy, counters, &kept));
        // The reseal runs before the resize because it takes the full buffer and the kept length
        // separately, along with the frame as read.
        pktveil_reseal_sliced_checksums(expected, kept, frame, PKTVEIL_ENCAP_ETHERNET);
        expected.resize(kept);
        // The cut (or the zeros) changed the UDP checksum: there was something to reseal.
        std::uint16_t resealed = 0;
        std::uint16_t as_read = 0;
        ASSERT_TRUE(pktveil_read_be16(expected, 40, &resealed) && pktveil_read_be16(frame, 40, &as_read));
        EXPECT_NE(resealed, as_read) << c.policy << " " << c.snaplen;

        const std::span<const std::uint8_t> bytes = pktveil_record_bytes(std::as_const(*rec));
        // Must come before std::equal, which gets no end for the record's bytes and relies on them
        // being at least as long as expected.
        ASSERT_EQ(pktveil_record_caplen(*rec), kept) << c.policy << " " << c.snaplen;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin())) << c.policy << " " << c.snaplen;
    }
}

}  // namespace
