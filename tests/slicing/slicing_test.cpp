// Adaptive boundary and unsupported-payload policy over byte-array frames.

#include "slicing/slicing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "repair/checksum.h"
#include "repair/hex_bytes.h"

namespace {

// Member order must match the rows of the included table.
struct slicing_case {
    const char* name;
    int encap;
    const char* hex;
    int boundary;  // -1: the encapsulation has no rule
};

// Each name serves twice: as the key for case_bytes and as the test name below. It must therefore
// be unique and consist of letters, digits and underscores.
const slicing_case kCases[] = {
#include "slicing/slicing_cases.inc"
};

// An unknown name records a failure but does not stop the test; the caller goes on with an empty
// vector.
std::vector<std::uint8_t> case_bytes(std::string_view name) {
    for (const auto& c : kCases) {
        if (name == c.name) return hex_bytes(c.hex);
    }
    ADD_FAILURE() << "no case " << name;
    return {};
}

class AdaptiveBoundary : public ::testing::TestWithParam<slicing_case> {};

TEST_P(AdaptiveBoundary, KeepsExactlyTheDecodedHeaders) {
    const slicing_case& c = GetParam();
    const std::vector<std::uint8_t> bytes = hex_bytes(c.hex);
    bool unknown = false;
    // With a snapshot length of 0 only the boundary decides how much is kept.
    const std::uint32_t keep =
        pktveil_compute_output_snaplen_bytes(bytes, c.encap, 0, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE, &unknown);
    // Without a rule the whole frame is kept and the flag tells the caller that no boundary was
    // found.
    if (c.boundary < 0) {
        EXPECT_TRUE(unknown);
        EXPECT_EQ(keep, bytes.size());
    } else {
        EXPECT_FALSE(unknown);
        EXPECT_EQ(keep, static_cast<std::uint32_t>(c.boundary));
    }
}

// The snapshot length can raise the kept length above the boundary but not lower it below. Only
// frames without a rule are cut at the snapshot length itself.
TEST_P(AdaptiveBoundary, SnapshotLengthIsAFloorNeverAboveTheRecord) {
    const slicing_case& c = GetParam();
    const std::vector<std::uint8_t> bytes = hex_bytes(c.hex);
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    const std::uint32_t boundary = c.boundary < 0 ? len : static_cast<std::uint32_t>(c.boundary);
    for (const std::uint32_t snaplen : {1u, 60u, 100u, 200u, 100000u}) {
        const std::uint32_t keep = pktveil_compute_output_snaplen_bytes(
            bytes, c.encap, snaplen, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE, nullptr);
        // With 200 captured bytes and a boundary of 70, a snapshot length of 60 gives 70, 100
        // gives 100 and 100000 gives 200. Without a rule, 60 gives 60.
        const std::uint32_t expected = c.boundary < 0
                                           ? std::min(snaplen, len)
                                           : std::min(std::max(std::min(snaplen, len), boundary), len);
        EXPECT_EQ(keep, expected) << "snaplen " << snaplen;
    }
}

TEST_P(AdaptiveBoundary, EveryPrefixStaysInsideTheRecord) {
    const slicing_case& c = GetParam();
    const std::vector<std::uint8_t> full = hex_bytes(c.hex);
    // Both ends are included, so the empty frame and the complete one are tried as well as each
    // cut between them.
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
        // A heap copy of exactly `cut` bytes, so a read past the end is caught.
        const std::vector<std::uint8_t> prefix(full.begin(), full.begin() + static_cast<long>(cut));
        const std::uint32_t keep = pktveil_compute_output_snaplen_bytes(
            prefix, c.encap, 0, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE, nullptr);
        EXPECT_LE(keep, prefix.size());
    }
}

