// Cross-segment patching: the packets of a reassembly, their payloads laid end to end, and the writes
// of a value's pieces where they lie.

#include "patch/patch_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_loop.h"
#include "platform/capture.h"
#include "platform/checksum_lib.h"
#include "platform/session.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"

namespace {

// What carries the pieces, and the frame-number field that lists the packets taking part.
enum class carrier { tcp, ipv4, ipv6, sctp };

const char* frame_field(carrier c) {
    switch (c) {
        case carrier::tcp:
            return "tcp.segment";
        case carrier::ipv4:
            return "ip.fragment";
        case carrier::ipv6:
            return "ipv6.fragment";
        case carrier::sctp:
            return "sctp.fragment";
    }
    return "";
}

// One packet of a reassembly with the stretch of its bytes that carries reassembled data.
struct segment {
    std::uint32_t frame = 0;
    pktveil_buffered_packet* buffered = nullptr;  // null: the current packet
    std::span<std::uint8_t> bytes;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint32_t order = 0;  // fragment offset of IP fragments: their data is laid out by it
    std::span<const std::uint8_t> original;  // the packet's bytes as read
    const pktveil_record* rec = nullptr;
};

// The reassembly's packets in frame order and their payloads laid end to end.
struct reassembly {
    std::vector<segment> segments;
    std::vector<std::uint64_t> offsets;  // stream offset of each segment's first payload byte
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> as_read;   // the same payloads before any write (empty when unknown)
};

// The network header whose fragment the packet carries: the outermost IPv4 or IPv6 header that is a
// fragment, tunnels (GTP-U, GRE, IP-in-IP and kin) followed past the headers that are none. False
// without one: the bytes behind an unfragmented outer header are tunnel headers, never fragment data.
bool fragment_header(std::span<const std::uint8_t> bytes, int encap, std::uint32_t* o, std::uint16_t* ethertype) {
    if (pktveil_locate_network_header(bytes, encap, o, ethertype) != pktveil_l3_status::found) return false;
    for (int depth = 0; depth <= PKTVEIL_MAX_TUNNEL_DEPTH; ++depth) {
        std::uint32_t transport = 0;
        std::uint8_t protocol = 0;
        if (*ethertype == PKTVEIL_ETHERTYPE_IPV4) {
            std::uint16_t fragment = 0;
            if (!pktveil_range_fits(bytes.size(), *o, 20) || (bytes[*o] >> 4) != 4 ||
                !pktveil_read_be16(bytes, *o + 6, &fragment)) {
                return false;
            }
            if ((fragment & 0x3FFFu) != 0) return true;  // more fragments, or a fragment offset
            transport = *o + (bytes[*o] & 0x0Fu) * 4;
            protocol = bytes[*o + 9];
        } else if (*ethertype == PKTVEIL_ETHERTYPE_IPV6) {
            pktveil_ipv6_chain chain;
            if (!pktveil_walk_ipv6_extension_headers(bytes, *o, &chain)) return false;
            if (chain.fragmented) return true;
            transport = chain.transport_offset;
            protocol = chain.protocol;
        } else {
            return false;
        }
        pktveil_tunnel tunnel;
        if (!pktveil_locate_tunnelled_network_header(bytes, transport, protocol, &tunnel)) return false;
        *o = tunnel.inner_offset;
        *ethertype = tunnel.ethertype;
    }
    return false;
}

// IPv4 payload behind the network header: total length less header, clamped to the captured bytes.
bool ipv4_payload(std::span<const std::uint8_t> bytes, int encap, std::uint32_t* start, std::uint32_t* length,
                  std::uint32_t* order) {
    std::uint32_t o = 0;
    std::uint16_t ethertype = 0;
    if (!fragment_header(bytes, encap, &o, &ethertype) || ethertype != PKTVEIL_ETHERTYPE_IPV4) return false;
    const std::uint32_t header = (bytes[o] & 0x0Fu) * 4;
    if (header < 20 || !pktveil_range_fits(bytes.size(), o, header)) return false;
    std::uint16_t total = 0;
    (void)pktveil_read_be16(bytes, o + 2, &total);
    std::uint32_t end = o + total;
    if (total < header || !pktveil_range_fits(bytes.size(), o, total)) end = static_cast<std::uint32_t>(bytes.size());
    std::uint16_t fragment = 0;
    (void)pktveil_read_be16(bytes, o + 6, &fragment);
    *order = (fragment & 0x1FFFu) * 8;
    *start = o + header;
    *length = end - *start;
    return true;
}

// Fragment offset of the first fragment header after the IPv6 header at o (0 without one).
std::uint32_t fragment_offset_of(std::span<const std::uint8_t> bytes, std::uint32_t o) {
    std::uint8_t next = bytes[o + 6];
    std::uint64_t position = std::uint64_t{o} + 40;
    while ((next == 0 || next == 43 || next == 60) && pktveil_range_fits(bytes.size(), position, 2)) {
        next = bytes[position];
        position += (std::uint64_t{bytes[position + 1]} + 1) * 8;
    }
    std::uint16_t fragment = 0;
    if (next != 44 || !pktveil_read_be16(bytes, static_cast<std::size_t>(position + 2), &fragment)) return 0;
    return fragment & 0xFFF8u;
}

// IPv6 fragment data: what follows the extension headers, fragment header included.
bool ipv6_fragment_payload(std::span<const std::uint8_t> bytes, int encap, std::uint32_t* start,
                           std::uint32_t* length, std::uint32_t* order) {
    std::uint32_t o = 0;
    std::uint16_t ethertype = 0;
    pktveil_ipv6_chain chain;
    if (!fragment_header(bytes, encap, &o, &ethertype) || ethertype != PKTVEIL_ETHERTYPE_IPV6 ||
        !pktveil_walk_ipv6_extension_headers(bytes, o, &chain)) {
        return false;
    }
    std::uint16_t payload = 0;
    (void)pktveil_read_be16(bytes, o + 4, &payload);
    std::uint64_t end = std::uint64_t{o} + 40 + payload;
    if (payload == 0 || end > bytes.size() || end < chain.transport_offset) end = bytes.size();
    *order = fragment_offset_of(bytes, o);
    *start = chain.transport_offset;
    *length = static_cast<std::uint32_t>(end) - chain.transport_offset;
    return true;
}

// SCTP fragments: the user data of the packet's first DATA chunk (RFC 9260 section 3.3.1; control
// chunks such as a SACK may come before it), else everything behind the common header (chunk headers
// would otherwise sit between the pieces).
bool sctp_user_data(std::span<const std::uint8_t> bytes, const pktveil_record& rec, std::uint32_t* start,
                    std::uint32_t* length) {
    if (!pktveil_record_transport_payload_span(rec, start, length)) return false;
    const std::uint64_t end = std::uint64_t{*start} + *length;
    std::uint64_t off = *start;
    std::uint16_t chunk_length = 0;
    while (off + 4 <= end && pktveil_read_be16(bytes, static_cast<std::size_t>(off + 2), &chunk_length) &&
           chunk_length >= 4 && chunk_length <= end - off) {
        if (bytes[off] == 0) {
            if (chunk_length >= 16) {
                *start = static_cast<std::uint32_t>(off + 16);
                *length = chunk_length - 16u;
            }
            break;
        }
        off += (std::uint64_t{chunk_length} + 3) & ~std::uint64_t{3};
    }
    return true;
}

bool payload_range(carrier c, const pktveil_record& rec, std::span<const std::uint8_t> bytes, segment* s) {
    std::uint32_t* start = &s->start;
    std::uint32_t* length = &s->length;
    switch (c) {
        case carrier::tcp:
            return pktveil_record_transport_payload_span(rec, start, length);
        case carrier::ipv4:
            return ipv4_payload(bytes, pktveil_record_encap(rec), start, length, &s->order);
        case carrier::ipv6:
            return ipv6_fragment_payload(bytes, pktveil_record_encap(rec), start, length, &s->order);
        case carrier::sctp:
            return sctp_user_data(bytes, rec, start, length);
    }
    return false;
}

// The packets of the current reassembly still within reach; payload-less ones are left out.
reassembly collect(pktveil_packet_context& packet, carrier c) {
    reassembly r;
    if (packet.run == nullptr || packet.run->session == nullptr || packet.rec == nullptr) return r;
    pktveil_run_context& run = *packet.run;
    const epan_dissect* edt = pktveil_session_dissection(*run.session);
    if (edt == nullptr) return r;
    std::vector<std::uint32_t> frames =
        pktveil_collect_frame_numbers_for_abbrev(edt, frame_field(c), packet.packet_number);
    std::sort(frames.begin(), frames.end());
    for (const std::uint32_t frame : frames) {
        segment s;
        s.frame = frame;
        const pktveil_record* rec = packet.rec;
        if (frame == packet.packet_number) {
            s.bytes = packet.bytes();
            s.original = packet.original_bytes;
        } else {
            s.buffered = pktveil_find_buffered_packet(run, frame);
            if (s.buffered == nullptr) continue;  // already written out
            rec = s.buffered->rec.get();
            s.bytes = pktveil_record_bytes(*s.buffered->rec);
            s.original = s.buffered->original_bytes;
        }
        s.rec = rec;
        if (!payload_range(c, *rec, s.bytes, &s) || s.length == 0 ||
            !pktveil_range_fits(s.bytes.size(), s.start, s.length)) {
            continue;
        }
        r.segments.push_back(s);
    }
    std::stable_sort(r.segments.begin(), r.segments.end(),
                     [](const segment& a, const segment& b) { return a.order < b.order; });
    bool as_read = true;
    for (const segment& s : r.segments) {
        r.offsets.push_back(r.stream.size());
        r.stream.insert(r.stream.end(), s.bytes.begin() + s.start, s.bytes.begin() + s.start + s.length);
        as_read = as_read && pktveil_range_fits(s.original.size(), s.start, s.length);
        if (as_read)
            r.as_read.insert(r.as_read.end(), s.original.begin() + s.start, s.original.begin() + s.start + s.length);
    }
    if (!as_read) r.as_read.clear();
    return r;
}

// Writes one piece at `at` of a packet's bytes (the current packet when `buffered` is null); *wrote
// tells whether a byte changed.
bool write_into(pktveil_packet_context& packet, std::uint32_t frame, pktveil_buffered_packet* buffered,
                std::span<std::uint8_t> bytes, std::uint32_t at, std::span<const std::uint8_t> piece, const char* field,
                bool* wrote) {
    if (piece.empty() || std::equal(piece.begin(), piece.end(), bytes.begin() + at)) return true;
    *wrote = true;
    if (buffered == nullptr) return pktveil_apply_packet_edit(packet, field, static_cast<int>(at), piece);
    pktveil_run_context* run = packet.run;
    const int start = static_cast<int>(at);
    pktveil_drop_overlapping_edit_records_for_packet(run, frame, start, static_cast<int>(piece.size()));
    pktveil_record_edit_span_for_packet(run, frame, field, start, bytes.subspan(at, piece.size()), piece);
    std::memcpy(bytes.data() + at, piece.data(), piece.size());
    buffered->modified = 1;
    buffered->late_patched = 1;
    (void)pktveil_note_modified_frame(*run, frame);
    return true;
}

bool write_piece(pktveil_packet_context& packet, const segment& s, std::uint32_t at,
                 std::span<const std::uint8_t> piece, const char* field, bool* wrote) {
    return write_into(packet, s.frame, s.buffered, s.bytes, at, piece, field, wrote);
}

// Writes `replacement` at stream offset `offset`, each segment taking its overlapping part.
bool write_stream_span(pktveil_packet_context& packet, const reassembly& r, std::uint64_t offset,
                       std::span<const std::uint8_t> replacement, const char* field, bool* wrote) {
    const std::uint64_t end = offset + replacement.size();
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
        const segment& s = r.segments[i];
        const std::uint64_t from = std::max(offset, r.offsets[i]);
        const std::uint64_t to = std::min(end, r.offsets[i] + s.length);
        if (from >= to) continue;
        const auto at = static_cast<std::uint32_t>(s.start + (from - r.offsets[i]));
        if (!write_piece(packet, s, at, replacement.subspan(from - offset, to - from), field, wrote)) return false;
    }
    return true;
}

