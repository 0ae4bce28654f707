#pragma once
// Protocol recognisers: byte-level tests, independent of what the engine decoded, that tell whether a
// packet carries SIP, Diameter or RADIUS, where a SIP message starts inside a payload and where the
// header block of a text message ends. Pure functions of the bytes, the record and the rules' lists;
// none changes a byte. Offsets are byte offsets into the bytes given; ranges are half-open.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/marker_index.h"

struct pktveil_run_context;
struct pktveil_packet_context;

// The start-line tokens of SIP (RFC 3261 section 7.1): "SIP/2.0" then the methods with their blank.
std::span<const std::string_view> pktveil_sip_start_line_tokens();

// Offset just past the first blank line (CR LF CR LF or LF LF) at or after `start`, or 0 when there is
// none (also when start + 3 is not below the length).
[[nodiscard]] std::uint32_t pktveil_find_text_header_end(std::span<const std::uint8_t> text,
                                                         std::uint32_t start);

// True when `signature` (not empty) occurs wholly inside [start, end) of `bytes`.
[[nodiscard]] bool pktveil_payload_has_text_signature(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t start, std::uint32_t end,
                                                      std::string_view signature);

// Lowest offset where one of `markers` (earlier marker first at equal offsets) lies wholly in the bytes
// at a line boundary: the start, after CR or LF, or after a byte that is neither printable nor white
// space. False for no bytes or no marker found.
[[nodiscard]] bool pktveil_find_any_text_marker_offset(std::span<const std::uint8_t> bytes,
                                                       std::span<const std::string> markers,
                                                       std::uint32_t* out);

// The same search with `index` built from `markers` (pktveil_build_marker_index).
[[nodiscard]] bool pktveil_find_indexed_text_marker_offset(std::span<const std::uint8_t> bytes,
                                                           std::span<const std::string> markers,
                                                           const pktveil_marker_index& index, std::uint32_t* out);

// The marker search over `bytes` with the rules' sip_payload_needles.
[[nodiscard]] bool pktveil_find_sip_needle_offset(const pktveil_run_context& run, std::span<const std::uint8_t> bytes,
                                                  std::uint32_t* out);

// The marker search over the whole packet with the rules' sip_payload_needles.
[[nodiscard]] bool pktveil_find_sip_payload_offset_anywhere(const pktveil_packet_context& pkt,
                                                            std::uint32_t* out);

// True with sip_payload_rewrites on when one of the rules' sip_payload_signatures occurs anywhere in
// the transport payload.
[[nodiscard]] bool pktveil_packet_looks_like_sip(const pktveil_packet_context& pkt);

// True when [start, end) of `text` holds a complete SIP header block: a blank line, and a first line
// (or a header line before the blank line) that begins with one of the rules' sip_line_prefixes.
[[nodiscard]] bool pktveil_range_looks_like_sip_message(const pktveil_run_context& run,
                                                        std::span<const std::uint8_t> text,
                                                        std::uint32_t start, std::uint32_t end);

// Where a SIP message begins inside [start, end): a line prefix or a header block at the start, a
// start-line token inside the first line (after stray bytes), or a line prefix at a later line start.
[[nodiscard]] bool pktveil_select_sip_rewrite_start(const pktveil_run_context& run,
                                                    std::span<const std::uint8_t> text, std::uint32_t start,
                                                    std::uint32_t end, std::uint32_t* out);

// UDP to or from a RADIUS port (1812, 1813, 1645, 1646).
[[nodiscard]] bool pktveil_packet_looks_like_radius(const pktveil_packet_context& pkt);

// Diameter by port 3868 (TCP, UDP, SCTP) or by a version-1 header whose length fits the payload (RFC 6733
// section 3); over SCTP the first DATA chunk carrying such a header.
[[nodiscard]] bool pktveil_packet_looks_like_diameter(const pktveil_packet_context& pkt);

// SCTP packets whose dissection found a layer above SCTP (has_upper_layer set).
[[nodiscard]] bool pktveil_packet_has_sctp_upper_layer_payload(const pktveil_packet_context& pkt);
