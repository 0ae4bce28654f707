// Checksum repair over byte-array packets: known-good packets built by scapy, garbled, then repaired.

#include "repair/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipeline/byte_io.h"
#include "platform/checksum_lib.h"
#include "repair/hex_bytes.h"

namespace {

// Place of one checksum, in bytes from the start of the frame.
struct checksum_field {
    int offset;
    int width;
};

// One known-good packet. The order of fields matters, since the tunnel tests pick a checksum by
// its index; repairs is the total expected for the whole packet, outer and inner layers together.
struct checksum_case {
    const char* name;
    int encap;
    const char* hex;
    std::vector<checksum_field> fields;
    std::uint32_t repairs;
};

// The rows are included straight into this initializer, so each must list its values in the member
// order of checksum_case.
const checksum_case kCases[] = {
#include "repair/checksum_cases.inc"
};

std::vector<std::uint8_t> case_bytes(std::string_view name) {
    for (const auto& c : kCases) {
        if (name == c.name) return hex_bytes(c.hex);
    }
    // A non-fatal failure: the caller carries on with an empty packet, but the test is already
    // marked as failed.
    ADD_FAILURE() << "no case " << name;
    return {};
}

const checksum_case& case_named(std::string_view name) {
    for (const auto& c : kCases) {
        if (name == c.name) return c;
    }
    // A reference has to be bound to a real row, so an unknown name throws here instead of
    // returning something empty.
    throw std::runtime_error("no case");
}

void garble_field(std::vector<std::uint8_t>& bytes, const checksum_field& f) {
    // The mask is nonzero for these small widths, so each byte of the field is sure to change; it
    // also differs from byte to byte (0xA5, 0xA6, ...).
    for (int i = 0; i < f.width; ++i) bytes[f.offset + i] ^= static_cast<std::uint8_t>(0xA5 + i);
}

void garble(std::vector<std::uint8_t>& bytes, const checksum_case& c) {
    for (const auto& f : c.fields) garble_field(bytes, f);
}

TEST(ChecksumLib, KnownVectors) {
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The well-known check value of CRC-32C over the digits 1 to 9.
    EXPECT_EQ(pktveil_crc32c(digits), 0xE3069283u);
    // RFC 1071 style example: IPv4 header with checksum field zeroed.
    const std::uint8_t header[] = {0x45, 0, 0,    0x73, 0, 0, 0x40, 0,    0x40, 0x11,
                                   0,    0, 0xc0, 0xa8, 0, 1, 0xc0, 0xa8, 0,    0xc7};
    // The 16-bit words add up to 0x2479C; folding the carry gives 0x479C + 2 = 0x479E, whose
    // complement is 0xB861.
    EXPECT_EQ(pktveil_internet_checksum(header), 0xB861);
    // Split across pieces of odd length gives the same sum as one run.
    const std::span<const std::uint8_t> all(header);
    const std::span<const std::uint8_t> parts[3] = {all.first(4), all.subspan(4, 8), all.subspan(12)};
    EXPECT_EQ(pktveil_internet_checksum(parts), 0xB861);
}

// Runs each test below once for every row of kCases.
class ChecksumCases : public ::testing::TestWithParam<checksum_case> {};

TEST_P(ChecksumCases, GarbledChecksumsAreRestored) {
    const checksum_case& c = GetParam();
    const std::vector<std::uint8_t> good = hex_bytes(c.hex);
    std::vector<std::uint8_t> work = good;
    garble(work, c);
    // Keeps a row with an empty field list from passing without having tested anything.
    ASSERT_NE(work, good);
    pktveil_checksum_outcome out;
    // The first packet is repaired in place; the second is the packet as read, which the repair
    // consults to judge what rewriting has changed.
    ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, good, c.encap, &out));
    EXPECT_EQ(work, good);
    EXPECT_EQ(out.repairs, c.repairs);
    EXPECT_EQ(out.error.code, nullptr);
}

// Guards against a repair that damages sums which were already right: the output must match byte
// for byte.
TEST_P(ChecksumCases, CorrectPacketIsLeftAsItIs) {
    const checksum_case& c = GetParam();
    const std::vector<std::uint8_t> good = hex_bytes(c.hex);
    std::vector<std::uint8_t> work = good;
    pktveil_checksum_outcome out;
    ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, good, c.encap, &out));
    EXPECT_EQ(work, good);
}

