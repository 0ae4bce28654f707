// SIP over TCP followed flow by flow when the engine does not reassemble it (RFC 3261 section 18.3:
// over a stream transport a message ends after its Content-Length body).
#include "payload/sip_flows.h"

#include <algorithm>

#include "base/run_context.h"
#include "payload/payload_text.h"
#include "payload/recognisers.h"
#include "pipeline/byte_io.h"
#include "pipeline/packet_context.h"
#include "platform/capture.h"
#include "slicing/slicing.h"

namespace {

constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpRst = 0x04;
// A Content-Length beyond this is taken for a lie: the flow is dropped rather than wait for it.
constexpr std::uint64_t kMaxContentLength = PKTVEIL_SIP_MAX_FLOW_BYTES;

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Network family, both addresses and both ports of a TCP packet; false for anything else.
bool flow_key(const pktveil_packet_context& pkt, const pktveil_transport_location& where, std::string* key) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t addresses = 0;
    std::size_t length = 0;
    if (where.ethertype == 0x0800) {
        addresses = std::size_t{where.network_offset} + 12;
        length = 8;
    } else if (where.ethertype == 0x86DD) {
        addresses = std::size_t{where.network_offset} + 8;
        length = 32;
    } else {
        return false;
    }
    if (!pktveil_range_fits(b.size(), addresses, length) ||
        !pktveil_range_fits(b.size(), where.transport_offset, 20)) {
        return false;
    }
    key->assign(reinterpret_cast<const char*>(b.data() + addresses), length);
    key->append(reinterpret_cast<const char*>(b.data() + where.transport_offset), 4);
    return true;
}

// Value of the Content-Length header ("l" in compact form) of the header block [start, end); 0 without.
bool content_length(std::span<const std::uint8_t> b, std::size_t start, std::size_t end, std::uint64_t* out) {
    *out = 0;
    std::size_t line = start;
    while (line < end) {
        std::size_t line_end = line;
        while (line_end < end && b[line_end] != '\r' && b[line_end] != '\n') ++line_end;
        std::size_t value = 0;
        if (pktveil_bytes_have_at_ci(b, line, line_end, "content-length")) value = line + 14;
        if (pktveil_bytes_have_at_ci(b, line, line_end, "l") && line + 1 < line_end &&
            (b[line + 1] == ':' || b[line + 1] == ' ' || b[line + 1] == '\t')) {
            value = line + 1;
        }
        if (value != 0) {
            while (value < line_end && (b[value] == ' ' || b[value] == '\t')) ++value;
            if (value < line_end && b[value] == ':') {
                ++value;
                while (value < line_end && (b[value] == ' ' || b[value] == '\t')) ++value;
                std::uint64_t n = 0;
                bool digits = false;
                while (value < line_end && pktveil_ascii_is_digit(b[value]) && n <= kMaxContentLength) {
                    n = n * 10 + (b[value] - '0');
                    digits = true;
                    ++value;
                }
                if (digits) {
                    *out = n;
                    return n <= kMaxContentLength;
                }
            }
        }
        line = line_end;
        while (line < end && (b[line] == '\r' || b[line] == '\n')) ++line;
    }
    return true;
}

