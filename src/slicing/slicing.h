#pragma once
// Payload slicing: the adaptive boundary behind the last decoded header, the unsupported-payload
// policies, the network/transport locators, transport-only payloads and RTP silence. Every function
// stays inside the bytes it is given, whatever the lengths inside the packet claim.

#include <cstdint>
#include <span>
#include <string_view>

// IP protocol numbers (IANA) the slicer, the locators and the checksum repair tell apart.
inline constexpr std::uint8_t PKTVEIL_IPPROTO_ICMP = 1;
inline constexpr std::uint8_t PKTVEIL_IPPROTO_TCP = 6;
inline constexpr std::uint8_t PKTVEIL_IPPROTO_UDP = 17;
inline constexpr std::uint8_t PKTVEIL_IPPROTO_ICMPV6 = 58;
inline constexpr std::uint8_t PKTVEIL_IPPROTO_SCTP = 132;

struct pktveil_run_context;
struct pktveil_counters;
struct pktveil_packet_context;
struct pktveil_record;

inline constexpr int PKTVEIL_MAX_HEADER_DEPTH = 7;

// Text written over transport payload no dissector recognised (29 bytes).
inline constexpr std::string_view PKTVEIL_TRANSPORT_ONLY_MARKER = "[sanitized transport payload]";

// ---- IPv6 extension-header chain ----

struct pktveil_ipv6_chain {
    std::uint32_t transport_offset = 0;  // position after the last extension header
    std::uint8_t protocol = 0;           // the final next-header value
    bool fragmented = false;             // a fragment header with a non-zero offset or the M flag
    bool later_fragment = false;         // a fragment header with a non-zero offset: no transport header
};

// Walks the extension headers of the IPv6 header at `offset` (RFC 8200): hop-by-hop, routing and
// destination options by (length + 1) x 8, authentication by (length + 2) x 4, fragment by 8. False when
// the fixed header or the chain runs past the bytes.
[[nodiscard]] bool pktveil_walk_ipv6_extension_headers(std::span<const std::uint8_t> bytes,
                                                       std::uint32_t offset, pktveil_ipv6_chain* out);

// ---- Adaptive boundary: number of leading bytes holding decoded headers (always <= bytes.size()) ----

std::uint32_t pktveil_adaptive_preserve_from_l3(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                std::uint16_t ethertype, int depth);
std::uint32_t pktveil_adaptive_preserve_from_ethernet(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t offset, int depth);
std::uint32_t pktveil_adaptive_preserve_from_mpls(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                  int depth);
std::uint32_t pktveil_adaptive_preserve_from_ppp_payload(std::span<const std::uint8_t> bytes,
                                                         std::uint32_t offset, int depth);
std::uint32_t pktveil_adaptive_preserve_from_l2tp(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                  int depth);
std::uint32_t pktveil_adaptive_preserve_from_nsh(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                 int depth);

// Bytes of a record to keep under `policy` with the fixed snapshot length `snaplen_bytes` (0: none);
// sets *unknown_encap (when given) if the adaptive policy has no rule for the encapsulation.
std::uint32_t pktveil_compute_output_snaplen_bytes(std::span<const std::uint8_t> bytes, int encap,
                                                   std::uint32_t snaplen_bytes, std::uint32_t policy,
                                                   bool* unknown_encap);

// Same over a capture record.
std::uint32_t pktveil_compute_output_snaplen(std::uint32_t snaplen_bytes, std::uint32_t policy,
                                             const pktveil_record& record, bool* unknown_encap);

// ---- Unsupported-payload policy ----

// Applies the policy to the packet bytes of a record of captured length bytes.size(): zeroes the bytes
// behind the boundary (zero-after-boundary) or sets *new_caplen to the boundary; counts in `counters`.
[[nodiscard]] bool pktveil_apply_unsupported_payload_policy_to_bytes(std::span<std::uint8_t> bytes, int encap,
                                                                     std::uint32_t snaplen_bytes,
                                                                     std::uint32_t policy,
                                                                     pktveil_counters& counters,
                                                                     std::uint32_t* new_caplen);

// Applies the run's policy to a record about to be written (non-packet records are left alone).
[[nodiscard]] bool pktveil_apply_unsupported_payload_policy_to_record(pktveil_run_context& run,
                                                                      pktveil_record& record);

// ---- Network/transport locators ----

struct pktveil_transport_location {
    std::uint32_t network_offset = 0;
    std::uint16_t ethertype = 0;
    std::uint8_t protocol = 0;
    std::uint32_t transport_offset = 0;
};

// Network and transport header of a frame (IPv4 or IPv6 behind a supported link layer); false when there
// is none, or the packet is a later fragment whose transport header lies in another packet.
[[nodiscard]] bool pktveil_locate_transport(std::span<const std::uint8_t> bytes, int encap,
                                            pktveil_transport_location* out);

