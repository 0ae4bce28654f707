// Checksums inside ICMP/ICMPv6 quotes, stale link-layer bytes, and checksums of sliced packets.
#include <gtest/gtest.h>

#include <vector>

#include "platform/checksum_lib.h"
#include "repair/checksum.h"
#include "repair/hex_bytes.h"

namespace {

// scapy: Ether / IPv4 203.0.113.1 > 192.0.2.10 / ICMP port unreachable quoting the whole
// IPv4 192.0.2.10 > 198.51.100.20 / UDP 5000 > 53 / "abcd" datagram, every checksum valid.
constexpr const char* kIcmp4 =
    "02000000000202000000000108004500003c0001000040017cb4cb007101c000020a0303e96c00000000450000200001000040118e7a"
    "c000020ac633641413880035000c3b0061626364";
// scapy: Ether / IPv6 2001:db8:3::1 > 2001:db8:1::10 / ICMPv6 unreachable quoting
// IPv6 2001:db8:1::10 > 2001:db8:2::20 / UDP 5000 > 53 / "abcd".
constexpr const char* kIcmp6 =
    "02000000000202000000000186dd60000000003c3a4020010db800030000000000000000000120010db800010000000000000000001001"
    "0431cf0000000060000000000c114020010db800010000000000000000001020010db80002000000000000000000201388003500"
    "0ccbad61626364";
// scapy: Ether / IPv4 192.0.2.1 > 192.0.2.2 / TCP 1111 > 2222 / "HEADsecret-payload-xyz".
constexpr const char* kTcp =
    "02000000000202000000000108004500003e000100004006f6b5c0000201c0000202045708ae00000000000000005018200035280000"
    "484541447365637265742d7061796c6f61642d78797a";

bool sum_valid(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t length,
               std::span<const std::uint8_t> pseudo = {}) {
    const std::span<const std::uint8_t> parts[2] = {pseudo, std::span(b).subspan(from, length)};
    return pktveil_internet_checksum(parts) == 0;
}

std::vector<std::uint8_t> pseudo4(const std::vector<std::uint8_t>& b, std::size_t ip, std::uint8_t proto,
                                  std::uint16_t length) {
    std::vector<std::uint8_t> p(b.begin() + ip + 12, b.begin() + ip + 20);
    p.insert(p.end(), {0, proto, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    return p;
}

std::vector<std::uint8_t> pseudo6(const std::vector<std::uint8_t>& b, std::size_t ip, std::uint8_t proto,
                                  std::uint16_t length) {
    std::vector<std::uint8_t> p(b.begin() + ip + 8, b.begin() + ip + 40);
    p.insert(p.end(), {0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0, 0,
                       proto});
    return p;
}

TEST(QuoteChecksums, Icmp4QuoteIsRepairedAfterItsAddressesChange) {
    const std::vector<std::uint8_t> original = hex_bytes(kIcmp4);
    std::vector<std::uint8_t> bytes = original;
    const std::size_t q = 14 + 20 + 8;  // quoted IPv4 header
    // Rewrite the outer and the quoted addresses as the address walk would.
    for (std::size_t i : std::initializer_list<std::size_t>{14 + 12, 14 + 13, 14 + 18, q + 12, q + 13, q + 17, q + 18, q + 19}) bytes[i] ^= 0x5a;
    pktveil_checksum_outcome out;
    ASSERT_TRUE(pktveil_fixup_checksum_bytes(bytes, original, PKTVEIL_ENCAP_ETHERNET, &out));
    EXPECT_TRUE(sum_valid(bytes, q, 20)) << "quoted IPv4 header checksum";
    EXPECT_TRUE(sum_valid(bytes, q + 20, 12, pseudo4(bytes, q, 17, 12))) << "quoted UDP checksum";
    EXPECT_TRUE(sum_valid(bytes, 14 + 20, bytes.size() - 34)) << "ICMP checksum";
    EXPECT_NE(bytes[q + 20 + 6] << 8 | bytes[q + 20 + 7], original[q + 20 + 6] << 8 | original[q + 20 + 7]);
}

TEST(QuoteChecksums, TruncatedQuoteNoLongerDependsOnOriginalAddresses) {
    // The quote cut after the UDP header (RFC 792 minimum): the UDP sum cannot be recomputed, but two
    // originals that differ only in the quoted addresses end with the same sums once both are rewritten
    // to the same pseudonyms.
    std::vector<std::uint8_t> a = hex_bytes(kIcmp4);
    a.resize(a.size() - 4);
    a[17] = static_cast<std::uint8_t>(a[17] - 4);  // outer total length 60 -> 56
    a[14 + 10] = 0;
    a[14 + 11] = 0;
    const std::span<const std::uint8_t> header(a.data() + 14, 20);
    const std::uint16_t sum = pktveil_internet_checksum(header);
    a[14 + 10] = static_cast<std::uint8_t>(sum >> 8);
    a[14 + 11] = static_cast<std::uint8_t>(sum);
    std::vector<std::uint8_t> b = a;
    const std::size_t q = 14 + 20 + 8;
    // b's original quote has another source address, its checksums computed for it (the UDP one over
    // the whole datagram as sent, "abcd" included).
    b[q + 15] ^= 0x01;
    b[q + 10] = 0;
    b[q + 11] = 0;
    const std::uint16_t ip_sum = pktveil_internet_checksum(std::span<const std::uint8_t>(b.data() + q, 20));
    b[q + 10] = static_cast<std::uint8_t>(ip_sum >> 8);
    b[q + 11] = static_cast<std::uint8_t>(ip_sum);
    std::vector<std::uint8_t> datagram(b.begin() + q + 20, b.begin() + q + 28);
    datagram.insert(datagram.end(), {'a', 'b', 'c', 'd'});
    datagram[6] = 0;
    datagram[7] = 0;
    const std::vector<std::uint8_t> pseudo = pseudo4(b, q, 17, 12);
    const std::span<const std::uint8_t> parts[2] = {pseudo, datagram};
    const std::uint16_t udp_sum = pktveil_internet_checksum(parts);
    b[q + 20 + 6] = static_cast<std::uint8_t>(udp_sum >> 8);
    b[q + 20 + 7] = static_cast<std::uint8_t>(udp_sum);
    std::vector<std::uint8_t> out_a = a, out_b = b;
    for (auto* v : {&out_a, &out_b}) {
        (*v)[q + 12] = 10;
        (*v)[q + 13] = 20;
        (*v)[q + 14] = 30;
        (*v)[q + 15] = 40;
    }
    pktveil_checksum_outcome out;
    ASSERT_TRUE(pktveil_fixup_checksum_bytes(out_a, a, PKTVEIL_ENCAP_ETHERNET, &out));
    ASSERT_TRUE(pktveil_fixup_checksum_bytes(out_b, b, PKTVEIL_ENCAP_ETHERNET, &out));
    EXPECT_EQ(out_a, out_b);
    EXPECT_TRUE(sum_valid(out_a, q, 20));
}

TEST(QuoteChecksums, Icmp6QuoteIsRepairedAfterItsAddressesChange) {
    const std::vector<std::uint8_t> original = hex_bytes(kIcmp6);
    std::vector<std::uint8_t> bytes = original;
    const std::size_t q = 14 + 40 + 8;
    for (std::size_t i : std::initializer_list<std::size_t>{14 + 8 + 5, 14 + 24 + 5, q + 8 + 5, q + 24 + 5, q + 24 + 15}) bytes[i] ^= 0x33;
    pktveil_checksum_outcome out;
    ASSERT_TRUE(pktveil_fixup_checksum_bytes(bytes, original, PKTVEIL_ENCAP_ETHERNET, &out));
    EXPECT_TRUE(sum_valid(bytes, q + 40, 12, pseudo6(bytes, q, 17, 12))) << "quoted UDP checksum";
    EXPECT_TRUE(sum_valid(bytes, 14 + 40, bytes.size() - 54, pseudo6(bytes, 14, 58, bytes.size() - 54)));
}

TEST(LinkSlack, CookedAddressPaddingAndEthernetTrailerAreZeroed) {
    // Linux cooked v1, 6-byte address: bytes 12-13 of the address field are slack.
    std::vector<std::uint8_t> sll = hex_bytes("0000000100060200000000010a0b08004500");
    pktveil_zero_link_slack(sll, PKTVEIL_ENCAP_SLL, 0);
    EXPECT_EQ(sll[12], 0);
    EXPECT_EQ(sll[13], 0);
    EXPECT_EQ(sll[11], 0x01);  // the address itself stays
    // Linux cooked v2: reserved bytes 2-3 and the unused address bytes.
    std::vector<std::uint8_t> sll2 = hex_bytes("08001234000000020001000602000000000199884500");
    pktveil_zero_link_slack(sll2, PKTVEIL_ENCAP_SLL2, 0);
    EXPECT_EQ(sll2[2], 0);
    EXPECT_EQ(sll2[3], 0);
    EXPECT_EQ(sll2[18], 0);
    EXPECT_EQ(sll2[19], 0);
    EXPECT_EQ(sll2[17], 0x01);
    // Ethernet padding behind a 40-byte datagram, then a 4-byte FCS that stays.
    std::vector<std::uint8_t> eth = hex_bytes(kTcp);
    eth[16] = 0;
    eth[17] = 40;
    const std::size_t end = 14 + 40;
    eth.insert(eth.end(), {0xca, 0xfe, 0xba, 0xbe});
    pktveil_zero_link_slack(eth, PKTVEIL_ENCAP_ETHERNET, 4);
    for (std::size_t i = end; i + 4 < eth.size(); ++i) EXPECT_EQ(eth[i], 0) << i;
    EXPECT_EQ(eth[eth.size() - 1], 0xbe);
    EXPECT_EQ(eth[end - 1], hex_bytes(kTcp)[end - 1]);
}

TEST(SlicedChecksums, BytesBehindTheCutLeaveNoTraceInTheChecksum) {
    const std::vector<std::uint8_t> a = hex_bytes(kTcp);
    std::vector<std::uint8_t> b = a;
    b[b.size() - 3] ^= 0x20;  // another removed payload, its TCP checksum valid for it
    b[14 + 20 + 17] ^= 0x20;
    const std::uint32_t kept = 14 + 20 + 20 + 4;  // headers and "HEAD"
    std::vector<std::uint8_t> out_a = a, out_b = b;
    pktveil_reseal_sliced_checksums(out_a, kept, a, PKTVEIL_ENCAP_ETHERNET);
    pktveil_reseal_sliced_checksums(out_b, kept, b, PKTVEIL_ENCAP_ETHERNET);
    EXPECT_TRUE(std::equal(out_a.begin(), out_a.begin() + kept, out_b.begin()));
    // The sum is the one of the datagram with zeros behind the cut.
    std::vector<std::uint8_t> zeros = out_a;
    std::fill(zeros.begin() + kept, zeros.end(), 0);
    EXPECT_TRUE(sum_valid(zeros, 34, zeros.size() - 34, pseudo4(zeros, 14, 6, zeros.size() - 34)));
}

}  // namespace