// The row name becomes part of the test name, so names in the table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(KnownGood, ChecksumCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Over IPv4 a zero UDP checksum means that the sender computed none, so the repair must not fill
// one in.
TEST(ChecksumRepair, UdpZeroOverIpv4StaysZero) {
    std::vector<std::uint8_t> work = case_bytes("eth_ipv4_udp");
    const std::vector<std::uint8_t> original = work;
    work[14 + 20 + 6] = 0;
    work[14 + 20 + 7] = 0;
    work[14 + 10] ^= 0xFF;  // stale IP header checksum
    pktveil_checksum_outcome out;
    ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, original, PKTVEIL_ENCAP_ETHERNET, &out));
    EXPECT_EQ(work[34 + 6], 0);
    EXPECT_EQ(work[34 + 7], 0);
    // The IPv4 header sum does not cover the UDP header, so the original value comes back despite
    // the zeroed field.
    EXPECT_EQ(work[24], original[24]);
    EXPECT_EQ(out.repairs, 1u);
}

// IPv6 has no header checksum and normally requires the UDP one, so here zero is treated as a
// stale value and recomputed. That is the single repair.
TEST(ChecksumRepair, UdpZeroOverIpv6IsComputed) {
    const std::vector<std::uint8_t> good = case_bytes("eth_ipv6_udp");
    std::vector<std::uint8_t> work = good;
    work[14 + 40 + 6] = 0;
    work[14 + 40 + 7] = 0;
    pktveil_checksum_outcome out;
    ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, good, PKTVEIL_ENCAP_ETHERNET, &out));
    EXPECT_EQ(work, good);
    EXPECT_EQ(out.repairs, 1u);
}

TEST(ChecksumRepair, RewrittenAddressGetsConsistentChecksums) {
    const checksum_case& c = case_named("eth_ipv4_tcp");
    std::vector<std::uint8_t> work = hex_bytes(c.hex);
    const std::vector<std::uint8_t> original = work;
    // Byte 26 opens the source address, which feeds both the header sum and the TCP pseudo-header.
    work[14 + 12] = 10;  // source address rewritten
    pktveil_checksum_outcome out;
    ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, original, PKTVEIL_ENCAP_ETHERNET, &out));
    EXPECT_EQ(out.repairs, 2u);
    // Verification: summing a header or segment that holds its checksum gives zero.
    EXPECT_EQ(pktveil_internet_checksum(std::span<const std::uint8_t>(work).subspan(14, 20)), 0);
    // 34 is 14 bytes of Ethernet plus a 20-byte IPv4 header; the segment is taken to run to the
    // end of the frame.
    const std::uint32_t tcp_length = static_cast<std::uint32_t>(work.size()) - 34;
    std::uint8_t pseudo[12];
    // Source and destination address, bytes 26 to 33, are copied after the repair so that the
    // rewritten address is the one verified.
    std::memcpy(pseudo, work.data() + 26, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    pseudo[10] = static_cast<std::uint8_t>(tcp_length >> 8);
    pseudo[11] = static_cast<std::uint8_t>(tcp_length);
    const std::span<const std::uint8_t> parts[2] = {pseudo, std::span<const std::uint8_t>(work).subspan(34)};
    EXPECT_EQ(pktveil_internet_checksum(parts), 0);
    // Two repairs but one event: the IPv4 header repair is counted without an event of its own.
    ASSERT_EQ(out.event_count, 1);
    EXPECT_STREQ(out.events[0].code, "CHECKSUM_REPAIRED");
    EXPECT_STREQ(out.events[0].field, "tcp.checksum");
    EXPECT_EQ(out.events[0].span_start, 34 + 16);
    EXPECT_EQ(out.events[0].span_length, 2);
}

TEST(ChecksumRepair, SnapshotCutSegmentIsSummedOverPresentBytes) {
    std::vector<std::uint8_t> work = case_bytes("eth_ipv4_tcp");
    // The IP total length still names the full size, so the length in the pseudo-header has to
    // come from the bytes present instead.
    work.resize(work.size() - 10);  // captured shorter than the IP total length
    const std::vector<std::uint8_t> original = work;
    // High byte of the TCP checksum. The header checksum remains valid, yet two repairs are
    // expected: the count covers recomputed checksums, not just those whose value changed.
    work[50] ^= 0xFF;
    pktveil_checksum_outcome out;
    ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, original, PKTVEIL_ENCAP_ETHERNET, &out));
    EXPECT_EQ(out.repairs, 2u);
    const std::uint32_t present = static_cast<std::uint32_t>(work.size()) - 34;
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, work.data() + 26, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    pseudo[10] = static_cast<std::uint8_t>(present >> 8);
    pseudo[11] = static_cast<std::uint8_t>(present);
    const std::span<const std::uint8_t> parts[2] = {pseudo, std::span<const std::uint8_t>(work).subspan(34)};
    EXPECT_EQ(pktveil_internet_checksum(parts), 0);
}