std::ptrdiff_t find(const std::vector<std::uint8_t>& haystack, std::span<const std::uint8_t> needle) {
    if (needle.empty() || needle.size() > haystack.size()) return -1;
    const auto it = std::search(haystack.begin(), haystack.end(),
                                std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
    return it == haystack.end() ? -1 : it - haystack.begin();
}

// The field's whole data source found in the payloads as read places the value exactly; a value
// already replaced there (another name for the same bytes) is left as it is.
bool write_exact(pktveil_packet_context& packet, const reassembly& r, const pktveil_field_view& field,
                 std::span<const std::uint8_t> original, std::span<const std::uint8_t> replacement, bool* wrote) {
    const std::uint32_t source_length = pktveil_field_source_length(field);
    if (field.start < 0 || source_length == 0 || source_length > r.as_read.size()) return false;
    pktveil_field_view whole = field;
    whole.start = 0;
    std::vector<std::uint8_t> source(source_length);
    if (!pktveil_field_copy_source_bytes(whole, 0, source)) return false;
    const std::ptrdiff_t at = find(r.as_read, source);
    if (at < 0) return false;
    const std::uint64_t offset = static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(field.start);
    if (offset + original.size() > r.stream.size()) return false;
    const auto here = r.stream.begin() + static_cast<std::ptrdiff_t>(offset);
    if (std::equal(replacement.begin(), replacement.end(), here)) return true;
    if (!std::equal(original.begin(), original.end(), here)) return false;
    return write_stream_span(packet, r, offset, replacement, field.abbrev, wrote);
}

// Exact placement (with a field), else the first occurrence in the stream. A value split over packets
// lies across the joins of the stream, so its pieces are found with it; pieces looked for one by one
// anywhere in a packet could land on unrelated bytes that happen to match.
// With `settled`, a value already replaced (the replacement stands in the stream, the original nowhere,
// as when the engine shows one value under two names) counts as placed, with nothing written.
bool patch_in(pktveil_packet_context& packet, carrier c, const pktveil_field_view* field,
              std::span<const std::uint8_t> original, std::span<const std::uint8_t> replacement, const char* name,
              bool* wrote, bool settled, bool* exact = nullptr) {
    if (original.empty() || original.size() != replacement.size()) return false;
    const reassembly r = collect(packet, c);
    if (r.segments.size() < 2) return false;
    if (field != nullptr && write_exact(packet, r, *field, original, replacement, wrote)) {
        if (exact != nullptr) *exact = true;
        return true;
    }
    const std::ptrdiff_t at = find(r.stream, original);
    if (at < 0) return settled && find(r.stream, replacement) >= 0;
    return write_stream_span(packet, r, static_cast<std::uint64_t>(at), replacement, name, wrote) && *wrote;
}

carrier carrier_of(pktveil_reassembly_kind kind) {
    switch (kind) {
        case pktveil_reassembly_kind::tcp:
            return carrier::tcp;
        case pktveil_reassembly_kind::ipv4:
            return carrier::ipv4;
        case pktveil_reassembly_kind::ipv6:
            return carrier::ipv6;
        case pktveil_reassembly_kind::sctp:
            return carrier::sctp;
    }
    return carrier::tcp;
}

}  // namespace

