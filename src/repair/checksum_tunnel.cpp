// Tunnels whose inner IP headers the checksum repair follows: IP-in-IP, GRE, GTP-U, VXLAN, VXLAN-GPE,
// Geneve and Teredo. Each header is read only where the outer datagram holds it.

#include "pipeline/byte_io.h"
#include "repair/checksum.h"

namespace {

constexpr std::uint8_t kIpInIp = 4;
constexpr std::uint8_t kIpv6InIp = 41;
constexpr std::uint8_t kGre = 47;
constexpr std::uint16_t kTransparentEthernet = 0x6558;

// Accepts an inner network header at `offset` when the bytes there start with its version nibble.
bool accept_ip(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint16_t ethertype,
               pktveil_tunnel* out) {
    if (offset >= bytes.size()) return false;
    const std::uint8_t version = bytes[offset] >> 4;
    if (!(ethertype == PKTVEIL_ETHERTYPE_IPV4 && version == 4) &&
        !(ethertype == PKTVEIL_ETHERTYPE_IPV6 && version == 6)) {
        return false;
    }
    out->inner_offset = static_cast<std::uint32_t>(offset);
    out->ethertype = ethertype;
    return true;
}

bool accept_ethernet(std::span<const std::uint8_t> bytes, std::uint64_t offset, pktveil_tunnel* out) {
    if (offset >= bytes.size()) return false;
    std::uint32_t l3 = 0;
    std::uint16_t type = 0;
    if (!pktveil_ethernet_frame_to_l3(bytes.subspan(static_cast<std::size_t>(offset)), &l3, &type)) return false;
    return accept_ip(bytes, offset + l3, type, out);
}

// Ethertype-named payload of GRE and Geneve.
bool accept_by_ethertype(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint16_t type,
                         pktveil_tunnel* out) {
    if (type == kTransparentEthernet) return accept_ethernet(bytes, offset, out);
    return accept_ip(bytes, offset, type, out);
}

// RFC 2784 / 2890 GRE version 0; ERSPAN type I-III carries an Ethernet frame behind its own header.
bool locate_in_gre(std::span<const std::uint8_t> bytes, std::uint32_t t, pktveil_tunnel* out) {
    std::uint16_t flags = 0;
    std::uint16_t type = 0;
    if (!pktveil_read_be16(bytes, t, &flags) || !pktveil_read_be16(bytes, t + 2, &type)) return false;
    if ((flags & 0x0007) != 0 || (flags & 0x4000) != 0) return false;  // enhanced GRE, source routes
    const bool checksum = (flags & 0x8000) != 0;
    const bool sequence = (flags & 0x1000) != 0;
    std::uint64_t inner = std::uint64_t{t} + 4 + (checksum ? 4 : 0) + ((flags & 0x2000) != 0 ? 4 : 0) +
                          (sequence ? 4 : 0);
    if (checksum) out->gre_checksum = t + 4;
    if (type == 0x88BE || type == 0x22EB) {
        std::uint64_t header = 0;  // ERSPAN type I has none
        if (type == 0x22EB) {
            header = 12;
            if (inner + 12 <= bytes.size() && (bytes[inner + 11] & 0x01) != 0) header = 20;
        } else if (sequence) {
            header = 8;
        }
        return accept_ethernet(bytes, inner + header, out);
    }
    return accept_by_ethertype(bytes, inner, type, out);
}

// 3GPP TS 29.281: only G-PDUs carry user packets; optional fields and extension headers precede them.
bool locate_in_gtpu(std::span<const std::uint8_t> bytes, std::uint32_t u, pktveil_tunnel* out) {
    if (!pktveil_range_fits(bytes.size(), u, 8)) return false;
    const std::uint8_t flags = bytes[u];
    if ((flags >> 5) != 1 || (flags & 0x10) == 0 || bytes[u + 1] != 0xFF) return false;
    std::uint64_t cursor = std::uint64_t{u} + ((flags & 0x07) != 0 ? 12 : 8);
    if ((flags & 0x04) != 0) {
        if (cursor > bytes.size()) return false;
        std::uint8_t next_type = bytes[u + 11];
        while (next_type != 0) {
            if (cursor >= bytes.size() || bytes[cursor] == 0) return false;
            const std::uint64_t end = cursor + 4u * bytes[cursor];
            if (end > bytes.size()) return false;
            next_type = bytes[end - 1];
            cursor = end;
        }
    }
    if (cursor >= bytes.size()) return false;
    const std::uint8_t version = bytes[cursor] >> 4;
    return accept_ip(bytes, cursor, version == 6 ? PKTVEIL_ETHERTYPE_IPV6 : PKTVEIL_ETHERTYPE_IPV4, out);
}

// RFC 4380 section 5.1.1: origin and authentication indicators may precede the IPv6 packet.
bool locate_in_teredo(std::span<const std::uint8_t> bytes, std::uint32_t u, pktveil_tunnel* out) {
    std::uint64_t pos = u;
    for (int indicator = 0; indicator < 2; ++indicator) {
        std::uint16_t type = 0;
        if (!pktveil_read_be16(bytes, static_cast<std::size_t>(pos), &type)) return false;
        if (type == 0x0000) {
            pos += 8;
        } else if (type == 0x0001 && pktveil_range_fits(bytes.size(), static_cast<std::size_t>(pos), 4)) {
            pos += 13u + bytes[pos + 2] + bytes[pos + 3];
        } else {
            break;
        }
    }
    return accept_ip(bytes, pos, PKTVEIL_ETHERTYPE_IPV6, out);
}

bool locate_in_udp(std::span<const std::uint8_t> bytes, std::uint32_t t, pktveil_tunnel* out) {
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
    if (!pktveil_read_be16(bytes, t, &source) || !pktveil_read_be16(bytes, t + 2, &destination) ||
        !pktveil_range_fits(bytes.size(), t, 8)) {
        return false;
    }
    const auto on_port = [&](std::uint16_t port) { return source == port || destination == port; };
    const std::uint32_t u = t + 8;
    if (on_port(2152)) return locate_in_gtpu(bytes, u, out);
    if (on_port(3544)) return locate_in_teredo(bytes, u, out);
    if (!pktveil_range_fits(bytes.size(), u, 8)) return false;
    if (on_port(4789) || on_port(8472)) {
        // RFC 7348: the I flag marks a valid network identifier; an Ethernet frame follows.
        return (bytes[u] & 0x08) != 0 && accept_ethernet(bytes, std::uint64_t{u} + 8, out);
    }
    if (on_port(4790)) {
        switch (bytes[u + 3]) {  // VXLAN-GPE next protocol
            case 1:
                return accept_ip(bytes, std::uint64_t{u} + 8, PKTVEIL_ETHERTYPE_IPV4, out);
            case 2:
                return accept_ip(bytes, std::uint64_t{u} + 8, PKTVEIL_ETHERTYPE_IPV6, out);
            case 3:
                return accept_ethernet(bytes, std::uint64_t{u} + 8, out);
            default:
                return false;
        }
    }
    if (on_port(6081)) {
        // RFC 8926: version 0, options of 4-byte units, protocol type as an ethertype.
        if ((bytes[u] >> 6) != 0) return false;
        std::uint16_t type = 0;
        (void)pktveil_read_be16(bytes, u + 2, &type);
        return accept_by_ethertype(bytes, std::uint64_t{u} + 8 + (bytes[u] & 0x3Fu) * 4, type, out);
    }
    return false;
}

}  // namespace

bool pktveil_locate_tunnelled_network_header(std::span<const std::uint8_t> bytes, std::uint32_t t,
                                             std::uint8_t protocol, pktveil_tunnel* out) {
    *out = pktveil_tunnel{};
    switch (protocol) {
        case kIpInIp:
            return accept_ip(bytes, t, PKTVEIL_ETHERTYPE_IPV4, out);
        case kIpv6InIp:
            return accept_ip(bytes, t, PKTVEIL_ETHERTYPE_IPV6, out);
        case kGre:
            return locate_in_gre(bytes, t, out);
        case PKTVEIL_IPPROTO_UDP:
            return locate_in_udp(bytes, t, out);
        default:
            return false;
    }
}
