// The SIP message driver: where SIP messages lie in a packet (or in the TCP stream it reassembles),
// the continuation of a message begun in an earlier segment, and the order of the passes over each.
#include <algorithm>
#include <vector>

#include "base/run_context.h"
#include "patch/patch_stream.h"
#include "payload/payload_text.h"
#include "payload/recognisers.h"
#include "payload/scanners.h"
#include "payload/scratch.h"
#include "payload/sdp.h"
#include "payload/sip_flows.h"
#include "payload/sip_headers.h"
#include "payload/sip_lines.h"
#include "payload/sip_stream.h"
#include "payload/xml_json.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "pipeline/packet_loop.h"
#include "platform/capture.h"
#include "platform/session.h"
#include "rules/rules.h"
#include "slicing/slicing.h"

namespace {

constexpr const char* kGeneric = "sip.payload.generic";
constexpr std::string_view kSdpPrefixes[] = {"v=", "o=", "s=", "c=", "m=", "a=", "t="};

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Text bytes of a SIP message: printable ASCII and TAB (line ends are handled apart).
bool text_byte(std::uint8_t c) { return c == '\t' || pktveil_ascii_is_printable(c); }

// The bytes as read of a frame: the current packet's or a held-back one's; empty when written out.
std::span<const std::uint8_t> original_bytes_of(pktveil_packet_context& pkt, std::uint32_t frame) {
    if (frame == pkt.packet_number) return pkt.original_bytes;
    const pktveil_buffered_packet* bp = pktveil_find_buffered_packet(*pkt.run, frame);
    return bp != nullptr ? std::span<const std::uint8_t>(bp->original_bytes)
                         : std::span<const std::uint8_t>();
}

// A UDP datagram the engine reassembled from IPv4 or IPv6 fragments, tunnelled ones included: its
// payload (behind the UDP header of the first fragment, RFC 768) as one text, so that the later
// fragments, which carry no transport header of their own, are rewritten too. *handled tells whether a
// SIP message was found in it.
bool rewrite_fragmented_datagram(pktveil_packet_context& pkt, bool* handled) {
    *handled = false;
    for (const pktveil_reassembly_kind kind :
         {pktveil_reassembly_kind::ipv4, pktveil_reassembly_kind::ipv6}) {
        const std::vector<pktveil_reassembly_piece> fragments = pktveil_reassembly_pieces(pkt, kind);
        if (fragments.size() < 2) continue;
        std::size_t total = 0;
        for (const pktveil_reassembly_piece& f : fragments) total += f.length;
        std::vector<std::uint8_t> stream;
        std::vector<pktveil_sip_stream_piece> pieces;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            const std::span<const std::uint8_t> original = original_bytes_of(pkt, fragments[i].frame);
            pktveil_sip_stream_piece piece{fragments[i].frame, fragments[i].start, fragments[i].length,
                                           stream.size()};
            if (i == 0) {
                // The first fragment starts with the UDP header of the whole datagram (tunnelled ones
                // too): its length covers every fragment, so none is missing.
                std::uint16_t udp_length = 0;
                if (piece.length < 8 || !pktveil_read_be16(original, piece.payload + 4, &udp_length) ||
                    udp_length != total) {
                    return true;
                }
                piece.payload += 8;
                piece.length -= 8;
            }
            if (!pktveil_range_fits(original.size(), piece.payload, piece.length)) return true;
            stream.insert(stream.end(), original.begin() + piece.payload,
                          original.begin() + piece.payload + piece.length);
            pieces.push_back(piece);
        }
        std::uint32_t message = 0;
        if (stream.size() > UINT32_MAX ||
            !pktveil_select_sip_rewrite_start(*pkt.run, stream, 0, u32(stream.size()), &message)) {
            return true;
        }
        *handled = true;
        return pktveil_rewrite_sip_stream(pkt, stream, pieces, message, u32(stream.size()));
    }
    return true;
}

}  // namespace