// A packet cut inside its transport header. The expected repairs are 1 over IPv4, for the header
// checksum, and 0 over IPv6, which has none.
struct skip_case {
    const char* packet;
    std::size_t keep;  // captured bytes
    const char* field;
    std::uint32_t repairs;
};

TEST(ChecksumRepair, TransportTooShortForItsChecksumIsSkipped) {
    // A checksum is skipped unless all its bytes were captured. TCP holds it in bytes 16 and 17
    // and so needs 18, UDP needs 8, ICMP 4 and SCTP 12; apart from the IPv6 TCP row, which ends
    // well before the field, each row keeps one byte less than that.
    const skip_case cases[] = {
        {"eth_ipv4_tcp", 34 + 17, "tcp.checksum", 1},  // one byte of the checksum present
        {"eth_ipv4_udp", 34 + 7, "udp.checksum", 1},
        {"eth_ipv4_icmp_echo", 34 + 3, "icmp.checksum", 1},
        {"eth_ipv4_sctp_data", 34 + 11, "sctp.checksum", 1},
        {"eth_ipv6_tcp", 54 + 10, "tcp.checksum", 0},
        {"eth_ipv6_icmpv6_echo", 54 + 3, "icmpv6.checksum", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        std::vector<std::uint8_t> work = case_bytes(c.packet);
        work.resize(c.keep);
        // Taken after the cut and also passed as the original, so the shortness counts as a
        // property of the input and not as damage done by rewriting.
        const std::vector<std::uint8_t> before = work;
        pktveil_checksum_outcome out;
        ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, before, PKTVEIL_ENCAP_ETHERNET, &out));
        EXPECT_EQ(out.repairs, c.repairs);
        ASSERT_EQ(out.event_count, 1);
        EXPECT_STREQ(out.events[0].code, "CHECKSUM_SKIPPED");
        EXPECT_STREQ(out.events[0].field, c.field);
        // Only the IPv4 header checksum may change.
        for (std::size_t i = 34; i < work.size(); ++i) EXPECT_EQ(work[i], before[i]) << i;
    }
}

TEST(ChecksumRepair, LyingTotalLengthIsClampedToCapturedBytes) {
    // 10 is less than the 20-byte header itself and 0xFFFF reaches far past the frame; neither may
    // fail the repair. Offset 16 is the total length field (14 + 2), which the header checksum
    // covers.
    for (const std::uint16_t total : {std::uint16_t{10}, std::uint16_t{0xFFFF}}) {
        std::vector<std::uint8_t> work = case_bytes("eth_ipv4_udp");
        const std::vector<std::uint8_t> original = work;
        (void)pktveil_write_be16(work, 16, total);
        pktveil_checksum_outcome out;
        ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, original, PKTVEIL_ENCAP_ETHERNET, &out));
        EXPECT_EQ(out.repairs, 2u);
        EXPECT_EQ(pktveil_internet_checksum(std::span<const std::uint8_t>(work).subspan(14, 20)), 0);
    }
}

// The working copy is first cut to keep bytes, then poked. The cut never touches the original, so
// a short header always looks like the result of rewriting.
struct header_error_case {
    const char* name;
    const char* packet;
    std::size_t keep;  // working bytes kept (0: all)
    int poke_offset;   // byte changed in the working copy (-1: none)
    std::uint8_t poke_value;
    bool original_broken;  // the same change was already in the bytes as read
    const char* error;     // null: no error expected
};

