// Link-layer bytes that carry no decoded value but may hold stale memory of the capturing host: the
// unused part of the Linux cooked header's address field (it has held MACs, IP addresses and SIP
// identities of earlier packets) and Ethernet padding behind the IP datagram.
#include <algorithm>

#include "pipeline/byte_io.h"
#include "repair/checksum.h"

namespace {

void zero(std::span<std::uint8_t> bytes, std::uint32_t from, std::uint32_t to) {
    to = std::min<std::uint32_t>(to, static_cast<std::uint32_t>(bytes.size()));
    if (from < to) std::fill(bytes.begin() + from, bytes.begin() + to, std::uint8_t{0});
}

// End of the IPv4/IPv6 datagram at o by its own length fields; 0 when they do not describe one.
std::uint32_t datagram_end(std::span<const std::uint8_t> bytes, std::uint32_t o, std::uint16_t ethertype) {
    std::uint16_t length = 0;
    if (ethertype == PKTVEIL_ETHERTYPE_IPV4) {
        if (!pktveil_read_be16(bytes, o + 2, &length) || length < 20) return 0;
        return o + length;
    }
    if (ethertype == PKTVEIL_ETHERTYPE_IPV6) {
        // A zero payload length is a jumbogram (RFC 2675): its end is not in this field.
        if (!pktveil_read_be16(bytes, o + 4, &length) || length == 0) return 0;
        return o + 40 + length;
    }
    return 0;
}

}  // namespace

void pktveil_zero_link_slack(std::span<std::uint8_t> bytes, int encap, std::uint32_t fcs_length) {
    std::uint16_t address_length = 0;
    if (encap == PKTVEIL_ENCAP_SLL && bytes.size() >= 16 && pktveil_read_be16(bytes, 4, &address_length)) {
        // Linux cooked v1: an 8-byte address field at 6, of which the first address_length bytes count.
        if (address_length < 8) zero(bytes, 6 + address_length, 14);
        return;
    }
    if (encap == PKTVEIL_ENCAP_SLL2 && bytes.size() >= 20) {
        // Linux cooked v2: reserved bytes 2-3, address length at 11, 8-byte address field at 12.
        zero(bytes, 2, 4);
        if (bytes[11] < 8) zero(bytes, 12 + bytes[11], 20);
        return;
    }
    if (encap != PKTVEIL_ENCAP_ETHERNET) return;
    std::uint32_t o = 0;
    std::uint16_t ethertype = 0;
    if (!pktveil_ethernet_frame_to_l3(bytes, &o, &ethertype)) return;
    const std::uint32_t end = datagram_end(bytes, o, ethertype);
    const std::uint32_t usable = bytes.size() > fcs_length ? static_cast<std::uint32_t>(bytes.size()) - fcs_length : 0;
    if (end == 0 || end >= usable) return;
    zero(bytes, end, usable);
}
