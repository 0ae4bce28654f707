// Protocol recognisers: SIP by signature, marker and header block, the SIP message start inside a
// payload, the header end of a text message, RADIUS by port and Diameter by port or header shape.
#include "payload/recognisers.h"

#include <array>
#include <vector>

#include "base/run_context.h"
#include "payload/payload_text.h"
#include "pipeline/byte_io.h"
#include "pipeline/packet_context.h"
#include "platform/capture.h"
#include "rules/rules.h"
#include "slicing/slicing.h"

namespace {

// Decides whether packet bytes hold SIP, RADIUS or Diameter, and where a SIP message begins. SIP
// is judged by text: configured signatures, markers and line prefixes, plus the built-in
// start-line tokens below. RADIUS and Diameter first need the transport layer located; RADIUS then
// goes by port alone, while Diameter falls back to the shape of its header. The public searches
// write their out parameter only when they return true, and the offsets they give count from the
// start of the whole span, not from the start argument.
constexpr std::string_view kStartLineTokens[] = {
    "SIP/2.0", "INVITE ", "REGISTER ", "ACK ",  "PRACK ",  "BYE ",       "CANCEL ",  "OPTIONS ",
    "UPDATE ", "REFER ",  "PUBLISH ",  "INFO ", "NOTIFY ", "SUBSCRIBE ", "MESSAGE ",
};

constexpr std::uint16_t kRadiusPorts[] = {1812, 1813, 1645, 1646};  // RFC 2865/2866 and the old pair
constexpr std::uint16_t kDiameterPort = 3868;                       // RFC 6733 section 2.1
constexpr std::uint32_t kDiameterHeader = 20;

// A packet without a capture record passes -1 as its encapsulation to the transport lookup.
int packet_encap(const pktveil_packet_context& pkt) {
    return pkt.rec != nullptr ? pktveil_record_encap(*pkt.rec) : -1;
}

// A line-prefix entry (not empty) at `at`, lying wholly before `end`.
bool prefix_at(const std::vector<std::string>& prefixes, std::span<const std::uint8_t> text, std::size_t at,
               std::size_t end) {
    // An empty literal matches at any position in pktveil_bytes_have_at, so one empty entry would
    // make every line look like SIP.
    for (const std::string& p : prefixes) {
        if (!p.empty() && pktveil_bytes_have_at(text, at, end, p)) return true;
    }
    return false;
}

// Gives `from` itself when the line is empty, and `end` when no CR or LF follows.
std::size_t line_end(std::span<const std::uint8_t> text, std::size_t from, std::size_t end) {
    while (from < end && text[from] != '\r' && text[from] != '\n') ++from;
    return from;
}

// TCP, UDP and SCTP all begin with the source and destination ports, so one reader serves the
// three.
bool transport_ports(std::span<const std::uint8_t> bytes, const pktveil_transport_location& where,
                     std::uint16_t* src, std::uint16_t* dst) {
    return pktveil_read_be16(bytes, where.transport_offset, src) &&
           pktveil_read_be16(bytes, std::size_t{where.transport_offset} + 2, dst);
}

// A Diameter header at `at`: version 1 and a message length of at least 20 that fits before `end`.
bool diameter_header_at(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t end) {
    std::uint32_t length = 0;
    // The order matters: end - at is unsigned and would wrap if at lay beyond end.
    if (end > bytes.size() || at >= end || end - at < kDiameterHeader || bytes[at] != 1) return false;
    if (!pktveil_read_be24(bytes, at + 1, &length)) return false;
    // The length counts the header too. With 100 bytes left, 19 is too short and 120 runs past the
    // end; 20 to 100 pass.
    return length >= kDiameterHeader && length <= end - at;
}

// SCTP chunks (RFC 9260 section 3.2) after the common header: a DATA chunk whose user data starts
// with a Diameter header.
bool sctp_carries_diameter(std::span<const std::uint8_t> bytes, std::size_t transport) {
    const std::size_t len = bytes.size();
    // Skips the 12-byte common header. If that already passes the end, the loop condition fails
    // before len - off can wrap.
    std::size_t off = transport + 12;
    while (off <= len && len - off >= 4) {
        std::uint16_t chunk_length = 0;
        (void)pktveil_read_be16(bytes, off + 2, &chunk_length);
        // The chunk length leaves out the padding to a multiple of four: 17 becomes 20, and 20
        // stays 20.
        const std::size_t padded = (std::size_t{chunk_length} + 3) & ~std::size_t{3};
        // A length of 0 would leave off where it is and loop for ever, so a chunk shorter than its
        // own header ends the walk.
        if (chunk_length < 4 || padded > len - off) return false;
        if (bytes[off] == 0) {
            if (chunk_length < 16) return false;
            // 36 is the 16-byte DATA chunk header plus a 20-byte Diameter header. The range ends
            // at the unpadded length, so padding never counts as message bytes.
            if (chunk_length >= 36 && diameter_header_at(bytes, off + 16, off + chunk_length)) return true;
        }
        off += padded;
    }
    return false;
}

}  // namespace

