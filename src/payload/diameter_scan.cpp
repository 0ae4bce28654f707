// Text scanners the AVP walker runs over free-text and SIP-valued AVPs: URIs, user at host, IP
// literals, host names, telephone numbers and long digit runs, each replaced at its own length through
// the text sub-range writer. Values already rewritten (patched ranges) are left as they stand.

#include <string>

#include "base/run_context.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_text.h"
#include "payload/diameter.h"
#include "payload/diameter_internal.h"
#include "payload/scanners.h"
#include "pipeline/edit_records.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Folds ASCII letters only and does not depend on the locale, so bytes above 0x7E compare as they
// are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Bytes a free-text token is made of: host names, user parts, IP literals, numbers.
bool token_byte(char c) {
    return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_' || c == '@' || c == '+' || c == ':' ||
           c == '%';
}

// Commas, semicolons and question marks do not end a URI here; uri() gets them inside its range
// and stops the user part and the host at them itself.
bool uri_end_byte(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '<' || c == '>';
}

// Length of "sip:", "sips:" or "tel:" at the start of `t`, else 0.
std::size_t scheme_length(std::string_view t) {
    // Only `t` is folded, so the schemes passed in must be lower case.
    auto starts = [&](std::string_view s) {
        if (t.size() < s.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (lower(t[i]) != s[i]) return false;
        }
        return true;
    };
    if (starts("sips:")) return 5;
    if (starts("sip:") || starts("tel:")) return 4;
    return 0;
}

// Works in offsets from the start of the packet, so a position found in `text` can go straight to
// the mask and to the writers. run() cuts a range into URIs and tokens, uri() and token() choose a
// family for each part, and replace() does the writing. The mask is held by reference and has to
// outlive the scanner.
struct scanner {
    pktveil_packet_context& packet;
    std::string_view text;  // the whole packet as text
    const pktveil_diameter_mask& mask;
    const char* field;