TEST(ChecksumRepair, HeaderErrorsOnlyWhenRewritingBrokeThem) {
    // Offset 14 holds version and header length: 0x55 is version 5, 0x44 means 4 * 4 = 16 bytes,
    // and 0x4F means 60 bytes, more than that packet has. In the MPLS rows two 4-byte labels put
    // the IP header at 22, where 0x05 has a version nibble of neither 4 nor 6; byte 20 carries the
    // bottom-of-stack bit of the second label.
    const header_error_case cases[] = {
        {"ipv4 version broken", "eth_ipv4_tcp", 0, 14, 0x55, false, "IPV4_HEADER_INVALID"},
        {"ipv4 version always broken", "eth_ipv4_tcp", 0, 14, 0x55, true, nullptr},
        {"ipv4 ihl below 20", "eth_ipv4_tcp", 0, 14, 0x44, false, "IPV4_HEADER_INVALID"},
        {"ipv4 ihl past end", "eth_ipv4_udp_odd_length", 0, 14, 0x4F, false, "IPV4_HEADER_INVALID"},
        {"ipv4 cut short", "eth_ipv4_tcp", 30, -1, 0, false, "IPV4_TOO_SHORT"},
        {"ipv6 version broken", "eth_ipv6_tcp", 0, 14, 0x40, false, "IPV6_HEADER_INVALID"},
        {"ipv6 always broken", "eth_ipv6_tcp", 0, 14, 0x40, true, nullptr},
        {"ipv6 cut short", "eth_ipv6_tcp", 40, -1, 0, false, "IPV6_TOO_SHORT"},
        {"mpls ip hidden by rewrite", "eth_mpls2_ipv4_udp", 0, 22, 0x05, false, "ETH_TOO_SHORT"},
        {"mpls always non-ip", "eth_mpls2_ipv4_udp", 0, 22, 0x05, true, nullptr},
        {"mpls bottom removed", "eth_mpls2_ipv4_udp", 22, 20, 0x00, false, "ETH_TOO_SHORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> original = case_bytes(c.packet);
        std::vector<std::uint8_t> work = original;
        if (c.keep != 0) work.resize(c.keep);
        if (c.poke_offset >= 0) {
            work[c.poke_offset] = c.poke_value;
            // With the same bad byte in the original, the packet was never readable as IP, so the
            // repair succeeds and reports nothing.
            if (c.original_broken) original[c.poke_offset] = c.poke_value;
        }
        pktveil_checksum_outcome out;
        const bool ok = pktveil_fixup_checksum_bytes(work, original, PKTVEIL_ENCAP_ETHERNET, &out);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(out.error.code, nullptr);
        } else {
            EXPECT_FALSE(ok);
            ASSERT_NE(out.error.code, nullptr);
            EXPECT_STREQ(out.error.code, c.error);
            // Header errors carry no byte position.
            EXPECT_EQ(out.error.span_start, -1);
        }
    }
}

TEST(ChecksumRepair, FramesWithoutIpAreLeftAlone) {
    struct frame {
        int encap;
        const char* hex;
    };
    // Frames that hold no IP or end before it could start. The SLL row, for instance, has 14 bytes
    // of a 16-byte header. Since the original is just as short, none of this is an error.
    const frame frames[] = {
        {PKTVEIL_ENCAP_ETHERNET, "0200000000020200000000010806000108000604000102000000000100000000"},  // ARP
        {PKTVEIL_ENCAP_ETHERNET, "02000000000202000000"},            // 10-byte frame
        {PKTVEIL_ENCAP_ETHERNET, "020000000002020000000001810000"},  // tag cut short
        {PKTVEIL_ENCAP_NULL, "02000000"},
        {PKTVEIL_ENCAP_RAW_IP, ""},
        {PKTVEIL_ENCAP_SLL, "0000000100060011223344550000"},
        {105, "0800000000000000"},  // 802.11: no locator
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f.hex);
        std::vector<std::uint8_t> work = hex_bytes(f.hex);
        const std::vector<std::uint8_t> before = work;
        pktveil_checksum_outcome out;
        EXPECT_TRUE(pktveil_fixup_checksum_bytes(work, before, f.encap, &out));
        EXPECT_EQ(work, before);
        EXPECT_EQ(out.repairs, 0u);
    }
}

