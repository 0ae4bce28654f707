// Adaptive boundary: how many leading bytes of a frame are decoded headers (link, network, transport,
// tunnels). Each rule returns a boundary within [0, len]; nesting stops at depth 7.

#include <algorithm>

#include "pipeline/byte_io.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"
#include "slicing/slicing_rules.h"

namespace {

constexpr std::uint8_t kIpInIp = 4;
constexpr std::uint8_t kIpv6InIp = 41;
constexpr std::uint8_t kGre = 47;
constexpr std::uint8_t kL2tpv3 = 115;
constexpr std::uint8_t kNsh = 145;

// Tags with any of these types may be stacked; pktveil_adaptive_preserve_from_ethernet steps over
// them one at a time.
bool is_vlan_ethertype(std::uint16_t type) { return type == 0x8100 || type == 0x9100 || type == 0x88a8; }

// Takes 64 bits so that callers can add a header length to a 32-bit offset without wrapping. A
// wrapped sum would look like a small boundary and cut into the headers.
std::uint32_t clamp_to(std::uint64_t value, std::uint32_t len) {
    return value < len ? static_cast<std::uint32_t>(value) : len;
}

// The ICMP messages that quote the offending datagram, as the engine decodes them (RFC 792, RFC 4443):
// behind any other (an echo's data) nothing is a header, whatever its first byte.
bool quotes_a_datagram(std::uint8_t type, bool icmpv6) {
    if (icmpv6) return type >= 1 && type <= 4;   // unreachable, too big, time exceeded, parameter problem
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// ICMP errors quote the offending datagram: keep its headers too.
std::uint32_t icmp_rule(std::span<const std::uint8_t> bytes, std::uint32_t t, bool icmpv6, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (depth + 1 > PKTVEIL_MAX_HEADER_DEPTH || t >= len) return std::min(t, len);
    const std::uint32_t q = clamp_to(std::uint64_t{t} + 8, len);
    if (q == len) return len;
    if (depth == 6 || !quotes_a_datagram(bytes[t], icmpv6)) return q;
    return std::max(q, pktveil_adaptive_preserve_from_ip(bytes, q, depth + 3));
}

std::uint32_t tcp_rule(std::span<const std::uint8_t> bytes, std::uint32_t t) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (!pktveil_range_fits(len, t, 20)) return len;
    // The upper four bits of byte 12 count 4-byte words: 0x80 gives 8 * 4 = 32 bytes, which
    // includes 12 bytes of options. Values below 5 are raised to the 20-byte minimum.
    const std::uint32_t header_length = std::max<std::uint32_t>(20, (bytes[t + 12] >> 4) * 4u);
    return clamp_to(std::uint64_t{t} + header_length, len);
}

// The end of a network header cut short before its destination address ends: the engine decodes an
// address, and so it is rewritten, only when all its bytes are there, so the header is kept up to its
// source address when that is whole, else up to where the source begins.
std::uint32_t whole_source_end(std::uint32_t len, std::uint32_t source, std::uint32_t address_bytes) {
    return len >= source + address_bytes ? source + address_bytes : std::min(len, source);
}

}  // namespace

std::uint32_t pktveil_adaptive_preserve_from_ip(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                int depth) {
    if (offset >= bytes.size()) return std::min(offset, static_cast<std::uint32_t>(bytes.size()));
    const std::uint16_t ethertype = (bytes[offset] >> 4) == 6 ? PKTVEIL_ETHERTYPE_IPV6 : PKTVEIL_ETHERTYPE_IPV4;
    return std::max(offset, pktveil_adaptive_preserve_from_l3(bytes, offset, ethertype, depth));
}

std::uint32_t pktveil_adaptive_transport_rule(std::span<const std::uint8_t> bytes, std::uint32_t t,
                                              std::uint8_t protocol, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    const std::uint32_t base = std::min(t, len);
    switch (protocol) {
        case PKTVEIL_IPPROTO_ICMP:
        case PKTVEIL_IPPROTO_ICMPV6:
            return std::max(base, icmp_rule(bytes, t, protocol == PKTVEIL_IPPROTO_ICMPV6, depth));
        case kIpInIp:
        case kIpv6InIp:
            return std::max(
                base, pktveil_adaptive_preserve_from_l3(
                          bytes, t, protocol == kIpInIp ? PKTVEIL_ETHERTYPE_IPV4 : PKTVEIL_ETHERTYPE_IPV6,
                          depth + 1));
        case PKTVEIL_IPPROTO_TCP:
            return std::max(base, tcp_rule(bytes, t));
        case PKTVEIL_IPPROTO_UDP:
            return std::max(base, pktveil_adaptive_udp_rule(bytes, t, depth));
        case kGre:
            return std::max(base, pktveil_adaptive_gre_rule(bytes, t, depth));
        case PKTVEIL_IPPROTO_SCTP:
            // Common header only: chunks carry user data.
            return clamp_to(std::uint64_t{t} + 12, len);
        case kL2tpv3:
            if (depth + 1 > PKTVEIL_MAX_HEADER_DEPTH || t >= len) return base;
            return std::max(base, pktveil_adaptive_preserve_from_l2tp(bytes, t, depth + 1));
        case kNsh:
            return std::max(base, pktveil_adaptive_preserve_from_nsh(bytes, t, depth + 1));
        default:
            return base;
    }
}

