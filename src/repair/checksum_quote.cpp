// Checksums inside the packet an ICMP or ICMPv6 error message quotes (RFC 792, RFC 4443 section 2.4).
//
// The quote is usually cut short, so its transport checksum cannot be recomputed from what is there.
// Each checksum is instead updated incrementally for the bytes rewriting changed (RFC 1624): a valid
// sum stays valid, and no sum in the output depends any more on the original addresses, so no guess
// of them can be confirmed against it.
#include <cstring>

#include "pipeline/byte_io.h"
#include "repair/checksum.h"

namespace {

// One's-complement sum of 16-bit words (an odd last byte as the high half), not folded.
std::uint64_t word_sum(std::span<const std::uint8_t> bytes) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
    if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;
    return sum;
}

std::uint16_t fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// The checksum at `field` moved by the change from `before` to `after` of the words it covers (RFC 1624
// eqn. 3: HC' = ~(~HC + ~m + m')). Each region starts on a word boundary of the summed data.
struct covered_region {
    std::uint32_t start;
    std::uint32_t length;
};

void update_checksum(std::span<std::uint8_t> bytes, std::span<const std::uint8_t> original, std::uint32_t field,
                     std::initializer_list<covered_region> regions, bool zero_means_none) {
    std::uint16_t stored = 0;
    if (!pktveil_read_be16(bytes, field, &stored)) return;
    if (zero_means_none && stored == 0) return;  // RFC 768: no checksum was computed
    std::uint64_t old_sum = 0;
    std::uint64_t new_sum = 0;
    for (const covered_region& r : regions) {
        old_sum += word_sum(original.subspan(r.start, r.length));
        new_sum += word_sum(bytes.subspan(r.start, r.length));
    }
    if (fold(old_sum) == fold(new_sum)) return;
    const std::uint64_t acc = std::uint64_t{static_cast<std::uint16_t>(~stored)} +
                              static_cast<std::uint16_t>(~fold(old_sum)) + fold(new_sum);
    std::uint16_t updated = static_cast<std::uint16_t>(~fold(acc));
    if (zero_means_none && updated == 0) updated = 0xffff;
    (void)pktveil_write_be16(bytes, field, updated);
}

// Transport checksum of the quoted datagram: pseudo-header addresses plus the quoted transport bytes
// other than the checksum itself.
void update_transport(std::span<std::uint8_t> bytes, std::span<const std::uint8_t> original, std::uint32_t t,
                      std::uint32_t end, std::uint8_t protocol, covered_region addresses, bool over_ipv4) {
    std::uint32_t offset = 0;
    bool pseudo = true;
    switch (protocol) {
        case PKTVEIL_IPPROTO_TCP: offset = 16; break;
        case PKTVEIL_IPPROTO_UDP: offset = 6; break;
        case PKTVEIL_IPPROTO_ICMPV6: offset = 2; break;
        case PKTVEIL_IPPROTO_ICMP: offset = 2; pseudo = false; break;
        default: return;
    }
    if (end < t + offset + 2) return;
    const covered_region before{t, offset};
    const covered_region after{t + offset + 2, end - (t + offset + 2)};
    const bool udp4 = protocol == PKTVEIL_IPPROTO_UDP && over_ipv4;
    if (pseudo) {
        update_checksum(bytes, original, t + offset, {addresses, before, after}, udp4);
    } else {
        update_checksum(bytes, original, t + offset, {before, after}, false);
    }
}

}  // namespace

void pktveil_repair_icmp_quote(std::span<std::uint8_t> bytes, std::span<const std::uint8_t> original,
                               std::uint32_t q, std::uint32_t end, bool icmpv6) {
    if (original.size() < end || bytes.size() < end || end < q) return;
    if (!icmpv6) {
        if (end - q < 20 || (bytes[q] >> 4) != 4) return;
        const std::uint32_t ihl = (bytes[q] & 0x0fU) * 4;
        if (ihl < 20 || end - q < ihl) return;
        update_checksum(bytes, original, q + 10, {{q, 10}, {q + 12, ihl - 12}}, false);
        std::uint16_t fragment = 0;
        (void)pktveil_read_be16(bytes, q + 6, &fragment);
        if ((fragment & 0x1fff) != 0) return;  // a later fragment quotes no transport header
        update_transport(bytes, original, q + ihl, end, bytes[q + 9], {q + 12, 8}, true);
        return;
    }
    if (end - q < 40 || (bytes[q] >> 4) != 6) return;
    pktveil_ipv6_chain chain;
    if (!pktveil_walk_ipv6_extension_headers(bytes.first(end), q, &chain) || chain.later_fragment) return;
    update_transport(bytes, original, chain.transport_offset, end, chain.protocol, {q + 8, 32}, false);
}
