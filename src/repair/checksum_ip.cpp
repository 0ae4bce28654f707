// IPv4 header, ICMP, OSPF, TCP, UDP, ICMPv6 and SCTP checksum recomputation over a packet's bytes.

#include <algorithm>
#include <cstring>
#include <iterator>

#include "pipeline/byte_io.h"
#include "platform/checksum_lib.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"

namespace {

constexpr std::uint8_t kOspf = 89;

// Once the fixed event array is full, further events are dropped silently, while the repairs
// counter goes on counting. The two may therefore differ on a packet with many nested headers.
void add_event(pktveil_checksum_outcome* out, const char* code, const char* field, std::uint32_t start,
               std::uint32_t length, const char* message) {
    if (out->event_count >= static_cast<int>(std::size(out->events))) return;
    out->events[out->event_count++] = {code, field, static_cast<int>(start), static_cast<int>(length),
                                       message};
}

// Records the error without a field or a span (-1, -1) and returns false, so that a caller can
// write `return fail(...)`.
bool fail(pktveil_checksum_outcome* out, const char* code, const char* message) {
    out->error = {code, nullptr, -1, -1, message};
    return false;
}

// Stores the RFC 1071 checksum of [start, start + length) at `field` (inside that range, zeroed first).
void store_internet_checksum(std::span<std::uint8_t> bytes, std::uint32_t start, std::uint32_t length,
                             std::uint32_t field) {
    // The field lies inside the summed range, so an old value left there would be added into the
    // new sum. Nothing is range-checked here: callers must have shown that the whole range, field
    // included, lies in `bytes`.
    bytes[field] = 0;
    bytes[field + 1] = 0;
    const std::uint16_t sum = pktveil_internet_checksum(bytes.subspan(start, length));
    (void)pktveil_write_be16(bytes, field, sum);
}

// A well-formed IPv4 header at `o` in the bytes as read.
bool original_ipv4_was_valid(std::span<const std::uint8_t> original, std::uint32_t o) {
    if (!pktveil_range_fits(original.size(), o, 20) || (original[o] >> 4) != 4) return false;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24, and 0x44
    // gives 16, which the next line rejects.
    const std::uint32_t header_length = (original[o] & 0x0Fu) * 4;
    return header_length >= 20 && pktveil_range_fits(original.size(), o, header_length);
}

// Tells a header spoiled by rewriting from bytes that were not IPv6 to begin with. Only the former
// makes fixup_ipv6 fail.
bool original_ipv6_was_valid(std::span<const std::uint8_t> original, std::uint32_t o) {
    return pktveil_range_fits(original.size(), o, 40) && (original[o] >> 4) == 6;
}

// One IP header under repair: the packet's own (depth 0) or one reached through `depth` tunnels. The
// spans end where the enclosing datagram ends; positions are the same in both.
struct repair_scope {
    // The rewritten packet, changed in place. `original` is only read, to decide whether a
    // checksum or header was sound before rewriting.
    std::span<std::uint8_t> bytes;
    std::span<const std::uint8_t> original;
    // At 0, checksums are recomputed whatever their old value, and a spoiled header is an error.
    // Above 0, a checksum is replaced only if it held in `original`, and problems are passed over
    // without an error.
    int depth;
    // Shared by all nested scopes, so repairs and events from inner headers add up in the same
    // outcome.
    pktveil_checksum_outcome* out;
};

// The bytes as read hold a valid Internet checksum over `pseudo` and [start, start + length); `hole`
// bytes at hole_start (authentication data) count as zeros.
bool original_sum_is_valid(std::span<const std::uint8_t> original, std::span<const std::uint8_t> pseudo,
                           std::uint32_t start, std::uint32_t length, std::uint32_t hole_start = 0,
                           std::uint32_t hole = 0) {
    // `original` may be shorter than the rewritten bytes. A range it does not cover counts as not
    // valid, which makes callers leave the checksum alone.
    if (!pktveil_range_fits(original.size(), start, length)) return false;
    const std::span<const std::uint8_t> run = original.subspan(start, length);
    static constexpr std::uint8_t kZeros[8] = {};
    // The stored checksum is summed along with the data, so a correct one gives 0: the word 0x1234
    // with checksum 0xEDCB adds up to 0xFFFF, whose complement is 0.
    if (hole == 0) {
        const std::span<const std::uint8_t> parts[2] = {pseudo, run};
        return pktveil_internet_checksum(parts) == 0;
    }
    // Splits the run around the hole. For OSPF the hole starts at start + 16 and is 8 long, so the
    // parts are bytes 0-15, eight zeros, and byte 24 onwards. The hole must lie within the run and
    // be no longer than kZeros. `pseudo` is not summed on this path, and the caller that uses a
    // hole passes an empty one.
    const std::uint32_t before = hole_start - start;
    const std::span<const std::uint8_t> parts[3] = {run.first(before), std::span(kZeros, hole),
                                                    run.subspan(before + hole)};
    return pktveil_internet_checksum(parts) == 0;
}

// The bytes as read hold a valid CRC-32C in the SCTP packet at t.
bool original_sctp_is_valid(std::span<const std::uint8_t> original, std::uint32_t t, std::uint32_t length) {
    // The 12-byte minimum covers the SCTP common header, whose CRC sits in bytes 8-11, and keeps
    // length - 12 from wrapping below zero.
    if (length < 12 || !pktveil_range_fits(original.size(), t, length)) return false;
    static constexpr std::uint8_t kZeros[4] = {};
    const std::span<const std::uint8_t> parts[3] = {original.subspan(t, 8), kZeros,
                                                    original.subspan(t + 12, length - 12)};
    const std::uint32_t crc = pktveil_crc32c(parts);
    std::uint32_t stored = 0;
    // Reads from the highest byte down, so the first byte on the wire ends up least significant:
    // 78 56 34 12 becomes 0x12345678.
    for (int i = 3; i >= 0; --i) stored = (stored << 8) | original[t + 8 + i];
    return crc == stored;
}

// OSPFv2 (RFC 2328 D.4.3): the checksum covers the packet without its 8 authentication bytes. Returns
// the packet length when the header is sound, 0 otherwise.
std::uint32_t ospfv2_packet_length(std::span<const std::uint8_t> bytes, std::uint32_t t,
                                   std::uint32_t transport_length) {
    std::uint16_t packet_length = 0;
    // The range test must come before bytes[t] is read. Both lengths have to reach 24, the size of
    // the OSPFv2 header including its authentication bytes. The packet may be shorter than the
    // transport part: with 64 bytes available and a stated length of 44, only 44 are summed.
    if (transport_length <= 23 || !pktveil_range_fits(bytes.size(), t, transport_length) || bytes[t] != 2 ||
        !pktveil_read_be16(bytes, t + 2, &packet_length) || packet_length <= 23 ||
        packet_length > transport_length) {
        return 0;
    }
    return packet_length;
}

// Unlike the ICMP, TCP, UDP and SCTP repairs, this one adds to the repair count but records no
// event, and it leaves an unsound header untouched without reporting it.
void repair_ospfv2(const repair_scope& s, std::uint32_t t, std::uint32_t transport_length) {
    const std::uint32_t packet_length = ospfv2_packet_length(s.bytes, t, transport_length);
    if (packet_length == 0) return;
    // The length comes from the rewritten bytes, but the sum is checked over the original ones,
    // leaving out the same eight authentication bytes.
    if (s.depth > 0 && !original_sum_is_valid(s.original, {}, t, packet_length, t + 16, 8)) return;
    std::uint8_t authentication[8];
    std::memcpy(authentication, s.bytes.data() + t + 16, sizeof authentication);
    // Zero bytes add nothing to an Internet checksum, so blanking the authentication field in
    // place leaves it out while still summing one contiguous range. It has to be saved before and
    // put back after the sum, or the packet would lose its contents.
    std::memset(s.bytes.data() + t + 16, 0, sizeof authentication);
    store_internet_checksum(s.bytes, t, packet_length, t + 12);
    std::memcpy(s.bytes.data() + t + 16, authentication, sizeof authentication);
    ++s.out->repairs;
}

// Declared ahead because the recursion is mutual: these functions call fixup_tunnelled, which
// calls them again for the inner header.
bool fixup_ipv4(const repair_scope& s, std::uint32_t o);
bool fixup_ipv6(const repair_scope& s, std::uint32_t o);

// Repairs the packet a tunnel in the transport part [t, datagram_end) carries, before the outer
// checksums that cover it. Tunnelled headers never stop the run.
void fixup_tunnelled(const repair_scope& s, std::uint32_t t, std::uint32_t datagram_end, std::uint8_t protocol) {
    // Bounds the recursion, since each inner scope is one level deeper.
    if (s.depth >= PKTVEIL_MAX_TUNNEL_DEPTH) return;
    // Cutting at the end of the enclosing datagram keeps an inner header from claiming link
    // padding or other trailing bytes. The cut is made only at the back, so offsets stay valid
    // from the packet's first byte.
    const std::span<std::uint8_t> datagram = s.bytes.first(datagram_end);
    pktveil_tunnel tunnel;
    if (!pktveil_locate_tunnelled_network_header(datagram, t, protocol, &tunnel)) return;
    // The minimum is needed because taking more than a span holds is undefined behaviour, and
    // `original` can be shorter than the datagram.
    const repair_scope inner{datagram, s.original.first(std::min<std::size_t>(s.original.size(), datagram_end)),
                             s.depth + 1, s.out};
    if (tunnel.ethertype == PKTVEIL_ETHERTYPE_IPV4) {
        (void)fixup_ipv4(inner, tunnel.inner_offset);
    } else {
        (void)fixup_ipv6(inner, tunnel.inner_offset);
    }
    // RFC 2784: the GRE checksum covers the GRE header and everything it carries.
    if (tunnel.gre_checksum != 0 && datagram_end - t >= 8 &&
        original_sum_is_valid(inner.original, {}, t, datagram_end - t)) {
        // Runs after the inner repair because the sum covers the inner packet's new bytes. A
        // gre_checksum of 0 means there is no field to fill; otherwise it is the field's position
        // in the packet.
        store_internet_checksum(s.bytes, t, datagram_end - t, tunnel.gre_checksum);
        ++s.out->repairs;
    }
}

// TCP, UDP, ICMPv6 or OSPF behind a pseudo-header; inside a tunnel only where the original sum held.
bool repair_with_pseudo_header(const repair_scope& s, std::uint32_t o, std::uint32_t t,
                               std::uint32_t checksum_offset, std::uint8_t protocol,
                               std::uint32_t transport_length, bool over_ipv4) {
    // Both buffers sit outside the lambda because the span it returns points into them. A second
    // call overwrites the first result, which is fine here: the check on the original bytes has
    // finished before the pseudo-header for the rewritten bytes is built.
    std::uint8_t pseudo4[12];
    std::uint8_t pseudo6[40];
    const auto pseudo_of = [&](std::span<const std::uint8_t> bytes) -> std::span<const std::uint8_t> {
        if (over_ipv4) {
            pktveil_ipv4_pseudo_header(bytes, o, protocol, transport_length, pseudo4);
            return pseudo4;
        }
        pktveil_ipv6_pseudo_header(bytes, o, protocol, transport_length, pseudo6);
        return pseudo6;
    };
    if (s.depth > 0) {
        // The pseudo-header copies addresses out of the fixed IP header, so that header must lie
        // wholly within the original bytes before it is read.
        if (!pktveil_range_fits(s.original.size(), o, over_ipv4 ? 20 : 40)) return true;
        std::uint16_t stored = 0;
        // A zero UDP checksum over IPv4 means none was sent, so there is no old sum to verify.
        // Such a packet goes on to pktveil_repair_l4_checksum, which leaves a field that is still
        // zero as it is.
        const bool no_udp_checksum = protocol == PKTVEIL_IPPROTO_UDP && over_ipv4 &&
                                     pktveil_read_be16(s.original, t + 6, &stored) && stored == 0;
        // The old sum must be tested with the old addresses. Once an address has been rewritten, a
        // pseudo-header taken from `s.bytes` would make a correct original look broken.
        if (!no_udp_checksum && !original_sum_is_valid(s.original, pseudo_of(s.original), t, transport_length))
            return true;
    }
    return pktveil_repair_l4_checksum(s.bytes, t, checksum_offset, protocol, pseudo_of(s.bytes), transport_length,
                                      over_ipv4, s.out);
}

// SCTP has no pseudo-header, so the IP header's position is not needed. Inside a tunnel the
// original CRC must have matched, otherwise the packet is left alone.
bool repair_sctp(const repair_scope& s, std::uint32_t t, std::uint32_t transport_length) {
    if (s.depth > 0 && !original_sctp_is_valid(s.original, t, transport_length)) return true;
    return pktveil_repair_sctp_checksum(s.bytes, t, transport_length, s.out);
}

// Error messages that quote the offending packet: destination unreachable, source quench, redirect,
// time exceeded, parameter problem (RFC 792); ICMPv6 types 1-4 (RFC 4443).
bool is_icmp_error(std::uint8_t type, bool icmpv6) {
    if (icmpv6) return type >= 1 && type <= 4;
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// Stores the header checksum first, then repairs tunnelled contents, then the transport checksum.
// It returns false only at depth 0, when the original header was well formed and the rewritten one
// is not; skipped or unsupported contents return true.
bool fixup_ipv4(const repair_scope& s, std::uint32_t o) {
    const std::span<std::uint8_t> bytes = s.bytes;
    pktveil_checksum_outcome* out = s.out;
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    const bool long_enough = pktveil_range_fits(len, o, 20);
    // The version and length byte is read only once 20 bytes are known to be present. Otherwise
    // the length stays 0, and the test below takes the packet as malformed.
    const std::uint32_t header_length = long_enough ? (bytes[o] & 0x0Fu) * 4 : 0;
    if (!long_enough || (bytes[o] >> 4) != 4 || header_length < 20 ||
        !pktveil_range_fits(len, o, header_length)) {
        if (s.depth > 0 || !original_ipv4_was_valid(s.original, o)) return true;
        if (!long_enough) return fail(out, "IPV4_TOO_SHORT", "Packet is too short for an IPv4 header.");
        return fail(out, "IPV4_HEADER_INVALID", "IPv4 header is malformed after anonymization.");
    }
    // Behind a tunnel, bytes that do not hold a valid IPv4 header as read are not trusted to be one.
    if (s.depth > 0 && !original_sum_is_valid(s.original, {}, o, header_length)) return true;
    // The datagram ends at the total length unless that lies about the header or the captured bytes.
    std::uint16_t total_length = 0;
    (void)pktveil_read_be16(bytes, o + 2, &total_length);
    // With the header at 14, a 60-byte frame and a total length of 40, the datagram is 40 bytes
    // and the last 6 are padding, kept out of the transport sum. A total length of 0, or one past
    // the captured end, falls back to the 46 bytes that remain.
    std::uint32_t datagram_length = total_length;
    if (datagram_length < header_length || !pktveil_range_fits(len, o, datagram_length))
        datagram_length = len - o;

    // Done before the fragment test, since each fragment carries its own header checksum even when
    // its transport checksum cannot be recomputed.
    store_internet_checksum(bytes, o, header_length, o + 10);
    ++out->repairs;

    std::uint16_t fragment = 0;
    (void)pktveil_read_be16(bytes, o + 6, &fragment);
    // The mask keeps the more-fragments bit (0x2000) and the 13-bit offset (0x1FFF), and drops
    // don't-fragment (0x4000). So 0x4000 carries on, while 0x2000, a first fragment, stops here.
    if ((fragment & 0x3FFF) != 0) return true;  // fragments: the transport checksum spans other packets

    const std::uint32_t t = o + header_length;
    const std::uint32_t transport_length = datagram_length - header_length;
    const std::uint8_t protocol = bytes[o + 9];
    fixup_tunnelled(s, t, o + datagram_length, protocol);
    switch (protocol) {
        case PKTVEIL_IPPROTO_ICMP:
            // ICMP for IPv4 has no pseudo-header, hence the empty span. Returning here also leaves
            // a quoted packet inside the message unrepaired.
            if (s.depth > 0 && !original_sum_is_valid(s.original, {}, t, transport_length)) return true;
            // The quoted packet starts after the 8-byte ICMP header. It must be repaired before
            // the sum below, which covers it.
            if (transport_length > 8 && is_icmp_error(bytes[t], false)) {
                pktveil_repair_icmp_quote(bytes, s.original, t + 8, t + transport_length, false);
            }
            // The checksum occupies bytes 2-3 of the message, so at least four bytes are needed to
            // store it.
            if (transport_length > 3) {
                store_internet_checksum(bytes, t, transport_length, t + 2);
                ++out->repairs;
                add_event(out, "CHECKSUM_REPAIRED", "icmp.checksum", t + 2, 2, "Recomputed ICMP checksum.");
            } else {
                add_event(out, "CHECKSUM_SKIPPED", "icmp.checksum", t, transport_length,
                          "Skipped ICMP checksum repair because the captured message is incomplete.");
            }
            return true;
        case kOspf:
            repair_ospfv2(s, t, transport_length);
            return true;
        case PKTVEIL_IPPROTO_TCP:
        case PKTVEIL_IPPROTO_UDP:
            // The checksum field is 16 bytes into a TCP header and 6 into a UDP header.
            return repair_with_pseudo_header(s, o, t, protocol == PKTVEIL_IPPROTO_TCP ? 16 : 6, protocol,
                                             transport_length, true);
        case PKTVEIL_IPPROTO_SCTP:
            return repair_sctp(s, t, transport_length);
        default:
            return true;
    }
}

// IPv6 has no header checksum to store or to test. Inside a tunnel, the transport checksum is
// therefore what shows whether the original bytes were sound. As with IPv4, only a spoiled header
// or transport offset at depth 0 returns false.
bool fixup_ipv6(const repair_scope& s, std::uint32_t o) {
    const std::span<std::uint8_t> bytes = s.bytes;
    pktveil_checksum_outcome* out = s.out;
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (!pktveil_range_fits(len, o, 40)) {
        if (s.depth > 0 || !original_ipv6_was_valid(s.original, o)) return true;
        return fail(out, "IPV6_TOO_SHORT", "Packet is too short for an IPv6 header.");
    }
    if ((bytes[o] >> 4) != 6) {
        if (s.depth > 0 || !original_ipv6_was_valid(s.original, o)) return true;
        return fail(out, "IPV6_HEADER_INVALID", "IPv6 header is malformed after anonymization.");
    }
    pktveil_ipv6_chain chain;
    // If the extension headers cannot be followed, the transport position is unknown; in a
    // fragment, the checksum spans other packets. Both count as nothing to repair.
    if (!pktveil_walk_ipv6_extension_headers(bytes, o, &chain) || chain.fragmented) return true;
    const std::uint8_t protocol = chain.protocol;
    const std::uint32_t b = chain.transport_offset;
    // Keeps len - b below from wrapping. An offset equal to len is allowed and gives a transport
    // length of 0, which the checksum helpers report as skipped.
    if (b > len) {
        if (s.depth > 0) return true;
        return fail(out, "IPV6_L4_OFFSET_INVALID", "IPv6 transport offset is invalid.");
    }
    std::uint16_t payload_length = 0;
    (void)pktveil_read_be16(bytes, o + 4, &payload_length);
    // Added in 64 bits so that a large offset cannot wrap and pass the comparison with len.
    const std::uint64_t datagram_end = std::uint64_t{o} + 40 + payload_length;
    std::uint32_t transport_length = len - b;
    // With o = 14, b = 54, a payload length of 20 and 80 captured bytes, the end is 74, so 20
    // bytes are summed and 6 trailing ones are not. A payload length of 0, an end past the capture
    // or an end before the transport header falls back to everything up to len.
    if (payload_length != 0 && datagram_end <= len && datagram_end >= b) {
        transport_length = static_cast<std::uint32_t>(datagram_end) - b;
    }
    fixup_tunnelled(s, b, b + transport_length, protocol);
    switch (protocol) {
        case PKTVEIL_IPPROTO_TCP:
            return repair_with_pseudo_header(s, o, b, 16, protocol, transport_length, false);
        case PKTVEIL_IPPROTO_UDP:
            return repair_with_pseudo_header(s, o, b, 6, protocol, transport_length, false);
        // Over IPv6 the OSPF checksum includes a pseudo-header, so it takes the common path rather
        // than repair_ospfv2, which leaves out authentication bytes.
        case kOspf:
            return repair_with_pseudo_header(s, o, b, 12, protocol, transport_length, false);
        case PKTVEIL_IPPROTO_ICMPV6:
            if (transport_length > 8 && b < len && is_icmp_error(bytes[b], true)) {
                // Must precede the ICMPv6 checksum, which covers the quoted bytes changed here.
                pktveil_repair_icmp_quote(bytes, s.original, b + 8, b + transport_length, true);
            }
            return repair_with_pseudo_header(s, o, b, 2, protocol, transport_length, false);
        case PKTVEIL_IPPROTO_SCTP:
            return repair_sctp(s, b, transport_length);
        default:
            return true;
    }
}

const char* transport_field_name(std::uint8_t protocol) {
    switch (protocol) {
        case PKTVEIL_IPPROTO_TCP:
            return "tcp.checksum";
        case PKTVEIL_IPPROTO_UDP:
            return "udp.checksum";
        case PKTVEIL_IPPROTO_ICMPV6:
            return "icmpv6.checksum";
        case kOspf:
            return "ospf.checksum";
        default:
            return "transport.checksum";
    }
}

}  // namespace

// RFC 793 / RFC 768 pseudo-header: source, destination, zero, protocol, transport length.
void pktveil_ipv4_pseudo_header(std::span<const std::uint8_t> bytes, std::uint32_t o, std::uint8_t protocol,
                                std::uint32_t transport_length, std::uint8_t (&pseudo)[12]) {
    // Copies source and destination in one go, as they are adjacent at header bytes 12-19. The
    // caller must have checked that the 20-byte header is present.
    std::memcpy(pseudo, bytes.data() + o + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    // The length goes in high byte first: 1500 is 0x05DC, stored as 05 DC.
    pseudo[10] = static_cast<std::uint8_t>(transport_length >> 8);
    pseudo[11] = static_cast<std::uint8_t>(transport_length);
}

// RFC 8200 section 8.1 pseudo-header: source, destination, upper-layer length, zeros, next header.
void pktveil_ipv6_pseudo_header(std::span<const std::uint8_t> bytes, std::uint32_t o, std::uint8_t protocol,
                                std::uint32_t transport_length, std::uint8_t (&pseudo)[40]) {
    // Header bytes 8-39 hold both 16-byte addresses, so the caller must have checked for 40 bytes.
    std::memcpy(pseudo, bytes.data() + o + 8, 32);
    (void)pktveil_write_be32(pseudo, 32, transport_length);
    pseudo[36] = 0;
    pseudo[37] = 0;
    pseudo[38] = 0;
    pseudo[39] = protocol;
}

// Always returns true: an incomplete span is noted as an event rather than treated as a failure.
// `pseudo_header` must already reflect the rewritten addresses, because it goes into the sum as
// given.
bool pktveil_repair_l4_checksum(std::span<std::uint8_t> bytes, std::uint32_t t, std::uint32_t checksum_offset,
                                std::uint8_t protocol, std::span<const std::uint8_t> pseudo_header,
                                std::uint32_t transport_length, bool over_ipv4,
                                pktveil_checksum_outcome* out) {
    const char* field = transport_field_name(protocol);
    // The segment must reach past the two-byte field, which takes 18 bytes for TCP, 8 for UDP, 4
    // for ICMPv6 and 14 for OSPF.
    if (!pktveil_range_fits(bytes.size(), t, transport_length) || transport_length < checksum_offset + 2) {
        add_event(out, "CHECKSUM_SKIPPED", field, t, transport_length,
                  "Skipped transport checksum repair because the captured transport span is incomplete.");
        return true;
    }
    const std::uint32_t field_offset = t + checksum_offset;
    std::uint16_t current = 0;
    (void)pktveil_read_be16(bytes, field_offset, &current);
    // RFC 768: a zero UDP checksum over IPv4 means "none computed"; keep it that way.
    if (protocol == PKTVEIL_IPPROTO_UDP && over_ipv4 && current == 0) return true;
    bytes[field_offset] = 0;
    bytes[field_offset + 1] = 0;
    const std::span<const std::uint8_t> parts[2] = {pseudo_header, bytes.subspan(t, transport_length)};
    std::uint16_t sum = pktveil_internet_checksum(parts);
    // RFC 768: a computed zero is sent as all ones, zero being reserved for "no checksum".
    if (protocol == PKTVEIL_IPPROTO_UDP && sum == 0) sum = 0xFFFF;
    (void)pktveil_write_be16(bytes, field_offset, sum);
    // Reached only after a checksum was stored, so skipped segments and UDP packets without a
    // checksum are not counted.
    ++out->repairs;
    add_event(out, "CHECKSUM_REPAIRED", field, field_offset, 2, "Recomputed transport checksum.");
    return true;
}

bool pktveil_repair_sctp_checksum(std::span<std::uint8_t> bytes, std::uint32_t t,
                                  std::uint32_t transport_length, pktveil_checksum_outcome* out) {
    if (!pktveil_range_fits(bytes.size(), t, transport_length) || transport_length < 12) {
        add_event(out, "CHECKSUM_SKIPPED", "sctp.checksum", t, transport_length,
                  "Skipped SCTP checksum repair because the captured transport span is incomplete.");
        return true;
    }
    // The CRC is defined with its own field as zeros, so the old value must go first.
    // original_sctp_is_valid substitutes four zeros for the same reason.
    std::memset(bytes.data() + t + 8, 0, 4);
    const std::uint32_t crc = pktveil_crc32c(bytes.subspan(t, transport_length));
    // RFC 9260 appendix A: the reflected CRC goes on the wire least significant byte first.
    bytes[t + 8] = static_cast<std::uint8_t>(crc);
    bytes[t + 9] = static_cast<std::uint8_t>(crc >> 8);
    bytes[t + 10] = static_cast<std::uint8_t>(crc >> 16);
    bytes[t + 11] = static_cast<std::uint8_t>(crc >> 24);
    ++out->repairs;
    add_event(out, "CHECKSUM_REPAIRED", "sctp.checksum", t + 8, 4, "Recomputed SCTP checksum.");
    return true;
}

// Here the spans begin at the transport header, so its offset is 0. Starting at depth 0 puts the
// first inner packet at depth 1, where it is repaired only if its original sums held. The
// datagram's own TCP, UDP or SCTP checksum is not recomputed.
void pktveil_fixup_tunnelled_checksum_bytes(std::span<std::uint8_t> datagram, std::span<const std::uint8_t> original,
                                            std::uint8_t protocol, pktveil_checksum_outcome* out) {
    *out = pktveil_checksum_outcome{};
    // Both spans are indexed with the same offsets. With different sizes those might not
    // correspond, so nothing is repaired and the outcome stays empty.
    if (original.size() != datagram.size()) return;
    fixup_tunnelled(repair_scope{datagram, original, 0, out}, 0, static_cast<std::uint32_t>(datagram.size()),
                    protocol);
}

bool pktveil_fixup_checksum_bytes(std::span<std::uint8_t> bytes, std::span<const std::uint8_t> original,
                                  int encap, pktveil_checksum_outcome* out) {
    *out = pktveil_checksum_outcome{};
    std::uint32_t l3_offset = 0;
    std::uint16_t ethertype = 0;
    // The header is looked for in the rewritten bytes; the original is consulted only when that
    // fails.
    switch (pktveil_locate_network_header(bytes, encap, &l3_offset, &ethertype)) {
        case pktveil_l3_status::none:
            return true;
        case pktveil_l3_status::malformed: {
            // Only a frame whose IP header rewriting has hidden is an error: frames that never carried IP
            // behind their link layer (short frames, MPLS pseudowires) simply have nothing to repair.
            std::uint32_t original_offset = 0;
            std::uint16_t original_type = 0;
            // The original must have led to an IPv4 or IPv6 header for this to be an error. A
            // frame that was already unreadable, or carried another ethertype, returns true with
            // no repairs.
            if (pktveil_locate_network_header(original, encap, &original_offset, &original_type) !=
                    pktveil_l3_status::found ||
                (original_type != PKTVEIL_ETHERTYPE_IPV4 && original_type != PKTVEIL_ETHERTYPE_IPV6)) {
                return true;
            }
            return fail(out, "ETH_TOO_SHORT",
                        "Packet is too short or unsupported for Ethernet checksum fixups.");
        }
        case pktveil_l3_status::found:
            break;
    }
    const repair_scope scope{bytes, original, 0, out};
    // Other ethertypes, such as ARP, fall through to success with an empty outcome.
    if (ethertype == PKTVEIL_ETHERTYPE_IPV4) return fixup_ipv4(scope, l3_offset);
    if (ethertype == PKTVEIL_ETHERTYPE_IPV6) return fixup_ipv6(scope, l3_offset);
    return true;
}
