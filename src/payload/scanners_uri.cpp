// URI scanners: SIP, SIPS and TEL URIs with their user part, host and parameters, URI and header
// parameter values by name, opaque tokens and the host behind "://".
#include <algorithm>
#include <array>

#include "mapping/text_pseudonym.h"
#include "payload/payload_text.h"
#include "payload/scanners.h"
#include "payload/sip_headers.h"
#include "pipeline/packet_context.h"

namespace {

// Parameters whose values carry protocol meaning rather than identity.
constexpr std::array<std::string_view, 5> kUriKeptParams = {"ttl", "user", "method", "boundary", "transport"};

// "@" and ":" are left out on purpose: the callers search for the user part and the port
// themselves, within text that ends at one of these characters.
bool uri_delimiter(std::uint8_t c) {
    return pktveil_ascii_is_space(c) || c == ',' || c == ';' || c == '>' || c == '?';
}

bool all_digits(std::string_view s) {
    // The test for empty text is needed because all_of is true for an empty range. Without it a
    // lone "+" would pass as a number with no digits.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return pktveil_ascii_is_digit(c); });
}

bool has_alpha(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return pktveil_ascii_is_alpha(c); });
}

std::string_view text_of(const pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    return pktveil_bytes_text(pkt.bytes(), start, end);
}

// A user part: digits (after an optional "+") are a subscriber number, anything else a SIP user. The
// "+" stays outside the replaced digits, so "sip:+49…" and "tel:+49…" name one number with one pseudonym.
void rewrite_user(pktveil_packet_context& pkt, std::size_t start, std::size_t end, const char* field) {
    if (start >= end) return;
    // For "+4930123456" the replaced range starts at the "4". If anything but digits follows,
    // `start` is used again and the "+" goes with the rest as a SIP user.
    const std::size_t digits = pkt.data[start] == '+' ? start + 1 : start;
    if (all_digits(text_of(pkt, digits, end))) {
        (void)pktveil_payload_replace_subscriber_number(pkt, static_cast<std::uint32_t>(digits),
                                                        static_cast<std::uint32_t>(end), field);
    } else {
        (void)pktveil_payload_replace(pkt, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                                      field, "sip-user:sip-line", false);
    }
}

// The family is chosen from the text before the replacement overwrites it. An empty range is
// skipped, which covers URIs that end right after the scheme or the "@".
void replace_bare_host(pktveil_packet_context& pkt, std::size_t start, std::size_t end, const char* field) {
    if (start >= end) return;
    (void)pktveil_payload_replace(pkt, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                                  field, pktveil_bare_host_family(text_of(pkt, start, end)), false);
}

// End of a host token [start, end) without its port: a single colon starts the port; with more colons
// only a last colon that follows at least two others and is followed by digits alone.
std::size_t host_without_port(std::string_view token) {
    const std::size_t colons = static_cast<std::size_t>(std::count(token.begin(), token.end(), ':'));
    if (colons == 0) return token.size();
    // "pbx.example:5060" has its colon at 11, so the first eleven characters are the host. With
    // ":5060" the result is 0, and the caller then has an empty host and replaces nothing.
    if (colons == 1) return token.find(':');
    const std::size_t last = token.rfind(':');
    const std::string_view before = token.substr(0, last);
    if (std::count(before.begin(), before.end(), ':') >= 2 && all_digits(token.substr(last + 1))) return last;
    return token.size();
}

// The host at `start` (bracketed IPv6 or a token with an optional port); returns where it ends.
std::size_t rewrite_host(pktveil_packet_context& pkt, std::size_t start, std::size_t end, const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (start < end && b[start] == '[') {
        std::size_t close = start + 1;
        while (close < end && b[close] != ']' && !uri_delimiter(b[close])) ++close;
        // Without a closing bracket nothing is replaced, and the caller looks for parameters from
        // the bracket on.
        if (close >= end || b[close] != ']') return start;
        // The brackets stay outside the replaced range, so the family is judged on the bare
        // address and the URI keeps its form. For "[2001:db8::1]:5060" the returned position is
        // that of ":5060", which the parameter scan passes over.
        replace_bare_host(pkt, start + 1, close, field);
        return close + 1;
    }
    std::size_t token_end = start;
    while (token_end < end && !uri_delimiter(b[token_end])) ++token_end;
    replace_bare_host(pkt, start, start + host_without_port(text_of(pkt, start, token_end)), field);
    // The returned position lies behind the port, although the port itself was left out of the
    // replacement.
    return token_end;
}

