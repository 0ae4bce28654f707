// Unsupported-payload policy over a record's bytes: how many bytes to keep, then cut or zero the rest.

#include <algorithm>
#include <cstring>

#include "base/run_context.h"
#include "pipeline/byte_io.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"
#include "slicing/slicing_rules.h"

namespace {

// Boundary behind the first network header of the frame, or false when the encapsulation has no rule.
bool adaptive_boundary(std::span<const std::uint8_t> bytes, int encap, std::uint32_t* boundary,
                       bool* header_short) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    *header_short = false;
    std::uint16_t protocol = 0;
    // The return value and *header_short mean different things: false says that no rule exists for
    // the encapsulation, while true with *header_short set says that the rule exists but the link
    // header is incomplete, and *boundary is then left unset.
    switch (encap) {
        case PKTVEIL_ENCAP_ETHERNET:
            *boundary = pktveil_adaptive_preserve_from_ethernet(bytes, 0, 0);
            return true;
        case PKTVEIL_ENCAP_RAW_IP:
            *boundary = pktveil_adaptive_preserve_from_ip(bytes, 0, 0);
            return true;
        case PKTVEIL_ENCAP_RAW_IP4:
            *boundary = pktveil_adaptive_preserve_from_l3(bytes, 0, PKTVEIL_ETHERTYPE_IPV4, 0);
            return true;
        case PKTVEIL_ENCAP_RAW_IP6:
            *boundary = pktveil_adaptive_preserve_from_l3(bytes, 0, PKTVEIL_ETHERTYPE_IPV6, 0);
            return true;
        case PKTVEIL_ENCAP_NULL:
        case PKTVEIL_ENCAP_LOOP:
            // Four link-header bytes plus at least one byte of IP, whose version nibble tells IPv4
            // from IPv6. The address family in the link header is not consulted.
            if (len < 5) {
                *header_short = true;
                return true;
            }
            *boundary = pktveil_adaptive_preserve_from_ip(bytes, 4, 0);
            return true;
        case PKTVEIL_ENCAP_SLL:
            // The cooked header is 16 bytes with its protocol in the last two, so a shorter record
            // has no complete type to read.
            if (len < 16) {
                *header_short = true;
                return true;
            }
            (void)pktveil_read_be16(bytes, 14, &protocol);
            *boundary = pktveil_adaptive_preserve_from_l3(bytes, 16, protocol, 0);
            return true;
        // Version 2 of the cooked header moves the protocol to the front and is 20 bytes long.
        case PKTVEIL_ENCAP_SLL2:
            if (len < 20) {
                *header_short = true;
                return true;
            }
            (void)pktveil_read_be16(bytes, 0, &protocol);
            *boundary = pktveil_adaptive_preserve_from_l3(bytes, 20, protocol, 0);
            return true;
        default:
            return false;
    }
}

}  // namespace

std::uint32_t pktveil_compute_output_snaplen_bytes(std::span<const std::uint8_t> bytes, int encap,
                                                   std::uint32_t snaplen_bytes, std::uint32_t policy,
                                                   bool* unknown_encap) {
    const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
    if (unknown_encap != nullptr) *unknown_encap = false;
    if (len == 0) return 0;
    // r is 0 only when no snapshot length is set, since len is not zero here.
    const std::uint32_t r = std::min(len, snaplen_bytes);
    switch (policy) {
        case PKTVEIL_POLICY_TRUNCATE:
        case PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY:
            // Without a snapshot length there is nothing to cut at: never reduce a record to nothing.
            return r == 0 ? len : r;
        case PKTVEIL_POLICY_ADAPTIVE_TRUNCATE: {
            std::uint32_t boundary = 0;
            bool header_short = false;
            if (!adaptive_boundary(bytes, encap, &boundary, &header_short)) {
                if (unknown_encap != nullptr) *unknown_encap = true;
                return r == 0 ? len : r;
            }
            // A link header cut short is kept as it is (or cut at the snapshot length).
            if (header_short) return r == 0 ? len : r;
            // The snapshot length acts as a minimum, so headers are never cut. For 1500 bytes with
            // a boundary of 74, a snapshot length of 64 keeps 74 and one of 128 keeps 128; with 0
            // the boundary alone decides.
            return std::min(std::max(r, boundary), len);
        }
        // The keep policy and unlisted values both land here and leave the record whole.
        default:
            return len;
    }
}

bool pktveil_apply_unsupported_payload_policy_to_bytes(std::span<std::uint8_t> bytes, int encap,
                                                       std::uint32_t snaplen_bytes, std::uint32_t policy,
                                                       pktveil_counters& counters,
                                                       std::uint32_t* new_caplen) {
    const std::uint32_t captured = static_cast<std::uint32_t>(bytes.size());
    *new_caplen = captured;
    if (captured == 0 || policy == PKTVEIL_POLICY_KEEP) return true;
    bool unknown = false;
    const std::uint32_t keep =
        pktveil_compute_output_snaplen_bytes(bytes, encap, snaplen_bytes, policy, &unknown);
    // Counted even if nothing is cut afterwards, as happens when no snapshot length is set.
    if (unknown) ++counters.payload_boundary_unknown_packets;
    // Leaves before the slicing counters, so they cover only records that lose bytes.
    if (keep >= captured) return true;
    if (policy == PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY && bytes.data() == nullptr) return false;
    ++counters.packets_sliced;
    // Zeroed bytes count as removed too: keeping 74 of 1500 adds 1426 under either kind of policy.
    counters.payload_bytes_removed += captured - keep;
    if (policy == PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY) {
        // Zeroing leaves *new_caplen at the captured length, so the record keeps its size and only
        // the content behind the boundary is lost.
        std::memset(bytes.data() + keep, 0, captured - keep);
        ++counters.packets_zeroed_after_boundary;
    } else {
        *new_caplen = keep;
    }
    return true;
}
