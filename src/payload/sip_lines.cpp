// The line-value pass of SIP messages (RFC 3261 section 7): each line classified (folded, SDP-style,
// request line, header line by its rule, Via, line without rule), then the body pass over the message
// body.
#include "payload/sip_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/text_pseudonym.h"
#include "payload/payload_text.h"
#include "payload/recognisers.h"
#include "payload/scanners.h"
#include "payload/sdp.h"
#include "payload/sip_headers.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "rules/rules.h"

namespace {

// Field name for edits made where no header rule supplies one: request lines, lines without a
// rule, the body pass, and rules whose own field is empty.
constexpr const char* kGeneric = "sip.payload.generic";
constexpr const char* kVia = "sip.Via";

// Offsets here lie inside a range whose end arrived as a 32-bit value, so the narrowing loses
// nothing. A caller with offsets from elsewhere has to check that first.
std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Returns a view and not a copy, so anything that must be decided from the old characters has to
// be decided before the same range is replaced.
std::string_view text(const pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    return pktveil_bytes_text(pkt.bytes(), start, end);
}

// Returns `end` when only whitespace is left, which callers test to recognise an empty value.
std::size_t skip_space(std::span<const std::uint8_t> b, std::size_t i, std::size_t end) {
    while (i < end && pktveil_ascii_is_space(b[i])) ++i;
    return i;
}

// Tries every position and not just the first, so a URI behind a display name or other text counts
// too. rewrite_line uses it to let in lines whose name alone does not qualify them.
bool has_uri_scheme(const pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    for (std::size_t i = start; i < end; ++i) {
        if (pktveil_bytes_start_uri_scheme(b, i, end)) return true;
    }
    return false;
}

// Runs one pass per family, in the order given, over the same bytes; a later family therefore sees
// what an earlier one has written.
void exact(pktveil_packet_context& pkt, std::size_t start, std::size_t end, const char* field,
           std::initializer_list<std::string_view> families) {
    for (std::string_view f : families)
        (void)pktveil_rewrite_exact_family_literals_in_range(pkt, u32(start), u32(end), field, f);
}

// ---- Header value handlers -------------------------------------------------------------------------

// A digest user name: a subscriber number, bare or as an IMS private identity "IMSI@realm", takes the
// number's pseudonym of the telecom identities and the realm its host's; any other name is one
// identifier.
void rewrite_digest_username(pktveil_packet_context& pkt, std::size_t start, std::size_t end, const char* field) {
    // The search gives `end` when there is no "@", so a bare number is simply the case where the
    // user part fills the whole value and no realm follows.
    const std::size_t at = pktveil_bytes_find(pkt.bytes(), start, end, "@");
    const std::size_t digits = pkt.data[start] == '+' ? start + 1 : start;
    const std::string_view user = text(pkt, digits, at);
    // The test for an empty user is needed because all_of is true for an empty range; without it
    // "@realm" or a lone "+" would be taken for a subscriber number.
    if (user.empty() || !std::all_of(user.begin(), user.end(), [](char c) {
            return pktveil_ascii_is_digit(static_cast<std::uint8_t>(c));
        })) {
        (void)pktveil_payload_replace(pkt, u32(start), u32(end), field, "identifier:sip-line", false);
        return;
    }
    (void)pktveil_payload_replace_subscriber_number(pkt, u32(digits), u32(at), field);
    // False both without an "@" (at equals end) and when the "@" is the last byte, so an empty
    // realm is never passed on.
    if (at + 1 < end) {
        (void)pktveil_payload_replace(pkt, u32(at + 1), u32(end), field,
                                      pktveil_bare_host_family(text(pkt, at + 1, end)), false);
    }
}

// Authorization and WWW-Authenticate parameters (RFC 3261 section 25.1, RFC 7616).
void rewrite_auth_params(pktveil_packet_context& pkt, std::size_t start, std::size_t end, const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    // Whitespace separates as well as commas and semicolons, so the scheme word in "Digest
    // username=..." is split off from the first parameter name.
    const auto stop = [](std::uint8_t c) { return c == ',' || c == ';' || pktveil_ascii_is_space(c); };
    std::size_t i = start;
    while (i < end) {
        while (i < end && stop(b[i])) ++i;
        std::size_t name_end = i;
        while (name_end < end && b[name_end] != '=' && !stop(b[name_end])) ++name_end;
        // A word without "=" directly after it, such as the scheme "Digest", is stepped over. When
        // the name is empty, as at a stray "=", one extra byte is skipped, since otherwise the
        // loop would stay on the same position for ever.
        if (name_end >= end || b[name_end] != '=' || name_end == i) {
            i = name_end + (name_end == i ? 1 : 0);
            continue;
        }
        const std::string_view name = text(pkt, i, name_end);
        std::size_t vs = name_end + 1;
        std::size_t ve = vs;
        std::size_t quotes = 0;
        while (vs + quotes < end && b[vs + quotes] == '"') ++quotes;
        if (quotes > 0) {
            // As many closing quotes as opened it.
            std::size_t close = vs + quotes;
            // Counts adjacent quotes and starts again at any other byte, so a shorter run of
            // quotes inside the value does not close it.
            std::size_t run = 0;
            for (; close < end; ++close) {
                run = b[close] == '"' ? run + 1 : 0;
                if (run == quotes) break;
            }
            // `close` rests on the last closing quote. For "abc" in single quotes' double form,
            // with the opening quote at byte 0, close is 4: scanning resumes at 5 and the value is
            // [1, 4). Without a closing run the value reaches to the end of the header and the
            // loop finishes.
            i = close < end ? close + 1 : end;
            ve = close < end ? close + 1 - quotes : end;
            vs += quotes;
        } else {
            while (ve < end && !stop(b[ve])) ++ve;
            i = ve;
        }
        // Nothing stands between the delimiters, so there is nothing to replace; the user name
        // handler also relies on getting at least one byte.
        if (vs >= ve) continue;
        const std::string_view v = text(pkt, vs, ve);
        // Names are compared in any letter case. A parameter that none of these branches names,
        // such as a nonce, keeps its value except for IP literals found inside it.
        if (pktveil_text_ieq(name, "username")) {
            rewrite_digest_username(pkt, vs, ve, field);
        } else if (pktveil_text_ieq(name, "realm") || pktveil_text_ieq(name, "domain")) {
            (void)pktveil_payload_replace(pkt, u32(vs), u32(ve), field, "hostname:sip-line", false);
        } else if (pktveil_text_ieq(name, "uri")) {
            // Only a value that begins with a URI scheme is taken apart as a URI; any other is
            // treated below as one host.
            if (v.size() > 3 && pktveil_bytes_start_uri_scheme(b, vs, ve)) {
                (void)pktveil_rewrite_uri_like_token(pkt, u32(vs), u32(ve), field);
            } else {
                // A value that would count as a host name but has no dot is replaced as an
                // identifier: "example.com" stays in the host family, "registrar" does not.
                std::string_view family = pktveil_bare_host_family(v);
                if (family == "hostname:sip-line" && v.find('.') == std::string_view::npos)
                    family = "identifier:sip-line";
                (void)pktveil_payload_replace(pkt, u32(vs), u32(ve), field, family, false);
            }
        } else {
            (void)pktveil_rewrite_ip_literals_in_range(pkt, u32(vs), u32(ve), field);
        }
    }
}

// The display names of a header value's name-addrs (RFC 3261 section 20.10): the text before each "<"
// of a comma-separated entry, quotes included. People's names and numbers stand there, in Contact,
// Route and History-Info entries as in From and To.
void rewrite_display_names(pktveil_packet_context& pkt, std::size_t start, std::size_t end,
                           const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t entry = start;
    while (entry < end) {
        const std::size_t s = skip_space(b, entry, end);
        std::size_t i = s;
        bool quoted = false;
        while (i < end && (quoted || (b[i] != '<' && b[i] != ','))) {
            // A quote after a backslash does not open or close the string. The test `i == s` comes
            // first so that the byte before the entry is never looked at.
            if (b[i] == '"' && (i == s || b[i - 1] != '\\')) quoted = !quoted;
            ++i;
        }
        // An entry that reaches a comma or the end without "<" is a bare URI or other text; it has
        // no display name and is left to the scanners that run after this function.
        if (i < end && b[i] == '<') {
            // The whitespace between name and "<" is kept out of the replaced range, so the layout
            // of the header stays as it was.
            std::size_t e = i;
            while (e > s && pktveil_ascii_is_space(b[e - 1])) --e;
            if (s < e) (void)pktveil_payload_replace(pkt, u32(s), u32(e), field, "sip-display", false);
            while (i < end && b[i] != '>') ++i;  // the URI itself
        }
        // Passes over the parameters behind the URI up to the comma that ends the entry. Quoted
        // parameter values are jumped as a unit, because a comma inside one would otherwise start
        // a false entry.
        while (i < end && b[i] != ',') {
            if (b[i] == '"') {
                ++i;
                while (i < end && b[i] != '"') ++i;
            }
            if (i < end) ++i;
        }
        // Steps over the comma; at the end of the value this gives end + 1, which also stops the
        // loop.
        entry = i + 1;
    }
}

// The value range must not be empty. The passes of a case run one after the other over the same
// bytes, so their order decides which of them gets to a value first; keep it when adding one.
void apply_handler(pktveil_packet_context& pkt, const pktveil_sip_header_rule& rule, std::size_t vs,
                   std::size_t ve) {
    // The pointer refers into the rule's own string, so the rule has to outlive the calls below.
    const char* field = rule.field.empty() ? kGeneric : rule.field.c_str();
    const std::uint32_t s = u32(vs);
    const std::uint32_t e = u32(ve);
    switch (rule.handler) {
        case PKTVEIL_SIP_HANDLER_PARAM_ASSIGNMENTS:
            (void)pktveil_rewrite_sip_param_value_header(pkt, s, e, field);
            (void)pktveil_rewrite_sip_fragment_param_assignments(pkt, s, e, field);
            break;
        case PKTVEIL_SIP_HANDLER_AUTH_HEADER:
            rewrite_auth_params(pkt, vs, ve, field);
            break;
        case PKTVEIL_SIP_HANDLER_HOST_INSIDE_URI:
            (void)pktveil_rewrite_host_inside_uri_value(pkt, s, e, field);
            break;
        case PKTVEIL_SIP_HANDLER_GENERIC_VALUE:
            (void)pktveil_rewrite_generic_sip_value_range(pkt, s, e, field);
            break;
        case PKTVEIL_SIP_HANDLER_URI_ROUTE_LIKE:
            // Display names go first and as a whole, so the number scanners further down meet the
            // replaced name and not digits that are part of the old one.
            rewrite_display_names(pkt, vs, ve, field);
            (void)pktveil_rewrite_uri_tokens_in_range(pkt, s, e, field);
            (void)pktveil_rewrite_tel_number_literals_in_range(pkt, s, e, field);
            (void)pktveil_rewrite_e164_literals_in_range(pkt, s, e, field);
            exact(pkt, vs, ve, field, {"msisdn"});
            (void)pktveil_rewrite_sip_fragment_param_assignments(pkt, s, e, field);
            break;
        // Differs from the route-like case in two ways: E.164 numbers are looked for before
        // telephone literals, and parameter assignments are not rewritten.
        case PKTVEIL_SIP_HANDLER_IDENTITY_URI:
            rewrite_display_names(pkt, vs, ve, field);
            (void)pktveil_rewrite_uri_tokens_in_range(pkt, s, e, field);
            (void)pktveil_rewrite_e164_literals_in_range(pkt, s, e, field);
            (void)pktveil_rewrite_tel_number_literals_in_range(pkt, s, e, field);
            exact(pkt, vs, ve, field, {"msisdn"});
            break;
        // Adds a search for host names, by shape and by known originals, to what the route-like
        // case does.
        case PKTVEIL_SIP_HANDLER_HISTORY_INFO:
            rewrite_display_names(pkt, vs, ve, field);
            (void)pktveil_rewrite_uri_tokens_in_range(pkt, s, e, field);
            (void)pktveil_rewrite_tel_number_literals_in_range(pkt, s, e, field);
            (void)pktveil_rewrite_e164_literals_in_range(pkt, s, e, field);
            (void)pktveil_rewrite_hostname_literals_in_range(pkt, s, e, field);
            exact(pkt, vs, ve, field, {"hostname:scan", "hostname:sip-line", "msisdn"});
            (void)pktveil_rewrite_sip_fragment_param_assignments(pkt, s, e, field);
            break;
        case PKTVEIL_SIP_HANDLER_CALL_ID:
            (void)pktveil_rewrite_call_id_value(pkt, s, e, field);
            break;
        // The whole value is replaced as one text, with no look at the products or versions listed
        // in it.
        case PKTVEIL_SIP_HANDLER_PRODUCT_TEXT:
            (void)pktveil_payload_replace(pkt, s, e, field, "text:sip-product", false);
            break;
    }
}

// A line without a rule of its own: the private-header rewriter by its name, else the generic one.
void rewrite_line_without_rule(pktveil_packet_context& pkt, std::size_t line, std::size_t vs,
                               std::size_t ve) {
    // When the private rewriter takes the line it has already sent the value through the generic
    // rewriter, so calling that again here would rewrite the value twice. The name range passed
    // runs up to the value and so includes the colon and spaces; for a folded line it is only
    // whitespace.
    bool taken = false;
    (void)pktveil_rewrite_private_sip_header_value(pkt, u32(line), u32(vs), u32(vs), u32(ve), kGeneric,
                                                   &taken);
    if (!taken) (void)pktveil_rewrite_generic_sip_value_range(pkt, u32(vs), u32(ve), kGeneric);
}

// ---- Via (RFC 3261 section 20.42) ------------------------------------------------------------------

void trace_via(const pktveil_packet_context& pkt, const char* what, std::string_view value) {
    // Only the presence of the variable counts, so even an empty setting turns the trace on.
    // Callers trace before they replace, which is why the output shows the value as it was found.
    static const bool on = std::getenv("PKTVEIL_TRACE_VIA") != nullptr;   // read once, not per Via line
    if (!on) return;
    std::fprintf(stderr, "pktveil via: packet=%u %s=%.*s\n", pkt.packet_number, what,
                 static_cast<int>(value.size()), value.data());
}

std::size_t via_host_end(std::string_view sent_by) {
    const std::size_t colons = static_cast<std::size_t>(std::count(sent_by.begin(), sent_by.end(), ':'));
    if (colons <= 1) return std::min(sent_by.find(':'), sent_by.size());
    const std::size_t last = sent_by.rfind(':');
    const std::string_view before = sent_by.substr(0, last);
    const std::string_view port = sent_by.substr(last + 1);
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(),
                                                     [](char c) { return pktveil_ascii_is_digit(c); });
    // With several colons the last group is split off as a port when it is all digits and at least
    // two colons come before it: "2001:db8::1:5060" gives 11. "fe80::a" fails both tests and is
    // kept whole.
    return (std::count(before.begin(), before.end(), ':') >= 2 && digits) ? last : sent_by.size();
}

