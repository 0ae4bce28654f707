/*
 * Builds the small inputs the patcher tests share. The packet builder puts fixed 14-byte Ethernet,
 * 20-byte IPv4 and 8-byte UDP headers before a payload, which is why tests address their payload
 * from offset 42. The label writer fills such a payload with a DNS name, and the remaining helpers
 * make a rule for one transform and read packet bytes back as a string.
 */
#pragma once
// Helpers of the patcher tests: UDP packets built around a payload, rules, and field lookup.

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/dissect_helpers.h"
#include "rules/rules.h"

// Ethernet + IPv4 (192.0.2.10 -> 192.0.2.53) + UDP around `payload`; checksums left zero (unchecked).
inline std::vector<std::uint8_t> pktveil_test_udp_packet(std::uint16_t sport, std::uint16_t dport,
                                                         const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> p = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02, 0x02,
                                   0x00, 0x5e, 0x10, 0x00, 0x01, 0x08, 0x00};
    // The IP total length covers its own header, the UDP header and the payload: 2 payload bytes
    // give 30. The field has 16 bits, so a payload can have at most 65507 bytes.
    const std::size_t ip_len = 20 + 8 + payload.size();
    // The layout is fixed: total length is at packet offsets 16 and 17 and the protocol at 23,
    // which http_packet relies on when it turns this header into a TCP one.
    const std::uint8_t ip[] = {0x45,
                               0x00,
                               static_cast<std::uint8_t>(ip_len >> 8),
                               static_cast<std::uint8_t>(ip_len),
                               0x00,
                               0x01,
                               0x00,
                               0x00,
                               0x40,
                               0x11,
                               0x00,
                               0x00,
                               192,
                               0,
                               2,
                               10,
                               192,
                               0,
                               2,
                               53};
    p.insert(p.end(), std::begin(ip), std::end(ip));
    const std::size_t udp_len = 8 + payload.size();
    const std::uint8_t udp[] = {static_cast<std::uint8_t>(sport >> 8),
                                static_cast<std::uint8_t>(sport),
                                static_cast<std::uint8_t>(dport >> 8),
                                static_cast<std::uint8_t>(dport),
                                static_cast<std::uint8_t>(udp_len >> 8),
                                static_cast<std::uint8_t>(udp_len),
                                0,
                                0};
    p.insert(p.end(), std::begin(udp), std::end(udp));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Appends a name in DNS label form (no terminator).
inline void pktveil_test_put_labels(std::vector<std::uint8_t>& out, std::string_view dotted) {
    std::size_t start = 0;
    // The last label has no dot after it, so it runs to the end of the string, and start then
    // moves past the size and ends the loop. "x.y" gives 1, 'x', 1, 'y'. An empty name or a
    // trailing dot adds a zero byte, which reads as a terminator.
    while (start <= dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string_view::npos) dot = dotted.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                   dotted.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
}

inline pktveil_rule pktveil_test_rule(pktveil_transform_kind kind) {
    // Fields other than the transform keep their defaults; a test that needs more, such as a mask
    // character, sets it on the returned rule.
    pktveil_rule r;
    r.transform = kind;
    return r;
}

inline std::string pktveil_test_bytes_text(const pktveil_packet_context& pkt, int start, int length) {
    // Copies by length, so zero bytes and label length bytes come through. The range is not
    // checked and has to lie inside the packet.
    return std::string(reinterpret_cast<const char*>(pkt.data + start), static_cast<std::size_t>(length));
}