// Parameters ";name=value" from `from` to the end of the URI.
void rewrite_uri_params(pktveil_packet_context& pkt, std::size_t from, std::size_t end, const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    const auto stop = [](std::uint8_t c) {
        return c == ';' || c == '?' || c == '>' || c == ',' || pktveil_ascii_is_space(c);
    };
    for (std::size_t i = from; i < end; ++i) {
        if (b[i] != ';') continue;
        const std::size_t name_start = i + 1;
        std::size_t name_end = name_start;
        while (name_end < end && b[name_end] != '=' && !stop(b[name_end])) ++name_end;
        if (name_end >= end || b[name_end] != '=') {
            // A flag such as "lr" has no value. The index goes one before the delimiter because
            // the loop adds one: in ";lr;ftag=12" the name ends at 3, `i` becomes 2, and the next
            // round sees the ";" at 3.
            i = name_end - 1;
            continue;
        }
        std::size_t value_end = name_end + 1;
        while (value_end < end && !stop(b[value_end])) ++value_end;
        (void)pktveil_rewrite_uri_param_value(pkt, static_cast<std::uint32_t>(name_end + 1),
                                              static_cast<std::uint32_t>(value_end), field,
                                              text_of(pkt, name_start, name_end));
        // Again one short of the stop character, so that a ";" directly behind the value opens the
        // next parameter.
        i = value_end - 1;
    }
}

}  // namespace

// Whatever is no address literal falls into the host name family without a further test, so
// callers must already know that the text is a host. The views returned refer to string literals
// and outlive the call.
std::string_view pktveil_bare_host_family(std::string_view host) {
    if (pktveil_text_is_ipv4_literal(host)) return "ipv4:sip-line";
    if (pktveil_text_is_ipv6_literal(host)) return "ipv6:sip-line";
    return "hostname:sip-line";
}

bool pktveil_rewrite_uri_like_token(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                    const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (pkt.data == nullptr || start >= end || end > b.size() || end - start <= 3) return false;
    std::size_t scheme = 0;
    bool tel = false;
    if (pktveil_bytes_have_at_ci(b, start, end, "sip:")) {
        scheme = 4;
    } else if (pktveil_bytes_have_at_ci(b, start, end, "sips:")) {
        scheme = 5;
    } else if (pktveil_bytes_have_at_ci(b, start, end, "tel:")) {
        scheme = 4;
        tel = true;
    } else {
        return false;
    }
    const std::size_t s = start + scheme;
    std::size_t at = end;
    // The search ends at the first delimiter, so the "@" in "sip:gw.example;x=a@b" belongs to the
    // parameter and does not turn the host into a user part.
    for (std::size_t i = s; i < end && !uri_delimiter(b[i]); ++i) {
        if (b[i] == '@') {
            at = i;
            break;
        }
    }
    std::size_t rest = s;
    // A TEL URI has no host: the number runs to a delimiter or a colon, and what follows is
    // searched for parameters.
    if (tel) {
        while (rest < end && !uri_delimiter(b[rest]) && b[rest] != ':') ++rest;
        rewrite_user(pkt, s, rest, field);
    } else if (at < end) {
        rewrite_user(pkt, s, at, field);
        rest = rewrite_host(pkt, at + 1, end, field);
    } else {
        // No user part: the host follows the scheme (bracketed IPv6 and ports included).
        rest = rewrite_host(pkt, s, end, field);
    }
    // `rest` is where the user or host step stopped, so the parameters are read from text those
    // steps have not touched.
    rewrite_uri_params(pkt, rest, end, field);
    return true;
}

bool pktveil_rewrite_uri_tokens_in_range(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                         const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (pkt.data == nullptr || end > b.size()) return true;
    // ";" is missing here because the parameters must reach the URI rewriter together with their
    // URI.
    const auto stop = [](std::uint8_t c) {
        return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '<' || c == '>';
    };
    std::size_t i = start;
    while (i < end) {
        if (!pktveil_bytes_start_uri_scheme(b, i, end)) {
            ++i;
            continue;
        }
        std::size_t token_end = i;
        while (token_end < end && !stop(b[token_end])) ++token_end;
        (void)pktveil_rewrite_uri_like_token(pkt, static_cast<std::uint32_t>(i),
                                             static_cast<std::uint32_t>(token_end), field);
        // The index goes past the whole token, so a scheme inside a parameter value is not taken
        // for the start of another URI. The other branch keeps the loop moving should the token be
        // empty.
        i = token_end > i ? token_end : i + 1;
    }
    return true;
}

