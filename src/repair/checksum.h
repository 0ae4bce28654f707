#pragma once
// Checksum repair of modified packets: IPv4 header, ICMP, OSPF, TCP, UDP, ICMPv6 and SCTP checksums,
// recomputed in place over the working bytes. Nothing outside the packet's bytes is ever read or written.

#include <cstdint>
#include <span>
#include <vector>

#include "slicing/slicing.h"

struct pktveil_packet_context;

// Link-layer encapsulation codes of the capture-file library that the locators understand.
enum pktveil_encap : int {
    PKTVEIL_ENCAP_ETHERNET = 1,
    PKTVEIL_ENCAP_RAW_IP = 7,
    PKTVEIL_ENCAP_NULL = 15,
    PKTVEIL_ENCAP_SLL = 25,
    PKTVEIL_ENCAP_RAW_IP4 = 129,
    PKTVEIL_ENCAP_RAW_IP6 = 130,
    PKTVEIL_ENCAP_LOOP = 174,
    PKTVEIL_ENCAP_SLL2 = 210,
};

inline constexpr std::uint16_t PKTVEIL_ETHERTYPE_IPV4 = 0x0800;
inline constexpr std::uint16_t PKTVEIL_ETHERTYPE_IPV6 = 0x86dd;

// Result of looking for the first network header of a frame.
enum class pktveil_l3_status {
    found,      // offset and ethertype are set (ethertype may be any value for Ethernet)
    none,       // the encapsulation carries nothing we locate, or too few bytes to tell
    malformed,  // Ethernet frame under 14 bytes, or an MPLS stack without bottom or without IP after it
};

// One finding of a repair run, turned into a diagnostic by the packet-level wrapper.
struct pktveil_checksum_event {
    const char* code = nullptr;
    const char* field = nullptr;  // null for header errors
    int span_start = -1;
    int span_length = -1;
    const char* message = nullptr;
};

// What one repair run did: checksums written, the debug events, and the error that stopped it.
struct pktveil_checksum_outcome {
    std::uint32_t repairs = 0;
    int event_count = 0;
    pktveil_checksum_event events[8];  // room for an outer and a few tunnelled packets
    pktveil_checksum_event error;  // error.code is null when there was none
};

// Ethernet header walk: skips VLAN tags (0x8100, 0x9100, 0x88a8) and an MPLS label stack; false when
// the frame is under 14 bytes or the MPLS stack has no bottom or no IPv4/IPv6 after it.
[[nodiscard]] bool pktveil_ethernet_frame_to_l3(std::span<const std::uint8_t> bytes, std::uint32_t* l3_offset,
                                                std::uint16_t* ethertype);

// First network header of a frame of encapsulation `encap` (Ethernet, raw IP, null/loopback, Linux
// cooked v1/v2, raw IPv4/IPv6).
[[nodiscard]] pktveil_l3_status pktveil_locate_network_header(std::span<const std::uint8_t> bytes, int encap,
                                                              std::uint32_t* l3_offset,
                                                              std::uint16_t* ethertype);

// Tunnels inside tunnels followed by the repair, at most.
inline constexpr int PKTVEIL_MAX_TUNNEL_DEPTH = 4;

// Inner network header found behind a tunnel header.
struct pktveil_tunnel {
    std::uint32_t inner_offset = 0;
    std::uint16_t ethertype = 0;   // PKTVEIL_ETHERTYPE_IPV4 or PKTVEIL_ETHERTYPE_IPV6
    std::uint32_t gre_checksum = 0;  // offset of a GRE checksum covering the transport part; 0 when none
};

// Inner IPv4/IPv6 header of a tunnel carried as IP protocol `protocol` at t: IP-in-IP, GRE (IP,
// transparent Ethernet, ERSPAN), GTP-U G-PDUs, VXLAN, VXLAN-GPE, Geneve, Teredo. `bytes` ends where the
// outer datagram ends. False when there is no such tunnel or its inner header does not start there.
[[nodiscard]] bool pktveil_locate_tunnelled_network_header(std::span<const std::uint8_t> bytes, std::uint32_t t,
                                                           std::uint8_t protocol, pktveil_tunnel* out);

