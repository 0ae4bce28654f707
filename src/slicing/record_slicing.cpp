// Slicing and locators at the level of capture records and packet contexts.

#include <algorithm>
#include <vector>

#include "base/run_context.h"
#include "pipeline/packet_context.h"
#include "platform/capture.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"

namespace {

int packet_encap(const pktveil_packet_context& packet) {
    return packet.rec != nullptr ? pktveil_record_encap(*packet.rec) : -1;
}

std::span<const std::uint8_t> captured_bytes(const pktveil_record& record) {
    const std::span<const std::uint8_t> bytes = pktveil_record_bytes(record);
    return bytes.first(std::min<std::size_t>(bytes.size(), pktveil_record_caplen(record)));
}

}  // namespace

std::uint32_t pktveil_compute_output_snaplen(std::uint32_t snaplen_bytes, std::uint32_t policy,
                                             const pktveil_record& record, bool* unknown_encap) {
    return pktveil_compute_output_snaplen_bytes(captured_bytes(record), pktveil_record_encap(record),
                                                snaplen_bytes, policy, unknown_encap);
}

bool pktveil_apply_unsupported_payload_policy_to_record(pktveil_run_context& run, pktveil_record& record) {
    if (!run.snaplen_enabled || !pktveil_record_is_packet(record)) return true;
    const std::uint32_t caplen = pktveil_record_caplen(record);
    if (caplen == 0 || run.unsupported_payload_policy == PKTVEIL_POLICY_KEEP) return true;
    const std::span<std::uint8_t> bytes = pktveil_record_bytes(record);
    if (bytes.size() < caplen) return false;  // the record claims bytes it does not hold
    std::uint32_t new_caplen = caplen;
    // Only zeroing after the boundary writes into the bytes; the truncating policies just shorten the
    // captured length, so the bytes as read are still the record's own and need no copy (a whole copy
    // of every packet otherwise).
    const bool writes_bytes = run.unsupported_payload_policy == PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY;
    std::vector<std::uint8_t>& before = run.slicing_scratch;
    if (writes_bytes) before.assign(bytes.begin(), bytes.begin() + caplen);
    const std::span<const std::uint8_t> original = writes_bytes ? std::span<const std::uint8_t>(before)
                                                                : std::span<const std::uint8_t>(bytes.first(caplen));
    const int encap = pktveil_record_encap(record);
    if (!pktveil_apply_unsupported_payload_policy_to_bytes(bytes.first(caplen), encap, run.snaplen_bytes,
                                                           run.unsupported_payload_policy, run.counters,
                                                           &new_caplen)) {
        return false;
    }
    if (new_caplen < caplen || (writes_bytes && !std::equal(before.begin(), before.end(), bytes.begin()))) {
        // The reseal reads `original` while it writes a copy of its own, and only then the bytes.
        pktveil_reseal_sliced_checksums(bytes.first(caplen), new_caplen, original, encap, run.reseal_scratch);
    }
    // Only the captured length shrinks: the on-the-wire length still tells the original size.
    return new_caplen == caplen || pktveil_record_set_caplen(record, new_caplen);
}

bool pktveil_packet_supports_variable_resize(const pktveil_packet_context& packet,
                                             std::uint32_t* network_offset, std::uint16_t* ethertype,
                                             std::uint8_t* protocol, std::uint32_t* transport_offset) {
    pktveil_transport_location where;
    if (!pktveil_locate_transport(packet.bytes(), packet_encap(packet), &where)) return false;
    *network_offset = where.network_offset;
    *ethertype = where.ethertype;
    *protocol = where.protocol;
    *transport_offset = where.transport_offset;
    return true;
}

bool pktveil_transport_payload_offset(const pktveil_packet_context& packet, std::uint32_t* out) {
    return pktveil_transport_payload_offset_bytes(packet.bytes(), packet_encap(packet), out);
}

std::uint32_t pktveil_effective_network_caplen(const pktveil_packet_context& packet) {
    const std::uint32_t fcs = packet.rec != nullptr ? pktveil_record_fcs_len(*packet.rec) : 0;
    return pktveil_effective_network_caplen_bytes(packet.bytes(), packet_encap(packet), fcs);
}

bool pktveil_record_transport_payload_span(const pktveil_record& record, std::uint32_t* start,
                                           std::uint32_t* length) {
    if (!pktveil_record_is_packet(record)) return false;
    return pktveil_transport_payload_span_bytes(captured_bytes(record), pktveil_record_encap(record),
                                                pktveil_record_fcs_len(record), start, length);
}