std::uint32_t pktveil_adaptive_preserve_from_l3(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                std::uint16_t ethertype, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (depth > PKTVEIL_MAX_HEADER_DEPTH || offset >= len) return std::min(offset, len);
    // The engine decodes nothing of a header whose version does not fit (beyond taking version 6 under
    // the IPv4 type as IPv6) nor of an IPv4 header length under 20, so no address in it is rewritten:
    // such a header is cut away with all behind it, never kept as a header.
    const std::uint8_t version = bytes[offset] >> 4;
    if (ethertype == PKTVEIL_ETHERTYPE_IPV4 && version == 6) ethertype = PKTVEIL_ETHERTYPE_IPV6;
    if (ethertype == PKTVEIL_ETHERTYPE_IPV4) {
        if (version != 4) return offset;
        if (!pktveil_range_fits(len, offset, 20)) return whole_source_end(len, offset + 12, 4);
        const std::uint32_t header_length = (bytes[offset] & 0x0Fu) * 4;
        if (header_length < 20) return offset;
        // So does a total length under the header length, but for the 0 of segmentation offload.
        std::uint16_t total_length = 0;
        (void)pktveil_read_be16(bytes, offset + 2, &total_length);
        if (total_length != 0 && total_length < header_length) return offset;
        if (!pktveil_range_fits(len, offset, header_length)) return offset + 20;
        const std::uint32_t t = offset + header_length;
        std::uint16_t fragment = 0;
        (void)pktveil_read_be16(bytes, offset + 6, &fragment);
        // A fragment's data is decoded only once the datagram is reassembled, which a cut fragment can
        // no longer be: the engine would then read the first fragment's headers with lengths that reach
        // into the other fragments and find them malformed. Nothing behind the IP header is kept.
        if ((fragment & 0x3FFF) != 0) return t;
        return pktveil_adaptive_transport_rule(bytes, t, bytes[offset + 9], depth);
    }
    if (ethertype == PKTVEIL_ETHERTYPE_IPV6) {
        if (version != 6) return offset;
        if (!pktveil_range_fits(len, offset, 40)) return whole_source_end(len, offset + 8, 16);
        pktveil_ipv6_chain chain;
        if (!pktveil_walk_ipv6_extension_headers(bytes, offset, &chain)) return offset + 40;
        const std::uint32_t p = std::min(chain.transport_offset, len);
        if (chain.fragmented) return p;
        return pktveil_adaptive_transport_rule(bytes, p, chain.protocol, depth);
    }
    return std::min(offset, len);
}

std::uint32_t pktveil_adaptive_preserve_from_ethernet(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t offset, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (depth > PKTVEIL_MAX_HEADER_DEPTH) return std::min(offset, len);
    // An Ethernet header cut short is not decoded, so its addresses are not rewritten: not kept.
    if (!pktveil_range_fits(len, offset, 14)) return std::min(offset, len);
    std::uint16_t type = 0;
    (void)pktveil_read_be16(bytes, offset + 12, &type);
    std::uint32_t i = offset + 14;
    while (is_vlan_ethertype(type)) {
        if (!pktveil_read_be16(bytes, i + 2, &type)) return len;  // tag cut short
        i += 4;
    }
    const bool room_inside = depth + 1 <= PKTVEIL_MAX_HEADER_DEPTH && i < len;
    switch (type) {
        case PKTVEIL_ETHERTYPE_IPV4:
        case PKTVEIL_ETHERTYPE_IPV6:
            return std::max(i, pktveil_adaptive_preserve_from_l3(bytes, i, type, depth + 1));
        case 0x8847:
        case 0x8848:
            if (!room_inside) return std::min(i, len);
            return std::max(i, pktveil_adaptive_preserve_from_mpls(bytes, i, depth + 1));
        case 0x8863:
        case 0x8864: {
            // PPPoE (RFC 2516): 6-byte header; session data (code 0) carries PPP.
            if (!room_inside) return std::min(i, len);
            if (!pktveil_range_fits(len, i, 6)) return len;
            const std::uint32_t ppp = i + 6;
            if (bytes[i + 1] != 0 || ppp >= len || depth == 6) return ppp;
            return std::max(ppp, pktveil_adaptive_preserve_from_ppp_payload(bytes, ppp, depth + 2));
        }
        case 0x894F:
            return std::max(std::min(i, len), pktveil_adaptive_preserve_from_nsh(bytes, i, depth + 1));
        default:
            return std::min(i, len);
    }
}

std::uint32_t pktveil_adaptive_preserve_from_mpls(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                  int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (depth > PKTVEIL_MAX_HEADER_DEPTH || offset >= len) return std::min(offset, len);
    std::uint32_t e = offset;
    for (;;) {
        std::uint32_t entry = 0;
        if (!pktveil_read_be32(bytes, e, &entry)) return len;
        e += 4;
        if ((entry & 0x100) != 0) break;  // bottom of stack (RFC 3032)
    }
    if (e >= len) return e;
    return pktveil_adaptive_preserve_from_ip(bytes, e, depth + 1);
}