std::span<const std::string_view> pktveil_sip_start_line_tokens() { return kStartLineTokens; }

// Returns the offset just after the blank line: "A\r\n\r\nB" from 0 gives 5. Zero can mean "none"
// because a real result is at least start + 2.
std::uint32_t pktveil_find_text_header_end(std::span<const std::uint8_t> text, std::uint32_t start) {
    const std::size_t len = text.size();
    if (std::size_t{start} + 3 >= len) return 0;
    for (std::size_t i = start; i + 3 < len; ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') {
            return static_cast<std::uint32_t>(i + 4);
        }
        if (text[i] == '\n' && text[i + 1] == '\n') return static_cast<std::uint32_t>(i + 2);
    }
    return 0;
}

bool pktveil_payload_has_text_signature(std::span<const std::uint8_t> bytes, std::uint32_t start,
                                        std::uint32_t end, std::string_view signature) {
    if (signature.empty() || start >= end || end > bytes.size() || signature.size() > end - start)
        return false;
    // `end` is the not-found value; a hit always starts before it because the signature is not
    // empty.
    return pktveil_bytes_find(bytes, start, end, signature) != end;
}

bool pktveil_find_any_text_marker_offset(std::span<const std::uint8_t> bytes,
                                         std::span<const std::string> markers, std::uint32_t* out) {
    if (bytes.empty() || markers.empty()) return false;
    thread_local pktveil_marker_index index;   // reused: its storage outlives the call
    // Filled anew on each call, since the marker list may differ from the one before.
    pktveil_fill_marker_index(markers, index);
    return pktveil_find_indexed_text_marker_offset(bytes, markers, index, out);
}

bool pktveil_find_indexed_text_marker_offset(std::span<const std::uint8_t> bytes,
                                             std::span<const std::string> markers,
                                             const pktveil_marker_index& index, std::uint32_t* out) {
    if (bytes.empty() || markers.empty()) return false;
    // by_first groups marker numbers by first byte, and the group for c is start[c] up to start[c
    // + 1]. The 257th element closes the group of byte 255. The index must have been built from
    // this same marker list.
    const std::array<std::uint32_t, 257>& start = index.start;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t c = bytes[i];
        if (start[c] == start[c + 1]) continue;
        if (i > 0) {
            const std::uint8_t before = bytes[i - 1];
            // A marker counts at offset 0, after a line break or after a binary byte, such as the
            // last byte of a packet header. After a blank, a TAB or a printable character it is
            // taken as part of running text.
            const bool binary = !pktveil_ascii_is_printable(before) && !pktveil_ascii_is_space(before);
            if (before != '\n' && before != '\r' && !binary) continue;
        }
        for (std::uint32_t k = start[c]; k < start[c + 1]; ++k) {
            if (pktveil_bytes_have_at(bytes, i, bytes.size(), markers[index.by_first[k]])) {
                *out = static_cast<std::uint32_t>(i);
                return true;
            }
        }
    }
    return false;
}