// The generator replaces the default numeric suffix, so a failing frame shows up by its name.
INSTANTIATE_TEST_SUITE_P(Frames, AdaptiveBoundary, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// sliced and unknown are the counter values after a single call on counters that start at zero.
struct policy_case {
    const char* name;
    const char* frame;
    int encap;
    std::uint32_t policy;
    std::uint32_t snaplen;
    std::uint32_t expected_caplen;
    bool zeroed;
    std::uint64_t sliced;
    std::uint64_t unknown;
};

TEST(UnsupportedPayloadPolicy, TableOfPolicies) {
    const std::uint32_t tcp_len = static_cast<std::uint32_t>(case_bytes("eth_ipv4_tcp_options").size());
    const std::uint32_t wifi_len = static_cast<std::uint32_t>(case_bytes("wifi_data_unknown").size());
    // Ethernet 14, IPv4 20 and a TCP header of 36, that is 20 fixed bytes plus 16 of options: the
    // boundary is 70.
    const std::uint32_t tcp_headers = 14 + 20 + 36;
    // A snapshot length of 0 means no limit under the truncate policy, and a length above the
    // frame changes nothing; neither counts as sliced. Truncating at 64 cuts into the 70 header
    // bytes, which the adaptive policy does not do. A frame without a rule that has a snapshot
    // length counts both as unknown and as sliced. For ARP only the 14 Ethernet bytes are kept.
    const policy_case cases[] = {
        {"keep", "eth_ipv4_tcp_options", 1, PKTVEIL_POLICY_KEEP, 64, tcp_len, false, 0, 0},
        {"truncate 64", "eth_ipv4_tcp_options", 1, PKTVEIL_POLICY_TRUNCATE, 64, 64, false, 1, 0},
        {"truncate above length", "eth_ipv4_tcp_options", 1, PKTVEIL_POLICY_TRUNCATE, 5000, tcp_len, false, 0,
         0},
        {"truncate without snaplen", "eth_ipv4_tcp_options", 1, PKTVEIL_POLICY_TRUNCATE, 0, tcp_len, false, 0,
         0},
        {"adaptive", "eth_ipv4_tcp_options", 1, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE, 0, tcp_headers, false, 1,
         0},
        {"adaptive floor", "eth_ipv4_tcp_options", 1, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE, 100, 100, false, 1,
         0},
        {"zero after 64", "eth_ipv4_tcp_options", 1, PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY, 64, tcp_len, true, 1,
         0},
        {"adaptive unknown", "wifi_data_unknown", 20, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE, 0, wifi_len, false, 0,
         1},
        {"adaptive unknown snaplen", "wifi_data_unknown", 20, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE, 30, 30, false,
         1, 1},
        {"arp", "eth_arp", 1, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE, 0, 14, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = case_bytes(c.frame);
        const std::vector<std::uint8_t> before = bytes;
        // Fresh counters for each row, so the expected numbers do not depend on the rows before
        // it.
        pktveil_counters counters;
        std::uint32_t caplen = 0;
        ASSERT_TRUE(pktveil_apply_unsupported_payload_policy_to_bytes(bytes, c.encap, c.snaplen, c.policy,
                                                                      counters, &caplen));
        EXPECT_EQ(caplen, c.expected_caplen);
        EXPECT_EQ(counters.packets_sliced, c.sliced);
        EXPECT_EQ(counters.payload_boundary_unknown_packets, c.unknown);
        EXPECT_EQ(counters.packets_zeroed_after_boundary, c.zeroed ? 1u : 0u);
        // Zeroing keeps the length, so caplen cannot show how much was removed; the bytes after
        // the snapshot length are counted instead. For cuts it is the old length minus caplen.
        const std::uint64_t removed = c.zeroed ? bytes.size() - c.snaplen : before.size() - caplen;
        EXPECT_EQ(counters.payload_bytes_removed, c.sliced ? removed : 0u);
        if (c.zeroed) {
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + c.snaplen, before.begin()));
            EXPECT_TRUE(
                std::all_of(bytes.begin() + c.snaplen, bytes.end(), [](std::uint8_t b) { return b == 0; }));
        } else {
            // Truncation only reports the new length in caplen and leaves the bytes as they are;
            // shortening the buffer is up to the caller.
            EXPECT_EQ(bytes, before);
        }
    }
}

// 1500 - 64 = 1436, the same count RecordPolicy expects for a whole record.
TEST(UnsupportedPayloadPolicy, FifteenHundredByteFrameTruncatedTo64) {
    std::vector<std::uint8_t> bytes(1500, 0x41);
    pktveil_counters counters;
    std::uint32_t caplen = 0;
    ASSERT_TRUE(pktveil_apply_unsupported_payload_policy_to_bytes(
        bytes, PKTVEIL_ENCAP_ETHERNET, 64, PKTVEIL_POLICY_TRUNCATE, counters, &caplen));
    EXPECT_EQ(caplen, 64u);
    EXPECT_EQ(counters.payload_bytes_removed, 1436u);
}

