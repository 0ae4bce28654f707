#pragma once
// Diameter and RADIUS value rewriting. Diameter messages over TCP, UDP and SCTP are walked AVP by AVP
// (RFC 6733 section 4) and every identifying value is rewritten in place at its own length, so no AVP,
// message or transport length changes; AVPs of vendors the engine does not know get pseudonymous vendor
// ids; the 3GPP QoS profiles of Diameter and RADIUS (TS 29.061) come through exactly as read.

#include <cstdint>
#include <span>

#include "pipeline/packet_context.h"

struct epan_dissect;

// Edits of the AVP walker are recorded under this name unless a step names another.
inline constexpr char PKTVEIL_DIAMETER_VALUE_FIELD[] = "diameter.payload.value";

// 3GPP's vendor id (IANA enterprise number 10415).
inline constexpr std::uint32_t PKTVEIL_VENDOR_3GPP = 10415;

// One AVP header (RFC 6733 section 4.1), offsets in the bytes it was read from.
struct pktveil_diameter_avp {
    std::uint32_t offset = 0;         // first byte of the AVP code
    std::uint32_t code = 0;
    std::uint8_t flags = 0;
    bool vendor_specific = false;     // flag 0x80: a vendor id follows the length
    std::uint32_t vendor_id = 0;
    std::uint32_t length = 0;         // declared length: header and value, padding excluded
    std::uint32_t header_length = 0;  // 12 with a vendor id, else 8
    std::uint32_t value_offset = 0;
    std::uint32_t value_length = 0;
    std::uint64_t padded_end = 0;     // offset + length rounded up to a multiple of 4
};

// Reads the AVP at `offset` of bytes[0, end): false when fewer than 8 bytes remain before `end`, the
// declared length is shorter than the header, or the AVP runs past `end` (padding may).
[[nodiscard]] bool pktveil_read_diameter_avp(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                             std::uint32_t end, pktveil_diameter_avp* out);

// Length of the Diameter message whose header starts at `offset` (version 1, length at least 20,
// ending at or before `end`); 0 when there is none.
[[nodiscard]] std::uint32_t pktveil_diameter_message_length_at(std::span<const std::uint8_t> bytes,
                                                               std::uint32_t offset, std::uint32_t end);

// Where the next message starts in bytes[0, end) after one that ended at `after`: at `after` when a
// header is there, else the nearest earlier offset holding the header of a message that reaches past
// `after`. False when there is none.
[[nodiscard]] bool pktveil_next_diameter_message(std::span<const std::uint8_t> bytes, std::uint32_t after,
                                                 std::uint32_t end, std::uint32_t* start, std::uint32_t* length);

// Entry of the packet loop (with diameter_value_rewrites): the reassembled TCP stream, else the
// messages of the packet's UDP, TCP or SCTP payload. True on success or nothing to do.
[[nodiscard]] bool pktveil_apply_diameter_value_rewrites(pktveil_packet_context& packet);

// A packet that completes a TCP reassembly starting with a Diameter header: the messages of the stream
// are rewritten in a scratch copy and the changed bytes written into every packet carrying them.
// *handled is set once a message was found; the result is then the rewrite's.
[[nodiscard]] bool pktveil_try_rewrite_reassembled_diameter_tcp_stream(pktveil_packet_context& packet,
                                                                       bool* handled);

// Walks the AVPs of [start, end) of the packet's working bytes, grouped ones recursively, rewriting
// values by AVP code and content. A malformed AVP ends the walk (a warning diagnostic, success).
[[nodiscard]] bool pktveil_rewrite_diameter_avps_in_range(pktveil_packet_context& packet, std::uint32_t start,
                                                          std::uint32_t end);

// Replaces a text value by its same-length pseudonym in `family`; true when the value was replaced.
[[nodiscard]] bool pktveil_rewrite_diameter_text_value(pktveil_packet_context& packet, std::uint32_t value_offset,
                                                       std::uint32_t value_length, const char* family);

// For a segment holding AVPs but no parseable message: every Origin/Destination Host or Realm AVP found
// byte by byte in [start, end) whose value is a host name gets its pseudonym. Always true.
[[nodiscard]] bool pktveil_rewrite_diameter_host_realm_avp_fragments(pktveil_packet_context& packet,
                                                                     std::uint32_t start, std::uint32_t end);

// With diameter_unknown_vendor_rewrites: the vendor id of every AVP the engine does not know (in the
// packet's own bytes) is replaced by a pseudonymous vendor id that is no registered enterprise number.
// False only when the run has seen a fatal failure.
[[nodiscard]] bool pktveil_rewrite_unknown_diameter_vendor_ids_in_node(pktveil_packet_context& packet,
                                                                      const epan_dissect* edt);

// Field names the unknown-vendor walk needs in the tree (primed while the switch is on).
[[nodiscard]] std::span<const char* const> pktveil_diameter_vendor_tree_field_names();

// With diameter_value_rewrites, for a RADIUS packet: the attributes the field dispatch left (no rule or
// no field), the copies of the message's identities in other attributes (EAP identity, Reply-Message,
// accounting session ids, vendor text) and the identifiers in free-text attributes. A malformed
// attribute ends the walk with a warning. True on success.
[[nodiscard]] bool pktveil_apply_radius_value_rewrites(pktveil_packet_context& packet);

// Copies the values of the packet's top-level 3GPP QoS profiles (Diameter AVP, RADIUS attribute) back
// from the bytes as read wherever a rewriter changed them. Always true.
[[nodiscard]] bool pktveil_restore_safe_telco_structured_values(pktveil_packet_context& packet);

// 3GPP-GPRS-Negotiated-QoS-Profile AVP (code 5, vendor 3GPP, at least 13 bytes inside `end`); its
// value starts at AVP offset 12.
[[nodiscard]] bool pktveil_diameter_avp_is_safe_3gpp_qos(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                         std::uint32_t end, std::uint32_t* value_offset,
                                                         std::uint32_t* value_length,
                                                         std::uint32_t* padded_length);

// RADIUS Vendor-Specific attribute carrying 3GPP vendor type 5 (the QoS profile, TS 29.061 section
// 16.4.7); its value starts at attribute offset 8.
[[nodiscard]] bool pktveil_radius_vendor_specific_is_safe_3gpp_qos(std::span<const std::uint8_t> bytes,
                                                                   std::uint32_t offset, std::uint32_t end,
                                                                   std::uint32_t* value_offset,
                                                                   std::uint32_t* value_length);
