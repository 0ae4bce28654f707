/*
 * Wraps wsutil's IPv6 formatter with checks on buffer and result.
 */
#include "platform/address_text.h"

#include <wsutil/inet_addr.h>

bool pktveil_ipv6_to_text(std::span<const std::uint8_t, 16> addr, char* out, std::size_t out_size) {
    if (out == nullptr || out_size < WS_INET6_ADDRSTRLEN) return false;
    // Cleared first, so stale text cannot pass the emptiness check below.
    out[0] = '\0';
    const char* text = ws_inet_ntop6(addr.data(), out, out_size);
    return text != nullptr && out[0] != '\0';
}
