#pragma once
// Pieces shared by the Diameter and RADIUS files of the payload module.

#include <cstdint>
#include <span>
#include <string_view>

#include "payload/diameter.h"
#include "pipeline/packet_context.h"

struct pktveil_run_context;
struct pktveil_diameter_avp;

// Text bytes: TAB, LF, CR and 0x20 to 0x7E.
[[nodiscard]] inline bool pktveil_is_text_byte(std::uint8_t c) {
    return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E);
}

// More than 89 % text bytes (an empty range is not text).
[[nodiscard]] bool pktveil_bytes_mostly_text(std::span<const std::uint8_t> bytes);

// Begins with "sip:", "sips:" or "tel:" (ASCII case-insensitive).
[[nodiscard]] bool pktveil_starts_with_sip_scheme(std::string_view text);

// The packet's bytes [start, start + length) as a text view; empty when they do not lie in the packet.
[[nodiscard]] std::string_view pktveil_packet_text(const pktveil_packet_context& packet, std::uint32_t start,
                                                   std::uint32_t length);

// Writes `replacement` at `start` with the edit sequence under `field`, counts fields_modified and
// records the mapping (family, transform, both texts). False when nothing was written.
bool pktveil_diameter_write_value(pktveil_packet_context& packet, const char* field, std::uint32_t start,
                                  std::span<const std::uint8_t> replacement, const char* family,
                                  const char* transform, const std::string& original_text,
                                  const std::string& pseudonym_text);

// The AVPs of the head of a message whose rest travels in later fragments: walked like a message, the
// AVP cut off at `end` left to the reassembly.
[[nodiscard]] bool pktveil_rewrite_diameter_message_head(pktveil_packet_context& packet, std::uint32_t start,
                                                         std::uint32_t end);

// pktveil_rewrite_diameter_text_value with the edit recorded under `field`.
bool pktveil_rewrite_text_value_as(pktveil_packet_context& packet, const char* field, std::uint32_t value_offset,
                                   std::uint32_t value_length, const char* family);

// ---- value rewriters of the AVP walker (diameter_values.cpp); each true when it took the AVP ----

// Framed-IP-Address and address-family values (IPv4, IPv6) get their address pseudonyms.
[[nodiscard]] bool pktveil_diameter_rewrite_address(pktveil_packet_context& packet, const pktveil_diameter_avp& avp);
// Framed-IPv6-Prefix (RFC 3162 section 2.3): the prefix bytes get the pseudonym of the zero-extended prefix.
[[nodiscard]] bool pktveil_diameter_rewrite_ipv6_prefix(pktveil_packet_context& packet,
                                                        const pktveil_diameter_avp& avp);
// MSISDN in TBCD (codes 701, 1433): the digits' MSISDN pseudonym, encoded back at the same length.
[[nodiscard]] bool pktveil_diameter_rewrite_tbcd_msisdn(pktveil_packet_context& packet,
                                                        const pktveil_diameter_avp& avp);
// PLMN identity as 5-6 digits or 3 TBCD bytes (TS 24.008 section 10.5.1.13).
void pktveil_diameter_rewrite_plmn(pktveil_packet_context& packet, const pktveil_diameter_avp& avp);
// Network name: a coding byte then printable text, or mostly text.
void pktveil_diameter_rewrite_network_name(pktveil_packet_context& packet, const pktveil_diameter_avp& avp);

// An IMEI(SV) that is not text: TBCD digits mapped in "imei" and encoded back, else a byte pseudonym.
void pktveil_diameter_rewrite_binary_imei(pktveil_packet_context& packet, const pktveil_diameter_avp& avp);

// ---- telecom identities ----

// Pseudonym of an IMSI, MSISDN or PLMN ("imsi", "msisdn", "plmn") of the same length from the subscriber
// mappings; a value they refuse (too short, not digits) gets a digit-for-digit identifier pseudonym.
// Empty when none can be made.
[[nodiscard]] std::string pktveil_diameter_telecom_pseudonym(pktveil_run_context& run, std::string_view family,
                                                             std::string_view digits);


// ---- text scanners the walker runs over values (diameter_scan.cpp) ----

// Allowed bytes of a value for the scanners (empty: all); indexed from the value's start.
struct pktveil_diameter_mask {
    std::uint32_t start = 0;
    std::span<const std::uint8_t> allowed;  // non-zero: allowed
    [[nodiscard]] bool allows(std::uint32_t at) const {
        return allowed.empty() || (at >= start && at - start < allowed.size() && allowed[at - start] != 0);
    }
};

// Identifiers inside free text: SIP/TEL URIs, user at host, IP literals, host names, telephone and
// long digit runs, each replaced at its own length; with a token label the generic token rewriter
// follows. False only when a write failed.
[[nodiscard]] bool pktveil_diameter_scan_text(pktveil_packet_context& packet, std::uint32_t start,
                                              std::uint32_t end, const pktveil_diameter_mask& mask,
                                              std::string_view token_label,
                                              const char* field = PKTVEIL_DIAMETER_VALUE_FIELD);

// Telephone numbers after "tel:", E.164 numbers after "+", and MSISDNs already pseudonymized elsewhere.
[[nodiscard]] bool pktveil_diameter_scan_numbers(pktveil_packet_context& packet, std::uint32_t start,
                                                 std::uint32_t end);

// One SIP, SIPS or TEL URI filling [start, end): user part and host.
[[nodiscard]] bool pktveil_diameter_scan_uri(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t end);

// Every run of at least 8 text bytes in [start, end) goes to the free-text scan.
[[nodiscard]] bool pktveil_diameter_scan_printable_runs(pktveil_packet_context& packet, std::uint32_t start,
                                                        std::uint32_t end,
                                                        const char* field = PKTVEIL_DIAMETER_VALUE_FIELD);
