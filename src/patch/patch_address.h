#pragma once
// Address field patchers: overwrite an IPv4, IPv6, MAC or unsigned-integer field in place with its
// pseudonym, following the edit sequence, and report the mapping.

#include <string_view>

#include "pipeline/packet_context.h"
#include "platform/field_tree.h"

// Each returns true when it changed the packet; false when there was nothing to do or on a failure it
// has reported as a diagnostic (the packet bytes are then untouched).

// "pseudonymize_ipv4": a 4-byte IPv4 field (also reached through its reassembled buffer).
[[nodiscard]] bool pktveil_patch_ipv4_field(pktveil_packet_context& packet, const pktveil_field_view& field);

// "pseudonymize_ipv6": a 16-byte IPv6 field.
[[nodiscard]] bool pktveil_patch_ipv6_field(pktveil_packet_context& packet, const pktveil_field_view& field);

// True for the engine's SLAAC-derived MAC fields: views of an IPv6 address, which is rewritten on its
// own, named per address ("ipv6.src_slaac_mac", "ipv6.dst_slaac_mac") as well as generically.
[[nodiscard]] bool pktveil_field_is_slaac_mac(std::string_view abbrev);

// "pseudonymize_mac": a 6-byte Ethernet address field. `slaac_mac` is pktveil_field_is_slaac_mac of its
// name (the dispatch keeps it per engine field): such a field is left alone.
[[nodiscard]] bool pktveil_patch_mac_field(pktveil_packet_context& packet, const pktveil_field_view& field,
                                           bool slaac_mac);

// "pseudonymize_uint": an unsigned integer or byte-string field of 1 to 8 bytes, mapped per family
// ("teid", "tac", "eci" or "uint:<abbreviation>").
[[nodiscard]] bool pktveil_patch_uint_field(pktveil_packet_context& packet, const pktveil_field_view& field);