    // One barred byte refuses the whole range, so an identifier is never replaced in part. An
    // empty range passes, which is why replace() tests for that itself.
    bool allowed(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i) {
            if (!mask.allows(static_cast<std::uint32_t>(i))) return false;
        }
        return true;
    }

    // Replaces text[from, to) in `family` unless empty, already rewritten or masked out. Subscriber
    // numbers take the subscriber mappings, so the same IMSI or MSISDN maps alike in every protocol.
    void replace(std::size_t from, std::size_t to, std::string_view family, bool numeric = false) {
        if (to <= from || !allowed(from, to) ||
            pktveil_range_overlaps_patched(packet.patched_ranges, static_cast<int>(from), static_cast<int>(to - from))) {
            return;
        }
        if (pktveil_family_has_prefix(family, "msisdn") || pktveil_family_has_prefix(family, "imsi")) {
            // The subscriber rewriter takes a C string, and a string_view need not end in a NUL.
            // `numeric` plays no part on this path.
            const std::string fam(family);
            (void)pktveil_rewrite_text_value_as(packet, field, static_cast<std::uint32_t>(from),
                                                static_cast<std::uint32_t>(to - from), fam.c_str());
            return;
        }
        (void)pktveil_replace_text_subrange(packet, static_cast<int>(from), static_cast<int>(to), field, family,
                                            numeric);
    }

    // A host after "@" or in a URI: an IP literal or a host name ("sip-line" families).
    void replace_host(std::size_t from, std::size_t to) {
        // Whatever is not an IP literal counts as a host name, so a part cut wrongly by the caller
        // would still be replaced under the hostname family.
        const std::string_view host = text.substr(from, to - from);
        if (pktveil_text_is_ipv4_literal(host)) {
            replace(from, to, "ipv4:sip-line");
        } else if (pktveil_text_is_ipv6_literal(host)) {
            replace(from, to, "ipv6:sip-line");
        } else {
            replace(from, to, "hostname:sip-line");
        }
    }

    void uri(std::size_t start, std::size_t end) {
        const std::string_view t = text.substr(start, end - start);
        const std::size_t scheme = scheme_length(t);
        if (scheme == 0 || t.size() <= 3) return;
        const bool tel = lower(t[0]) == 't';
        std::size_t user_end = std::string_view::npos;
        // The search for "@" stops at the first delimiter, so an "@" inside a parameter is not
        // taken for the end of the user part: "sip:example.org;x=a@b" has no user.
        for (std::size_t i = scheme; i < t.size(); ++i) {
            const char c = t[i];
            if (c == '@') {
                user_end = i;
                break;
            }
            if (c == ' ' || c == ',' || c == ';' || c == '>' || c == '?') break;
        }
        std::size_t host_start = scheme;
        if (user_end != std::string_view::npos || tel) {
            std::size_t u_end = user_end;
            // A "tel:" URI without "@" is all number; it ends at a delimiter or, unlike a user
            // part before "@", at a colon.
            if (u_end == std::string_view::npos) {
                u_end = scheme;
                while (u_end < t.size() && t[u_end] != ' ' && t[u_end] != ',' && t[u_end] != ';' && t[u_end] != '>' &&
                       t[u_end] != '?' && t[u_end] != ':') {
                    ++u_end;
                }
            }
            std::size_t u_start = scheme;
            std::string_view user = t.substr(scheme, u_end - scheme);
            const bool plus = !user.empty() && user[0] == '+';
            // The plus of a "tel:" number stays in the packet and only what follows is replaced.
            // In a SIP user part the plus remains within the replaced range, and the digit test
            // below steps over it.
            if (tel && plus) {
                ++u_start;
                user.remove_prefix(1);
            }
            bool digits = !user.empty();
            for (std::size_t i = (user.size() > 0 && user[0] == '+') ? 1 : 0; i < user.size(); ++i) {
                if (!is_digit(user[i])) digits = false;
            }
            replace(start + u_start, start + u_end,
                    digits ? pktveil_subscriber_digits_family(*packet.run, user, plus) : "sip-user:sip-line", digits);
            // Only a "tel:" URI gets here without an "@", and it has no host to look at.
            if (user_end == std::string_view::npos) return;
            host_start = user_end + 1;
        }
        std::size_t host_end = host_start;
        // In a bracketed IPv6 host only the text between the brackets is replaced, so the brackets
        // and a port after them keep their places.
        if (host_start < t.size() && t[host_start] == '[') {
            const std::size_t close = t.find(']', host_start);
            if (close == std::string_view::npos) return;
            replace(start + host_start + 1, start + close, "ipv6:sip-line");
            return;
        }
        while (host_end < t.size() && t[host_end] != ' ' && t[host_end] != ',' && t[host_end] != ';' &&
               t[host_end] != '>' && t[host_end] != '?' && t[host_end] != '\t') {
            ++host_end;
        }
        // A port follows the last colon unless the host is an IPv6 literal without brackets.
        const std::string_view host = t.substr(host_start, host_end - host_start);
        const std::size_t colon = host.rfind(':');
        if (colon != std::string_view::npos && host.find(':') == colon) host_end = host_start + colon;
        // Nothing is left to replace when the URI ends after its scheme or "@", or when a port
        // follows directly.
        if (host_end <= host_start) return;
        // "sip:<number>" without a user part names a subscriber by the number alone.
        const std::string_view number = t.substr(host_start, host_end - host_start);
        if (user_end == std::string_view::npos && pktveil_text_is_all_digits(number)) {
            replace(start + host_start, start + host_end, pktveil_subscriber_digits_family(*packet.run, number, false),
                    true);
            return;
        }
        replace_host(start + host_start, start + host_end);
    }

    // One free-text token [from, to).
    void token(std::size_t from, std::size_t to, std::string_view label) {
        // Tests run from the most specific shape to the loosest and the first match decides the
        // family; a token that matches none stays unchanged.
        std::string_view t = text.substr(from, to - from);
        // Trailing dots and colons are punctuation of the sentence, not of the token.
        while (!t.empty() && (t.back() == '.' || t.back() == ':')) {
            t.remove_suffix(1);
            // `to` has to shrink along with `t`, because `t` is what gets judged but [from, to) is
            // what gets written.
            --to;
        }
        if (t.empty()) return;
        // An "@" needs text on both sides to split the token. Otherwise the token goes on to the
        // later tests, where the "@" keeps it from being a host name.
        if (const std::size_t at = t.find('@'); at != std::string_view::npos && at > 0 && at + 1 < t.size()) {
            const std::string_view user = t.substr(0, at);
            bool digits = true;
            for (char c : user) digits = digits && is_digit(c);
            // An all-digit user of 14 digits or more is mapped as an IMSI, so a 15-digit one
            // before "@" gets the same mapping as elsewhere. A 13-digit one is a plain identifier.
            replace(from, from + at, digits && user.size() > 13 ? "imsi" : "identifier:sip-line", digits);
            replace_host(from + at + 1, to);
            return;
        }
        if (pktveil_text_is_ipv4_literal(t)) return replace(from, to, "ipv4:sip-line");
        if (pktveil_text_is_ipv6_literal(t)) return replace(from, to, "ipv6:sip-line");
        std::size_t digits = 0;
        bool letter = false;
        bool dot = false;
        bool other = false;
        for (char c : t) {
            if (is_digit(c)) ++digits;
            letter = letter || is_alpha(c);
            dot = dot || c == '.';
            other = other || c == ':' || c == '@' || c == '%';
        }
        // Needs a plus and nothing but digits, at least six: "+123456" is replaced from the byte
        // after the plus, "+12345" is not.
        if (t[0] == '+' && digits + 1 == t.size() && digits > 5) return replace(from + 1, to, "msisdn", true);
        if (letter && dot && !other && t.size() > 2 && t.front() != '.') {
            // The 3GPP organisation's own domain names no subscriber or operator.
            if (iequals(t, "3gpp.org")) return;
            return replace(from, to, "hostname:scan");
        }
        // Seven digits is the shortest bare number replaced here, which spares short values such
        // as ports and counters.
        if (!letter && digits == t.size() && digits > 6) return replace(from, to, "identifier:scan", true);
        // Last resort for callers that give a label: at least 7 bytes with a letter and one of
        // ":", "@" or "%". An empty label turns it off.
        if (!label.empty() && letter && t.size() > 6 && other) {
            replace(from, to, "identifier:" + std::string(label));
        }
    }

    // Goes left to right, and each round moves `i` on by at least one byte. Barred bytes are
    // skipped and also end a URI or token, so neither reaches across a gap in the mask.
    void run(std::size_t start, std::size_t end, std::string_view label) {
        std::size_t i = start;
        while (i < end) {
            if (!mask.allows(static_cast<std::uint32_t>(i))) {
                ++i;
                continue;
            }
            if (scheme_length(text.substr(i, end - i)) != 0 && (i == start || !is_alpha(text[i - 1]))) {
                std::size_t j = i;
                while (j < end && !uri_end_byte(text[j]) && mask.allows(static_cast<std::uint32_t>(j))) ++j;
                uri(i, j);
                i = j;
                continue;
            }
            if (!token_byte(text[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < end && token_byte(text[j]) && mask.allows(static_cast<std::uint32_t>(j))) ++j;
            token(i, j, label);
            i = j;
        }
    }
};

}  // namespace

