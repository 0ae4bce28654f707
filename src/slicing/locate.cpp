// Network and transport locators over a frame's bytes: IPv6 extension-header walk, transport header,
// transport payload, and the real end of the IP datagram inside the captured bytes.

#include "pipeline/byte_io.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"

namespace {


// Bytes of a frame in front of its Ethernet FCS, when the record declares one.
std::span<const std::uint8_t> without_fcs(std::span<const std::uint8_t> bytes, int encap,
                                          std::uint32_t fcs_length) {
    // Other encapsulations pass unchanged, and so does an FCS length above the frame size, which
    // would make the subtraction wrap.
    if (encap != PKTVEIL_ENCAP_ETHERNET || fcs_length == 0 || fcs_length > bytes.size()) return bytes;
    return bytes.first(bytes.size() - fcs_length);
}

}  // namespace

// Keeps next and position in step: next is the type of the header at position. With the IPv6
// header at 14 and one 8-byte hop-by-hop header at 54, the transport offset is 62. On false the
// fragment flags may already be set, but the transport offset and protocol are not.
bool pktveil_walk_ipv6_extension_headers(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                         pktveil_ipv6_chain* out) {
    *out = pktveil_ipv6_chain{};
    if (!pktveil_range_fits(bytes.size(), offset, 40)) return false;
    std::uint8_t next = bytes[offset + 6];
    std::uint64_t position = std::uint64_t{offset} + 40;
    for (;;) {
        std::uint64_t skip = 0;
        switch (next) {
            case 0:   // hop-by-hop options
            case 43:  // routing
            case 60:  // destination options
                if (!pktveil_range_fits(bytes.size(), position, 2)) return false;
                // The length byte counts 8-byte units beyond the first: 0 means 8 bytes and 1
                // means 16.
                skip = (std::uint64_t{bytes[position + 1]} + 1) * 8;
                break;
            case 51:  // authentication header (RFC 4302): length in 4-byte units, minus 2
                if (!pktveil_range_fits(bytes.size(), position, 2)) return false;
                // A length byte of 4 gives (4 + 2) * 4 = 24 bytes.
                skip = (std::uint64_t{bytes[position + 1]} + 2) * 4;
                break;
            case 44:  // fragment
                if (!pktveil_range_fits(bytes.size(), position, 2)) return false;
                // The fragment header has a fixed size; its second byte is reserved and must not
                // be read as a length.
                skip = 8;
                break;
            default:
                // Any other value (ESP included) ends the chain and names what follows.
                out->transport_offset = static_cast<std::uint32_t>(position);
                out->protocol = next;
                return true;
        }
        // Every skip is at least 8, so the walk always advances and ends at the latest with the
        // captured bytes. This check also covers the fragment field read below.
        if (position + skip > bytes.size()) return false;
        if (next == 44) {
            std::uint16_t fragment = 0;
            (void)pktveil_read_be16(bytes, static_cast<std::size_t>(position + 2), &fragment);
            // The mask takes the offset and the more-fragments bit and ignores the two reserved
            // bits. 0x0001 is a first fragment, 0x05A8 a later one at byte 1448, and 0x0000 a
            // whole datagram that merely carries the header.
            if ((fragment & 0xFFF9) != 0) out->fragmented = true;
            if ((fragment & 0xFFF8) != 0) out->later_fragment = true;
        }
        // The type must be read before position moves on, because it belongs to the current
        // header.
        next = bytes[position];
        position += skip;
    }
}

// Success means that the network headers are complete, not that any transport byte was captured:
// the offset may equal the frame size, so callers check before reading. On false the network
// fields may already be filled in.
bool pktveil_locate_transport(std::span<const std::uint8_t> bytes, int encap,
                              pktveil_transport_location* out) {
    *out = pktveil_transport_location{};
    std::uint32_t o = 0;
    std::uint16_t ethertype = 0;
    if (pktveil_locate_network_header(bytes, encap, &o, &ethertype) != pktveil_l3_status::found) return false;
    out->network_offset = o;
    out->ethertype = ethertype;
    if (ethertype == PKTVEIL_ETHERTYPE_IPV4) {
        if (!pktveil_range_fits(bytes.size(), o, 20)) return false;
        // The low nibble counts 4-byte words: 0x45 gives 20 bytes and 0x46 gives 24. Less than 20
        // cannot hold the fixed header.
        const std::uint32_t header_length = (bytes[o] & 0x0Fu) * 4;
        if (header_length < 20 || !pktveil_range_fits(bytes.size(), o, header_length)) return false;
        std::uint16_t fragment = 0;
        (void)pktveil_read_be16(bytes, o + 6, &fragment);
        if ((fragment & 0x1FFF) != 0) return false;  // later fragment: its transport header is elsewhere
        out->protocol = bytes[o + 9];
        out->transport_offset = o + header_length;
        return true;
    }
    if (ethertype == PKTVEIL_ETHERTYPE_IPV6) {
        pktveil_ipv6_chain chain;
        // A first fragment is accepted, since the transport header can still start in it.
        if (!pktveil_walk_ipv6_extension_headers(bytes, o, &chain) || chain.later_fragment) return false;
        out->protocol = chain.protocol;
        out->transport_offset = chain.transport_offset;
        return true;
    }
    return false;
}

