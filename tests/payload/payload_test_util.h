/*
 * Builds whole packets in memory so the payload code can be tested without a capture file. A
 * transport builder writes its own header and hands it with the payload to the IPv4 builder, which
 * puts fixed link and network headers in front. The resulting frame goes into a record, and the
 * packet context then points at the record's bytes, so what a pass rewrites can be read back as
 * text. Header sizes are constant, so payload offsets are too: 42 for UDP, 54 for TCP, 46 for the
 * first SCTP chunk. Checksum fields stay zero throughout.
 */
#pragma once
// Helpers of the payload tests: frames built around a payload (Ethernet, IPv4, UDP/TCP/SCTP), packet
// contexts over records built in memory, and rules with the SIP lists set.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_context.h"
#include "pipeline/packet_context.h"
#include "platform/capture.h"
#include "repair/checksum.h"
#include "rules/rules.h"

// A string literal arrives here through string_view, so it ends at its first NUL; text with an
// embedded NUL needs a view with an explicit length.
inline std::vector<std::uint8_t> pktveil_test_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Ethernet + IPv4 (192.0.2.10 -> 192.0.2.53, protocol `proto`) + `transport` + `payload`.
inline std::vector<std::uint8_t> pktveil_test_ipv4_frame(std::uint8_t proto,
                                                         const std::vector<std::uint8_t>& transport,
                                                         const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> p = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02, 0x02,
                                   0x00, 0x5e, 0x10, 0x00, 0x01, 0x08, 0x00};
    // The IPv4 total length leaves out the 14 Ethernet bytes: 20 payload bytes over UDP give 20 +
    // 8 + 20 = 48. Only the low 16 bits reach the header, so the sum must stay at or below 65535.
    const std::size_t ip_len = 20 + transport.size() + payload.size();
    // 0x45 is version 4 with a header of five 32-bit words, matching the 20 above. Flags and
    // fragment offset are zero, so the packet is a complete datagram.
    const std::uint8_t ip[] = {0x45,
                               0x00,
                               static_cast<std::uint8_t>(ip_len >> 8),
                               static_cast<std::uint8_t>(ip_len),
                               0x00,
                               0x01,
                               0x00,
                               0x00,
                               0x40,
                               proto,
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
    p.insert(p.end(), transport.begin(), transport.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

inline std::vector<std::uint8_t> pktveil_test_udp_frame(std::uint16_t sport, std::uint16_t dport,
                                                        const std::vector<std::uint8_t>& payload) {
    // The UDP length counts its own header, so 20 payload bytes give 28. The checksum of zero
    // written below means "none computed" over IPv4.
    const std::size_t udp_len = 8 + payload.size();
    return pktveil_test_ipv4_frame(
        17,
        {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport),
         static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport),
         static_cast<std::uint8_t>(udp_len >> 8), static_cast<std::uint8_t>(udp_len), 0, 0},
        payload);
}

inline std::vector<std::uint8_t> pktveil_test_tcp_frame(std::uint16_t sport, std::uint16_t dport,
                                                        const std::vector<std::uint8_t>& payload,
                                                        std::uint32_t seq = 1) {
    // 0x50 gives a data offset of five words, so the payload follows directly after these 20
    // bytes; options would need a larger value. 0x18 sets PSH and ACK. To continue a stream, pass
    // the previous seq plus the previous payload size.
    return pktveil_test_ipv4_frame(6,
                                   {static_cast<std::uint8_t>(sport >> 8),
                                    static_cast<std::uint8_t>(sport),
                                    static_cast<std::uint8_t>(dport >> 8),
                                    static_cast<std::uint8_t>(dport),
                                    static_cast<std::uint8_t>(seq >> 24),
                                    static_cast<std::uint8_t>(seq >> 16),
                                    static_cast<std::uint8_t>(seq >> 8),
                                    static_cast<std::uint8_t>(seq),
                                    0,
                                    0,
                                    0,
                                    1,
                                    0x50,
                                    0x18,
                                    0x20,
                                    0x00,
                                    0,
                                    0,
                                    0,
                                    0},
                                   payload);
}

