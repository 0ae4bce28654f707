#pragma once
// The field dispatch's own transforms and special fields (byte pseudonyms, network names,
// framed IPv6 prefixes, wildcard certificate names) and its hand-off to the name and text patchers.
// Internal to the dispatch: every function takes the effective field the dispatch built.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pipeline/packet_context.h"
#include "platform/field_tree.h"

struct pktveil_rule;
struct pktveil_run_context;

// ---- Transforms selected by a rule; each returns true when the field was anonymized ----

// "pseudonymize_bytes": a same-length byte pseudonym in the rule's identity group (SNMP engine IDs
// keep their RFC 3411 header and map the address inside).
[[nodiscard]] bool pktveil_apply_bytes_transform(pktveil_packet_context& packet,
                                                 const pktveil_field_view& eff, const pktveil_rule& rule);

// "rewrite_network_name": a length-prefixed or plain printable name in the family "network-name".
[[nodiscard]] bool pktveil_apply_network_name_transform(pktveil_packet_context& packet,
                                                        const pktveil_field_view& eff);

// Label-encoded name patcher (DNS and kin).
[[nodiscard]] bool pktveil_dispatch_label_name(pktveil_packet_context& packet, const pktveil_field_view& eff,
                                               const pktveil_rule& rule, bool terminator_allowed);
// NetBIOS first-level encoded name patcher.
[[nodiscard]] bool pktveil_dispatch_netbios_name(pktveil_packet_context& packet,
                                                 const pktveil_field_view& eff, const pktveil_rule& rule);
// Plain text patcher.
[[nodiscard]] bool pktveil_dispatch_text(pktveil_packet_context& packet, const pktveil_field_view& eff,
                                         const pktveil_rule& rule);

// ---- Special fields; `handled` true means the dispatch of the field is over ----

// "xml.cdata" carrying a 3GPP home-network domain.
void pktveil_dispatch_xml_cdata(pktveil_packet_context& packet, const pktveil_field_view& field,
                                bool* handled);

// "x509sat.uTF8String" holding "*." and a host name: true when the field was taken (patched or not).
[[nodiscard]] bool pktveil_dispatch_wildcard_certificate_name(pktveil_packet_context& packet,
                                                              const pktveil_field_view& field);

// Generated safe direct-text values (RADIUS, safe Diameter fields) that lie outside the packet.
void pktveil_dispatch_safe_direct_text(pktveil_packet_context& packet, const pktveil_field_view& field,
                                       bool* handled);

// "diameter.Framed-IPv6-Prefix" / "diameter.framed_ipv6_prefix_bytes": the prefix bytes only.
void pktveil_dispatch_framed_ipv6_prefix(pktveil_packet_context& packet, const pktveil_field_view& field);

// "sip.contact.parameter" holding "saved-pvni=": false or handled ends the dispatch.
[[nodiscard]] bool pktveil_dispatch_saved_pvni(pktveil_packet_context& packet, const pktveil_field_view& eff,
                                               bool* handled);

// "sdp.owner.address" outside SIP: false or handled ends the dispatch.
[[nodiscard]] bool pktveil_dispatch_sdp_owner_address(pktveil_packet_context& packet,
                                                      const pktveil_field_view& eff, bool* handled);

// Plain printable network name of a text or byte field, through the replacement application.
[[nodiscard]] bool pktveil_dispatch_plain_network_name(pktveil_packet_context& packet,
                                                       const pktveil_field_view& eff);

// Writes `replacement` over the first copy of `original` in [from, to) of the packet (same lengths).
[[nodiscard]] bool pktveil_patch_same_length_text_in_range(pktveil_packet_context& packet, const char* field,
                                                           std::string_view original,
                                                           std::string_view replacement, std::uint32_t from,
                                                           std::uint32_t to);

// After an "x509ce.dNSName" rewrite: the same name elsewhere in the packet gets the same pseudonym.
void pktveil_rewrite_other_copies_of_name(pktveil_packet_context& packet, const pktveil_field_view& eff);
