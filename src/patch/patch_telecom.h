#pragma once
// Telecom field patchers: PLMN, IMSI, MSISDN and IMEI identities rewritten with their pseudonyms in the
// encoding they travel in (ASCII digits, hex text, TBCD/BCD, the 3-byte PLMN identity, the mobile
// identity of 3GPP TS 24.008), only their digit nibbles changed. A value whose bytes lie in other
// packets (SCCP segments, SCTP fragments, reassembled TCP or IP data) is written where it travels.
//
// Each returns true when it changed the packet (or a held-back packet). A value the rule asks for that
// cannot be rewritten whole (undecodable digits, a short identity, bytes out of reach, no pseudonym
// left) is reported, fatal when failing closed, and left untouched rather than half rewritten.

#include <cstdint>
#include <span>

#include "pipeline/packet_context.h"
#include "platform/field_tree.h"

// "pseudonymize_plmn": 3 PLMN identity bytes (also the packed MCC leaves of TAI, ECGI and kin), 5 or 6
// ASCII digits, or 6 hex digits holding the 3 bytes.
[[nodiscard]] bool pktveil_patch_plmn_field(pktveil_packet_context& packet, const pktveil_field_view& field);

// "pseudonymize_imsi": ASCII, TBCD or mobile-identity digits; an IMSI-based NAI or SIP URI
// (IMSI@realm, sip:IMSI@realm) keeps its form with the realm in the "diameter-host" family.
[[nodiscard]] bool pktveil_patch_imsi_field(pktveil_packet_context& packet, const pktveil_field_view& field);

// "pseudonymize_msisdn": ASCII or BCD digits, BCD behind the two header octets of ISUP-format numbers.
[[nodiscard]] bool pktveil_patch_msisdn_field(pktveil_packet_context& packet, const pktveil_field_view& field);

// "pseudonymize_imei": ASCII, TBCD or mobile-identity digits in the digit text family "imei", else a
// byte pseudonym of the family for 4 bytes or more.
[[nodiscard]] bool pktveil_patch_imei_field(pktveil_packet_context& packet, const pktveil_field_view& field);

// Writes `replacement` over `original` where the SCCP segments of the current reassembly carry it: in
// frame order, the longest remaining prefix that occurs exactly once in a frame takes its place there.
// Nothing is written unless every byte of the value is placed. True when the whole value was written.
[[nodiscard]] bool pktveil_patch_msisdn_bytes_across_sccp_fragments(pktveil_packet_context& packet,
                                                                    std::span<const std::uint8_t> original,
                                                                    std::span<const std::uint8_t> replacement,
                                                                    const char* field);
