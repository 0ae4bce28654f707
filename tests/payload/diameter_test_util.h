#pragma once
// A packet context over a record of the bytes built by payload/diameter_frames.h, for the unit tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/run_context.h"
#include "payload/diameter.h"
#include "payload/diameter_frames.h"
#include "pipeline/packet_context.h"
#include "platform/capture.h"

// A packet context over `bytes` (Ethernet), owning the record they sit in.
struct pktveil_test_packet {
    pktveil_record_ptr rec = pktveil_record_new();
    pktveil_packet_context pkt;

    pktveil_test_packet(pktveil_run_context& run, const pktveil_test_bytes& bytes, std::uint32_t number = 1) {
        EXPECT_TRUE(pktveil_record_set_packet(*rec, bytes, static_cast<std::uint32_t>(bytes.size()), 1));
        const std::span<std::uint8_t> b = pktveil_record_bytes(*rec);
        pktveil_packet_context_init(pkt, &run, rec.get(), b.data(), static_cast<std::uint32_t>(bytes.size()), number);
    }
    pktveil_test_bytes bytes() const { return {pkt.data, pkt.data + pkt.len}; }
};

// Offset of `needle` in `hay`, or npos.
inline std::size_t pktveil_test_find(const pktveil_test_bytes& hay, std::string_view needle) {
    const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                                [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

// Runs the Diameter or RADIUS value rewriting over one frame; true when the rewriting succeeded, with the
// frame's bytes afterwards in `after`.
template <typename Rewrite>
[[nodiscard]] bool pktveil_test_rewrite_frame(pktveil_run_context& run, const pktveil_test_bytes& frame,
                                              Rewrite rewrite, pktveil_test_bytes* after) {
    pktveil_test_packet p(run, frame);
    p.pkt.is_diameter = 1;   // each rewriter reads only its own flag
    p.pkt.is_radius = 1;
    const bool ok = rewrite(p.pkt);
    *after = p.bytes();
    return ok;
}
