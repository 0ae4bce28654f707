#pragma once
// Bounds-checked big-endian reads and writes over packet bytes. Every multi-byte access to packet data
// goes through these: a packet may carry any sequence of octets and lie about its lengths.

#include <cstddef>
#include <cstdint>
#include <span>

[[nodiscard]] inline bool pktveil_read_u8(std::span<const std::uint8_t> b, std::size_t off, std::uint8_t* out) {
    if (off >= b.size()) return false;
    *out = b[off];
    return true;
}

[[nodiscard]] inline bool pktveil_read_be16(std::span<const std::uint8_t> b, std::size_t off, std::uint16_t* out) {
    if (off > b.size() || b.size() - off < 2) return false;
    *out = static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
    return true;
}

[[nodiscard]] inline bool pktveil_read_be24(std::span<const std::uint8_t> b, std::size_t off, std::uint32_t* out) {
    if (off > b.size() || b.size() - off < 3) return false;
    *out = (std::uint32_t{b[off]} << 16) | (std::uint32_t{b[off + 1]} << 8) | b[off + 2];
    return true;
}

[[nodiscard]] inline bool pktveil_read_be32(std::span<const std::uint8_t> b, std::size_t off, std::uint32_t* out) {
    if (off > b.size() || b.size() - off < 4) return false;
    *out = (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
           b[off + 3];
    return true;
}

[[nodiscard]] inline bool pktveil_write_be16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v) {
    if (off > b.size() || b.size() - off < 2) return false;
    b[off] = static_cast<std::uint8_t>(v >> 8);
    b[off + 1] = static_cast<std::uint8_t>(v);
    return true;
}

[[nodiscard]] inline bool pktveil_write_be32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
    if (off > b.size() || b.size() - off < 4) return false;
    b[off] = static_cast<std::uint8_t>(v >> 24);
    b[off + 1] = static_cast<std::uint8_t>(v >> 16);
    b[off + 2] = static_cast<std::uint8_t>(v >> 8);
    b[off + 3] = static_cast<std::uint8_t>(v);
    return true;
}

// True when [off, off + len) lies inside a buffer of `size` bytes, without overflow.
[[nodiscard]] inline bool pktveil_range_fits(std::size_t size, std::size_t off, std::size_t len) {
    return off <= size && len <= size - off;
}
