/*
 * Builds test frames from the inside out: AVPs are encoded and padded first, a message header is
 * put before their concatenation, and a transport builder wraps the result in Ethernet and IPv4.
 * Each layer computes its length field from the size of the bytes handed to it, so a caller who
 * wants a wrong length has to patch the bytes or pass a hand-made AVP. The functions share no
 * state and return new vectors, and the checksum fields stay zero.
 */
#pragma once
// Diameter and RADIUS messages built as byte arrays (RFC 6733 section 3, RFC 2865 section 3) and the
// UDP, TCP and SCTP packets around them; shared by the unit tests and the fuzz target.

#include <cstdint>
#include <string_view>
#include <vector>

using pktveil_test_bytes = std::vector<std::uint8_t>;

// Writes the low width bytes of v, most significant first, and drops higher bits: 316 in three
// bytes is 00 01 3c. The width may be at most 4, the size of v.
inline void pktveil_test_put_be(pktveil_test_bytes& out, std::uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline pktveil_test_bytes pktveil_test_text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One AVP with its padding; a vendor id of 0 leaves the vendor bit clear.
inline pktveil_test_bytes pktveil_test_avp(std::uint32_t code, const pktveil_test_bytes& value,
                                           std::uint32_t vendor = 0, std::uint8_t flags = 0x40) {
    pktveil_test_bytes out;
    pktveil_test_put_be(out, code, 4);
    out.push_back(vendor != 0 ? static_cast<std::uint8_t>(flags | 0x80) : flags);
    const std::uint32_t header = vendor != 0 ? 12 : 8;
    // The length counts header and value but not the padding: the value "ab" gives 10, although
    // the AVP takes 12 bytes.
    pktveil_test_put_be(out, header + static_cast<std::uint32_t>(value.size()), 3);
    if (vendor != 0) pktveil_test_put_be(out, vendor, 4);
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0) out.push_back(0);
    return out;
}

// A string literal is measured up to its first NUL, so values holding zero bytes have to use the
// byte overload.
inline pktveil_test_bytes pktveil_test_avp(std::uint32_t code, std::string_view text, std::uint32_t vendor = 0) {
    return pktveil_test_avp(code, pktveil_test_text_bytes(text), vendor);
}

inline pktveil_test_bytes pktveil_test_u32_avp(std::uint32_t code, std::uint32_t v) {
    pktveil_test_bytes value;
    pktveil_test_put_be(value, v, 4);
    return pktveil_test_avp(code, value);
}

inline pktveil_test_bytes pktveil_test_grouped(std::uint32_t code, const std::vector<pktveil_test_bytes>& inner,
                                               std::uint32_t vendor = 0) {
    pktveil_test_bytes value;
    // The inner AVPs arrive padded, and that padding counts towards the group's length: inner AVPs
    // of 12 and 20 bytes give a length of 40 with the 8-byte header.
    for (const auto& a : inner) value.insert(value.end(), a.begin(), a.end());
    return pktveil_test_avp(code, value, vendor);
}

// Header (version 1, request flag, command, application, hop-by-hop and end-to-end ids) and the AVPs.
inline pktveil_test_bytes pktveil_test_diameter(std::uint32_t command, const std::vector<pktveil_test_bytes>& avps,
                                                std::uint32_t application = 16777251) {
    pktveil_test_bytes body;
    for (const auto& a : avps) body.insert(body.end(), a.begin(), a.end());
    pktveil_test_bytes out = {1};
    // The message length includes the 20-byte header itself, so a message without AVPs says 20.
    pktveil_test_put_be(out, 20 + static_cast<std::uint32_t>(body.size()), 3);
    out.push_back(0x80);
    pktveil_test_put_be(out, command, 3);
    pktveil_test_put_be(out, application, 4);
    pktveil_test_put_be(out, 0x11223344, 4);
    pktveil_test_put_be(out, 0x55667788, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Ethernet + IPv4 (192.0.2.10 -> 192.0.2.53) + the transport header given, around `payload`.
inline pktveil_test_bytes pktveil_test_ip_packet(std::uint8_t protocol, const pktveil_test_bytes& transport,
                                                 const pktveil_test_bytes& payload) {
    pktveil_test_bytes p = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02, 0x02, 0x00, 0x5e, 0x10, 0x00, 0x01, 0x08, 0x00};
    // The IPv4 total length leaves out the 14 Ethernet bytes, and just its low 16 bits are
    // written, so a packet has to stay below 65536 bytes.
    const std::uint32_t ip_len = 20 + static_cast<std::uint32_t>(transport.size() + payload.size());
    const std::uint8_t ip[] = {0x45, 0x00, static_cast<std::uint8_t>(ip_len >> 8), static_cast<std::uint8_t>(ip_len),
                               0x00, 0x01, 0x00, 0x00, 0x40, protocol, 0x00, 0x00, 192, 0, 2, 10, 192, 0, 2, 53};
    p.insert(p.end(), std::begin(ip), std::end(ip));
    p.insert(p.end(), transport.begin(), transport.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

inline pktveil_test_bytes pktveil_test_udp(std::uint16_t sport, std::uint16_t dport, const pktveil_test_bytes& payload) {
    pktveil_test_bytes udp;
    pktveil_test_put_be(udp, sport, 2);
    pktveil_test_put_be(udp, dport, 2);
    pktveil_test_put_be(udp, 8 + static_cast<std::uint32_t>(payload.size()), 2);
    pktveil_test_put_be(udp, 0, 2);
    return pktveil_test_ip_packet(17, udp, payload);
}

inline pktveil_test_bytes pktveil_test_tcp(std::uint16_t sport, std::uint16_t dport, const pktveil_test_bytes& payload) {
    pktveil_test_bytes tcp;
    pktveil_test_put_be(tcp, sport, 2);
    pktveil_test_put_be(tcp, dport, 2);
    pktveil_test_put_be(tcp, 1000, 4);
    pktveil_test_put_be(tcp, 1, 4);
    // Data offset of five words, PSH and ACK set, then window, checksum and urgent pointer.
    tcp.insert(tcp.end(), {0x50, 0x18, 0x20, 0x00, 0, 0, 0, 0});
    return pktveil_test_ip_packet(6, tcp, payload);
}

// SCTP common header and one DATA chunk (flags: 0x03 a whole message, 0x02 its first piece, 0x01 its last).
inline pktveil_test_bytes pktveil_test_sctp(const pktveil_test_bytes& user_data, std::uint8_t flags = 0x03) {
    pktveil_test_bytes sctp;
    pktveil_test_put_be(sctp, 3868, 2);
    pktveil_test_put_be(sctp, 3868, 2);
    pktveil_test_put_be(sctp, 0x01020304, 4);
    pktveil_test_put_be(sctp, 0, 4);
    sctp.push_back(0);
    sctp.push_back(flags);
    // The chunk length covers the 16-byte chunk header and the user data but not the padding,
    // which is why the padding goes into a separate copy below.
    pktveil_test_put_be(sctp, 16 + static_cast<std::uint32_t>(user_data.size()), 2);
    pktveil_test_put_be(sctp, 1, 4);
    pktveil_test_put_be(sctp, 0, 4);
    // 46 is the payload protocol identifier of Diameter over clear-text SCTP.
    pktveil_test_put_be(sctp, 46, 4);
    pktveil_test_bytes data = user_data;
    while (data.size() % 4 != 0) data.push_back(0);
    return pktveil_test_ip_packet(132, sctp, data);
}
