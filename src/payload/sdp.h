#pragma once
// SDP rewriting (RFC 8866): origin and connection addresses, session identifiers, ICE candidates
// (RFC 8839), DTLS fingerprints (RFC 8122), SSRC and media-stream identifiers of session descriptions in
// SIP bodies or inline in other payloads, while protocol tokens (directions, media kinds, transports,
// hash names, QoS and feedback keywords) stay. Each works on a value range [start, end) of the packet's
// working bytes, keeps its length and returns false only when a rewriter it calls fails.

#include <cstdint>

struct pktveil_packet_context;

// Every "o=", "c=" and "a=" line of a range, to the rewriters below.
bool pktveil_rewrite_sdp_body_lines_in_range(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end);

// Value of an "o=" line: username (as a SIP user), session id and version, and the address; the network
// and address types stay.
bool pktveil_rewrite_sdp_owner_line_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end);

// Value of a "c=" line: the connection address (an address with a TTL or count suffix is no literal).
bool pktveil_rewrite_sdp_connection_line_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end);

// Value of an "a=" line (name, colon, value), by the attribute's name.
bool pktveil_rewrite_sdp_attribute_line_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end);

// Value of a candidate attribute: foundation, connection address, related address and ufrag.
bool pktveil_rewrite_sdp_candidate_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end);

// Value of a fingerprint attribute: the hash name stays, the hex digits become those of the
// fingerprint's byte pseudonym in their own letter case, separators kept.
bool pktveil_rewrite_sdp_fingerprint_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end);

// Value of an ssrc attribute: the id, then its source attributes.
bool pktveil_rewrite_sdp_ssrc_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end);

// Tokens of any other attribute value (separated by white space, ";" and ","): identifier-like tokens
// and the values of "cname:", "label:" and their kin; `mode` 1 also takes long numbers.
bool pktveil_rewrite_sdp_generic_tokens_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                 std::uint32_t end, int mode);

// Addresses after "IP4 " or "IP6 " anywhere in a range, outside "o=" and "c=" lines, under `field`.
bool pktveil_rewrite_sdp_inline_ip_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                     std::uint32_t end, const char* field);

// The packet-loop stage of sdp_inline_rewrites for a packet that is not SIP: when its transport payload
// holds an SDP signature ("v=0" line, or an "o=", "c=" or "m=" line), the inline addresses and IP
// literals of the payload under "packet.sdp-fragment".
bool pktveil_rewrite_sdp_inline_payload(pktveil_packet_context& pkt);
