// Deterministic mutation loop over the Diameter AVP walker, the RADIUS value pass and the QoS
// restoration, run for a fixed time under the sanitizers: messages with lying lengths, cut headers,
// deep nesting and random bytes must never be read or written outside their packet (ASan watches),
// and no packet changes length.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "payload/diameter.h"
#include "payload/diameter_test_util.h"

namespace {

std::vector<pktveil_test_bytes> seeds() {
    const pktveil_test_bytes message = pktveil_test_diameter(
        272, {pktveil_test_avp(263, "peer.example.test;1;2"), pktveil_test_avp(264, "peer.example.test", 10415),
              pktveil_test_avp(257, pktveil_test_bytes{0, 1, 192, 0, 2, 1}),
              pktveil_test_avp(97, pktveil_test_bytes{0, 48, 0x20, 1, 0xd, 0xb8, 0, 1, 0, 0}),
              pktveil_test_avp(1407, pktveil_test_bytes{0, 0xf1, 0x10}, 10415),
              pktveil_test_avp(701, pktveil_test_bytes{0x94, 0x71, 0x21, 0x43, 0xf5}, 10415),
              pktveil_test_grouped(443, {pktveil_test_u32_avp(450, 1), pktveil_test_avp(444, "001010123456789")}),
              pktveil_test_grouped(9000, {pktveil_test_grouped(9001, {pktveil_test_avp(601, "sip:a@b.test")})}),
              pktveil_test_avp(5, "08-5B921F7396FE742BFFFF00", 10415), pktveil_test_avp(1516, "\x01Operator Net")});
    pktveil_test_bytes radius = {1, 7, 0, 0};
    radius.insert(radius.end(), 16, 0);
    for (const auto& a : {pktveil_test_bytes{1, 9, 'u', 's', 'e', 'r', '.', 'n', 'm'},
                          pktveil_test_bytes{79, 13, 2, 1, 0, 11, 1, 'u', 's', 'e', 'r', '.', 'n'},
                          pktveil_test_bytes{26, 12, 0, 0, 0x28, 0xaf, 5, 6, '0', '8', '-', '5'}}) {
        radius.insert(radius.end(), a.begin(), a.end());
    }
    radius[3] = static_cast<std::uint8_t>(radius.size());
    pktveil_test_bytes head = message;
    head.resize(head.size() / 2);
    return {pktveil_test_udp(3868, 3868, message), pktveil_test_tcp(3868, 40000, message), pktveil_test_sctp(message),
            pktveil_test_sctp(head, 0x02), pktveil_test_udp(40000, 1812, radius)};
}

pktveil_test_bytes mutate(const pktveil_test_bytes& seed, std::mt19937& rng) {
    pktveil_test_bytes out = seed;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits && !out.empty(); ++i) {
        const std::size_t at = rng() % out.size();
        switch (rng() % 5) {
            case 0:
                out[at] = static_cast<std::uint8_t>(rng());
                break;
            case 1:
                out[at] = 0xFF;  // lengths claiming the most
                break;
            case 2:
                out[at] = 0;
                break;
            case 3:
                out[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            default:
                out[at] = static_cast<std::uint8_t>(out[at] + 4);  // a length one word off
                break;
        }
    }
    if (rng() % 4 == 0) out.resize(rng() % (out.size() + 1));
    return out;
}

TEST(DiameterFuzz, MutatedMessagesStayInBounds) {
    const std::vector<pktveil_test_bytes> pool = seeds();
    std::mt19937 rng(20261215);
    pktveil_run_context run;
    // Malformed messages are reported as warnings: into a sink, not the log.
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    run.diagnostics_file = sink;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int runs = 0;
    while (runs < 200000 && std::chrono::steady_clock::now() < deadline) {
        const pktveil_test_bytes frame = mutate(pool[static_cast<std::size_t>(runs) % pool.size()], rng);
        ++runs;
        if (frame.empty()) continue;
        pktveil_test_packet p(run, frame, static_cast<std::uint32_t>(runs));
        p.pkt.is_diameter = 1;
        p.pkt.is_radius = 1;
        ASSERT_TRUE(pktveil_apply_diameter_value_rewrites(p.pkt));
        ASSERT_TRUE(pktveil_apply_radius_value_rewrites(p.pkt));
        ASSERT_TRUE(pktveil_restore_safe_telco_structured_values(p.pkt));
        // The walker and the fragment scan straight over arbitrary ranges of the frame.
        const auto len = static_cast<std::uint32_t>(frame.size());
        const std::uint32_t a = static_cast<std::uint32_t>(rng() % (len + 1));
        const std::uint32_t b = a + static_cast<std::uint32_t>(rng() % (len - a + 1));
        ASSERT_TRUE(pktveil_rewrite_diameter_avps_in_range(p.pkt, a, b));
        ASSERT_TRUE(pktveil_rewrite_diameter_host_realm_avp_fragments(p.pkt, a, b));
        ASSERT_EQ(p.pkt.len, len);
    }
    run.diagnostics_file = nullptr;
    std::fclose(sink);
    EXPECT_GT(runs, 1000);
    RecordProperty("mutations", runs);
}

}  // namespace
