#pragma once
// SIP text spread over several TCP segments: the payloads as read, laid end to end, rewritten as one
// text and written back, run by run, into the held-back packets that carry them.

#include <cstdint>
#include <span>
#include <vector>

struct pktveil_packet_context;
struct pktveil_record;

// One frame's payload in a stream: where it lies in the frame's bytes and in the stream.
struct pktveil_sip_stream_piece {
    std::uint32_t frame = 0;
    std::uint32_t payload = 0;  // offset of the payload in the frame's bytes
    std::uint32_t length = 0;
    std::size_t position = 0;  // offset of the payload in the stream
};

// The payload of a frame that a stream takes: behind the last header the payload slicer knows, so that
// a tunnelled segment (GTP-U, GRE...) gives its inner TCP payload. False when the frame has none.
[[nodiscard]] bool pktveil_sip_stream_payload_span(const pktveil_record& rec, std::uint32_t* start,
                                                   std::uint32_t* length);

// Rewrites [0, end) of `stream` (the payloads as read): the bytes before `message` as a continuation
// of an earlier message, the message from `message` on as SIP. Each frame of `pieces` then gets the
// rewritten text wherever its bytes differ from it (frames no longer held back are skipped);
// fields_modified grows by one when anything was written. False only when a rewrite step failed.
[[nodiscard]] bool pktveil_rewrite_sip_stream(pktveil_packet_context& pkt,
                                              std::span<const std::uint8_t> stream,
                                              std::span<const pktveil_sip_stream_piece> pieces,
                                              std::uint32_t message, std::uint32_t end);

// The passes over one message at `message` up to `end` (line values, session identifiers, the header
// block's second sweep, an XML body).
[[nodiscard]] bool pktveil_rewrite_sip_message(pktveil_packet_context& pkt, std::uint32_t message,
                                               std::uint32_t end);
