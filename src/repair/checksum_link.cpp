// Locating the first network header behind the link layer, for checksum repair and payload slicing.

#include "pipeline/byte_io.h"
#include "repair/checksum.h"

namespace {

bool is_vlan_ethertype(std::uint16_t ethertype) {
    return ethertype == 0x8100 || ethertype == 0x9100 || ethertype == 0x88a8;
}

// Version nibble of the byte at `off` as an ethertype: 6 is IPv6, anything else IPv4.
std::uint16_t ethertype_from_version(std::span<const std::uint8_t> bytes, std::uint32_t off) {
    return (bytes[off] >> 4) == 6 ? PKTVEIL_ETHERTYPE_IPV6 : PKTVEIL_ETHERTYPE_IPV4;
}

}  // namespace

bool pktveil_ethernet_frame_to_l3(std::span<const std::uint8_t> bytes, std::uint32_t* l3_offset,
                                  std::uint16_t* ethertype) {
    std::uint16_t type = 0;
    if (!pktveil_read_be16(bytes, 12, &type)) return false;
    std::uint32_t off = 14;
    // 802.1Q / QinQ tags: each adds 4 bytes and carries the next ethertype in its last two.
    while (is_vlan_ethertype(type)) {
        if (!pktveil_read_be16(bytes, off + 2, &type)) return false;
        off += 4;
    }
    if (type == 0x8847 || type == 0x8848) {
        // RFC 3032 label stack: 4 bytes per entry, bottom of stack is bit 0 of the third byte.
        for (;;) {
            std::uint32_t entry = 0;
            if (!pktveil_read_be32(bytes, off, &entry)) return false;
            off += 4;
            if ((entry & 0x100) != 0) break;
        }
        if (off >= bytes.size()) return false;
        const std::uint8_t version = bytes[off] >> 4;
        if (version == 4) {
            type = PKTVEIL_ETHERTYPE_IPV4;
        } else if (version == 6) {
            type = PKTVEIL_ETHERTYPE_IPV6;
        } else {
            return false;
        }
    }
    *l3_offset = off;
    *ethertype = type;
    return true;
}

pktveil_l3_status pktveil_locate_network_header(std::span<const std::uint8_t> bytes, int encap,
                                                std::uint32_t* l3_offset, std::uint16_t* ethertype) {
    std::uint16_t proto = 0;
    switch (encap) {
        case PKTVEIL_ENCAP_ETHERNET:
            if (!pktveil_ethernet_frame_to_l3(bytes, l3_offset, ethertype))
                return pktveil_l3_status::malformed;
            return pktveil_l3_status::found;
        case PKTVEIL_ENCAP_RAW_IP:
            if (bytes.empty()) return pktveil_l3_status::none;
            *l3_offset = 0;
            *ethertype = ethertype_from_version(bytes, 0);
            return pktveil_l3_status::found;
        case PKTVEIL_ENCAP_RAW_IP4:
        case PKTVEIL_ENCAP_RAW_IP6:
            if (bytes.empty()) return pktveil_l3_status::none;
            *l3_offset = 0;
            *ethertype = encap == PKTVEIL_ENCAP_RAW_IP4 ? PKTVEIL_ETHERTYPE_IPV4 : PKTVEIL_ETHERTYPE_IPV6;
            return pktveil_l3_status::found;
        case PKTVEIL_ENCAP_NULL:
        case PKTVEIL_ENCAP_LOOP:
            // 4-byte address-family header in the capturing host's byte order: the IP version decides.
            if (bytes.size() < 5) return pktveil_l3_status::none;
            *l3_offset = 4;
            *ethertype = ethertype_from_version(bytes, 4);
            return pktveil_l3_status::found;
        case PKTVEIL_ENCAP_SLL:
            // Linux cooked v1: 16-byte header, protocol type in bytes 14-15.
            if (bytes.size() < 16 || !pktveil_read_be16(bytes, 14, &proto)) return pktveil_l3_status::none;
            *l3_offset = 16;
            *ethertype = proto;
            return pktveil_l3_status::found;
        case PKTVEIL_ENCAP_SLL2:
            // Linux cooked v2: 20-byte header, protocol type in bytes 0-1.
            if (bytes.size() < 20 || !pktveil_read_be16(bytes, 0, &proto)) return pktveil_l3_status::none;
            *l3_offset = 20;
            *ethertype = proto;
            return pktveil_l3_status::found;
        default:
            return pktveil_l3_status::none;
    }
}