bool pktveil_find_sip_needle_offset(const pktveil_run_context& run, std::span<const std::uint8_t> bytes,
                                    std::uint32_t* out) {
    // Dereferenced without a test, so callers must make sure that the rules are set.
    const pktveil_rules_state& rules = *run.rules;
    // A list set without its index (or changed since) is indexed by the search itself.
    if (rules.sip_payload_needle_index.markers != rules.sip_payload_needles.size()) {
        return pktveil_find_any_text_marker_offset(bytes, rules.sip_payload_needles, out);
    }
    return pktveil_find_indexed_text_marker_offset(bytes, rules.sip_payload_needles, rules.sip_payload_needle_index,
                                                   out);
}

bool pktveil_find_sip_payload_offset_anywhere(const pktveil_packet_context& pkt, std::uint32_t* out) {
    if (pkt.run == nullptr || !pkt.run->rules || pkt.data == nullptr) return false;
    // Searches the whole packet from byte 0, headers included, so it also works where no transport
    // payload can be located.
    return pktveil_find_sip_needle_offset(*pkt.run, pkt.bytes(), out);
}

bool pktveil_packet_looks_like_sip(const pktveil_packet_context& pkt) {
    if (pkt.run == nullptr || !pkt.run->sip_payload_rewrites || pkt.data == nullptr) return false;
    const std::vector<std::string>& signatures = pkt.run->rules->sip_payload_signatures;
    std::uint32_t p = 0;
    // An empty payload is not SIP; the signatures are sought from the payload start onward, not in
    // the headers before it.
    if (signatures.empty() || !pktveil_transport_payload_offset(pkt, &p) || p >= pkt.len) return false;
    for (const std::string& s : signatures) {
        if (pktveil_payload_has_text_signature(pkt.bytes(), p, pkt.len, s)) return true;
    }
    return false;
}

bool pktveil_range_looks_like_sip_message(const pktveil_run_context& run, std::span<const std::uint8_t> text,
                                          std::uint32_t start, std::uint32_t end) {
    if (!run.rules || text.empty() || start >= end || end > text.size()) return false;
    const std::vector<std::string>& prefixes = run.rules->sip_line_prefixes;
    if (prefixes.empty() || std::size_t{start} + 3 >= end) return false;
    // Cut at `end`, so a blank line beyond the range cannot complete the header block.
    const std::uint32_t header_end = pktveil_find_text_header_end(text.first(end), start);
    if (header_end == 0) return false;
    const std::size_t last = header_end - 1;  // last byte of the blank line
    if (last >= end) return false;
    const std::size_t first_line_end = line_end(text, start, end);
    if (first_line_end == start) return false;
    if (prefix_at(prefixes, text, start, first_line_end)) return true;
    for (const std::string& p : prefixes) {
        // A prefix that begins with white space is tried on the first line only; further down it
        // could match a folded header line.
        if (p.empty() || pktveil_ascii_is_space(static_cast<std::uint8_t>(p[0]))) continue;
        // Stays inside the header block, so the body is not searched. In "X\r\nVia: a\r\n\r\n" the
        // first CR LF is at 1 and the prefix is tested at 3. When none is left the search returns
        // last + 1, which ends the loop.
        for (std::size_t at = pktveil_bytes_find(text, start, last + 1, "\r\n"); at <= last;
             at = pktveil_bytes_find(text, at + 1, last + 1, "\r\n")) {
            if (pktveil_bytes_have_at(text, at + 2, last + 1, p)) return true;
        }
    }
    return false;
}

