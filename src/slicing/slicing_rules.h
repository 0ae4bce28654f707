#pragma once
// Internal to the slicing module: the transport and tunnel rules shared by its boundary files.

#include <cstdint>
#include <span>

// Boundary behind an IP header at offset whose version nibble names its kind (raw IP, MPLS, tunnels,
// quoted datagrams): the network rule, which cuts a header of any other version away.
std::uint32_t pktveil_adaptive_preserve_from_ip(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                int depth);

// Boundary behind the transport header of `protocol` at t (never below min(t, len)).
std::uint32_t pktveil_adaptive_transport_rule(std::span<const std::uint8_t> bytes, std::uint32_t t,
                                              std::uint8_t protocol, int depth);

// UDP header at t and the tunnels recognised by port (Teredo, VXLAN, VXLAN-GPE, Geneve, GTP, L2TP).
std::uint32_t pktveil_adaptive_udp_rule(std::span<const std::uint8_t> bytes, std::uint32_t t, int depth);

// GRE header at t and what it carries (IP, Ethernet, MPLS, NSH, ERSPAN).
std::uint32_t pktveil_adaptive_gre_rule(std::span<const std::uint8_t> bytes, std::uint32_t t, int depth);
