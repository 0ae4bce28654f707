#pragma once
// Scrambling constants and width helpers shared by the IPv4, IPv6 and MAC allocators (module-internal).
//
// The constants are arbitrary but fixed, so the same input always yields the same output. Side
// conditions: r3 is no multiple of 16 and r7 no multiple of 36 or 28 (those rotations never return the
// original prefix); a1 != a2; sigma is odd; the four IPv6 seed increments differ; m1 and m2 are
// different non-zero masks; f5 lies outside private, loopback, multicast and special-purpose space.

#include <cstdint>

namespace pktveil_scramble {

inline constexpr std::uint32_t kR1 = 3, kR2 = 7, kR3 = 5, kR4 = 11, kR5 = 13, kR6 = 17, kR7 = 19, kR8 = 9,
                               kR9 = 23;
inline constexpr std::uint32_t kA1 = 0x00009e37U, kA2 = 0x7f4a7c15U, kA3 = 0x2545f491U;
inline constexpr std::uint32_t kSigma = 0x61c88647U;
inline constexpr std::uint32_t kM1 = 0x5a, kM2 = 0xa5;
inline constexpr std::uint32_t kF5 = 45;
inline constexpr std::uint32_t kSearchTries = 4096;

// The DNS roots map into 204.61.0.0/16 (IPv4) and 2001:db8:5eed::/48 (IPv6).
inline constexpr std::uint32_t kIpv4RootOctet1 = 204, kIpv4RootOctet2 = 61;
inline constexpr std::uint16_t kIpv6RootGroup2 = 0x5eed;

inline constexpr std::uint32_t kE0 = 0x95, kE1 = 0x1d3b, kE2 = 0x2c51, kE3 = 0x3e67, kE4 = 0x4a7d,
                               kE5 = 0x5b93, kE6 = 0x6ca9, kE7 = 0x2c51, kE8 = 0x3e67;
inline constexpr std::uint32_t kB1 = 0x5bd1, kB2 = 0x27d4eb2dU, kB3 = 0x165667b1U;
inline constexpr std::uint32_t kIncW = 0x9e3779b9U, kIncY = 0x85ebca6bU, kIncB = 0xc2b2ae35U,
                               kIncX = 0x27d4eb2fU;
inline constexpr std::uint32_t kC0 = 0x3c6e, kC1 = 0x1b87, kC2 = 0x0d2f, kC3 = 0x6a09;
inline constexpr std::uint16_t kUlaFallbackGroup0 = 0xfd5a;

// Decimal width classes of an octet: 0-9, 10-99, 100-255.
inline constexpr std::uint32_t kDecBase[3] = {0, 10, 100};
inline constexpr std::uint32_t kDecSize[3] = {10, 90, 156};
// Last-octet classes stop at 253 so that 254 and 255 are never handed out.
inline constexpr std::uint32_t kLastBase[3] = {0, 10, 100};
inline constexpr std::uint32_t kLastEnd[3] = {9, 99, 253};

constexpr int dec_width(std::uint32_t x) { return x <= 9 ? 0 : (x <= 99 ? 1 : 2); }

// v, or the next value of [first, last] (wrapping) when v equals avoid.
constexpr std::uint32_t step_past(std::uint32_t v, std::uint32_t avoid, std::uint32_t first,
                                  std::uint32_t last) {
    if (v != avoid) return v;
    return v >= last ? first : v + 1;
}

// Hex-width modulus of a non-zero 16-bit group: a value built from it lies in 1..H.
constexpr std::uint32_t hex_modulus(std::uint32_t x) {
    return x <= 0xf ? 0xf : (x <= 0xff ? 0xff : (x <= 0xfff ? 0xfff : 0xffff));
}

}  // namespace pktveil_scramble
