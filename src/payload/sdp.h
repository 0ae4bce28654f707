#pragma once
// SDP rewriting (RFC 8866): origin and connection addresses, session identifiers and attribute values
// of session descriptions in SIP bodies or inline in other payloads, protocol tokens kept. Each works on
// a value range [start, end) of the packet's working bytes and keeps its length.

#include <cstdint>

struct pktveil_packet_context;

// Every "o=", "c=" and "a=" line of a range, to the rewriters below.
bool pktveil_rewrite_sdp_body_lines_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                             std::uint32_t end);

// Value of an "o=" line: username (as a SIP user), session id and version, and the address; the network
// and address types stay.
bool pktveil_rewrite_sdp_owner_line_value(pktveil_packet_context& pkt, std::uint32_t start,
                                          std::uint32_t end);

// Value of a "c=" line: the connection address (an address with a TTL or count suffix is no literal).
bool pktveil_rewrite_sdp_connection_line_value(pktveil_packet_context& pkt, std::uint32_t start,
                                               std::uint32_t end);

// Value of an "a=" line (name, colon, value).
bool pktveil_rewrite_sdp_attribute_line_value(pktveil_packet_context& pkt, std::uint32_t start,
                                              std::uint32_t end);

// Addresses after "IP4 " or "IP6 " anywhere in a range, outside "o=" and "c=" lines, under `field`.
bool pktveil_rewrite_sdp_inline_ip_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                     std::uint32_t end, const char* field);
