// Adaptive boundary through UDP-port tunnels (Teredo, VXLAN, VXLAN-GPE, Geneve, GTP, L2TP) and GRE
// (with ERSPAN): the encapsulated headers are kept, the payload behind the innermost one is not.

#include <algorithm>

#include "pipeline/byte_io.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"
#include "slicing/slicing_rules.h"

namespace {

// Finds how many leading bytes to keep when a UDP or GRE header starts at offset t. The two public
// rules first size that header, then pick a tunnel by port or by GRE protocol type; the tunnel
// helper steps over its own header and hands the inner packet back to the shared
// pktveil_adaptive_preserve_from_* walkers with a raised depth. Offsets built from lengths in the
// packet are summed in 64 bits and clamped to the byte count, so an oversized length ends at the
// end of the capture and cannot wrap. Results are combined with std::max, so an inner walk cannot
// pull the boundary back into a header already passed.
std::uint32_t clamp_to(std::uint64_t value, std::uint32_t len) {
    return value < len ? static_cast<std::uint32_t>(value) : len;
}

// RFC 4380 section 5.1.1: origin and authentication indicators may precede the IPv6 packet.
std::uint32_t teredo_rule(std::span<const std::uint8_t> bytes, std::uint32_t u, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    std::uint64_t pos = u;
    // At most four indicators are skipped, which bounds the work on crafted or repeated ones. An
    // indicator starts with a zero byte, so a high nibble of 6 can only be the IPv6 header itself.
    for (int indicator = 0; indicator < 4; ++indicator) {
        // pos may already lie past len after a long indicator; testing that first keeps the
        // unsigned len - pos from wrapping.
        if (pos > len || len - pos < 2 || (bytes[pos] >> 4) == 6) break;
        std::uint16_t type = 0;
        (void)pktveil_read_be16(bytes, static_cast<std::size_t>(pos), &type);
        if (type == 0x0000) {
            pos += 8;
        } else if (type == 0x0001) {
            // The two length bytes at pos + 2 and pos + 3 may only be read once the 13 fixed bytes
            // are present. With lengths 4 and 16 the indicator takes 13 + 4 + 16 = 33 bytes.
            if (len - pos < 13) return clamp_to(pos + 13, len);
            pos += 13u + bytes[pos + 2] + bytes[pos + 3];
        } else {
            break;
        }
    }
    const std::uint32_t reached = clamp_to(pos, len);
    // Anything other than IPv6 here is not followed, and the boundary stays behind the indicators.
    if (reached < len && (bytes[reached] >> 4) == 6) {
        return std::max(reached,
                        pktveil_adaptive_preserve_from_l3(bytes, reached, PKTVEIL_ETHERTYPE_IPV6, depth + 2));
    }
    return reached;
}

// RFC 7348: 8-byte VXLAN header, then an Ethernet frame.
std::uint32_t vxlan_rule(std::span<const std::uint8_t> bytes, std::uint32_t t, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    // t is the UDP header, so 16 covers 8 bytes of UDP and 8 of VXLAN: with t = 34 the inner frame
    // starts at 50.
    const std::uint64_t inner = std::uint64_t{t} + 16;
    if (inner >= len) return clamp_to(inner, len);
    const std::uint32_t i = static_cast<std::uint32_t>(inner);
    return std::max(i, pktveil_adaptive_preserve_from_ethernet(bytes, i, depth + 2));
}

// VXLAN-GPE: the next-protocol byte names what follows the 8-byte header.
std::uint32_t vxlan_gpe_rule(std::span<const std::uint8_t> bytes, std::uint32_t t, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    const std::uint32_t i = clamp_to(std::uint64_t{t} + 16, len);
    // Returning early when nothing follows the header also keeps the read of bytes[t + 11] in
    // range.
    if (!pktveil_range_fits(len, t, 12) || i >= len) return i;
    std::uint32_t inner = i;
    // Byte 3 of the GPE header, behind the 8 UDP bytes. An unlisted value leaves inner at i, so
    // only the tunnel header is kept.
    switch (bytes[t + 11]) {
        case 1:
            inner = pktveil_adaptive_preserve_from_l3(bytes, i, PKTVEIL_ETHERTYPE_IPV4, depth + 2);
            break;
        case 2:
            inner = pktveil_adaptive_preserve_from_l3(bytes, i, PKTVEIL_ETHERTYPE_IPV6, depth + 2);
            break;
        case 3:
            inner = pktveil_adaptive_preserve_from_ethernet(bytes, i, depth + 2);
            break;
        case 4:
            inner = pktveil_adaptive_preserve_from_nsh(bytes, i, depth + 2);
            break;
        case 5:
            // At depth 6 an MPLS stack is not entered, and the boundary stays at its first byte.
            if (depth != 6) inner = pktveil_adaptive_preserve_from_mpls(bytes, i, depth + 2);
            break;
        default:
            break;
    }
    return std::max(i, inner);
}

// RFC 8926: 8-byte Geneve header plus options, protocol type as an ethertype.
std::uint32_t geneve_rule(std::span<const std::uint8_t> bytes, std::uint32_t t, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (!pktveil_range_fits(len, t, 16)) return len;
    // The low six bits count option words of 4 bytes. With t = 34 and a count of 2, the inner
    // packet starts at 34 + 16 + 8 = 58.
    const std::uint32_t i = clamp_to(std::uint64_t{t} + 16 + (bytes[t + 8] & 0x3Fu) * 4, len);
    std::uint16_t type = 0;
    (void)pktveil_read_be16(bytes, t + 10, &type);
    std::uint32_t inner = i;
    // 0x6558 marks a bridged Ethernet frame. Types other than this, IPv4 and IPv6 stop the walk at
    // i, behind the options.
    if (type == 0x6558) {
        inner = pktveil_adaptive_preserve_from_ethernet(bytes, i, depth + 2);
    } else if (type == PKTVEIL_ETHERTYPE_IPV4 || type == PKTVEIL_ETHERTYPE_IPV6) {
        inner = pktveil_adaptive_preserve_from_l3(bytes, i, type, depth + 2);
    }
    return std::max(i, inner);
}

// 3GPP TS 29.281 / 29.274: GTPv1 with optional sequence, N-PDU and extension headers; GTPv2 with TEID.
std::uint32_t gtp_rule(std::span<const std::uint8_t> bytes, std::uint32_t t, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (!pktveil_range_fits(len, t, 16)) return len;
    // u is the first GTP byte; the range check above guarantees that it and the seven bytes behind
    // it exist.
    const std::uint32_t u = t + 8;
    const std::uint8_t flags = bytes[u];
    const std::uint8_t version = flags >> 5;
    std::uint64_t header_length = 8;
    if (version == 1) {
        // Any one of the three low flags brings in the whole 4-byte optional block, even if only
        // one of its fields is in use.
        if ((flags & 0x07) != 0) header_length = 12;
        // The extension flag is one of those three, so header_length is already 12 here and cursor
        // equals u + header_length; the loop advances both by the same amount to keep that true.
        if ((flags & 0x04) != 0) {
            if (!pktveil_range_fits(len, u, 12)) return len;
            std::uint8_t next_type = bytes[u + 11];
            std::uint64_t cursor = std::uint64_t{u} + 12;
            while (next_type != 0 && cursor < len) {
                const std::uint32_t units = bytes[cursor];
                // A zero length would leave cursor in place and loop forever, so the walk ends
                // just behind the length byte.
                if (units == 0) return std::max(u, clamp_to(cursor + 1, len));
                const std::uint64_t end = cursor + 4u * units;
                if (end > len) return len;
                // The last byte of an extension names the next one. With units = 1 it is read at
                // cursor + 3, and the next extension starts at cursor + 4.
                next_type = bytes[end - 1];
                cursor = end;
                header_length += 4u * units;
            }
        }
    } else if (version == 2) {
        header_length = (flags & 0x08) != 0 ? 12 : 8;
    }
    const std::uint32_t i = clamp_to(u + header_length, len);
    // Only a GTPv1 G-PDU carries a user packet; behind any other header lie information elements
    // (location, identities), which a first byte of 0x4_ or 0x6_ would pass off as an IP header.
    constexpr std::uint8_t kGPdu = 0xFF;
    if (version != 1 || bytes[u + 1] != kGPdu) return std::max(u, i);
    return std::max(u, pktveil_adaptive_preserve_from_ip(bytes, i, depth + 2));
}

// ERSPAN type II (8-byte header) or type III (12 bytes, 20 with the platform subheader), then Ethernet.
std::uint32_t erspan_rule(std::span<const std::uint8_t> bytes, std::uint32_t i, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (!pktveil_range_fits(len, i, 2)) return len;
    std::uint64_t header = 8;
    if ((bytes[i] >> 4) == 2) {
        header = 12;
        // If byte 11 was not captured, header stays 12 and the clamp below ends at len anyway.
        if (pktveil_range_fits(len, i, 12) && (bytes[i + 11] & 0x01) != 0) header = 20;
    }
    const std::uint64_t end = i + header;
    if (end >= len) return clamp_to(end, len);
    const std::uint32_t e = static_cast<std::uint32_t>(end);
    return std::max(e, pktveil_adaptive_preserve_from_ethernet(bytes, e, depth + 3));
}

// Either side may hold the well-known port, so both directions of a tunnel are recognised.
bool port_matches(std::uint16_t source, std::uint16_t destination, std::uint16_t port) {
    return source == port || destination == port;
}

}  // namespace

