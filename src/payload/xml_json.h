#pragma once
// XML bodies of SIP messages and the values of IMPI elements. Every change keeps the document's length.

#include <cstdint>

struct pktveil_packet_context;

// The XML body of the SIP message at `message_start` whose header block ends at `header_end`.
bool pktveil_apply_sip_xml_body_rewrites(pktveil_packet_context& pkt, std::uint32_t message_start,
                                         std::uint32_t header_end);

// The text of every element whose name begins with "impi" (any case) in [start, end): a user at a
// dotted host as identifier and host name, anything else by the generic value rewriter.
bool pktveil_rewrite_sip_xml_impi_values(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                         const char* field);
