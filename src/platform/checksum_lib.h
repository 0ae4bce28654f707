#pragma once
// The utility library's Internet checksum (RFC 1071) and CRC-32C (RFC 9260 appendix A), over plain bytes.

#include <cstdint>
#include <span>

// One's-complement checksum over the concatenation of `parts` (at most 4, each under 2 GiB), as the
// 16-bit value to store big-endian. Checksumming bytes that already hold the stored value gives 0.
std::uint16_t pktveil_internet_checksum(std::span<const std::span<const std::uint8_t>> parts);

// Same over one run of bytes.
std::uint16_t pktveil_internet_checksum(std::span<const std::uint8_t> bytes);

// Standard CRC-32C (Castagnoli) of `bytes`: "123456789" gives 0xE3069283.
std::uint32_t pktveil_crc32c(std::span<const std::uint8_t> bytes);

// Same over the concatenation of `parts`.
std::uint32_t pktveil_crc32c(std::span<const std::span<const std::uint8_t>> parts);
