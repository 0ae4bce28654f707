// Where Diameter messages lie: in a UDP or TCP payload, in the DATA chunks of an SCTP packet (RFC 9260
// section 3.3.1), or in a TCP stream the engine reassembled from several segments. Each message found
// has its AVPs walked; payload around messages gets the host/realm fragment or printable-run scans.

#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "base/run_context.h"
#include "audit/diagnostics.h"
#include "patch/patch_stream.h"
#include "payload/diameter.h"
#include "payload/diameter_internal.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "rules/rules.h"
#include "platform/capture.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"

namespace {

constexpr std::uint8_t kSctpData = 0;

void debug(pktveil_packet_context& packet, const char* code, const char* field, std::uint32_t start,
           std::uint32_t length, const char* message) {
    pktveil_diag_debug(*packet.run, code, packet.packet_number, field, static_cast<int>(start),
                       static_cast<int>(length), message);
}

bool memfind(const pktveil_packet_context& packet, std::uint32_t from, std::string_view what) {
    return !what.empty() && from < packet.len &&
           memmem(packet.data + from, packet.len - from, what.data(), what.size()) != nullptr;
}

// SIP shares the packet (SIP over the same TCP connection, an IMS node's mixed stream): the SIP
// rewriting owns it, the Diameter walk would read SIP text as AVPs.
bool carries_sip(const pktveil_packet_context& packet, std::uint32_t payload) {
    if (packet.is_sip) return true;
    const pktveil_run_context& run = *packet.run;
    if (!run.rules) return false;
    for (const std::string& needle : run.rules->sip_payload_needles) {
        if (memfind(packet, 0, needle)) return true;
    }
    if (!run.sip_payload_rewrites) return false;
    for (const std::string& signature : run.rules->sip_payload_signatures) {
        if (memfind(packet, payload, signature)) return true;
    }
    return false;
}

// Walks every message of bytes [start, end) found as in a stream (the first at `start`); true in
// *found when there was one.
bool walk_messages(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t end, bool report,
                   bool* found) {
    const std::span<const std::uint8_t> region = packet.bytes().first(end);
    std::uint32_t at = start;
    std::uint32_t length = pktveil_diameter_message_length_at(region, at, end);
    while (length != 0) {
        *found = true;
        if (report && packet.run->debug_spans) {
            char message[64];
            std::snprintf(message, sizeof message, "Diameter message at %u length=%u", at, length);
            debug(packet, "DIAMETER_MESSAGE_FOUND", "diameter.message", at, length, message);
        }
        if (!pktveil_rewrite_diameter_avps_in_range(packet, at + 20, at + length)) return false;
        std::uint32_t next = 0;
        std::uint32_t next_length = 0;
        const std::span<const std::uint8_t> rest = region.subspan(start);
        if (!pktveil_next_diameter_message(rest, at + length - start, end - start, &next, &next_length)) break;
        at = start + next;
        length = next_length;
    }
    return true;
}

// UDP and TCP: messages back to back from the payload start.
bool rewrite_stream_payload(pktveil_packet_context& packet, std::uint32_t payload, std::uint32_t end, bool tcp) {
    bool found = false;
    std::uint32_t at = payload;
    for (std::uint32_t length = pktveil_diameter_message_length_at(packet.bytes(), at, end); length != 0;
         length = pktveil_diameter_message_length_at(packet.bytes(), at, end)) {
        found = true;
        if (!pktveil_rewrite_diameter_avps_in_range(packet, at + 20, at + length)) return false;
        at += length;
    }
    if (tcp) return pktveil_rewrite_diameter_host_realm_avp_fragments(packet, payload, end);
    return found || pktveil_diameter_scan_printable_runs(packet, payload, end);
}

// SCTP DATA chunk flags (RFC 9260 section 3.3.1): first and last piece of a user message.
constexpr std::uint8_t kSctpBeginning = 0x02;
constexpr std::uint8_t kSctpEnding = 0x01;

// SCTP: the user data of every DATA chunk. A chunk carrying a piece of a larger message is left to
// the packet that completes the message (its reassembly is walked whole), except for the head of the
// message, whose complete AVPs are rewritten now in case the rest never comes.
bool rewrite_sctp_chunks(pktveil_packet_context& packet, std::uint32_t transport, std::uint32_t end) {
    const std::span<const std::uint8_t> bytes = packet.bytes().first(end);
    std::uint64_t off = std::uint64_t{transport} + 12;
    while (off + 4 <= end) {
        const std::uint8_t type = bytes[off];
        const std::uint8_t flags = bytes[off + 1];
        std::uint16_t chunk_length = 0;
        (void)pktveil_read_be16(bytes, off + 2, &chunk_length);
        const std::uint64_t padded = (std::uint64_t{chunk_length} + 3) & ~std::uint64_t{3};
        if (chunk_length < 4 || off + padded > end) break;
        if (type == kSctpData && chunk_length >= 16) {
            const auto data = static_cast<std::uint32_t>(off + 16);
            const auto data_end = static_cast<std::uint32_t>(off + chunk_length);
            if (packet.run->debug_spans) {
                char message[80];
                std::snprintf(message, sizeof message, "SCTP DATA chunk at %u payload [%u,%u)",
                              static_cast<unsigned>(off), data, data_end);
                debug(packet, "DIAMETER_SCTP_DATA", "sctp.data", data, data_end - data, message);
            }
            const bool unfragmented = (flags & (kSctpBeginning | kSctpEnding)) == (kSctpBeginning | kSctpEnding);
            if (unfragmented) {
                bool found = false;
                if (!walk_messages(packet, data, data_end, true, &found)) return false;
                if (!found && !pktveil_diameter_scan_printable_runs(packet, data, data_end)) return false;
            } else if ((flags & kSctpBeginning) != 0 && data_end - data >= 20 && bytes[data] == 1 &&
                       !pktveil_rewrite_diameter_message_head(packet, data + 20, data_end)) {
                return false;
            }
        }
        off += padded;
    }
    return true;
}

// Swaps a fresh edit ledger into the run for the scratch walk of a reassembly and puts the real one
// back: the walk's own records speak of reassembly offsets, not of packet bytes.
class scratch_ledger {
public:
    explicit scratch_ledger(pktveil_run_context& run) : run_(run), saved_(std::move(run.edits)) {
        run_.edits = std::make_unique<pktveil_edit_ledger>();
    }
    ~scratch_ledger() { run_.edits = std::move(saved_); }
    scratch_ledger(const scratch_ledger&) = delete;
    scratch_ledger& operator=(const scratch_ledger&) = delete;

private:
    pktveil_run_context& run_;
    std::unique_ptr<pktveil_edit_ledger> saved_;
};

// Offset of the first message of a stream: its start, or (a reassembly that begins with the tail of a
// message the engine already handled) the first offset where a message of well-formed AVPs begins and
// is followed by another header or by the end of the stream.
bool first_message(std::span<const std::uint8_t> stream, std::uint32_t* start) {
    const auto end = static_cast<std::uint32_t>(stream.size());
    if (pktveil_diameter_message_length_at(stream, 0, end) != 0) {
        *start = 0;
        return true;
    }
    for (std::uint32_t at = 1; at + 20 <= end; ++at) {
        const std::uint32_t length = pktveil_diameter_message_length_at(stream, at, end);
        if (length == 0) continue;
        const std::uint32_t after = at + length;
        if (after != end && pktveil_diameter_message_length_at(stream, after, end) == 0) continue;
        std::uint64_t off = at + 20;
        pktveil_diameter_avp avp;
        while (off < after && pktveil_read_diameter_avp(stream, static_cast<std::uint32_t>(off), after, &avp)) {
            off = avp.padded_end;
        }
        if (off == after) {
            *start = at;
            return true;
        }
    }
    return false;
}

// Protocol number of the current packet's transport (for an IP datagram rebuilt from fragments, the
// one its header names).
std::uint8_t datagram_protocol(const pktveil_packet_context& packet, pktveil_reassembly_kind kind) {
    std::uint32_t o = 0;
    std::uint16_t ethertype = 0;
    if (packet.rec == nullptr ||
        pktveil_locate_network_header(packet.bytes(), pktveil_record_encap(*packet.rec), &o, &ethertype) !=
            pktveil_l3_status::found) {
        return 0;
    }
    if (kind == pktveil_reassembly_kind::ipv4) {
        return ethertype == PKTVEIL_ETHERTYPE_IPV4 && o + 20 <= packet.len ? packet.data[o + 9] : 0;
    }
    pktveil_ipv6_chain chain;
    return ethertype == PKTVEIL_ETHERTYPE_IPV6 && pktveil_walk_ipv6_extension_headers(packet.bytes(), o, &chain)
               ? chain.protocol
               : 0;
}

// The messages of a reassembly, walked in a scratch copy. *handled once something was walked.
bool walk_reassembly(pktveil_packet_context& scratch, pktveil_reassembly_kind kind, std::uint8_t protocol,
                     bool* handled) {
    const std::span<const std::uint8_t> bytes = scratch.bytes();
    bool found = false;
    switch (kind) {
        case pktveil_reassembly_kind::tcp:
        case pktveil_reassembly_kind::sctp: {
            std::uint32_t first = 0;
            if (!first_message(bytes, &first)) return true;
            *handled = true;
            return walk_messages(scratch, first, scratch.len, false, &found);
        }
        case pktveil_reassembly_kind::ipv4:
        case pktveil_reassembly_kind::ipv6:
            // The datagram from its transport header on.
            *handled = true;
            if (protocol == PKTVEIL_IPPROTO_UDP && scratch.len >= 8) {
                return rewrite_stream_payload(scratch, 8, scratch.len, false);
            }
            if (protocol == PKTVEIL_IPPROTO_TCP && scratch.len >= 20 && (bytes[12] >> 4) >= 5 &&
                (bytes[12] >> 4) * 4u <= scratch.len) {
                return rewrite_stream_payload(scratch, (bytes[12] >> 4) * 4u, scratch.len, true);
            }
            if (protocol == PKTVEIL_IPPROTO_SCTP) return rewrite_sctp_chunks(scratch, 0, scratch.len);
            *handled = false;
            return true;
    }
    return true;
}

// A packet that completes a reassembly: its messages are rewritten in a scratch copy of the
// reassembly as read and the changed bytes written into every packet still held that carries them.
bool rewrite_reassembly(pktveil_packet_context& packet, pktveil_reassembly_kind kind, bool* handled) {
    *handled = false;
    pktveil_run_context& run = *packet.run;
    const std::vector<std::uint8_t> as_read = pktveil_reassembly_as_read(packet, kind);
    if (as_read.size() < 20 || as_read.size() > UINT32_MAX) return true;
    std::vector<std::uint8_t> copy = as_read;
    pktveil_packet_context scratch;
    scratch.run = &run;
    scratch.data = copy.data();
    scratch.len = static_cast<std::uint32_t>(copy.size());
    scratch.original_len = scratch.len;
    scratch.packet_number = packet.packet_number;
    scratch.is_diameter = 1;
    const std::uint64_t fields_before = run.counters.fields_modified;
    bool ok = true;
    {
        const scratch_ledger ledger(run);
        ok = walk_reassembly(scratch, kind, datagram_protocol(packet, kind), handled);
    }
    run.counters.fields_modified = fields_before;
    if (!ok || !*handled) return ok;
    bool wrote = false;
    // Pieces that cannot be placed stay as the per-packet passes and field rules left them.
    if (pktveil_write_reassembly_changes(packet, kind, as_read, copy, PKTVEIL_DIAMETER_VALUE_FIELD, &wrote) && wrote) {
        ++run.counters.fields_modified;
    }
    return true;
}

}  // namespace