// Ports are tested in a fixed order and the first match wins: source 3544 with destination 4789 is
// read as Teredo. Without a match, only the headers up to the end of UDP are kept.
std::uint32_t pktveil_adaptive_udp_rule(std::span<const std::uint8_t> bytes, std::uint32_t t, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (!pktveil_range_fits(len, t, 8)) return len;
    const std::uint32_t u = t + 8;
    // From depth 7 on the payload is no longer inspected, which bounds the recursion through
    // nested tunnels.
    if (depth + 1 > PKTVEIL_MAX_HEADER_DEPTH || u == len) return u;
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
    (void)pktveil_read_be16(bytes, t, &source);
    (void)pktveil_read_be16(bytes, t + 2, &destination);
    std::uint32_t result = u;
    if (port_matches(source, destination, 3544)) {
        result = teredo_rule(bytes, u, depth);
    } else if (port_matches(source, destination, 4789) || port_matches(source, destination, 8472)) {
        result = vxlan_rule(bytes, t, depth);
    } else if (port_matches(source, destination, 4790)) {
        result = vxlan_gpe_rule(bytes, t, depth);
    } else if (port_matches(source, destination, 6081)) {
        result = geneve_rule(bytes, t, depth);
    } else if (port_matches(source, destination, 2152) || port_matches(source, destination, 2123)) {
        result = gtp_rule(bytes, t, depth);
    } else if (port_matches(source, destination, 1701)) {
        // L2TP gets u, the first byte behind UDP, while the VXLAN, Geneve and GTP helpers get t
        // and add the 8 bytes themselves.
        result = depth == 6 ? u : pktveil_adaptive_preserve_from_l2tp(bytes, u, depth + 2);
    }
    return std::max(u, result);
}

