// libFuzzer target over the slicing and checksum code (not part of the CMake build). First input byte
// picks the encapsulation, the rest is the frame. Build and run from the repository root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc tests/slicing/fuzz/packet_fuzzer.cpp
//   \
//     src/repair/checksum_ip.cpp src/repair/checksum_link.cpp src/slicing/boundary.cpp \
//     src/slicing/boundary_tunnels.cpp src/slicing/locate.cpp src/slicing/policy.cpp src/slicing/classify.cpp
//     \ src/platform/checksum_lib.cpp $(pkg-config --cflags --libs wireshark) -o packet_fuzzer
//   ./packet_fuzzer -max_total_time=120

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/run_context.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr int kEncaps[] = {1, 7, 15, 25, 129, 130, 174, 210};
    const int encap = kEncaps[data[0] % 8];
    const std::vector<std::uint8_t> frame(data + 1, data + size);
    const std::span<const std::uint8_t> bytes(frame);
    for (std::uint32_t policy = 0; policy <= 3; ++policy) {
        if (pktveil_compute_output_snaplen_bytes(bytes, encap, 0, policy, nullptr) > frame.size())
            __builtin_trap();
    }
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    (void)pktveil_transport_payload_span_bytes(bytes, encap, 4, &offset, &length);
    (void)pktveil_transport_payload_offset_bytes(bytes, encap, &offset);
    std::vector<std::uint8_t> work = frame;
    pktveil_checksum_outcome out;
    (void)pktveil_fixup_checksum_bytes(work, frame, encap, &out);
    for (std::uint32_t at = 0; at <= frame.size() && at < 64; ++at) {
        for (int depth = 0; depth <= 8; depth += 4) {
            if (pktveil_adaptive_preserve_from_l3(bytes, at, 0x86dd, depth) > frame.size()) __builtin_trap();
            if (pktveil_adaptive_preserve_from_l2tp(bytes, at, depth) > frame.size()) __builtin_trap();
            if (pktveil_adaptive_preserve_from_nsh(bytes, at, depth) > frame.size()) __builtin_trap();
        }
        std::uint32_t m = 0;
        std::uint32_t e = 0;
        std::uint8_t fill = 0;
        std::uint8_t type = 0;
        (void)pktveil_rtp_silence_range(bytes, at, static_cast<std::uint32_t>(frame.size()), &m, &e, &fill,
                                        &type);
    }
    return 0;
}