bool pktveil_try_rewrite_reassembled_diameter_tcp_stream(pktveil_packet_context& packet, bool* handled) {
    *handled = false;
    if (!packet.is_diameter || packet.run == nullptr || packet.rec == nullptr) return true;
    const bool ok = rewrite_reassembly(packet, pktveil_reassembly_kind::tcp, handled);
    if (!*handled) return true;
    if (!ok) return false;
    // This segment may also carry the head of the next message, which a later reassembly walks.
    std::uint32_t payload = 0;
    if (!pktveil_transport_payload_offset(packet, &payload)) return true;
    const std::uint32_t end = std::min(pktveil_effective_network_caplen(packet), packet.len);
    return payload > end || pktveil_rewrite_diameter_host_realm_avp_fragments(packet, payload, end);
}

bool pktveil_apply_diameter_value_rewrites(pktveil_packet_context& packet) {
    if (packet.run == nullptr || packet.data == nullptr) return true;
    bool handled = false;
    const bool stream_ok = pktveil_try_rewrite_reassembled_diameter_tcp_stream(packet, &handled);
    if (handled) return stream_ok;
    if (!packet.is_diameter) return true;

    // A datagram rebuilt from IP fragments: its later fragments carry no transport header of their own.
    for (const pktveil_reassembly_kind kind : {pktveil_reassembly_kind::ipv4, pktveil_reassembly_kind::ipv6}) {
        if (!rewrite_reassembly(packet, kind, &handled)) return false;
        if (handled) return true;
    }
    std::uint32_t network = 0;
    std::uint16_t ethertype = 0;
    std::uint8_t protocol = 0;
    std::uint32_t transport = 0;
    if (!pktveil_packet_supports_variable_resize(packet, &network, &ethertype, &protocol, &transport)) return true;
    const std::uint32_t end = std::min(pktveil_effective_network_caplen(packet), packet.len);
    std::uint32_t payload = 0;
    if (!pktveil_transport_payload_offset(packet, &payload) || payload > end) return true;
    if (carries_sip(packet, payload)) {
        return protocol != PKTVEIL_IPPROTO_TCP || pktveil_rewrite_diameter_host_realm_avp_fragments(packet, payload, end);
    }
    switch (protocol) {
        case PKTVEIL_IPPROTO_UDP:
            return rewrite_stream_payload(packet, payload, end, false);
        case PKTVEIL_IPPROTO_TCP:
            return rewrite_stream_payload(packet, payload, end, true);
        case PKTVEIL_IPPROTO_SCTP:
            // A message this packet completes from DATA chunk fragments is walked whole first.
            if (!rewrite_reassembly(packet, pktveil_reassembly_kind::sctp, &handled)) return false;
            return rewrite_sctp_chunks(packet, transport, end);
        default:
            return true;
    }
}
