#pragma once
// Shared by the telecom patchers: reading an identity's bytes wherever they lie, writing its new bytes
// back there, and the reports every patcher makes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/packet_context.h"
#include "platform/field_tree.h"

// An identity's bytes as they stand, and whether they are the packet's own at `start`.
struct pktveil_identity_bytes {
    std::vector<std::uint8_t> bytes;
    bool in_packet = false;
    int start = 0;
};

// The field's bytes: the packet's own when the field lies in the frame's bytes (`extend` more bytes after
// it are taken along when they fit), else a copy of 1 to `max` bytes from its data source. False when
// there is neither.
[[nodiscard]] bool pktveil_read_identity_bytes(const pktveil_packet_context& packet, const pktveil_field_view& field,
                                               std::size_t max, std::size_t extend, pktveil_identity_bytes* out);

// Writes `replacement` (the length of v.bytes) where the value lies: in place with the edit sequence, else
// across SCCP segments, then over the TCP, IP and SCTP reassemblies within reach. False after reporting
// SPAN_UNPATCHABLE with `unpatchable` (nothing half written by this call).
[[nodiscard]] bool pktveil_write_identity_bytes(pktveil_packet_context& packet, const pktveil_field_view& field,
                                                const pktveil_identity_bytes& v,
                                                std::span<const std::uint8_t> replacement, const char* unpatchable);

// A value the rule asks for that is no identity of its kind in any encoding: fatal when failing closed.
bool pktveil_report_malformed_identity(pktveil_packet_context& packet, const pktveil_field_view& field,
                                       const char* message);

// No pseudonym left for the value in `family`: fatal when failing closed (the value stays as it was).
bool pktveil_report_pseudonym_exhausted(pktveil_packet_context& packet, const pktveil_field_view& field,
                                        std::string_view family);

// The engine's text of a string field when it is all digits, else empty (bytes fields have none).
[[nodiscard]] std::string pktveil_identity_expected_digits(const pktveil_field_view& field);