// Drops the first `n` bytes of the flow's stream and the pieces they held.
void consume(pktveil_sip_flow& flow, std::size_t n) {
    flow.stream.erase(flow.stream.begin(), flow.stream.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<pktveil_sip_stream_piece> kept;
    for (pktveil_sip_stream_piece p : flow.pieces) {
        const std::size_t end = p.position + p.length;
        if (end <= n) continue;
        if (p.position < n) {
            const std::size_t cut = n - p.position;
            p.payload += u32(cut);
            p.length -= u32(cut);
            p.position = n;
        }
        p.position -= n;
        kept.push_back(p);
    }
    flow.pieces = std::move(kept);
}

// Rewrites every complete message at the front of the flow; false only when a rewrite failed. Sets
// *drop when the flow cannot complete (a Content-Length that lies, too many bytes waiting) and moves
// *until past the current packet's bytes that the rewritten messages took.
bool rewrite_complete_messages(pktveil_packet_context& pkt, pktveil_sip_flow& flow, bool* drop,
                               std::uint32_t* until) {
    const pktveil_run_context& run = *pkt.run;
    for (;;) {
        const std::span<const std::uint8_t> s = flow.stream;
        std::uint32_t message = 0;
        if (s.empty() || !pktveil_select_sip_rewrite_start(run, s, 0, u32(s.size()), &message)) {
            *drop = s.size() > PKTVEIL_SIP_MAX_FLOW_BYTES;
            return true;
        }
        const std::uint32_t header_end = pktveil_find_text_header_end(s, message);
        std::uint64_t body = 0;
        if (header_end == 0) {
            *drop = s.size() > PKTVEIL_SIP_MAX_FLOW_BYTES;
            return true;
        }
        if (!content_length(s, message, header_end, &body)) {
            *drop = true;
            return true;
        }
        const std::uint64_t end = std::uint64_t{header_end} + body;
        if (end > s.size()) {
            *drop = s.size() > PKTVEIL_SIP_MAX_FLOW_BYTES;
            return true;
        }
        if (!pktveil_rewrite_sip_stream(pkt, s, flow.pieces, message, u32(end))) return false;
        for (const pktveil_sip_stream_piece& p : flow.pieces) {
            if (p.frame != pkt.packet_number || p.position >= end) continue;
            *until = std::max(*until, p.payload + u32(std::min<std::uint64_t>(p.length, end - p.position)));
        }
        consume(flow, static_cast<std::size_t>(end));
    }
}

}  // namespace

bool pktveil_follow_sip_tcp_flow(pktveil_packet_context& pkt, bool shows_sip, bool* in_flow,
                                 std::uint32_t* rewritten_until) {
    *in_flow = false;
    *rewritten_until = 0;
    if (pkt.run == nullptr || pkt.rec == nullptr || pkt.data == nullptr) return true;
    pktveil_run_context& run = *pkt.run;
    pktveil_transport_location where;
    std::string key;
    if (!pktveil_locate_transport(pkt.bytes(), pktveil_record_encap(*pkt.rec), &where) ||
        where.protocol != PKTVEIL_IPPROTO_TCP || !flow_key(pkt, where, &key)) {
        return true;
    }
    if (!run.sip_flows) run.sip_flows = std::make_unique<pktveil_sip_flow_state>();
    pktveil_sip_flow_state& state = *run.sip_flows;
    auto it = state.flows.find(key);
    if (pkt.is_sip) {
        // The engine decodes this flow as SIP and reassembles it itself.
        if (it != state.flows.end()) state.flows.erase(it);
        return true;
    }
    const std::span<const std::uint8_t> b = pkt.bytes();
    const std::uint8_t flags = b[where.transport_offset + 13];
    if (it == state.flows.end()) {
        if (!shows_sip) return true;
        if (state.flows.size() >= PKTVEIL_SIP_MAX_FLOWS) {
            const auto oldest = std::min_element(
                state.flows.begin(), state.flows.end(),
                [](const auto& x, const auto& y) { return x.second.last_used < y.second.last_used; });
            state.flows.erase(oldest);
        }
        it = state.flows.emplace(key, pktveil_sip_flow{}).first;
    }
    *in_flow = true;
    pktveil_sip_flow& flow = it->second;
    flow.last_used = ++state.clock;
    std::uint32_t seq = 0;
    (void)pktveil_read_be32(b, std::size_t{where.transport_offset} + 4, &seq);
    pktveil_sip_stream_piece piece;
    piece.frame = pkt.packet_number;
    if (pktveil_sip_stream_payload_span(*pkt.rec, &piece.payload, &piece.length) && piece.length > 0 &&
        pktveil_range_fits(pkt.original_bytes.size(), piece.payload, piece.length)) {
        if (!flow.stream.empty() && seq != flow.next_seq) {
            // A gap or a repeated segment: what was waiting cannot be completed in order.
            if (static_cast<std::int32_t>(seq - flow.next_seq) < 0) return true;
            flow.stream.clear();
            flow.pieces.clear();
        }
        piece.position = flow.stream.size();
        flow.stream.insert(flow.stream.end(), pkt.original_bytes.begin() + piece.payload,
                           pkt.original_bytes.begin() + piece.payload + piece.length);
        flow.pieces.push_back(piece);
        flow.next_seq = seq + piece.length;
        bool drop = false;
        if (!rewrite_complete_messages(pkt, flow, &drop, rewritten_until)) return false;
        if (drop) {
            flow.stream.clear();
            flow.pieces.clear();
        }
    }
    if ((flags & (kTcpFin | kTcpRst)) != 0) state.flows.erase(it);
    return true;
}