bool pktveil_try_rewrite_reassembled_sip_tcp_stream(pktveil_packet_context& pkt, bool* handled) {
    *handled = false;
    if (pkt.run == nullptr || pkt.run->session == nullptr || pkt.rec == nullptr) return true;
    pktveil_run_context& run = *pkt.run;
    const epan_dissect* edt = pktveil_session_dissection(*run.session);
    if (edt == nullptr) return true;
    std::vector<std::uint32_t> frames =
        pktveil_collect_frame_numbers_for_abbrev(edt, "tcp.segment", pkt.packet_number);
    if (frames.size() < 2) return true;
    std::sort(frames.begin(), frames.end());

    // The payloads as read, laid end to end: rewriting the original text gives every piece the
    // pseudonyms the whole message gets, whatever the segments' own passes wrote before.
    std::vector<std::uint8_t> stream;
    std::vector<pktveil_sip_stream_piece> pieces;
    for (const std::uint32_t frame : frames) {
        const pktveil_record* rec = pkt.rec;
        std::span<const std::uint8_t> original = pkt.original_bytes;
        if (frame != pkt.packet_number) {
            const pktveil_buffered_packet* bp = pktveil_find_buffered_packet(run, frame);
            if (bp == nullptr) continue;
            rec = bp->rec.get();
            original = bp->original_bytes;
        }
        pktveil_sip_stream_piece piece;
        piece.frame = frame;
        if (!pktveil_sip_stream_payload_span(*rec, &piece.payload, &piece.length) || piece.length == 0 ||
            !pktveil_range_fits(original.size(), piece.payload, piece.length)) {
            continue;
        }
        piece.position = stream.size();
        stream.insert(stream.end(), original.begin() + piece.payload,
                      original.begin() + piece.payload + piece.length);
        pieces.push_back(piece);
    }
    if (pieces.size() < 2 || stream.size() > UINT32_MAX) return true;
    std::uint32_t message = 0;
    if (!pktveil_select_sip_rewrite_start(run, stream, 0, u32(stream.size()), &message)) return true;
    *handled = true;
    return pktveil_rewrite_sip_stream(pkt, stream, pieces, message, u32(stream.size()));
}

bool pktveil_sip_stream_payload_span(const pktveil_record& rec, std::uint32_t* start, std::uint32_t* length) {
    if (!pktveil_record_transport_payload_span(rec, start, length)) return false;
    const std::uint32_t boundary = pktveil_compute_output_snaplen_bytes(
        pktveil_record_bytes(rec), pktveil_record_encap(rec), 0, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE, nullptr);
    if (boundary > *start && boundary - *start <= *length) {
        *length -= boundary - *start;
        *start = boundary;
    }
    return true;
}

bool pktveil_rewrite_sip_message(pktveil_packet_context& pkt, std::uint32_t message, std::uint32_t end) {
    std::uint32_t header_end = pktveil_find_text_header_end(pkt.bytes().first(end), message);
    if (header_end <= message) header_end = end;
    return pktveil_apply_sip_line_value_rewrites_range(pkt, message, end) &&
           pktveil_rewrite_sip_sid_params_in_range(pkt, message, header_end, kGeneric) &&
           pktveil_rewrite_sip_continuation_fragment_range(pkt, message, header_end, kGeneric) &&
           pktveil_apply_sip_xml_body_rewrites(pkt, message, header_end);
}

