#pragma once
// Test input with printable runs of every length at a chosen density.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// Random bytes where printable ones (separators among them) come with the given share, with runs of
// every length around the 4- and 512-byte limits now and then.
inline std::vector<std::uint8_t> random_text_bytes(std::mt19937& rng, std::size_t size, double printable_share) {
    std::vector<std::uint8_t> out;
    std::bernoulli_distribution printable(printable_share);
    std::uniform_int_distribution<int> any(0, 255);
    std::uniform_int_distribution<int> text(0x20, 0x7E);
    std::uniform_int_distribution<int> long_run(0, 200);
    while (out.size() < size) {
        if (long_run(rng) == 0) {
            const std::size_t length = std::uniform_int_distribution<std::size_t>(500, 1100)(rng);
            for (std::size_t k = 0; k < length; ++k) out.push_back(static_cast<std::uint8_t>(k % 97 == 0 ? ' ' : 'a' + k % 26));
            continue;
        }
        int b = any(rng);
        if (printable(rng)) {
            b = text(rng);
        } else {
            while (b >= 0x20 && b <= 0x7E) b = any(rng);
        }
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}