// Recomputes every checksum it can locate in `bytes`. `original` are the bytes as read; they tell a
// header that rewriting broke (an error, returns false) from one that was always malformed (skipped).
// Inside tunnels a checksum is rewritten only where the original held a valid one: that proves the
// bytes really are the header the tunnel suggests, and a tunnelled header is never an error.
[[nodiscard]] bool pktveil_fixup_checksum_bytes(std::span<std::uint8_t> bytes,
                                                std::span<const std::uint8_t> original, int encap,
                                                pktveil_checksum_outcome* out);

// Repairs the packet a tunnel carried as IP protocol `protocol` holds in `datagram` (a transport part
// from its first byte, such as a datagram reassembled from fragments): its IPv4 header and transport
// checksums, each only where `original` (the same bytes as read) held a valid one.
void pktveil_fixup_tunnelled_checksum_bytes(std::span<std::uint8_t> datagram, std::span<const std::uint8_t> original,
                                            std::uint8_t protocol, pktveil_checksum_outcome* out);

// TCP, UDP, ICMPv6 or OSPF checksum at t + checksum_offset over the pseudo-header and the P transport
// bytes at t; skipped (event only) when the captured part cannot hold the field. Always true.
bool pktveil_repair_l4_checksum(std::span<std::uint8_t> bytes, std::uint32_t t, std::uint32_t checksum_offset,
                                std::uint8_t protocol, std::span<const std::uint8_t> pseudo_header,
                                std::uint32_t transport_length, bool over_ipv4,
                                pktveil_checksum_outcome* out);

// Pseudo-headers of the transport checksums over the IPv4 header at o (RFC 768 / 793: 12 bytes) or
// the IPv6 header at o (RFC 8200 section 8.1: 40 bytes); the header's addresses must be in `bytes`.
void pktveil_ipv4_pseudo_header(std::span<const std::uint8_t> bytes, std::uint32_t o, std::uint8_t protocol,
                                std::uint32_t transport_length, std::uint8_t (&pseudo)[12]);
void pktveil_ipv6_pseudo_header(std::span<const std::uint8_t> bytes, std::uint32_t o, std::uint8_t protocol,
                                std::uint32_t transport_length, std::uint8_t (&pseudo)[40]);

// SCTP CRC-32C at t + 8 over the P bytes of the SCTP packet at t. Always true.
bool pktveil_repair_sctp_checksum(std::span<std::uint8_t> bytes, std::uint32_t t,
                                  std::uint32_t transport_length, pktveil_checksum_outcome* out);

// Updates the checksums inside the packet quoted at [q, end) by an ICMP (or ICMPv6) error for the bytes
// rewriting changed against `original`: valid sums stay valid, and none depends on the original
// addresses any more.
void pktveil_repair_icmp_quote(std::span<std::uint8_t> bytes, std::span<const std::uint8_t> original,
                               std::uint32_t q, std::uint32_t end, bool icmpv6);

// Zeroes the bytes of a frame's link header and trailer that carry no decoded value: the unused
// address bytes of Linux cooked headers and the reserved field of v2, and Ethernet padding behind the
// IP datagram (the frame check sequence of `fcs_length` bytes stays).
void pktveil_zero_link_slack(std::span<std::uint8_t> bytes, int encap, std::uint32_t fcs_length);

// Recomputes the checksums of a packet cut to `kept` of its `bytes` (or zeroed behind `kept`) as if
// every removed byte were zero, so they tell nothing about what was removed. `before` holds the bytes
// as they were before the cut (their valid sums mark the tunnelled headers to follow).
void pktveil_reseal_sliced_checksums(std::span<std::uint8_t> bytes, std::uint32_t kept,
                                     std::span<const std::uint8_t> before, int encap);
// The same with the caller's working buffer, kept from packet to packet (a sliced capture reseals
// nearly every packet).
void pktveil_reseal_sliced_checksums(std::span<std::uint8_t> bytes, std::uint32_t kept,
                                     std::span<const std::uint8_t> before, int encap,
                                     std::vector<std::uint8_t>& padded);

// Repairs the checksums of a modified packet, counts them in `checksum_repairs` and reports findings.
// False: a header broken by rewriting was reported; the run must stop.
[[nodiscard]] bool pktveil_fixup_checksums(pktveil_packet_context& packet);

// Same with the encapsulation given by the caller (the record's own otherwise).
[[nodiscard]] bool pktveil_fixup_checksums_encap(pktveil_packet_context& packet, int encap);
