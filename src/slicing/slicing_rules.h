#pragma once
// Internal to the slicing module: the transport and tunnel rules shared by its boundary files.

#include <cstdint>
#include <span>

// Ethertype of an IP version nibble: 6 is IPv6, anything else IPv4.
std::uint16_t pktveil_ethertype_for_version(std::uint8_t version);

// Boundary behind the transport header of `protocol` at t (never below min(t, len)).
std::uint32_t pktveil_adaptive_transport_rule(std::span<const std::uint8_t> bytes, std::uint32_t t,
                                              std::uint8_t protocol, int depth);

// UDP header at t and the tunnels recognised by port (Teredo, VXLAN, VXLAN-GPE, Geneve, GTP, L2TP).
std::uint32_t pktveil_adaptive_udp_rule(std::span<const std::uint8_t> bytes, std::uint32_t t, int depth);

// GRE header at t and what it carries (IP, Ethernet, MPLS, NSH, ERSPAN).
std::uint32_t pktveil_adaptive_gre_rule(std::span<const std::uint8_t> bytes, std::uint32_t t, int depth);