void rewrite_via_parm(pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t i = start;
    while (i < end && b[i] != ' ') ++i;  // sent-protocol
    i = skip_space(b, i, end);
    std::size_t sent_by_end = i;
    while (sent_by_end < end && b[sent_by_end] != ' ' && b[sent_by_end] != ',' && b[sent_by_end] != ';')
        ++sent_by_end;
    std::size_t host = i;
    std::size_t host_end = i;
    // The brackets of an IPv6 reference are left out of the range, so only the address between
    // them is replaced and the port after "]" is not touched.
    if (i < sent_by_end && b[i] == '[') {
        host = i + 1;
        host_end = host;
        while (host_end < sent_by_end && b[host_end] != ']') ++host_end;
    } else {
        host_end = i + via_host_end(text(pkt, i, sent_by_end));
    }
    // An entry that ends after the protocol has no sent-by; its host range is empty and is
    // skipped.
    if (host < host_end) {
        const std::string_view h = text(pkt, host, host_end);
        trace_via(pkt, "host", h);
        (void)pktveil_payload_replace(pkt, u32(host), u32(host_end), kVia, pktveil_bare_host_family(h),
                                      false);
    }
    for (std::size_t p = sent_by_end; p < end; ++p) {
        if (b[p] != ';') continue;
        const std::size_t name = skip_space(b, p + 1, end);
        std::size_t name_end = name;
        while (name_end < end && b[name_end] != '=' && b[name_end] != ' ' && b[name_end] != ',' &&
               b[name_end] != ';')
            ++name_end;
        // A parameter without a value, such as a plain "rport", is passed by; the loop then moves
        // on byte by byte to the next semicolon.
        if (name_end >= end || b[name_end] != '=') continue;
        std::size_t value_end = name_end + 1;
        while (value_end < end && b[value_end] != ';' && b[value_end] != ',' &&
               !pktveil_ascii_is_space(b[value_end]))
            ++value_end;
        const std::string_view n = text(pkt, name, name_end);
        const std::string_view v = text(pkt, name_end + 1, value_end);
        // These parameters carry a host or address, so the family is chosen from the shape of the
        // value, as for the sent-by host.
        if (pktveil_text_ieq(n, "received") || pktveil_text_ieq(n, "maddr") ||
            pktveil_text_ieq(n, "origin")) {
            (void)pktveil_payload_replace(pkt, u32(name_end + 1), u32(value_end), kVia,
                                          pktveil_bare_host_family(v), false);
        } else if (pktveil_text_ieq(n, "branch")) {
            trace_via(pkt, "branch", v);
            (void)pktveil_payload_replace(pkt, u32(name_end + 1), u32(value_end), kVia,
                                          "identifier:sip-branch", false);
        }
        // The loop's own increment then lands on the byte that ended the value. If that is the
        // semicolon of the next parameter it must not be skipped, hence the minus one.
        p = value_end - 1;
    }
}