// Offset of the TCP, UDP or SCTP payload inside `bytes` (may equal bytes.size()); false otherwise.
[[nodiscard]] bool pktveil_transport_payload_offset_bytes(std::span<const std::uint8_t> bytes, int encap,
                                                          std::uint32_t* out);

// Lowest offset of a frame at which data decoded above its outermost IP header can lie: behind the
// outermost TCP, UDP or SCTP header, or behind the IP header (IPv6 extension headers included) of a
// fragment or of any other protocol. False for a frame without a readable IP or transport header.
[[nodiscard]] bool pktveil_carried_data_offset_bytes(std::span<const std::uint8_t> bytes, int encap,
                                                     std::uint32_t* out);

// End of the IP datagram inside the captured bytes: the captured length less a declared FCS, clamped to
// the IPv4 total length or the IPv6 payload length when those are sound.
std::uint32_t pktveil_effective_network_caplen_bytes(std::span<const std::uint8_t> bytes, int encap,
                                                     std::uint32_t fcs_length);

// Transport payload of a stored frame: start and length inside the usable bytes; false when none.
[[nodiscard]] bool pktveil_transport_payload_span_bytes(std::span<const std::uint8_t> bytes, int encap,
                                                        std::uint32_t fcs_length, std::uint32_t* start,
                                                        std::uint32_t* length);

// Packet-level forms of the locators, over the working bytes and the record's encapsulation.
[[nodiscard]] bool pktveil_packet_supports_variable_resize(const pktveil_packet_context& packet,
                                                           std::uint32_t* network_offset,
                                                           std::uint16_t* ethertype, std::uint8_t* protocol,
                                                           std::uint32_t* transport_offset);
[[nodiscard]] bool pktveil_transport_payload_offset(const pktveil_packet_context& packet, std::uint32_t* out);
std::uint32_t pktveil_effective_network_caplen(const pktveil_packet_context& packet);
[[nodiscard]] bool pktveil_record_transport_payload_span(const pktveil_record& record, std::uint32_t* start,
                                                         std::uint32_t* length);

// ---- Upper-layer and payload classifiers ----

// False for an empty name and for the engine's pseudo-protocols ("data", "expert", "_ws.expert",
// "tcp.analysis", "_ws.malformed", "_ws.short", "_ws.unreassembled"); true for a real protocol.
bool pktveil_is_nonpayload_post_transport_protocol(std::string_view name);

// True when a real protocol follows "tcp", "udp" or "sctp" in a colon-separated protocol list
// (the text of "frame.protocols", outermost first).
bool pktveil_protocol_list_has_upper_layer(std::string_view protocols);

// True for payload that looks encrypted or compressed: TLS record, gzip or zlib start, or byte statistics
// of random data; never for fewer than 32 bytes. Bytes [start, end) of `bytes`.
bool pktveil_payload_looks_obviously_opaque(std::span<const std::uint8_t> bytes, std::uint32_t start,
                                            std::uint32_t end);

// ---- Transport-only payload and RTP silence ----

// Overwrites `payload` with the marker text repeated (byte i becomes marker[i mod 29]).
void pktveil_fill_transport_only_marker(std::span<std::uint8_t> payload);

// Where G.711 silence goes in the UDP payload [payload_offset, datagram_end) of `bytes`: true with the
// media range [*media_start, *media_end), the fill byte and the payload type when the payload is RTP
// version 2 with payload type 0 (fill 0xFF) or 8 (fill 0xD5) and media bytes remain.
[[nodiscard]] bool pktveil_rtp_silence_range(std::span<const std::uint8_t> bytes,
                                             std::uint32_t payload_offset, std::uint32_t datagram_end,
                                             std::uint32_t* media_start, std::uint32_t* media_end,
                                             std::uint8_t* fill, std::uint8_t* payload_type);

// Transport-only packet (transport_only set, reassembled not): writes the marker over its transport
// payload up to the end of the captured bytes (edit "payload.transport-only"), counts fields_modified,
// marks it modified and repairs its checksums. True when done or nothing to do; false when the packet
// has no bytes or the repair failed (the run must stop).
[[nodiscard]] bool pktveil_sanitize_transport_only_payload(pktveil_packet_context& packet);

// With rtp_silence_replacement: overwrites the G.711 media of an RTP-over-UDP packet with silence of
// its codec (edit "rtp.payload"), counting forced_payload_rewrites. False only when the edit failed.
[[nodiscard]] bool pktveil_replace_rtp_silence(pktveil_packet_context& packet);

// ---- Upper layer above transport, from a dissected tree ----

struct epan_dissect;

// True when a real protocol follows TCP, UDP or SCTP in the dissection (its "frame.protocols" text,
// else the protocol records of the tree); the packet loop stores it in has_upper_layer.
bool pktveil_packet_has_upper_layer_above_transport(const epan_dissect* edt);