bool pktveil_rewrite_sip_stream(pktveil_packet_context& pkt, std::span<const std::uint8_t> as_read,
                                std::span<const pktveil_sip_stream_piece> pieces, std::uint32_t message,
                                std::uint32_t end) {
    if (pkt.run == nullptr || end > as_read.size() || message > end) return true;
    pktveil_run_context& run = *pkt.run;
    std::vector<std::uint8_t> stream(as_read.begin(), as_read.begin() + end);
    bool ok = true;
    {
        const pktveil_scratch_scope scope(run);
        pktveil_packet_context scratch;
        pktveil_packet_context_init(scratch, &run, nullptr, stream.data(), end, pkt.packet_number);
        scratch.is_sip = 1;
        ok = pktveil_rewrite_sip_continuation_fragment_range(scratch, 0, message, kGeneric) &&
             pktveil_rewrite_sip_message(scratch, message, end);
        // The later packet stages see each segment alone; the whole text gets them here.
        if (ok && run.tel_text_rewrites) {
            (void)pktveil_rewrite_tel_number_literals_in_range(scratch, 0, end, "packet.text");
            (void)pktveil_rewrite_e164_literals_in_range(scratch, 0, end, "packet.text");
        }
        if (ok && run.named_value_rewrites) {
            (void)pktveil_rewrite_named_value_tokens_in_range(scratch, 0, end, kGeneric);
        }
    }
    if (!ok) return false;
    // The frames get the rewritten text wherever their bytes differ from it: the passes each segment
    // had on its own saw cut values and may have written pseudonyms of pieces, which the rewrite of
    // the whole text replaces (or puts back where the whole text keeps the original).
    bool copied = false;
    for (const pktveil_sip_stream_piece& piece : pieces) {
        std::span<const std::uint8_t> current = pkt.bytes();
        if (piece.frame != pkt.packet_number) {
            const pktveil_buffered_packet* bp = pktveil_find_buffered_packet(run, piece.frame);
            if (bp == nullptr) continue;  // already written out
            current = pktveil_record_bytes(*bp->rec);
        }
        if (!pktveil_range_fits(current.size(), piece.payload, piece.length)) continue;
        const auto differs = [&](std::size_t i) {
            return stream[piece.position + i] != current[piece.payload + i];
        };
        std::size_t i = 0;
        while (i < piece.length && piece.position + i < end) {
            if (!differs(i)) {
                ++i;
                continue;
            }
            std::size_t run_end = i;
            while (run_end < piece.length && piece.position + run_end < end && differs(run_end)) ++run_end;
            bool wrote = false;
            const std::span<const std::uint8_t> bytes(stream.data() + piece.position + i, run_end - i);
            if (pktveil_write_piece_into_frame(pkt, piece.frame, u32(piece.payload + i), bytes, kGeneric,
                                               &wrote)) {
                copied = copied || wrote;
            }
            i = run_end;
        }
    }
    if (copied) ++run.counters.fields_modified;
    return true;
}

bool pktveil_apply_sip_payload_token_rewrites(pktveil_packet_context& pkt) {
    if (pkt.run == nullptr || pkt.data == nullptr || pkt.is_h248_m3ua_bctp || !pkt.run->text_tables)
        return true;
    pktveil_run_context& run = *pkt.run;
    // Only a packet the engine decodes as SIP rewrites the stream it completes: the segments of other
    // reassemblies (HTTP, TLS, a protocol the engine gives a SIP port to) are no SIP messages.
    if (!pkt.sip_reassembled_patched && pkt.is_sip) {
        bool handled = false;
        bool ok = pktveil_try_rewrite_reassembled_sip_tcp_stream(pkt, &handled);
        if (!handled) ok = rewrite_fragmented_datagram(pkt, &handled);
        if (handled) return ok;
    }
    std::uint32_t payload = 0;
    const bool has_payload = pktveil_transport_payload_offset(pkt, &payload) && payload < pkt.len;
    std::uint32_t needle = 0;
    const bool has_needle = !run.rules->sip_payload_needles.empty() &&
                            pktveil_find_sip_payload_offset_anywhere(pkt, &needle) && needle < pkt.len;
    const bool looks = pktveil_packet_looks_like_sip(pkt);
    // SIP over TCP that the engine does not reassemble is followed here, so that segments without a
    // message start of their own are still known to carry SIP.
    bool in_flow = false;
    std::uint32_t flow_rewritten = 0;
    if (!pkt.sip_reassembled_patched &&
        !pktveil_follow_sip_tcp_flow(pkt, looks || has_needle, &in_flow, &flow_rewritten)) {
        return false;
    }
    if (in_flow) pkt.in_sip_flow = 1;
    std::uint32_t search = 0;
    if (!pkt.is_sip) {
        if (!looks && !has_needle && !in_flow) return true;
        if (has_needle) {
            search = needle;
        } else if (has_payload) {
            search = payload;
        } else {
            return true;
        }
    } else if (has_payload) {
        search = (has_needle && needle >= payload) ? needle : payload;
    } else if (has_needle) {
        search = needle;
    } else {
        return true;
    }
    // The messages the flow rewrote hold pseudonyms now: another pass over them would stack a second
    // pseudonym on every value.
    if (flow_rewritten != 0 && flow_rewritten >= pkt.len) return true;
    search = std::max(search, flow_rewritten);
    const std::uint32_t fragment_start = std::max(has_payload ? payload : search, flow_rewritten);
    std::uint32_t message = 0;
    if (!pktveil_select_sip_rewrite_start(run, pkt.bytes(), search, pkt.len, &message)) {
        if (pkt.sip_reassembled_patched) return true;
        return pktveil_rewrite_sip_continuation_fragment_range(pkt, fragment_start, pkt.len, kGeneric);
    }
    if (!looks) {
        for (std::string_view prefix : kSdpPrefixes) {
            if (pktveil_bytes_have_at(pkt.bytes(), message, pkt.len, prefix)) return true;  // a bare SDP body
        }
    }
    if (fragment_start < message && !pkt.sip_reassembled_patched &&
        !pktveil_rewrite_sip_continuation_fragment_range(pkt, fragment_start, message, kGeneric)) {
        return false;
    }
    return pktveil_rewrite_sip_message(pkt, message, pkt.len);
}

