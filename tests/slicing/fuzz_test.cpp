// Deterministic mutation loop over the slicing and checksum code: frames with lying lengths, cut
// headers and random bytes must never be read or written outside their bytes (ASan watches), and every
// boundary stays within the record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "base/run_context.h"
#include "repair/checksum.h"
#include "repair/hex_bytes.h"
#include "slicing/slicing.h"

namespace {

struct seed_packet {
    int encap;
    const char* hex;
};

// The member order must match the initializers in the included table. This test reads only hex.
struct checksum_seed {
    const char* name;
    int encap;
    const char* hex;
    struct {
        int offset;
        int width;
    } fields[6];
    std::uint32_t repairs;
};
const checksum_seed kChecksumSeeds[] = {
#include "repair/checksum_cases.inc"
};

// Laid out to fit the rows of the included slicing table; the boundary is not checked here because
// mutation makes it meaningless.
struct slicing_seed {
    const char* name;
    int encap;
    const char* hex;
    int boundary;
};
const slicing_seed kSlicingSeeds[] = {
#include "slicing/slicing_cases.inc"
};

// The last value, 20, is an encapsulation without a boundary rule, so the path for unknown frames
// runs too.
constexpr int kEncaps[] = {PKTVEIL_ENCAP_ETHERNET, PKTVEIL_ENCAP_RAW_IP,  PKTVEIL_ENCAP_NULL,
                           PKTVEIL_ENCAP_SLL,      PKTVEIL_ENCAP_RAW_IP4, PKTVEIL_ENCAP_RAW_IP6,
                           PKTVEIL_ENCAP_LOOP,     PKTVEIL_ENCAP_SLL2,    20};

// Returns a changed copy with one to six overwritten bytes, and in about one call of three a
// shortened one. It never grows the frame. The empty() tests keep an empty seed from causing a
// modulo by zero.
std::vector<std::uint8_t> mutate(const std::vector<std::uint8_t>& seed, std::mt19937& rng) {
    std::vector<std::uint8_t> out = seed;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < edits && !out.empty(); ++i) {
        // Headers sit at the front: aim most changes there.
        const std::size_t span = std::min<std::size_t>(out.size(), (rng() % 4 == 0) ? out.size() : 120);
        // For a 1500-byte seed about three edits in four land in bytes 0 to 119, the rest
        // anywhere.
        const std::size_t at = rng() % span;
        switch (rng() % 4) {
            case 0:
                out[at] = static_cast<std::uint8_t>(rng());
                break;
            case 1:
                out[at] = 0xFF;
                break;  // lengths claiming the most
            case 2:
                out[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            default:
                out[at] = 0;
                break;
        }
    }
    // The new size is below the old one: 60 bytes become 0 to 59, so an empty frame is a possible
    // result.
    if (rng() % 3 == 0 && !out.empty()) out.resize(rng() % out.size());  // cut anywhere
    return out;
}

// Runs one mutated frame through the slicing and checksum functions under each encapsulation, not
// just the seed's own. ASSERT_ leaves only this function, so the caller has to look for a failure.
// Adding or removing an rng() call shifts all later inputs.
void exercise(const std::vector<std::uint8_t>& original, std::mt19937& rng) {
    const std::vector<std::uint8_t> frame = mutate(original, rng);
    const std::uint32_t len = static_cast<std::uint32_t>(frame.size());
    const std::span<const std::uint8_t> bytes(frame);
    for (const int encap : kEncaps) {
        for (std::uint32_t policy = 0; policy <= 3; ++policy) {
            bool unknown = false;
            // About one call in three passes a random snapshot length from 0 to 199; the others
            // pass 0.
            ASSERT_LE(pktveil_compute_output_snaplen_bytes(bytes, encap, rng() % 3 == 0 ? rng() % 200 : 0,
                                                           policy, &unknown),
                      len);
        }
        pktveil_transport_location where;
        if (pktveil_locate_transport(bytes, encap, &where)) {
            ASSERT_LE(where.transport_offset, len);
        }
        std::uint32_t payload = 0;
        if (pktveil_transport_payload_offset_bytes(bytes, encap, &payload)) {
            ASSERT_LE(payload, len);
        }
        ASSERT_LE(pktveil_effective_network_caplen_bytes(bytes, encap, rng() % 8), len);
        std::uint32_t start = 0;
        std::uint32_t length = 0;
        if (pktveil_transport_payload_span_bytes(bytes, encap, rng() % 8, &start, &length)) {
            // Added in 64 bits, since a 32-bit sum could wrap and pass: 0xFFFFFFFF + 2 would give
            // 1.
            ASSERT_LE(std::uint64_t{start} + length, len);
        }
        // Checksum repair writes in place: give it its own heap copy of exactly the frame's size.
        std::vector<std::uint8_t> work = frame;
        // original is the seed before mutation, so it can be longer than work when the frame was
        // cut.
        pktveil_checksum_outcome out;
        (void)pktveil_fixup_checksum_bytes(work, original, encap, &out);
        ASSERT_EQ(work.size(), frame.size());
        std::vector<std::uint8_t> zeroed = frame;
        pktveil_counters counters;
        std::uint32_t caplen = 0;
        ASSERT_TRUE(pktveil_apply_unsupported_payload_policy_to_bytes(
            zeroed, encap, rng() % 100, PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY, counters, &caplen));
    }
    // Every rule from any offset and depth.
    const std::uint32_t offset = len == 0 ? 0 : static_cast<std::uint32_t>(rng() % (len + 2));
    const int depth = static_cast<int>(rng() % 9);
    // offset can be len + 1, so a start beyond the last byte must still give a result within the
    // record.
    ASSERT_LE(pktveil_adaptive_preserve_from_l3(bytes, offset, rng() % 2 ? 0x0800 : 0x86dd, depth), len);
    ASSERT_LE(pktveil_adaptive_preserve_from_ethernet(bytes, offset, depth), len);
    ASSERT_LE(pktveil_adaptive_preserve_from_mpls(bytes, offset, depth), len);
    ASSERT_LE(pktveil_adaptive_preserve_from_ppp_payload(bytes, offset, depth), len);
    ASSERT_LE(pktveil_adaptive_preserve_from_l2tp(bytes, offset, depth), len);
    ASSERT_LE(pktveil_adaptive_preserve_from_nsh(bytes, offset, depth), len);
    for (const std::uint8_t protocol : {4, 17, 41, 47}) {
        pktveil_tunnel tunnel;
        if (pktveil_locate_tunnelled_network_header(bytes, offset, protocol, &tunnel)) {
            // Strictly below len: the inner header must start on a captured byte, and an empty
            // frame must not yield a tunnel. gre_checksum has to be in range for all four
            // protocols, not just for 47.
            ASSERT_LT(tunnel.inner_offset, len);
            ASSERT_LT(tunnel.gre_checksum, len);
        }
    }
    pktveil_ipv6_chain chain;
    if (pktveil_walk_ipv6_extension_headers(bytes, offset, &chain)) {
        ASSERT_LE(chain.transport_offset, len);
    }
    std::uint32_t m = 0;
    std::uint32_t e = 0;
    std::uint8_t fill = 0;
    std::uint8_t type = 0;
    // The end passed in can exceed the frame by up to 19 bytes; a reported range must be clamped
    // to the frame and not be empty.
    if (pktveil_rtp_silence_range(bytes, offset, static_cast<std::uint32_t>(rng() % (len + 20)), &m, &e,
                                  &fill, &type)) {
        ASSERT_LT(m, e);
        ASSERT_LE(e, len);
    }
    (void)pktveil_payload_looks_obviously_opaque(bytes, offset,
                                                 static_cast<std::uint32_t>(rng() % (len + 20)));
}

// The fixed seed and plain modulo arithmetic give the same frames on each run, whereas the
// standard distributions may differ between libraries.
TEST(PacketFuzz, MutatedFramesStayInsideTheirBytes) {
    std::mt19937 rng(20240601);
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& s : kChecksumSeeds) seeds.push_back(hex_bytes(s.hex));
    for (const auto& s : kSlicingSeeds) seeds.push_back(hex_bytes(s.hex));
    for (int round = 0; round < 150; ++round) {
        for (const auto& seed : seeds) {
            exercise(seed, rng);
            // Stops at the first broken frame; without this the loop would go on after an ASSERT_
            // inside exercise.
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