bool pktveil_select_sip_rewrite_start(const pktveil_run_context& run, std::span<const std::uint8_t> text,
                                      std::uint32_t start, std::uint32_t end, std::uint32_t* out) {
    if (start >= end || end > text.size()) return false;
    // Lets the reference below bind to a lasting empty list when there are no rules; the token
    // search still runs then.
    static const std::vector<std::string> kNone;
    const std::vector<std::string>& prefixes = run.rules ? run.rules->sip_line_prefixes : kNone;
    if (!prefixes.empty() && (prefix_at(prefixes, text, start, end) ||
                              pktveil_range_looks_like_sip_message(run, text, start, end))) {
        *out = start;
        return true;
    }
    // A start line after stray bytes. The line's own start counts too: a request line right at the
    // start must not be taken as starting at its "SIP/2.0" further along.
    const std::size_t first_line_end = line_end(text, start, end);
    for (std::size_t p = start; p < first_line_end; ++p) {
        // Positions form the outer loop, so the earliest token wins whatever its place in the
        // list: with two stray bytes before "INVITE sip:a SIP/2.0" the result is 2. The blank
        // after a method name keeps "INFO " from matching a longer word.
        for (std::string_view token : kStartLineTokens) {
            if (pktveil_bytes_have_at(text, p, end, token)) {
                *out = static_cast<std::uint32_t>(p);
                return true;
            }
        }
    }
    if (prefixes.empty()) return false;
    // Last resort: the start of a later line that has a configured prefix.
    std::size_t at = first_line_end;
    while (at < end) {
        while (at < end && (text[at] == '\r' || text[at] == '\n')) ++at;
        if (at < end && prefix_at(prefixes, text, at, end)) {
            *out = static_cast<std::uint32_t>(at);
            return true;
        }
        at = line_end(text, at, end);
    }
    return false;
}

bool pktveil_packet_looks_like_radius(const pktveil_packet_context& pkt) {
    if (pkt.data == nullptr) return false;
    pktveil_transport_location where;
    if (!pktveil_locate_transport(pkt.bytes(), packet_encap(pkt), &where) ||
        where.protocol != PKTVEIL_IPPROTO_UDP) {
        return false;
    }
    std::uint16_t src = 0;
    std::uint16_t dst = 0;
    if (!transport_ports(pkt.bytes(), where, &src, &dst)) return false;
    for (std::uint16_t port : kRadiusPorts) {
        // Either port will do, as requests and replies carry the server port on opposite sides.
        // The payload itself is not examined.
        if (src == port || dst == port) return true;
    }
    return false;
}

bool pktveil_packet_looks_like_diameter(const pktveil_packet_context& pkt) {
    if (pkt.data == nullptr) return false;
    const std::span<const std::uint8_t> bytes = pkt.bytes();
    pktveil_transport_location where;
    if (!pktveil_locate_transport(bytes, packet_encap(pkt), &where)) return false;
    std::uint16_t src = 0;
    std::uint16_t dst = 0;
    switch (where.protocol) {
        case PKTVEIL_IPPROTO_TCP:
        case PKTVEIL_IPPROTO_UDP: {
            if (transport_ports(bytes, where, &src, &dst) && (src == kDiameterPort || dst == kDiameterPort))
                return true;
            std::uint32_t p = 0;
            // On other ports the message must begin the payload and fit in this packet, so a later
            // segment of a long message is not recognised here.
            return pktveil_transport_payload_offset(pkt, &p) && diameter_header_at(bytes, p, pkt.len);
        }
        case PKTVEIL_IPPROTO_SCTP:
            if (transport_ports(bytes, where, &src, &dst) && (src == kDiameterPort || dst == kDiameterPort))
                return true;
            // SCTP user data sits inside chunks, so the header is sought in each DATA chunk
            // instead of at a fixed payload offset.
            return sctp_carries_diameter(bytes, where.transport_offset);
        default:
            return false;
    }
}

bool pktveil_packet_has_sctp_upper_layer_payload(const pktveil_packet_context& pkt) {
    if (!pkt.has_upper_layer || pkt.data == nullptr) return false;
    pktveil_transport_location where;
    // Goes by the transport protocol alone; unlike the Diameter test, it looks at neither ports
    // nor chunks.
    return pktveil_locate_transport(pkt.bytes(), packet_encap(pkt), &where) &&
           where.protocol == PKTVEIL_IPPROTO_SCTP;
}