bool pktveil_rewrite_sip_continuation_fragment_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                     std::uint32_t end, const char* field) {
    if (pkt.data == nullptr || start >= end || end > pkt.len) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t line = start;
    while (line < end) {
        // A line is a run of text bytes: line ends and binary bytes (headers of an enclosing packet,
        // NUL bytes) separate lines, so no scanner ever reads a binary run as text.
        while (line < end && !text_byte(b[line])) ++line;
        std::size_t line_end = line;
        while (line_end < end && text_byte(b[line_end])) ++line_end;
        if (line >= line_end) break;
        // An SDP attribute line takes the SDP rules, as in the rewrite of the whole body: codec
        // parameters ("a=fmtp:4 bitrate=G723BOTH") stay, where the generic passes took them for
        // identifiers in this segment only.
        if (line_end - line >= 3 && b[line] == 'a' && b[line + 1] == '=') {
            if (!pktveil_rewrite_sdp_attribute_line_value(pkt, u32(line + 2), u32(line_end))) return false;
            line = line_end;
            continue;
        }
        const std::size_t colon = pktveil_bytes_find(b, line, line_end, ":");
        std::size_t value = line;
        bool taken = false;
        if (colon < line_end) {
            std::size_t name = line;
            std::size_t name_end = colon;
            while (name < name_end && pktveil_ascii_is_space(b[name])) ++name;
            while (name_end > name && pktveil_ascii_is_space(b[name_end - 1])) --name_end;
            value = colon + 1;
            while (value < line_end && pktveil_ascii_is_space(b[value])) ++value;
            if (name < name_end) {
                (void)pktveil_rewrite_private_sip_header_value(pkt, u32(name), u32(name_end), u32(value),
                                                               u32(line_end), field, &taken);
            }
        } else {
            while (value < line_end && pktveil_ascii_is_space(b[value])) ++value;
        }
        if (value < line_end) {
            const std::uint32_t vs = u32(value);
            const std::uint32_t ve = u32(line_end);
            (void)pktveil_rewrite_tel_number_literals_in_range(pkt, vs, ve, field);
            (void)pktveil_rewrite_e164_literals_in_range(pkt, vs, ve, field);
            (void)pktveil_rewrite_digit_at_host_literals_in_range(pkt, vs, ve, field);
            (void)pktveil_rewrite_hostname_literals_in_range(pkt, vs, ve, field);
            for (std::string_view family : {"hostname:scan", "hostname:sip-line", "msisdn"}) {
                (void)pktveil_rewrite_exact_family_literals_in_range(pkt, vs, ve, field, family);
            }
            (void)pktveil_rewrite_named_value_tokens_in_range(pkt, vs, ve, field);
            (void)pktveil_rewrite_sip_fragment_param_assignments(pkt, vs, ve, field);
            if (!taken) (void)pktveil_rewrite_generic_sip_value_range(pkt, vs, ve, field);
        }
        if (pktveil_bytes_find(b, line, line_end, "<impi") != line_end &&
            !pktveil_rewrite_sip_xml_impi_values(pkt, u32(line), end, field)) {
            return false;
        }
        if (value < line_end)
            (void)pktveil_rewrite_3gpp_impi_literals_in_range(pkt, u32(value), u32(line_end), field);
        line = line_end;
    }
    return true;
}