bool pktveil_starts_with_sip_scheme(std::string_view text) { return scheme_length(text) != 0; }

bool pktveil_diameter_scan_text(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t end,
                                const pktveil_diameter_mask& mask, std::string_view token_label, const char* field) {
    // An empty range or one reaching past the packet counts as nothing to do, not as a failure.
    if (packet.run == nullptr || packet.data == nullptr || end > packet.len || end <= start) return true;
    // The whole range is judged at once, so text within a mainly binary value is not scanned here;
    // pktveil_diameter_scan_printable_runs cuts such a value into runs first.
    if (!pktveil_bytes_mostly_text(packet.bytes().subspan(start, end - start))) return true;
    scanner s{packet, pktveil_packet_text(packet, 0, packet.len), mask, field};
    s.run(start, end, token_label);
    return true;
}

// Looks only for number prefixes and does not ask whether the range is mostly text, so it also
// finds numbers embedded in binary values.
bool pktveil_diameter_scan_numbers(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t end) {
    if (packet.run == nullptr || packet.data == nullptr || end > packet.len || end <= start) return true;
    // An empty mask allows every byte. It is a named local because the scanner keeps a reference
    // to it.
    const pktveil_diameter_mask all;
    scanner s{packet, pktveil_packet_text(packet, 0, packet.len), all, PKTVEIL_DIAMETER_VALUE_FIELD};
    const std::string_view t = s.text;
    for (std::size_t i = start; i < end; ++i) {
        std::size_t from = 0;
        // Asking for more than 4 remaining bytes keeps the look at t[i + 4] for a plus inside the
        // range.
        if (end - i > 4 && lower(t[i]) == 't' && lower(t[i + 1]) == 'e' && lower(t[i + 2]) == 'l' && t[i + 3] == ':') {
            from = i + 4 + (t[i + 4] == '+' ? 1 : 0);
        } else if (t[i] == '+' && (i == start || !(is_alpha(t[i - 1]) || is_digit(t[i - 1]) || t[i - 1] == '_'))) {
            from = i + 1;
        } else if (end - i > 3 && t[i] == '%' && t[i + 1] == '2' && lower(t[i + 2]) == 'b') {
            from = i + 3;
        } else {
            continue;
        }
        std::size_t to = from;
        while (to < end && is_digit(t[to])) ++to;
        const bool tel = t[i] != '+' && t[i] != '%';
        // After "tel:" one digit is enough, since the scheme already says what follows. After a
        // plus, plain or encoded, at least six are needed.
        if ((tel && to > from) || to - from > 5) s.replace(from, to, "msisdn", true);
        // Stops on the last byte consumed, as the loop's own increment then steps past it.
        if (to > i) i = to - 1;
    }
    return true;
}

// Expects the range to be the URI itself: the scheme must stand at `start`, otherwise nothing is
// changed.
bool pktveil_diameter_scan_uri(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t end) {
    if (packet.run == nullptr || packet.data == nullptr || end > packet.len || end <= start) return true;
    const pktveil_diameter_mask all;
    scanner s{packet, pktveil_packet_text(packet, 0, packet.len), all, PKTVEIL_DIAMETER_VALUE_FIELD};
    s.uri(start, end);
    return true;
}

// Cutting at non-text bytes gives the free-text scan ranges made of text bytes alone, so binary
// data around a string does not count against it.
bool pktveil_diameter_scan_printable_runs(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t end,
                                          const char* field) {
    if (packet.data == nullptr || end > packet.len) return true;
    std::uint32_t i = start;
    while (i < end) {
        if (!pktveil_is_text_byte(packet.data[i])) {
            ++i;
            continue;
        }
        std::uint32_t j = i;
        while (j < end && pktveil_is_text_byte(packet.data[j])) ++j;
        // The empty label leaves out the labelled token rule, so only URIs, hosts, addresses,
        // users and numbers are replaced in these runs.
        if (j - i >= 8 && !pktveil_diameter_scan_text(packet, i, j, pktveil_diameter_mask{}, "", field)) return false;
        i = j;
    }
    return true;
}
