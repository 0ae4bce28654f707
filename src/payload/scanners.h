#pragma once
// URI, literal and token scanners: the building blocks of every application-payload rewriter. Each
// takes the packet context, a half-open range [start, end) of its working bytes and the field
// abbreviation its edits are recorded under, finds one kind of literal (SIP/TEL URIs, IP literals,
// telephone and E.164 numbers, user at host, 3GPP private identities, host names, named values, known
// originals, generic tokens) and replaces it with its same-length pseudonym. A value whose pseudonym
// cannot have its length is left as it is, and so is a value lying wholly in bytes already rewritten.
// Writes cannot fail, so every scanner returns true; the bool is kept so that callers can chain them.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct pktveil_packet_context;
struct pktveil_run_context;
struct pktveil_literal_set;

// Family of a bare host token: digits with exactly three dots "ipv4:sip-line", hexadecimal digits and
// colons with at least two colons "ipv6:sip-line", anything else "hostname:sip-line".
[[nodiscard]] std::string_view pktveil_bare_host_family(std::string_view host);

// Replaces [start, end) by its pseudonym in `family` (pktveil_replace_text_subrange) unless the range is
// empty, out of the packet or wholly rewritten already.
bool pktveil_payload_replace(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                             const char* field, std::string_view family, bool numeric);

// The digits [start, end) of a telephone number replaced in `family` (numeric-value flag); a "+" right
// before them is then counted as rewritten with them, so that no later scanner takes "+digits" for a
// value of its own.
bool pktveil_payload_replace_number(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                    const char* field, std::string_view family);

// Family of a subscriber number written as digits (a URI user part, a digest user name). With a "+"
// it is an MSISDN. Without one, a number the telecom patchers mapped already keeps their family, so a
// subscriber gets one pseudonym in SIP and in MAP, Diameter or NAS; else 14 or 15 digits are an IMSI
// (the user of an IMS private or temporary public identity) and other lengths an MSISDN.
[[nodiscard]] std::string_view pktveil_subscriber_digits_family(const pktveil_run_context& run,
                                                                std::string_view digits, bool plus);

// The digits [start, end) of a subscriber number replaced in the family above (a "+" or "%2B" right
// before them counts), as pktveil_payload_replace_number does.
bool pktveil_payload_replace_subscriber_number(pktveil_packet_context& pkt, std::uint32_t start,
                                               std::uint32_t end, const char* field);

// One SIP, SIPS or TEL URI (RFC 3261 section 19.1, RFC 3966): user part, host and parameters. False,
// with nothing changed, when the range is no such URI (a test, not a failure).
bool pktveil_rewrite_uri_like_token(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                    const char* field);

// Every URI of a range: from each "sip:", "sips:" or "tel:" to the next blank, quote or angle bracket.
bool pktveil_rewrite_uri_tokens_in_range(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                         const char* field);

// One URI or header parameter value [start, end), by its parameter name.
bool pktveil_rewrite_uri_param_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                     const char* field, std::string_view name);

// One opaque token: URI, IP literal, host name (in `host_family`) or identifier (in `id_family`).
bool pktveil_rewrite_generic_opaque_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                          const char* field, std::string_view id_family,
                                          std::string_view host_family);

// The host behind "://" of a value; without "://" the IP-literal and host-name scanners.
bool pktveil_rewrite_host_inside_uri_value(pktveil_packet_context& pkt, std::uint32_t start,
                                           std::uint32_t end, const char* field);

// IPv4 and IPv6 literals (bracketed IPv6 too). With a non-empty `mask` (one byte per packet byte) only
// runs of bytes whose mask byte is set are taken.
bool pktveil_rewrite_ip_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                          const char* field, std::span<const std::uint8_t> mask = {});

// The digits after every "tel:" (and its optional "+"), as MSISDNs.
bool pktveil_rewrite_tel_number_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                  std::uint32_t end, const char* field);

// Numbers of more than 5 digits after a "+" that follows no letter, digit or "_" (or after "%2B").
bool pktveil_rewrite_e164_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                            std::uint32_t end, const char* field);

// Digits directly before "@" and a dotted host: a subscriber number (pktveil_subscriber_digits_family)
// and the host.
bool pktveil_rewrite_digit_at_host_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                     std::uint32_t end, const char* field);

// Any user at a dotted host: the user as an identifier, the host by its class.
bool pktveil_rewrite_at_host_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                               std::uint32_t end, const char* field);

// IMSI-based private identities of 3GPP TS 23.003 (digits "@" ... "3gppnetwork.org").
bool pktveil_rewrite_3gpp_impi_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                 std::uint32_t end, const char* field);

// Host-name tokens (a letter and a dot; not a dotted quad, not "3gpp.org" itself) as "hostname:scan".
bool pktveil_rewrite_hostname_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                std::uint32_t end, const char* field);

// "IP=" values, the vendor named-value patterns and "dsl-location=" fields.
bool pktveil_rewrite_named_value_tokens_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                 std::uint32_t end, const char* field);

// Every known original of `family` (or its qualified families) with a same-length pseudonym, replaced
// wherever it occurs whole (host-name families: anywhere). Originals under 4 bytes (subscriber numbers
// under 6) and host names without a letter are not searched for: they occur in protocol text.
bool pktveil_rewrite_exact_family_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                    std::uint32_t end, const char* field,
                                                    std::string_view family);

// The known originals of `family` (and of its sub-families) whose pseudonym has their length and that
// are long enough to be searched for without hitting protocol text (4 bytes, subscriber numbers 6; host
// names need a letter), longest first so that no shorter original is replaced inside a longer one, then
// by bytes so that the order does not depend on the table's. Rebuilt only when one of those families
// took a store since; when every such store added an entry, only the added entries are read and merged
// into the list. Hold the list while replacing: a replacement may add mappings and so rebuild it.
[[nodiscard]] std::shared_ptr<const pktveil_literal_set> pktveil_known_family_literals(pktveil_run_context& run,
                                                                                     std::string_view family);

// Generic token rewriter under a context label ("sip-line", "sip-scan", "diameter-avp", "payload-scan"):
// parameter assignments (SIP/SDP labels), E.164 runs, numeric and IP tokens, URIs, host names and
// identifiers.
bool pktveil_rewrite_token_range(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                 std::string_view label, std::span<const std::uint8_t> mask = {});