TEST(EthernetToL3, VlanAndMplsOffsets) {
    std::uint32_t offset = 0;
    std::uint16_t type = 0;
    ASSERT_TRUE(pktveil_ethernet_frame_to_l3(case_bytes("eth_qinq_ipv4_tcp"), &offset, &type));
    // Two 4-byte VLAN tags behind the 14-byte Ethernet header: 14 + 8 = 22. The two MPLS labels
    // below add up to the same offset.
    EXPECT_EQ(offset, 22u);
    EXPECT_EQ(type, 0x0800);
    ASSERT_TRUE(pktveil_ethernet_frame_to_l3(case_bytes("eth_mpls2_ipv4_udp"), &offset, &type));
    EXPECT_EQ(offset, 22u);
    // MPLS names no payload type, so IPv4 has to be recognised from the first byte behind the
    // stack.
    EXPECT_EQ(type, 0x0800);
    const auto arp = hex_bytes("0200000000020200000000010806");
    // A bare 14-byte header is enough here, because the EtherType alone gives the answer.
    ASSERT_TRUE(pktveil_ethernet_frame_to_l3(arp, &offset, &type));
    EXPECT_EQ(type, 0x0806);
    // MPLS stack that runs out before its bottom, or ends exactly at the bottom.
    EXPECT_FALSE(
        pktveil_ethernet_frame_to_l3(hex_bytes("02000000000202000000000188470006400a"), &offset, &type));
    // 0x81 has the bottom bit set, so the stack is complete, but no byte follows to tell IPv4 from
    // IPv6.
    EXPECT_FALSE(
        pktveil_ethernet_frame_to_l3(hex_bytes("0200000000020200000000018847000c810a"), &offset, &type));
    EXPECT_FALSE(pktveil_ethernet_frame_to_l3(hex_bytes("0200000000"), &offset, &type));
}

}  // namespace

// An address of the tunnelled packet, found from one of its checksum fields.
struct inner_address_case {
    const char* packet;
    int field;  // index of an inner checksum field in the case
    // In IPv4 the header checksum is at 10 and the source at 12, hence 2. In IPv6 the source is at
    // 8: a TCP checksum at 40 + 16 = 56 gives -48, an ICMPv6 one at 42 gives -34.
    int delta;  // from that field to a byte of the inner source address
};

TEST(TunnelRepair, RewrittenInnerAddressGetsConsistentChecksums) {
    const inner_address_case cases[] = {
        {"gtpu_ipv4_tcp", 2, 2},            // inner IPv4 header checksum, source address 2 bytes on
        {"gtpu_extension_ipv6_udp", 2, -38},  // inner UDP checksum, IPv6 source 46 - 8 bytes back
        {"ipip_icmp", 1, 2},
        {"sixin4_tcp", 1, -48},
        {"gre_checksum_ipv4_udp", 2, 2},
        {"gre_ethernet_ipv4_tcp", 1, 2},
        {"vxlan_over_ipv6", 1, 2},
        {"geneve_ethernet_ipv4_tcp", 2, 2},
        {"teredo_icmpv6", 2, -34},
        {"gre_then_gtpu_tcp", 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        const checksum_case& k = case_named(c.packet);
        const std::vector<std::uint8_t> good = hex_bytes(k.hex);
        std::vector<std::uint8_t> work = good;
        const std::size_t address = static_cast<std::size_t>(k.fields[c.field].offset + c.delta);
        // XOR, so that the same operation later restores the address.
        work[address] ^= 0x5A;
        pktveil_checksum_outcome out;
        ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, good, k.encap, &out));
        EXPECT_EQ(out.repairs, k.repairs);
        const auto& changed = k.fields[c.field];
        // Shows that the inner checksum really moved; a repair that stopped at the outer layers
        // would fail here.
        EXPECT_NE(std::memcmp(work.data() + changed.offset, good.data() + changed.offset, changed.width), 0);
        // Putting the address back and repairing again gives the packet as built, checksums included.
        work[address] ^= 0x5A;
        ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, good, k.encap, &out));
        EXPECT_EQ(work, good);
    }
}

// The poke is part of the input as read, while garbling happens only in the working copy. A kept
// field must therefore survive even when it was garbled.
struct untrusted_case {
    const char* name;
    const char* packet;
    int poke;             // byte changed in both the original and the working copy
    std::uint8_t value;
    int garbled_field;    // checksum field garbled in the working copy only (-1: none)
    int kept_field;       // checksum field that must come out as it went in
};