void rewrite_via(pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t parm = start;
    // Several Via entries may share one line, separated by commas. Each is handled by its
    // structure first; the scanners after the loop then go over the whole line for addresses and
    // names that stand elsewhere, for instance in other parameters.
    while (parm < end) {
        std::size_t parm_end = parm;
        while (parm_end < end && b[parm_end] != ',') ++parm_end;
        std::size_t s = skip_space(b, parm, parm_end);
        std::size_t e = parm_end;
        while (e > s && pktveil_ascii_is_space(b[e - 1])) --e;
        if (s < e) rewrite_via_parm(pkt, s, e);
        // Moves past the comma, or to end + 1 after the last entry, which ends the loop.
        parm = parm_end + 1;
    }
    (void)pktveil_rewrite_ip_literals_in_range(pkt, u32(start), u32(end), kVia);
    (void)pktveil_rewrite_at_host_literals_in_range(pkt, u32(start), u32(end), kVia);
    (void)pktveil_rewrite_hostname_literals_in_range(pkt, u32(start), u32(end), kVia);
    (void)pktveil_rewrite_token_range(pkt, u32(start), u32(end), "sip-scan");
}

// ---- Lines ---------------------------------------------------------------------------------------

void rewrite_request_uri(pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    pktveil_run_context& run = *pkt.run;
    // The counts before and after serve only the debug message and have no influence on the
    // rewriting.
    const std::size_t before = pktveil_packet_edit_records(&run, pkt.packet_number).size();
    (void)pktveil_rewrite_uri_like_token(pkt, u32(start), u32(end), kGeneric);
    (void)pktveil_rewrite_tel_number_literals_in_range(pkt, u32(start), u32(end), kGeneric);
    (void)pktveil_rewrite_e164_literals_in_range(pkt, u32(start), u32(end), kGeneric);
    (void)pktveil_rewrite_hostname_literals_in_range(pkt, u32(start), u32(end), kGeneric);
    exact(pkt, start, end, kGeneric, {"hostname:scan", "hostname:sip-line"});
    if (!run.debug_spans) return;
    const std::size_t after = pktveil_packet_edit_records(&run, pkt.packet_number).size();
    char message[128];
    // The comparison keeps the unsigned subtraction from wrapping should the number of records
    // have gone down.
    std::snprintf(message, sizeof message, "request-line uri_start=%u uri_end=%u edit_delta=%u.",
                  static_cast<unsigned>(start), static_cast<unsigned>(end),
                  static_cast<unsigned>(after >= before ? after - before : 0));
    pktveil_diag_debug(run, "SIP_REQUEST_URI_REWRITE_RESULT", pkt.packet_number, kGeneric,
                       static_cast<int>(start), static_cast<int>(end - start), message);
}

