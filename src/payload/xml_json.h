#pragma once
// XML bodies of SIP messages, the values of IMPI elements, JSON string values chosen by their key, and
// the XML value mask that keeps the generic rewriters off markup. Every change keeps the document's
// length; ranges are half-open offsets into the packet's working bytes.

#include <cstdint>
#include <span>
#include <string_view>

struct pktveil_packet_context;

// The XML body of the SIP message at `message_start` whose header block ends at `header_end`: text
// content and interesting attribute values by the generic rewriter, element texts, IMPI values and
// IMSI-based private identities. The markup-aware passes need an XML body (Content-Type or "<?xml");
// a body that merely opens with "<" gets the IMPI passes only.
bool pktveil_apply_sip_xml_body_rewrites(pktveil_packet_context& pkt, std::uint32_t message_start,
                                         std::uint32_t header_end);

// The text of every element whose name begins with "impi" (any case) in [start, end): a user at a
// dotted host as identifier and host name, anything else by the generic text rewriter.
bool pktveil_rewrite_sip_xml_impi_values(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                         const char* field);

// Marks (non-zero) the bytes of [start, end) that may be rewritten: text between tags, and quoted
// attribute values whose name is not "name", "xmlns", "xmlns:*" or "xsi:*" and whose content looks
// like an identifier (a URI scheme, an at sign, 8 digits in a row, or a dot and a letter). Markup stays
// zero. One pass; `mask` covers the packet (bytes outside [start, end) are left as they are).
void pktveil_build_xml_value_mask(std::span<const std::uint8_t> bytes, std::uint32_t start, std::uint32_t end,
                                  std::span<std::uint8_t> mask);

// One JSON string value [value_start, value_end) (between its quotes) by the key [key_start, key_end)
// (between its quotes): URLs, prefixed subscriber numbers, and by key class URIs, DNNs, host and
// subscriber identities. "mcc" and "mnc" are left to the PLMN pairing of the generic rewriter.
bool pktveil_rewrite_json_value_by_key(pktveil_packet_context& pkt, std::uint32_t value_start,
                                       std::uint32_t value_end, const char* field, std::uint32_t key_start,
                                       std::uint32_t key_end);

// True when the key, lower-cased, contains `pattern` (lower case).
[[nodiscard]] bool pktveil_json_key_contains(std::string_view key, std::string_view pattern);

// The JSON strings of [start, end) (part of the generic text rewriter): each value by its key (or the
// key of the array holding it), an "mcc" of 3 digits and a later "mnc" of 2 or 3 digits in the same
// object as one PLMN, and any other string by the IP-literal and host-name scanners. Unbalanced or
// deeply nested documents cost one pass; nothing is built per level.
bool pktveil_rewrite_json_strings(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                  const char* field);
