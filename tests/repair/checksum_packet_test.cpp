// Checksum repair through a packet context: counters, debug diagnostics and header errors.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "pipeline/packet_context.h"
#include "platform/capture.h"
#include "repair/checksum.h"
#include "repair/hex_bytes.h"

namespace {

// Ethernet / IPv4 / TCP "hello" with valid checksums (scapy).
constexpr const char* kTcpHex =
    "02000000000202000000000108004500002d0001000040068e85c000020ac63364070050c3500000000000000000500220009c25"
    "000068656c6c6f";

// Rewinding is needed because writing left the position at the end, and C requires repositioning
// between writing and reading one stream.
std::string read_all(std::FILE* f) {
    std::string out;
    std::rewind(f);
    char buf[512];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

// The context is set up with pointers to the run and to the record's bytes, so both are declared
// before it and are destroyed after it.
struct packet_fixture {
    pktveil_run_context run;
    pktveil_record_ptr rec = pktveil_record_new();
    pktveil_packet_context pkt;

    explicit packet_fixture(const std::vector<std::uint8_t>& bytes, int encap = PKTVEIL_ENCAP_ETHERNET) {
        // A fatal assertion cannot be used in a constructor, so a failure here is recorded and
        // set-up continues.
        EXPECT_TRUE(pktveil_record_set_packet(*rec, bytes, static_cast<std::uint32_t>(bytes.size()), encap));
        const std::span<std::uint8_t> data = pktveil_record_bytes(*rec);
        pktveil_packet_context_init(pkt, &run, rec.get(), data.data(),
                                    static_cast<std::uint32_t>(data.size()), 1);
    }
};

TEST(FixupChecksumsPacket, CountsIpv4HeaderAndTransportAsTwo) {
    const std::vector<std::uint8_t> good = hex_bytes(kTcpHex);
    packet_fixture f(good);
    f.pkt.data[14 + 15] ^= 0x01;  // rewritten source address
    ASSERT_TRUE(pktveil_fixup_checksums(f.pkt));
    EXPECT_EQ(f.run.counters.checksum_repairs, 2u);
    EXPECT_EQ(f.run.counters.diagnostics_total, 0u);  // debug records only with debug_spans
    // Round trip: restoring the address restores the original checksums.
    f.pkt.data[14 + 15] ^= 0x01;
    ASSERT_TRUE(pktveil_fixup_checksums(f.pkt));
    EXPECT_EQ(std::vector<std::uint8_t>(f.pkt.data, f.pkt.data + f.pkt.len), good);
}

TEST(FixupChecksumsPacket, DebugSpansWriteRepairedRecord) {
    packet_fixture f(hex_bytes(kTcpHex));
    f.run.debug_spans = true;
    f.run.diagnostics_file = std::tmpfile();
    ASSERT_NE(f.run.diagnostics_file, nullptr);
    // The packet goes in unaltered, so the record is expected even though its checksums were
    // already valid.
    ASSERT_TRUE(pktveil_fixup_checksums(f.pkt));
    const std::string text = read_all(f.run.diagnostics_file);
    std::fclose(f.run.diagnostics_file);
    f.run.diagnostics_file = nullptr;
    EXPECT_NE(text.find("\"code\":\"CHECKSUM_REPAIRED\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"field\":\"tcp.checksum\""), std::string::npos) << text;
    // 50 is the TCP checksum's place in the frame: 14 Ethernet + 20 IPv4 + 16 into the TCP header.
    EXPECT_NE(text.find("\"span_start\":50"), std::string::npos) << text;
}

TEST(FixupChecksumsPacket, BrokenHeaderIsFatalWhenFailClosed) {
    for (const int fail_closed : {1, 0}) {
        packet_fixture f(hex_bytes(kTcpHex));
        f.run.fail_closed = fail_closed;
        // 0x45 becomes 0x35: version 3, with the header length still 5 words.
        f.pkt.data[14] = 0x35;  // version nibble broken by a rewrite
        // The call fails in both modes; fail_closed only decides whether the one diagnostic counts
        // as fatal or as a warning.
        EXPECT_FALSE(pktveil_fixup_checksums(f.pkt));
        EXPECT_EQ(f.run.counters.diagnostics_fatal, fail_closed ? 1u : 0u);
        EXPECT_EQ(f.run.counters.diagnostics_warning, fail_closed ? 0u : 1u);
    }
}

TEST(FixupChecksumsPacket, EncapsulationComesFromTheRecord) {
    // The same bytes as an 802.11 record: no locator, nothing written.
    const std::vector<std::uint8_t> good = hex_bytes(kTcpHex);
    packet_fixture f(good, 105);
    // The same edit gives two repairs under Ethernet, so the zero below is due to the
    // encapsulation alone.
    f.pkt.data[14 + 15] ^= 0x01;
    ASSERT_TRUE(pktveil_fixup_checksums(f.pkt));
    EXPECT_EQ(f.run.counters.checksum_repairs, 0u);
}

}  // namespace
