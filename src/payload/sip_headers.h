#pragma once
// SIP header value rewriters: parameter lists (P-Charging-Vector and its kin), IMS charging parameters,
// session identifiers, Call-ID values, vendor-private headers and the generic value rewriter used for
// every header without a rule of its own. Each works on [start, end) of the packet's working bytes,
// records its edits under `field` and keeps the value's length. Writes cannot fail, so they return true.

#include <cstdint>
#include <string_view>

struct pktveil_packet_context;

// Parameter names whose values carry protocol meaning (transport, method, ttl, lr, rport, expires, q,
// user, boundary, protocol, purpose, mode, cause, privacy, screen, counter), any letter case.
[[nodiscard]] bool pktveil_sip_param_name_is_safe_literal(std::string_view name);

// Exact-length, ASCII case-insensitive comparison of a parameter name with `literal`.
[[nodiscard]] bool pktveil_uri_param_name_equals(std::string_view name, std::string_view literal);

// Length of the valid dotted quad that starts `text` when the rest of `text` is one or more digits
// glued to it ("192.0.2.15060" gives 11: 192.0.2.150 and "60"), taking the longest such quad; 0 when
// there is none. `text` must be digits and dots.
[[nodiscard]] std::size_t pktveil_split_glued_ipv4(std::string_view text);

// A header value that is a list of parameters (handler "param_assignments").
bool pktveil_rewrite_sip_param_value_header(pktveil_packet_context& pkt, std::uint32_t start,
                                            std::uint32_t end, const char* field);

// IMS charging parameters (icid-value, ccf, ecf, orig-ioi, term-ioi, icid-generated-at, o-sid, t-sid)
// found anywhere in a range.
bool pktveil_rewrite_charging_param_assignments_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                         std::uint32_t end, const char* field);

// Every parameter assignment of a range that may be cut anywhere, plus the tail of an ICID value whose
// head lay in an earlier segment.
bool pktveil_rewrite_sip_fragment_param_assignments(pktveil_packet_context& pkt, std::uint32_t start,
                                                    std::uint32_t end, const char* field);

// A comma-separated list of session identifiers (RFC 7989): each item but "rtc" always changes.
bool pktveil_rewrite_sip_sid_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                   const char* field);

// Every "o-sid=" and "t-sid=" parameter of a range.
bool pktveil_rewrite_sip_sid_params_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                             std::uint32_t end, const char* field);

// A Call-ID value: local part and host, each by its shape; values without "@" by the token rewriter.
bool pktveil_rewrite_call_id_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                   const char* field);

// A vendor-private header: the name [name_start, name_end) decides (MSISDN, IMSI, PrivateUserID,
// CalledPartyAddress, Terminal-IP); *taken tells whether it did, in which case the value also went
// through the generic value rewriter.
bool pktveil_rewrite_private_sip_header_value(pktveil_packet_context& pkt, std::uint32_t name_start,
                                              std::uint32_t name_end, std::uint32_t value_start,
                                              std::uint32_t value_end, const char* field, bool* taken);

// Any other header value: URIs, IP literals, telephone numbers, user at host, host names, known
// originals, named values and parameter fragments.
bool pktveil_rewrite_generic_sip_value_range(pktveil_packet_context& pkt, std::uint32_t start,
                                             std::uint32_t end, const char* field);
