#pragma once
// Address text forms of the utility library (RFC 5952 for IPv6).

#include <cstddef>
#include <cstdint>
#include <span>

// Buffer size that holds any IPv6 text plus its terminator.
inline constexpr std::size_t PKTVEIL_IPV6_TEXT_MAX = 46;

// Writes the RFC 5952 text of a 16-byte IPv6 address into out; false when it does not fit.
[[nodiscard]] bool pktveil_ipv6_to_text(std::span<const std::uint8_t, 16> addr, char* out,
                                        std::size_t out_size);
