// Upper layer above transport, decided from real dissections of byte-array packets.

#include <gtest/gtest.h>

#include <vector>

#include "pipeline/dissect_helpers.h"
#include "platform/engine.h"
#include "repair/hex_bytes.h"
#include "slicing/slicing.h"

namespace {

struct upper_case {
    const char* name;
    std::string_view hex;
    bool upper;
};

// TCP segment 40000 -> 40001 with bytes no dissector claims.
constexpr std::string_view kUnknownTcpHex =
    "0200000000020200000000010800450000350001000040068e7dc000020ac63364079c409c41000000000000000050182000c7a3"
    "00001122334455667788990077fe81";

TEST(UpperLayerTree, DissectedPackets) {
    const upper_case cases[] = {
        {"http", k_http_hex, true},    {"dns", k_dns_query_hex, true},
        {"tls", k_tls_hex, true},      {"arp", k_arp_hex, false},
        {"icmpv6", k_ipv6_hex, false}, {"unknown tcp payload", kUnknownTcpHex, false},
    };
    const int protocols_id = pktveil_field_id("frame.protocols");
    const int primed[] = {protocols_id};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pktveil_scratch_dissector_ptr d = pktveil_scratch_dissector_new(pktveil_link_type::ethernet);
        ASSERT_TRUE(d);
        const std::vector<std::uint8_t> bytes = hex_bytes(c.hex);
        ASSERT_TRUE(pktveil_scratch_dissect(*d, bytes, primed));
        EXPECT_EQ(pktveil_packet_has_upper_layer_above_transport(pktveil_scratch_dissection(*d)), c.upper);
        // Without the primed protocol list the protocol records give the same answer (a new session, or
        // the same segment again would be a retransmission).
        d.reset();  // one dissection session at a time
        pktveil_scratch_dissector_ptr fresh = pktveil_scratch_dissector_new(pktveil_link_type::ethernet);
        ASSERT_TRUE(pktveil_scratch_dissect(*fresh, bytes));
        EXPECT_EQ(pktveil_packet_has_upper_layer_above_transport(pktveil_scratch_dissection(*fresh)),
                  c.upper);
    }
    EXPECT_FALSE(pktveil_packet_has_upper_layer_above_transport(nullptr));
}

}  // namespace