std::uint32_t pktveil_adaptive_preserve_from_ppp_payload(std::span<const std::uint8_t> bytes,
                                                         std::uint32_t offset, int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (depth > PKTVEIL_MAX_HEADER_DEPTH || offset >= len) return std::min(offset, len);
    // RFC 1661: the protocol field may be compressed to one byte, recognisable by its odd value.
    std::uint16_t protocol = 0;
    std::uint32_t end = 0;
    std::uint16_t ipv4 = 0x0021;
    std::uint16_t ipv6 = 0x0057;
    // With a first byte of 0x21 the field is one byte long and means IPv4. The bytes 00 21 mean
    // the same, but the even first byte makes it a two-byte read.
    if ((bytes[offset] & 1) != 0) {
        protocol = bytes[offset];
        end = offset + 1;
    } else {
        if (!pktveil_read_be16(bytes, offset, &protocol)) return len;
        end = offset + 2;
    }
    if (protocol == ipv4)
        return std::max(end,
                        pktveil_adaptive_preserve_from_l3(bytes, end, PKTVEIL_ETHERTYPE_IPV4, depth + 1));
    if (protocol == ipv6)
        return std::max(end,
                        pktveil_adaptive_preserve_from_l3(bytes, end, PKTVEIL_ETHERTYPE_IPV6, depth + 1));
    return end;
}

std::uint32_t pktveil_adaptive_preserve_from_l2tp(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                  int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (depth > PKTVEIL_MAX_HEADER_DEPTH) return std::min(offset, len);
    if (!pktveil_range_fits(len, offset, 2)) return len;
    // RFC 2661 section 3.1: optional length, tunnel and session ids, optional Ns/Nr, optional offset.
    const std::uint8_t flags = bytes[offset];
    // Kept in 64 bits while the optional parts are added up. With flags 0x48 the header is 2 + 2 +
    // 4 + 4 = 12 bytes: flags, length, ids and sequence numbers.
    std::uint64_t end = std::uint64_t{offset} + 2;
    if ((flags & 0x40) != 0) end += 2;
    end += 4;
    if ((flags & 0x08) != 0) end += 4;
    if ((flags & 0x02) != 0) {
        std::uint16_t offset_size = 0;
        // The padding size itself lies beyond the frame, so its end is past len as well and the
        // clamp returns len.
        if (end > len || !pktveil_read_be16(bytes, static_cast<std::size_t>(end), &offset_size)) {
            return clamp_to(end + 2, len);
        }
        end += 2 + offset_size;
    }
    const std::uint32_t i = clamp_to(end, len);
    if (i >= len || depth >= PKTVEIL_MAX_HEADER_DEPTH) return i;
    return std::max(i, pktveil_adaptive_preserve_from_ppp_payload(bytes, i, depth + 1));
}

std::uint32_t pktveil_adaptive_preserve_from_nsh(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                 int depth) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (depth > PKTVEIL_MAX_HEADER_DEPTH || offset >= len) return std::min(offset, len);
    if (!pktveil_range_fits(len, offset, 8)) return len;
    // RFC 8300: length in 4-byte words; MD type 1 always has the fixed 24-byte header.
    const std::uint32_t words = bytes[offset + 1] & 0x3Fu;
    const std::uint32_t md_type = bytes[offset + 2] & 0x0Fu;
    // Type 1 with a length of 5 words would give 20 bytes and is raised to 24, while 6 words or
    // more are taken as stated. Other types get at least the 8 bytes of base and service path
    // headers.
    const std::uint32_t header =
        (md_type == 1 && words * 4 <= 23) ? 24 : std::max<std::uint32_t>(8, words * 4);
    const std::uint32_t i = clamp_to(std::uint64_t{offset} + header, len);
    if (i >= len) return i;
    // Stays at i when the next protocol is not one of those below, so the boundary then falls
    // right after the NSH header.
    std::uint32_t inner = i;
    switch (bytes[offset + 3]) {
        case 1:
            inner = pktveil_adaptive_preserve_from_l3(bytes, i, PKTVEIL_ETHERTYPE_IPV4, depth + 1);
            break;
        case 2:
            inner = pktveil_adaptive_preserve_from_l3(bytes, i, PKTVEIL_ETHERTYPE_IPV6, depth + 1);
            break;
        case 3:
            // The inner frame brings its own Ethernet header, so parsing starts over from there.
            // The depth passed along bounds the recursion however the headers are nested.
            inner = pktveil_adaptive_preserve_from_ethernet(bytes, i, depth + 1);
            break;
        case 4:
            inner = pktveil_adaptive_preserve_from_nsh(bytes, i, depth + 1);
            break;
        case 5:
            if (depth < PKTVEIL_MAX_HEADER_DEPTH)
                inner = pktveil_adaptive_preserve_from_mpls(bytes, i, depth + 1);
            break;
        default:
            break;
    }
    return std::max(i, inner);
}