std::uint32_t pktveil_adaptive_gre_rule(std::span<const std::uint8_t> bytes, std::uint32_t t, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (!pktveil_range_fits(len, t, 4)) return len;
    // RFC 2784 / RFC 2890: checksum (or routing) word, key, sequence number; routing entries not followed.
    std::uint16_t flags = 0;
    std::uint16_t type = 0;
    (void)pktveil_read_be16(bytes, t, &flags);
    (void)pktveil_read_be16(bytes, t + 2, &type);
    const bool sequence = (flags & 0x1000) != 0;
    std::uint64_t header = 4;
    // Checksum and routing share one word, so either bit or both add 4 bytes. Flags 0xB000
    // (checksum, key, sequence) give 4 + 4 + 4 + 4 = 16.
    if ((flags & 0xC000) != 0) header += 4;
    if ((flags & 0x2000) != 0) header += 4;
    if (sequence) header += 4;
    const std::uint32_t i = clamp_to(t + header, len);
    if (depth + 1 > PKTVEIL_MAX_HEADER_DEPTH || i >= len) return std::max(std::min(t, len), i);
    std::uint32_t inner = i;
    // The type is trusted only to choose a walker; an unlisted one leaves the boundary at i,
    // behind the optional words.
    switch (type) {
        case PKTVEIL_ETHERTYPE_IPV4:
        case PKTVEIL_ETHERTYPE_IPV6:
            inner = pktveil_adaptive_preserve_from_l3(bytes, i, type, depth + 2);
            break;
        case 0x6558:
            inner = pktveil_adaptive_preserve_from_ethernet(bytes, i, depth + 2);
            break;
        case 0x8847:
        case 0x8848:
            if (depth != 6) inner = pktveil_adaptive_preserve_from_mpls(bytes, i, depth + 2);
            break;
        case 0x894F:
            inner = pktveil_adaptive_preserve_from_nsh(bytes, i, depth + 2);
            break;
        case 0x22EB:
            // The helper sizes the ERSPAN header from its version nibble, not from this GRE type.
            if (depth != 6) inner = erspan_rule(bytes, i, depth);
            break;
        case 0x88BE:
            // ERSPAN type II carries a sequence number in GRE; type I has no ERSPAN header at all.
            if (depth != 6)
                inner = sequence ? erspan_rule(bytes, i, depth)
                                 : pktveil_adaptive_preserve_from_ethernet(bytes, i, depth + 3);
            break;
        default:
            break;
    }
    return std::max({std::min(t, len), i, inner});
}