// The name is judged before the value: protocol parameters return untouched, host parameters go to
// the host rewriter, and for other names the shape of the value picks the family. An empty value
// or a range outside the packet returns true, as there is nothing to replace.
bool pktveil_rewrite_uri_param_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                     const char* field, std::string_view name) {
    if (pkt.data == nullptr || start >= end || end > pkt.len) return true;
    for (std::string_view kept : kUriKeptParams) {
        if (pktveil_text_ieq(name, kept)) return true;
    }
    // Values such as expires, q or rport are protocol values, never identities.
    if (pktveil_sip_param_name_is_safe_literal(name)) return true;
    const std::string_view value = text_of(pkt, start, end);
    // These names hold a bare host or number context, so the value is replaced whole without a
    // search for a port or a user part.
    if (pktveil_text_ieq(name, "ip") || pktveil_text_ieq(name, "maddr") ||
        pktveil_text_ieq(name, "phone-context")) {
        replace_bare_host(pkt, start, end, field);
        return true;
    }
    // A URI must be taken apart before the shape tests, since its colon and dots would have it
    // replaced whole, scheme included.
    if (value.size() > 3 && pktveil_bytes_start_uri_scheme(pkt.bytes(), start, end)) {
        (void)pktveil_rewrite_uri_like_token(pkt, start, end, field);
        return true;
    }
    // Digits alone are an identifier as in a header parameter: the ";ftag=" a proxy copies into its
    // Record-Route takes the pseudonym of the From tag it copies.
    std::string_view family;
    if (pktveil_text_is_ipv4_literal(value) || pktveil_text_is_ipv6_literal(value)) {
        family = pktveil_bare_host_family(value);
    } else if (has_alpha(value) && value.find('.') != std::string_view::npos) {
        family = "hostname:sip-line";
    } else if (all_digits(value) || has_alpha(value) || value.find_first_of("@:+-;=") != std::string_view::npos) {
        family = "identifier:sip-line";
    } else {
        // What is left has no letter and is not digits alone, for example "0.7", and stays as it
        // is.
        return true;
    }
    return pktveil_payload_replace(pkt, start, end, field, family, false);
}

// Unlike the parameter rewriter this one has no list of kept words: a value that is neither URI,
// address nor host name is replaced under `id_family`. Callers must filter out protocol words
// before they call it.
bool pktveil_rewrite_generic_opaque_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                          const char* field, std::string_view id_family,
                                          std::string_view host_family) {
    if (pkt.data == nullptr || start >= end || end > pkt.len) return true;
    const std::string_view value = text_of(pkt, start, end);
    // The URI rewriter returns false for other text, and then the value goes on to the family
    // choice below.
    if (value.size() > 3 && pktveil_rewrite_uri_like_token(pkt, start, end, field)) return true;
    std::string_view family = id_family;
    // Addresses take the families of the SIP lines whichever families the caller passed, so those
    // two apply to identifiers and host names.
    if (pktveil_text_is_ipv4_literal(value) || pktveil_text_is_ipv6_literal(value)) {
        family = pktveil_bare_host_family(value);
    } else if (value.size() > 2 && pktveil_text_looks_like_hostname_literal(value)) {
        family = host_family;
    }
    return pktveil_payload_replace(pkt, start, end, field, family, false);
}

bool pktveil_rewrite_host_inside_uri_value(pktveil_packet_context& pkt, std::uint32_t start,
                                           std::uint32_t end, const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (pkt.data == nullptr || start >= end || end > b.size()) return true;
    const std::size_t scheme = pktveil_bytes_find(b, start, end, "://");
    // The search gives `end` when there is no "://". The text is then treated as free text that
    // may hold addresses or host names.
    if (scheme == end) {
        (void)pktveil_rewrite_ip_literals_in_range(pkt, start, end, field);
        return pktveil_rewrite_hostname_literals_in_range(pkt, start, end, field);
    }
    std::size_t host = scheme + 3;
    std::size_t host_end = host;
    if (host < end && b[host] == '[') {
        // Stepping over the bracket keeps it out of the replaced range. If the closing one is
        // missing, the value is left alone.
        ++host;
        host_end = host;
        while (host_end < end && b[host_end] != ']') ++host_end;
        if (host_end >= end) return true;
    } else {
        // The colon ends the host because a port may follow. It can do so here because IPv6
        // literals in brackets took the other branch.
        const auto stop = [](std::uint8_t c) {
            return c == '/' || c == ',' || c == ':' || c == ';' || c == '?' || pktveil_ascii_is_space(c);
        };
        while (host_end < end && !stop(b[host_end])) ++host_end;
    }
    replace_bare_host(pkt, host, host_end, field);
    return true;
}