// SCTP common header (ports, zero tag and checksum) followed by `chunks` as given.
inline std::vector<std::uint8_t> pktveil_test_sctp_frame(std::uint16_t sport, std::uint16_t dport,
                                                         const std::vector<std::uint8_t>& chunks) {
    return pktveil_test_ipv4_frame(
        132,
        {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport),
         static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport), 0, 0, 0, 0, 0, 0, 0, 0},
        chunks);
}

// One DATA chunk (RFC 9260 section 3.3.1) carrying `data`, padded to four bytes.
inline std::vector<std::uint8_t> pktveil_test_sctp_data_chunk(const std::vector<std::uint8_t>& data) {
    // The chunk length covers the 16 header bytes and the data but not the padding: 5 data bytes
    // give length 21 in a vector of 24 bytes. It is therefore taken before the padding loop runs.
    const std::size_t length = 16 + data.size();
    // Type 0 is DATA, and flags 3 set both the beginning and ending bits, so the chunk carries one
    // unfragmented message. The last four bytes are the payload protocol identifier, 46 being the
    // number registered for Diameter.
    std::vector<std::uint8_t> c = {0,
                                   3,
                                   static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length),
                                   0,
                                   0,
                                   0,
                                   1,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   46};
    c.insert(c.end(), data.begin(), data.end());
    while (c.size() % 4 != 0) c.push_back(0);
    return c;
}

// A packet context over a record built in memory; the record owns the bytes.
struct pktveil_test_packet {
    // Declared before pkt, so it is destroyed after the context that points into it.
    pktveil_record_ptr rec;
    pktveil_packet_context pkt;

    // The context receives the address of run, so run should outlive this object. The default
    // encapsulation fits the frame builders above, which all start with an Ethernet header.
    pktveil_test_packet(pktveil_run_context& run, const std::vector<std::uint8_t>& frame,
                        std::uint32_t number = 1, int encap = PKTVEIL_ENCAP_ETHERNET)
        : rec(pktveil_record_new(frame.size() + 16)) {
        (void)pktveil_record_set_packet(*rec, frame, static_cast<std::uint32_t>(frame.size()), encap);
        // Taken only after the frame has been stored, and from the record instead of the argument,
        // so a temporary frame may be passed in.
        const std::span<std::uint8_t> bytes = pktveil_record_bytes(*rec);
        pktveil_packet_context_init(pkt, &run, rec.get(), bytes.data(),
                                    static_cast<std::uint32_t>(bytes.size()), number);
    }

    // Copies pkt.len bytes, NULs and binary headers included, so a position in the string equals
    // the offset in the packet.
    std::string text() const { return std::string(reinterpret_cast<const char*>(pkt.data), pkt.len); }
    // A start beyond the packet's end makes substr throw, while a length running past the end is
    // cut short.
    std::string text(std::size_t start, std::size_t length) const { return text().substr(start, length); }
};

// The SIP lists a VoIP rules document sets.
inline void pktveil_test_sip_lists(pktveil_run_context& run) {
    run.sip_payload_rewrites = true;
    pktveil_rules_state& r = *run.rules;
    r.sip_payload_signatures = {"SIP/2.0"};
    // The needle index is not built here; a search then has to work from the list itself.
    r.sip_payload_needles = {"INVITE sip:", "REGISTER sip:", "SIP/2.0 ", "BYE sip:", "ACK sip:"};
    // Methods end in a blank and header names in a colon, so a longer word that merely begins the
    // same way does not match.
    r.sip_line_prefixes = {"SIP/2.0 ", "INVITE ", "REGISTER ", "ACK ",     "BYE ",  "CANCEL ", "OPTIONS ",
                           "Via:",     "From:",   "To:",       "Call-ID:", "CSeq:", "Contact:"};
}