// Stricter than the token of RFC 3261, which also allows characters such as "!" and "%": the name
// must start with a letter and go on with letters, digits, "_", "-" or ".". This keeps text that
// merely contains a colon from passing as a header.
bool header_name_is_token(std::string_view name) {
    if (name.empty() || !pktveil_ascii_is_alpha(static_cast<std::uint8_t>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return pktveil_ascii_is_alnum(static_cast<std::uint8_t>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// One line [line, line_end); `in_header` tells whether it lies in the header block, `first` whether it is
// the message's first line.
void rewrite_line(pktveil_packet_context& pkt, std::size_t line, std::size_t line_end, bool in_header,
                  bool first) {
    // The tests run from the most specific form to the most general and the first match ends the
    // work on the line, so moving one changes which rewriter a line gets.
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (line >= line_end) return;
    // The first line has nothing before it that it could continue. A folded line does not take
    // over the rule of the header it belongs to; it goes through the rewriters for lines without a
    // rule.
    if (in_header && !first && (b[line] == ' ' || b[line] == '\t')) {
        const std::size_t vs = skip_space(b, line, line_end);
        if (vs < line_end) rewrite_line_without_rule(pkt, line, vs, line_end);
        return;
    }
    // A single character followed by "=" and at least one more byte is read as SDP, in the header
    // block as well as in the body. Only the types o, c and a are rewritten at this point; lines
    // of other types return unchanged, and those in the body are still seen by the body pass.
    if (line_end - line >= 3 && b[line + 1] == '=') {
        const std::size_t vs = skip_space(b, line + 2, line_end);
        if (vs >= line_end) return;
        if (b[line] == 'o') (void)pktveil_rewrite_sdp_owner_line_value(pkt, u32(vs), u32(line_end));
        if (b[line] == 'c') (void)pktveil_rewrite_sdp_connection_line_value(pkt, u32(vs), u32(line_end));
        if (b[line] == 'a') (void)pktveil_rewrite_sdp_attribute_line_value(pkt, u32(vs), u32(line_end));
        return;
    }
    std::size_t space = line;
    while (space < line_end && !pktveil_ascii_is_space(b[space])) ++space;
    const std::size_t second = skip_space(b, space, line_end);
    if (space < line_end && second < line_end && pktveil_bytes_start_uri_scheme(b, second, line_end) &&
        line_end - second > 3) {
        std::size_t uri_end = second;
        while (uri_end < line_end && !pktveil_ascii_is_space(b[uri_end])) ++uri_end;
        rewrite_request_uri(pkt, second, uri_end);
        return;
    }
    const std::size_t colon = pktveil_bytes_find(b, line, line_end, ":");
    if (colon == line_end) {
        // Without a colon the first word is kept and the rest is treated as the value: of "SIP/2.0
        // 200 OK" only "200 OK" is looked at. A line of a single word is left as it is.
        if (second < line_end) rewrite_line_without_rule(pkt, line, second, line_end);
        return;
    }
    const std::size_t vs = skip_space(b, colon + 1, line_end);
    // Covers the long and the compact name. The test stands before the rule lookup, so a line
    // matched here does not reach a rule for Via.
    if (pktveil_bytes_have_at_ci(b, line, line_end, "via:") ||
        pktveil_bytes_have_at_ci(b, line, line_end, "v:")) {
        if (vs < line_end) rewrite_via(pkt, vs, line_end);
        return;
    }
    if (vs >= line_end) return;
    // Rules are found under the normalised name, so their keys must be in that same form. The
    // lookup does not ask for the header block: a body line with the name of a ruled header gets
    // that rule too.
    const std::string key = pktveil_normalize_sip_header_name(text(pkt, line, colon));
    const auto& rules = pkt.run->rules->sip_header_rules;
    if (const auto it = rules.find(key); it != rules.end()) {
        apply_handler(pkt, it->second, vs, line_end);
        return;
    }
    // The trimmed name serves only the test below; the rewriter is still given the start of the
    // line.
    std::size_t name_start = line;
    std::size_t name_end = colon;
    while (name_start < name_end && pktveil_ascii_is_space(b[name_start])) ++name_start;
    while (name_end > name_start && pktveil_ascii_is_space(b[name_end - 1])) --name_end;
    if ((in_header && header_name_is_token(text(pkt, name_start, name_end))) ||
        has_uri_scheme(pkt, vs, line_end)) {
        rewrite_line_without_rule(pkt, line, vs, line_end);
    }
}

// "@" followed by an IPv4 address whose last octet runs into more digits: the quad and the digits.
void rewrite_glued_ipv4_after_at(pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    for (std::size_t at = start; at < end; ++at) {
        if (b[at] != '@') continue;
        std::size_t run_end = at + 1;
        while (run_end < end && (pktveil_ascii_is_digit(b[run_end]) || b[run_end] == '.')) ++run_end;
        const std::string_view run = text(pkt, at + 1, run_end);
        // A run without a dot cannot hold a dotted quad, so plain numbers after "@" are left to
        // the other passes.
        if (run.find('.') == std::string_view::npos) continue;
        const std::size_t split = pktveil_split_glued_ipv4(run);
        if (split == 0) continue;
        (void)pktveil_payload_replace(pkt, u32(at + 1), u32(at + 1 + split), kGeneric, "ipv4:sip-line",
                                      false);
        (void)pktveil_payload_replace(pkt, u32(at + 1 + split), u32(run_end), kGeneric, "identifier:sip-line",
                                      false);
    }
}

// Equipment identities written as URNs (RFC 7254): "urn:gsma:imei:" and the digits and dashes after it.
void rewrite_imei_urns(pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    for (std::size_t at = pktveil_bytes_find(b, start, end, "urn:gsma:imei:"); at < end;
         at = pktveil_bytes_find(b, at + 1, end, "urn:gsma:imei:")) {
        // 14 is the length of "urn:gsma:imei:"; the prefix stays readable and the two must change
        // together.
        const std::size_t value = at + 14;
        std::size_t value_end = value;
        while (value_end < end && (pktveil_ascii_is_digit(b[value_end]) || b[value_end] == '-')) ++value_end;
        (void)pktveil_payload_replace(pkt, u32(value), u32(value_end), kGeneric, "imei:sip-line", false);
    }
}

// Runs after the line pass has gone over the same body lines and catches what does not depend on
// line structure. Passes that know SDP come first, then general scanners, then known originals of
// the listed families; named values come last. Each works on what the one before it left.
void rewrite_body(pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    const std::uint32_t s = u32(start);
    const std::uint32_t e = u32(end);
    (void)pktveil_rewrite_sdp_inline_ip_literals_in_range(pkt, s, e, kGeneric);
    (void)pktveil_rewrite_sdp_body_lines_in_range(pkt, s, e);
    (void)pktveil_rewrite_ip_literals_in_range(pkt, s, e, kGeneric);
    (void)pktveil_rewrite_tel_number_literals_in_range(pkt, s, e, kGeneric);
    (void)pktveil_rewrite_e164_literals_in_range(pkt, s, e, kGeneric);
    rewrite_glued_ipv4_after_at(pkt, start, end);
    (void)pktveil_rewrite_uri_tokens_in_range(pkt, s, e, kGeneric);
    exact(pkt, start, end, kGeneric,
          {"hostname:scan", "hostname:sip-line", "msisdn", "imsi", "imei", "identifier:sdp-attr",
           "identifier:sdp-owner"});
    rewrite_imei_urns(pkt, start, end);
    (void)pktveil_rewrite_named_value_tokens_in_range(pkt, s, e, kGeneric);
}

// Start of the next line after the line ending at `line_end`: one CR, one LF or one CR LF.
std::size_t next_line(std::span<const std::uint8_t> b, std::size_t line_end, std::size_t end) {
    // A blank line is reported as an empty line of its own, since only one line end is consumed.
    // The result equals `line_end` only at the end of the range.
    std::size_t next = line_end;
    if (next < end && b[next] == '\r') ++next;
    if (next < end && b[next] == '\n') ++next;
    return next;
}

// A start line of another message at a line start in [from, end); `end` when there is none.
std::size_t next_message_start(std::span<const std::uint8_t> b, std::size_t from, std::size_t end) {
    // `from` has to be the start of a line, because the tokens are tested there before any line
    // end is looked for. Text in the middle of a line is not taken for a message start.
    std::size_t at = from;
    while (at < end) {
        for (std::string_view token : pktveil_sip_start_line_tokens()) {
            if (pktveil_bytes_have_at(b, at, end, token)) return at;
        }
        while (at < end && b[at] != '\r' && b[at] != '\n') ++at;
        while (at < end && (b[at] == '\r' || b[at] == '\n')) ++at;
    }
    return end;
}

}  // namespace

// Splits off every message that another one follows, then runs the line pass and the body pass
// over the last. Offsets remain valid throughout because replacements keep their length.
bool pktveil_apply_sip_line_value_rewrites_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                 std::uint32_t end) {
    // A missing buffer, an empty range or one beyond the packet counts as nothing to do and not as
    // a failure, since false would fail the packet.
    if (pkt.data == nullptr || pkt.run == nullptr || start >= end || end > pkt.len) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t header_end = 0;
    // Several messages in one range: each up to the start line of the next one.
    for (;;) {
        // Cutting the bytes at `end` keeps the search inside the range while offsets still count
        // from the start of the packet.
        header_end = pktveil_find_text_header_end(b.first(end), start);
        // Without an end of headers the whole range counts as header block; the loop stops and no
        // body pass follows.
        if (header_end == 0 || header_end > end) header_end = end;
        if (header_end >= end) break;
        const std::size_t next = next_message_start(b, header_end, end);
        if (next >= end) break;
        // The inner call ends where the next message starts and so finds no further one before its
        // end; the recursion goes one level deep however many messages follow each other.
        if (!pktveil_apply_sip_line_value_rewrites_range(pkt, start, u32(next))) return false;
        start = u32(next);
    }
    std::size_t line = start;
    bool first = true;
    while (line < end) {
        std::size_t line_end = line;
        while (line_end < end && b[line_end] != '\r' && b[line_end] != '\n') ++line_end;
        // Whether a line is a header is decided by where it starts, so body lines pass through the
        // same function under its stricter conditions.
        rewrite_line(pkt, line, line_end, line < header_end, first);
        first = false;
        const std::size_t next = next_line(b, line_end, end);
        if (next == line) break;
        line = next;
    }
    if (header_end < end) rewrite_body(pkt, header_end, end);
    return true;
}