TEST(UnsupportedPayloadPolicy, EmptyRecordIsLeftAlone) {
    std::vector<std::uint8_t> bytes;
    pktveil_counters counters;
    // Starts at 7 so that the check for 0 proves the call wrote the value even though there was
    // nothing to do.
    std::uint32_t caplen = 7;
    ASSERT_TRUE(pktveil_apply_unsupported_payload_policy_to_bytes(
        bytes, PKTVEIL_ENCAP_ETHERNET, 64, PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY, counters, &caplen));
    EXPECT_EQ(caplen, 0u);
    EXPECT_EQ(counters.packets_sliced, 0u);
}

TEST(UnsupportedPayloadPolicy, ShortLinkHeadersAreNeverCutToNothing) {
    struct short_frame {
        int encap;
        const char* hex;
    };
    // The first frame is a complete 4-byte header with nothing behind it. The other two stop
    // early, at 12 of 16 and 8 of 20 header bytes.
    const short_frame frames[] = {{PKTVEIL_ENCAP_NULL, "02000000"},
                                  {PKTVEIL_ENCAP_SLL, "000000010006001122334455"},
                                  {PKTVEIL_ENCAP_SLL2, "0800000000000002"}};
    for (const auto& f : frames) {
        const std::vector<std::uint8_t> bytes = hex_bytes(f.hex);
        EXPECT_EQ(pktveil_compute_output_snaplen_bytes(bytes, f.encap, 0, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE,
                                                       nullptr),
                  bytes.size());
        // A snapshot length still applies to such a stub: 2 leaves 2 bytes, even inside the link
        // header.
        EXPECT_EQ(pktveil_compute_output_snaplen_bytes(bytes, f.encap, 2, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE,
                                                       nullptr),
                  2u);
    }
}

TEST(Ipv6Chain, WalksAndStopsInsideTheBytes) {
    // The IPv6 header fills bytes 14 to 53, the 8-byte hop-by-hop header 54 to 61, and UDP starts
    // at 62.
    const std::vector<std::uint8_t> frame = case_bytes("eth_ipv6_hbh_udp");
    pktveil_ipv6_chain chain;
    ASSERT_TRUE(pktveil_walk_ipv6_extension_headers(frame, 14, &chain));
    EXPECT_EQ(chain.protocol, 17);
    EXPECT_EQ(chain.transport_offset, 14u + 40 + 8);
    EXPECT_FALSE(chain.fragmented);
    // Hop-by-hop header claiming 255 x 8 bytes: the chain runs past the packet.
    std::vector<std::uint8_t> lying = frame;
    // Byte 55 is the length field of the hop-by-hop header, its second byte.
    lying[14 + 41] = 0xFF;
    EXPECT_FALSE(pktveil_walk_ipv6_extension_headers(lying, 14, &chain));
    // Cut inside the fixed header or just before the extension header.
    for (const std::size_t cut : {std::size_t{30}, std::size_t{54}, std::size_t{55}}) {
        // 30 leaves 16 of the 40 fixed bytes; 54 leaves the fixed header but nothing of the
        // extension; 55 leaves its first byte without the length.
        const std::vector<std::uint8_t> prefix(frame.begin(), frame.begin() + static_cast<long>(cut));
        EXPECT_FALSE(pktveil_walk_ipv6_extension_headers(prefix, 14, &chain)) << cut;
    }
}

// When found or has_payload is false, the offsets that belong to it are not compared.
struct locator_case {
    const char* frame;
    int encap;
    bool found;
    std::uint8_t protocol;
    std::uint32_t transport_offset;
    bool has_payload;
    std::uint32_t payload_offset;
};