std::vector<pktveil_reassembly_piece> pktveil_reassembly_pieces(pktveil_packet_context& packet,
                                                                pktveil_reassembly_kind kind) {
    std::vector<pktveil_reassembly_piece> out;
    for (const segment& s : collect(packet, carrier_of(kind)).segments) out.push_back({s.frame, s.start, s.length});
    return out;
}

bool pktveil_write_piece_into_frame(pktveil_packet_context& packet, std::uint32_t frame, std::uint32_t at,
                                    std::span<const std::uint8_t> piece, const char* field, bool* wrote) {
    if (packet.run == nullptr) return false;
    pktveil_buffered_packet* buffered = nullptr;
    std::span<std::uint8_t> bytes = packet.bytes();
    if (frame != packet.packet_number) {
        buffered = pktveil_find_buffered_packet(*packet.run, frame);
        if (buffered == nullptr) return false;
        bytes = pktveil_record_bytes(*buffered->rec);
    }
    if (!pktveil_range_fits(bytes.size(), at, piece.size())) return false;
    return write_into(packet, frame, buffered, bytes, at, piece, field, wrote);
}

bool pktveil_patch_tcp_stream_span_across_segments(pktveil_packet_context& packet, std::uint64_t stream_offset,
                                                   std::span<const std::uint8_t> replacement, const char* field) {
    const reassembly r = collect(packet, carrier::tcp);
    if (r.segments.size() < 2 || stream_offset + replacement.size() > r.stream.size()) return false;
    bool wrote = false;
    return write_stream_span(packet, r, stream_offset, replacement, field, &wrote);
}