TEST(TunnelRepair, InnerBytesAreRepairedOnlyWhereTheInputHeldValidChecksums) {
    // The offsets follow from the headers. In the GTP-U packet GTP starts at 14 + 20 + 8 = 42, so
    // its message type is at 43 and the inner IPv4 header at 50; that puts the inner header
    // checksum at 60 and the inner TCP checksum at 50 + 20 + 16 = 86.
    const untrusted_case cases[] = {
        // Inner IPv4 header checksum wrong as read: not trusted as IP, its TCP left alone as well.
        {"inner header checksum wrong", "gtpu_ipv4_tcp", 60, 0x00, 3, 3},
        // Inner TCP checksum wrong as read: stays wrong, the inner header is still repaired.
        {"inner tcp checksum wrong", "gtpu_ipv4_tcp", 86, 0x00, -1, 3},
        // A GTP-U echo request (message type 1) carries no user packet.
        {"not a G-PDU", "gtpu_ipv4_tcp", 43, 0x01, 2, 2},
        // VXLAN without its valid-identifier flag.
        {"vxlan I flag clear", "vxlan_over_ipv6", 62, 0x00, 1, 1},
        // Enhanced GRE (version 1) carries PPP, not what the protocol type names.
        {"gre version 1", "gre_ethernet_ipv4_tcp", 35, 0x01, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const checksum_case& k = case_named(c.packet);
        std::vector<std::uint8_t> original = hex_bytes(k.hex);
        original[c.poke] = c.value;
        std::vector<std::uint8_t> work = original;
        if (c.garbled_field >= 0) garble_field(work, k.fields[c.garbled_field]);
        // Taken after garbling, since the kept field is compared with what went into the repair,
        // not with the valid packet.
        const std::vector<std::uint8_t> before = work;
        pktveil_checksum_outcome out;
        ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, original, k.encap, &out));
        EXPECT_EQ(out.error.code, nullptr);
        const auto& kept = k.fields[c.kept_field];
        EXPECT_EQ(std::memcmp(work.data() + kept.offset, before.data() + kept.offset, kept.width), 0);
        EXPECT_GE(out.repairs, 1u);  // the outer checksums are repaired all the same
    }
}

TEST(TunnelRepair, NestingStopsAtTheDepthLimit) {
    // IPv4-in-IPv4 six deep: the headers past the limit keep their checksums as they are.
    std::vector<std::uint8_t> good = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
    // Must stay above PKTVEIL_MAX_TUNNEL_DEPTH + 1, or no header would lie past the limit.
    constexpr int kLevels = 6;
    for (int level = 0; level < kLevels; ++level) {
        // Each header counts itself and all those inside it: 120 bytes for the outermost, 20 for
        // the innermost.
        const std::uint16_t total = static_cast<std::uint16_t>(20 * (kLevels - level));
        // Protocol 4 announces another IPv4 header; the innermost uses 59, no next header, so
        // there is no transport checksum to add to the count.
        const std::uint8_t header[20] = {0x45, 0, static_cast<std::uint8_t>(total >> 8),
                                         static_cast<std::uint8_t>(total), 0, 0, 0, 0, 64,
                                         static_cast<std::uint8_t>(level + 1 < kLevels ? 4 : 59), 0, 0, 10, 0,
                                         0, static_cast<std::uint8_t>(level), 10, 0, 0, 99};
        good.insert(good.end(), header, header + 20);
    }
    // Valid sums are needed at each level, because an inner header is repaired only if its
    // checksum was right in the original. Each sum covers just its own 20 bytes, so the order of
    // the levels is free.
    for (int level = 0; level < kLevels; ++level) {
        const std::size_t o = 14 + 20 * static_cast<std::size_t>(level);
        (void)pktveil_write_be16(good, o + 10,
                                 pktveil_internet_checksum(std::span<const std::uint8_t>(good).subspan(o, 20)));
    }
    std::vector<std::uint8_t> work = good;
    // Changes the last destination byte from 99 to 77, which makes the checksum of each level
    // stale.
    for (int level = 0; level < kLevels; ++level) work[14 + 20 * level + 19] = 77;  // every destination
    pktveil_checksum_outcome out;
    ASSERT_TRUE(pktveil_fixup_checksum_bytes(work, good, PKTVEIL_ENCAP_ETHERNET, &out));
    // The outermost header is not a tunnel level, hence the + 1.
    EXPECT_EQ(out.repairs, static_cast<std::uint32_t>(PKTVEIL_MAX_TUNNEL_DEPTH + 1));
    for (int level = 0; level < kLevels; ++level) {
        SCOPED_TRACE(level);
        const std::size_t o = 14 + 20 * static_cast<std::size_t>(level);
        const bool repaired = level <= PKTVEIL_MAX_TUNNEL_DEPTH;
        EXPECT_EQ(pktveil_internet_checksum(std::span<const std::uint8_t>(work).subspan(o, 20)) == 0, repaired);
    }
}