TEST(Locators, TransportAndPayloadOffsets) {
    // The offsets add up from the headers. A VLAN tag adds 4 bytes, 14 + 4 + 20 = 38, and UDP adds
    // 8 for the payload at 46. SCTP adds its 12-byte common header to 34. The MPLS frame carries 8
    // bytes of labels, hence 42. ICMP is located as a transport but has no payload offset. A later
    // fragment is not located at all, because it does not begin with a transport header.
    const locator_case cases[] = {
        {"eth_ipv4_tcp_options", 1, true, 6, 34, true, 34 + 36},
        {"eth_vlan_ipv4_udp", 1, true, 17, 38, true, 46},
        {"eth_ipv4_sctp", 1, true, 132, 34, true, 46},
        {"eth_ipv6_hbh_udp", 1, true, 17, 62, true, 70},
        {"eth_mpls_ipv4_tcp", 1, true, 6, 42, true, 62},
        {"raw_ipv6_udp", 7, true, 17, 40, true, 48},
        {"null_ipv4_tcp", 15, true, 6, 24, true, 44},
        {"sll_ipv4_udp", 25, true, 17, 36, true, 44},
        {"sll2_ipv6_tcp", 210, true, 6, 60, true, 80},
        {"eth_icmp_unreachable_quote", 1, true, 1, 34, false, 0},
        {"eth_arp", 1, false, 0, 0, false, 0},
        {"eth_ipv4_later_fragment", 1, false, 0, 0, false, 0},
        {"wifi_data_unknown", 20, false, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const std::vector<std::uint8_t> bytes = case_bytes(c.frame);
        pktveil_transport_location where;
        ASSERT_EQ(pktveil_locate_transport(bytes, c.encap, &where), c.found);
        if (c.found) {
            EXPECT_EQ(where.protocol, c.protocol);
            EXPECT_EQ(where.transport_offset, c.transport_offset);
        }
        // Asked separately from the transport, since a frame can have the one without the other,
        // as ICMP does.
        std::uint32_t payload = 0;
        ASSERT_EQ(pktveil_transport_payload_offset_bytes(bytes, c.encap, &payload), c.has_payload);
        if (c.has_payload) {
            EXPECT_EQ(payload, c.payload_offset);
        }
    }
}

TEST(Locators, TcpHeaderLyingAboutItsLength) {
    std::vector<std::uint8_t> bytes = case_bytes("eth_ipv4_tcp_options");
    std::uint32_t payload = 0;
    // The upper four bits count 4-byte words, so 4 means 16 bytes, less than the fixed 20-byte
    // header.
    bytes[34 + 12] = 0x40;  // data offset 4 (< 5)
    EXPECT_FALSE(pktveil_transport_payload_offset_bytes(bytes, 1, &payload));
    bytes[34 + 12] = 0xF0;  // 60-byte header
    // Leaves 40 bytes for a header that claims 60.
    bytes.resize(34 + 40);
    EXPECT_FALSE(pktveil_transport_payload_offset_bytes(bytes, 1, &payload));
    // One byte short of the fixed header, so the payload offset cannot be given whatever the
    // length field says.
    bytes.resize(34 + 19);
    EXPECT_FALSE(pktveil_transport_payload_offset_bytes(bytes, 1, &payload));
}

TEST(Locators, EffectiveNetworkCaplen) {
    // The VLAN tag moves the IPv4 header to 18, so its total length sits at 20 and 21.
    std::vector<std::uint8_t> bytes = case_bytes("eth_vlan_ipv4_udp");
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    EXPECT_EQ(pktveil_effective_network_caplen_bytes(bytes, 1, 0), len);
    // Ethernet padding after a short datagram is not part of it.
    bytes.insert(bytes.end(), 6, 0);
    EXPECT_EQ(pktveil_effective_network_caplen_bytes(bytes, 1, 0), len);
    // A declared FCS is removed first.
    EXPECT_EQ(pktveil_effective_network_caplen_bytes(bytes, 1, 4), len);
    // Total length reaching past the captured bytes: the captured length stands.
    bytes[18 + 2] = 0xFF;
    // The buffer now holds len + 6 bytes; taking off the 4-byte FCS leaves len + 2. The claimed
    // length of at least 0xFF00 is ignored because it is larger.
    EXPECT_EQ(pktveil_effective_network_caplen_bytes(bytes, 1, 4), len + 2);
    const std::vector<std::uint8_t> v6 = case_bytes("raw_ipv6_udp");
    std::vector<std::uint8_t> padded = v6;
    padded.push_back(0);
    // For IPv6 the end follows from the payload length field plus the 40-byte header, so the extra
    // byte is dropped.
    EXPECT_EQ(pktveil_effective_network_caplen_bytes(padded, 7, 0), v6.size());
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    ASSERT_TRUE(pktveil_transport_payload_span_bytes(padded, 7, 0, &start, &length));
    // 40 bytes of IPv6 and 8 of UDP; the padding byte is not part of the span either.
    EXPECT_EQ(start, 48u);
    EXPECT_EQ(length, v6.size() - 48);
}

}  // namespace