namespace {

// The reassembly when its pieces lie end to end as read: IP fragments must start at offset 0 and leave
// no gap (their order is their fragment offset).
bool whole(const reassembly& r, carrier c) {
    if (r.segments.size() < 2 || r.as_read.size() != r.stream.size()) return false;
    if (c != carrier::ipv4 && c != carrier::ipv6) return true;
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
        if (r.segments[i].order != r.offsets[i]) return false;
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> pktveil_reassembly_as_read(pktveil_packet_context& packet, pktveil_reassembly_kind kind) {
    reassembly r = collect(packet, carrier_of(kind));
    if (!whole(r, carrier_of(kind))) return {};
    return std::move(r.as_read);
}

bool pktveil_write_reassembly_changes(pktveil_packet_context& packet, pktveil_reassembly_kind kind,
                                      std::span<const std::uint8_t> as_read, std::span<const std::uint8_t> rewritten,
                                      const char* field, bool* wrote) {
    *wrote = false;
    const reassembly r = collect(packet, carrier_of(kind));
    if (!whole(r, carrier_of(kind)) || as_read.size() != rewritten.size() || r.as_read.size() != as_read.size() ||
        !std::equal(as_read.begin(), as_read.end(), r.as_read.begin())) {
        return false;
    }
    std::size_t i = 0;
    while (i < as_read.size()) {
        if (as_read[i] == rewritten[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < as_read.size() && as_read[j] != rewritten[j]) ++j;
        if (!write_stream_span(packet, r, i, rewritten.subspan(i, j - i), field, wrote)) return false;
        i = j;
    }
    return true;
}

bool pktveil_patch_bytes_across_tcp_segments(pktveil_packet_context& packet, std::span<const std::uint8_t> original,
                                             std::span<const std::uint8_t> replacement, const char* field) {
    bool wrote = false;
    return patch_in(packet, carrier::tcp, nullptr, original, replacement, field, &wrote, false);
}

bool pktveil_patch_bytes_across_ipv4_fragments(pktveil_packet_context& packet,
                                               std::span<const std::uint8_t> original,
                                               std::span<const std::uint8_t> replacement, const char* field) {
    bool wrote = false;
    return patch_in(packet, carrier::ipv4, nullptr, original, replacement, field, &wrote, false);
}

bool pktveil_patch_bytes_across_ipv6_fragments(pktveil_packet_context& packet,
                                               std::span<const std::uint8_t> original,
                                               std::span<const std::uint8_t> replacement, const char* field) {
    bool wrote = false;
    return patch_in(packet, carrier::ipv6, nullptr, original, replacement, field, &wrote, false);
}

bool pktveil_patch_bytes_across_sctp_fragments(pktveil_packet_context& packet,
                                               std::span<const std::uint8_t> original,
                                               std::span<const std::uint8_t> replacement, const char* field) {
    bool wrote = false;
    return patch_in(packet, carrier::sctp, nullptr, original, replacement, field, &wrote, false);
}

bool pktveil_patch_reassembled_tvb_span_across_tcp_segments(pktveil_packet_context& packet,
                                                            const pktveil_field_view& field,
                                                            std::span<const std::uint8_t> replacement) {
    if (field.length <= 0 || static_cast<std::size_t>(field.length) != replacement.size()) return false;
    std::vector<std::uint8_t> original(replacement.size());
    if (!pktveil_field_copy_source_bytes(field, 0, original)) return false;
    const reassembly r = collect(packet, carrier::tcp);
    bool wrote = false;
    return r.segments.size() >= 2 && write_exact(packet, r, field, original, replacement, &wrote);
}

bool pktveil_patch_authoritative_bytes_across_backing_streams(pktveil_packet_context& packet,
                                                              const pktveil_field_view* field,
                                                              std::span<const std::uint8_t> original,
                                                              std::span<const std::uint8_t> replacement,
                                                              bool* changed) {
    const char* name = field != nullptr ? field->abbrev : nullptr;
    bool done[4] = {};
    constexpr carrier kOrder[4] = {carrier::tcp, carrier::ipv4, carrier::ipv6, carrier::sctp};
    bool ok = false;
    bool wrote = false;
    bool exact = false;
    for (int i = 0; i < 4 && !ok; ++i) {
        done[i] = patch_in(packet, kOrder[i], field, original, replacement, name, &wrote, true, &exact);
        ok = done[i];
    }
    if (changed != nullptr) *changed = wrote;
    if (packet.run != nullptr && packet.run->debug_spans) {
        char message[96];
        std::snprintf(message, sizeof message, "exact=%s tcp=%s ipv4=%s sctp=%s len=%u",
                      exact ? "true" : "false", done[0] ? "true" : "false",
                      done[1] || done[2] ? "true" : "false", done[3] ? "true" : "false",
                      static_cast<unsigned>(original.size()));
        pktveil_diag_debug(*packet.run, "AUTHORITATIVE_STREAM_PATCH", packet.packet_number, name,
                           field != nullptr ? field->start : -1, field != nullptr ? field->length : -1, message);
    }
    return ok;
}

namespace {

// Transport checksum field of a reassembled datagram: offset in the transport header, and whether the
// IP pseudo-header takes part.
bool datagram_checksum_field(std::uint8_t protocol, std::uint32_t* offset, bool* pseudo) {
    *pseudo = true;
    switch (protocol) {
        case PKTVEIL_IPPROTO_TCP:
            *offset = 16;
            return true;
        case PKTVEIL_IPPROTO_UDP:
            *offset = 6;
            return true;
        case PKTVEIL_IPPROTO_ICMPV6:
            *offset = 2;
            return true;
        case PKTVEIL_IPPROTO_ICMP:
            *offset = 2;
            *pseudo = false;
            return true;
        default:
            return false;
    }
}

// The pseudo-header of the datagram whose first fragment's network header is at o in `bytes`.
std::span<const std::uint8_t> datagram_pseudo_header(std::span<const std::uint8_t> bytes, std::uint32_t o,
                                                     bool ipv4, std::uint8_t protocol, std::uint32_t length,
                                                     std::uint8_t (&pseudo4)[12], std::uint8_t (&pseudo6)[40]) {
    if (ipv4) {
        pktveil_ipv4_pseudo_header(bytes, o, protocol, length, pseudo4);
        return pseudo4;
    }
    pktveil_ipv6_pseudo_header(bytes, o, protocol, length, pseudo6);
    return pseudo6;
}

bool repair_datagram(pktveil_packet_context& packet, const reassembly& r, bool ipv4) {
    // Only a datagram whose fragments are all within reach, laid out from offset 0 without gaps.
    if (r.segments.size() < 2 || r.as_read.size() != r.stream.size()) return true;
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
        if (r.segments[i].order != r.offsets[i]) return true;
    }
    const segment& first = r.segments.front();
    std::uint32_t o = 0;
    std::uint16_t ethertype = 0;
    if (first.rec == nullptr ||
        pktveil_locate_network_header(first.bytes, pktveil_record_encap(*first.rec), &o, &ethertype) !=
            pktveil_l3_status::found ||
        !pktveil_range_fits(first.original.size(), o, ipv4 ? 20 : 40) ||
        !pktveil_range_fits(first.bytes.size(), o, ipv4 ? 20 : 40)) {
        return true;
    }
    std::uint8_t protocol = 0;
    if (ipv4) {
        protocol = first.bytes[o + 9];
    } else {
        pktveil_ipv6_chain chain;
        if (!pktveil_walk_ipv6_extension_headers(first.bytes, o, &chain)) return true;
        protocol = chain.protocol;
    }
    // The packet a tunnel (GTP-U, GRE, IP in IP) carries in the datagram has its header in the first
    // fragment and its transport data in the others: its sums are repaired here, where all of it is
    // in view, and before the datagram's own sum, which covers them.
    std::vector<std::uint8_t> datagram = r.stream;
    pktveil_checksum_outcome tunnelled;
    pktveil_fixup_tunnelled_checksum_bytes(datagram, r.as_read, protocol, &tunnelled);
    if (packet.run != nullptr) packet.run->counters.checksum_repairs += tunnelled.repairs;
    for (std::size_t i = 0; i < datagram.size();) {
        if (datagram[i] == r.stream[i]) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < datagram.size() && datagram[end] != r.stream[end]) ++end;
        bool wrote = false;
        if (!write_stream_span(packet, r, i, std::span(datagram).subspan(i, end - i), "tunnel.checksum", &wrote))
            return false;
        i = end;
    }

    std::uint32_t field = 0;
    bool with_pseudo = true;
    if (!datagram_checksum_field(protocol, &field, &with_pseudo) || first.length < field + 2) return true;
    const auto length = static_cast<std::uint32_t>(datagram.size());
    if (protocol == PKTVEIL_IPPROTO_UDP && ipv4 && r.as_read[field] == 0 && r.as_read[field + 1] == 0)
        return true;  // RFC 768: no checksum was computed
    std::uint8_t pseudo4[12];
    std::uint8_t pseudo6[40];
    // A checksum that was wrong as read stays as it was: nothing here says which bytes it covered.
    std::span<const std::uint8_t> pseudo;
    if (with_pseudo) pseudo = datagram_pseudo_header(first.original, o, ipv4, protocol, length, pseudo4, pseudo6);
    const std::span<const std::uint8_t> read_parts[2] = {pseudo, r.as_read};
    if (pktveil_internet_checksum(read_parts) != 0) return true;

    datagram[field] = 0;
    datagram[field + 1] = 0;
    if (with_pseudo) pseudo = datagram_pseudo_header(first.bytes, o, ipv4, protocol, length, pseudo4, pseudo6);
    const std::span<const std::uint8_t> parts[2] = {pseudo, datagram};
    std::uint16_t sum = pktveil_internet_checksum(parts);
    if (protocol == PKTVEIL_IPPROTO_UDP && sum == 0) sum = 0xFFFF;
    const std::uint8_t stored[2] = {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)};
    bool wrote = false;
    return write_piece(packet, first, first.start + field, stored, "transport.checksum", &wrote);
}

}  // namespace

bool pktveil_repair_reassembled_datagram_checksum(pktveil_packet_context& packet) {
    return repair_datagram(packet, collect(packet, carrier::ipv4), true) &&
           repair_datagram(packet, collect(packet, carrier::ipv6), false);
}