bool pktveil_transport_payload_offset_bytes(std::span<const std::uint8_t> bytes, int encap,
                                            std::uint32_t* out) {
    pktveil_transport_location where;
    if (!pktveil_locate_transport(bytes, encap, &where)) return false;
    const std::uint64_t t = where.transport_offset;
    std::uint64_t payload = 0;
    switch (where.protocol) {
        case PKTVEIL_IPPROTO_UDP:
            payload = t + 8;
            break;
        case PKTVEIL_IPPROTO_TCP: {
            if (!pktveil_range_fits(bytes.size(), t, 20)) return false;
            const std::uint32_t data_offset = bytes[t + 12] >> 4;
            // Five words are the 20-byte minimum; a data offset of 8 gives a 32-byte header with
            // 12 bytes of options.
            if (data_offset < 5) return false;
            payload = t + data_offset * 4u;
            break;
        }
        case PKTVEIL_IPPROTO_SCTP:
            payload = t + 12;
            break;
        default:
            return false;
    }
    // The UDP and SCTP cases rely on this check for their headers, and TCP for its options. An
    // offset equal to the frame size passes and means an empty payload.
    if (payload > bytes.size()) return false;
    *out = static_cast<std::uint32_t>(payload);
    return true;
}

// Finds the first byte behind the headers that can be read in this frame: the transport payload
// for whole TCP, UDP and SCTP datagrams, the IP payload for fragments and for other protocols.
bool pktveil_carried_data_offset_bytes(std::span<const std::uint8_t> bytes, int encap, std::uint32_t* out) {
    std::uint32_t o = 0;
    std::uint16_t ethertype = 0;
    if (pktveil_locate_network_header(bytes, encap, &o, &ethertype) != pktveil_l3_status::found) return false;
    std::uint32_t ip_payload = 0;
    bool fragment = false;
    if (ethertype == PKTVEIL_ETHERTYPE_IPV4) {
        if (!pktveil_range_fits(bytes.size(), o, 20)) return false;
        const std::uint32_t header_length = (bytes[o] & 0x0Fu) * 4;
        if (header_length < 20 || !pktveil_range_fits(bytes.size(), o, header_length)) return false;
        std::uint16_t flags = 0;
        (void)pktveil_read_be16(bytes, o + 6, &flags);
        ip_payload = o + header_length;
        // The mask covers the offset and the more-fragments bit but not don't-fragment: 0x4000 is
        // a whole datagram and 0x2000 a first fragment.
        fragment = (flags & 0x3FFF) != 0;
    } else if (ethertype == PKTVEIL_ETHERTYPE_IPV6) {
        pktveil_ipv6_chain chain;
        if (!pktveil_walk_ipv6_extension_headers(bytes, o, &chain)) return false;
        ip_payload = chain.transport_offset;
        fragment = chain.fragmented;
    } else {
        return false;
    }
    // Must come before the transport lookup, which refuses later fragments and would turn them
    // into failures.
    if (fragment) {
        *out = ip_payload;
        return true;
    }
    pktveil_transport_location where;
    if (!pktveil_locate_transport(bytes, encap, &where)) return false;
    const std::uint8_t p = where.protocol;
    if (p != PKTVEIL_IPPROTO_TCP && p != PKTVEIL_IPPROTO_UDP && p != PKTVEIL_IPPROTO_SCTP) {
        *out = ip_payload;
        return true;
    }
    return pktveil_transport_payload_offset_bytes(bytes, encap, out);
}

// Gives the end of the IP datagram as an offset into the frame, so link padding is left out. A
// 60-byte Ethernet frame with IPv4 at 14 and a total length of 40 ends at 54, leaving 6 bytes of
// padding.
std::uint32_t pktveil_effective_network_caplen_bytes(std::span<const std::uint8_t> bytes, int encap,
                                                     std::uint32_t fcs_length) {
    const std::span<const std::uint8_t> usable = without_fcs(bytes, encap, fcs_length);
    const std::uint32_t caplen = static_cast<std::uint32_t>(usable.size());
    std::uint32_t o = 0;
    std::uint16_t ethertype = 0;
    if (pktveil_locate_network_header(usable, encap, &o, &ethertype) != pktveil_l3_status::found)
        return caplen;
    std::uint16_t length = 0;
    if (ethertype == PKTVEIL_ETHERTYPE_IPV4 && pktveil_range_fits(caplen, o, 20)) {
        (void)pktveil_read_be16(usable, o + 2, &length);
        const std::uint32_t header_length = (usable[o] & 0x0Fu) * 4;
        // A length shorter than the header, or one reaching past the captured bytes, is not used;
        // the captured length stands in for it.
        if (length >= header_length && pktveil_range_fits(caplen, o, length)) return o + length;
    } else if (ethertype == PKTVEIL_ETHERTYPE_IPV6 && pktveil_range_fits(caplen, o, 40)) {
        (void)pktveil_read_be16(usable, o + 4, &length);
        // A zero payload length announces a jumbogram (RFC 2675): the captured bytes are the best bound.
        if (length != 0 && pktveil_range_fits(caplen, std::uint64_t{o} + 40, length)) return o + 40 + length;
    }
    return caplen;
}

bool pktveil_transport_payload_span_bytes(std::span<const std::uint8_t> bytes, int encap,
                                          std::uint32_t fcs_length, std::uint32_t* start,
                                          std::uint32_t* length) {
    // The frame is cut to the datagram before the payload is located, so padding cannot pass for
    // missing header bytes. Start plus length is then the datagram end, and a length of zero is
    // still a success.
    const std::uint32_t usable = pktveil_effective_network_caplen_bytes(bytes, encap, fcs_length);
    std::uint32_t payload = 0;
    if (!pktveil_transport_payload_offset_bytes(bytes.first(usable), encap, &payload) || payload > usable)
        return false;
    *start = payload;
    *length = usable - payload;
    return true;
}
