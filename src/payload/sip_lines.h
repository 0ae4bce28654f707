#pragma once
// SIP message rewriting: SIP messages in a packet's transport payload (or in a TCP stream reassembled
// from the packets held back) rewritten line by line under the rules' SIP header rules and lists, so
// that every user, host, address, subscriber and call identifier is replaced while the message keeps
// its length and layout. False only when a rewrite step failed, which fails the packet.

#include <cstdint>

struct pktveil_packet_context;

// The packet-level SIP pass of one packet (sip_payload_rewrites): the reassembled TCP stream when the
// packet completes one, else the messages found in the packet, the bytes before the first of them as a
// continuation of a message begun in an earlier segment.
[[nodiscard]] bool pktveil_apply_sip_payload_token_rewrites(pktveil_packet_context& pkt);

// The SIP messages of the TCP stream this packet reassembles, rewritten as one text and written back
// into every held-back segment that carries a piece of them. *handled tells whether a SIP message was
// found in the stream (the packet's own pass is then not needed).
[[nodiscard]] bool pktveil_try_rewrite_reassembled_sip_tcp_stream(pktveil_packet_context& pkt, bool* handled);

// The line-value pass over [start, end): start line, header lines by their rules, folded lines, body
// lines, then the body pass; several messages in a row each get their own pass.
[[nodiscard]] bool pktveil_apply_sip_line_value_rewrites_range(pktveil_packet_context& pkt,
                                                               std::uint32_t start, std::uint32_t end);

// Bytes of a SIP message whose start lay in an earlier segment (or a header block's second sweep): each
// line by itself, with the private-header and generic value rewriters and the literal scanners.
[[nodiscard]] bool pktveil_rewrite_sip_continuation_fragment_range(pktveil_packet_context& pkt,
                                                                   std::uint32_t start, std::uint32_t end,
                                                                   const char* field);
