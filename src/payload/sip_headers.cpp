// SIP header value rewriters: parameter lists, IMS charging parameters (RFC 7315 P-Charging-Vector and
// P-Charging-Function-Addresses), session identifiers (RFC 7989), Call-ID values, vendor-private
// headers and the generic value rewriter.
#include "payload/sip_headers.h"

#include <algorithm>
#include <string>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/mapping_registry.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_text.h"
#include "payload/payload_text.h"
#include "payload/scanners.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"

namespace {

// Rewrites SIP header values in place inside the packet: parameter lists, charging parameters,
// session identifiers, Call-IDs and headers holding subscriber numbers. The scanners find the
// bounds of each name and value, then the parameter name, or failing that the shape of the value,
// selects the rewriter and the mapping family. Offsets found before an edit are used after it, so
// the code depends on replacements that keep the length. Several passes may cross the same value,
// specific ones before loose ones, because the family chosen first decides the pseudonym. Empty or
// out-of-range input is treated as nothing to do.
constexpr std::string_view kSafeParams[] = {
    "transport", "method",   "ttl",     "lr",   "rport", "expires", "q",      "user",
    "boundary",  "protocol", "purpose", "mode", "cause", "privacy", "screen", "counter"};
// Lookup, counter and generated text must all use this one family, or the same identifier could
// get unrelated replacements.
constexpr std::string_view kSidFamily = "identifier:sip-sid";

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// A view of the live packet bytes: after an edit it shows the new text, so a caller that still
// needs the old one has to copy it first.
std::string_view text(const pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    return pktveil_bytes_text(pkt.bytes(), start, end);
}

// Also false for an empty range. The public rewriters return true in that case, since no work is
// not a failure.
bool in_packet(const pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end) {
    return pkt.data != nullptr && start < end && end <= pkt.len;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return pktveil_ascii_is_digit(c); });
}

bool name_is(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return pktveil_text_ieq(name, n); });
}

// A value starting at `from`: one or more opening double quotes closed by as many, taken without them;
// otherwise up to the first byte `stop` accepts. Remaining quotes at either end are stripped.
// Returns where the value (closing quotes included) ends.
template <class Stop>
std::size_t read_value(std::span<const std::uint8_t> b, std::size_t from, std::size_t end, Stop stop,
                       std::size_t* vs, std::size_t* ve) {
    // The number of opening quotes decides how many must close the value. For ""abc"" at offset 0,
    // two quotes open it, the second closing quote is at 6, the value is [2, 5) and the scan
    // resumes at 7. An unclosed value runs to the end of the range.
    std::size_t quotes = 0;
    while (from + quotes < end && b[from + quotes] == '"') ++quotes;
    std::size_t next = 0;
    if (quotes > 0) {
        std::size_t close = from + quotes;
        std::size_t run = 0;
        while (close < end) {
            // Any other byte resets the count, so a single quote inside a doubly quoted value does
            // not close it.
            run = b[close] == '"' ? run + 1 : 0;
            if (run == quotes) break;
            ++close;
        }
        *vs = from + quotes;
        *ve = close < end ? close + 1 - quotes : end;
        next = close < end ? close + 1 : end;
    } else {
        // Only unquoted values end at a stop byte; a quoted one may contain semicolons, commas and
        // spaces.
        std::size_t stop_at = from;
        while (stop_at < end && !stop(b[stop_at])) ++stop_at;
        *vs = from;
        *ve = stop_at;
        next = stop_at;
    }
    while (*vs < *ve && b[*vs] == '"') ++*vs;
    while (*ve > *vs && b[*ve - 1] == '"') --*ve;
    return next;
}

bool fragment_value_stop(std::uint8_t c) {
    // Angle brackets end a value because a parameter may sit inside a URI written as <...>.
    return c == ';' || c == ',' || c == '<' || c == '>' || c == '\r' || c == '\n' ||
           pktveil_ascii_is_space(c);
}

bool name_start_char(std::uint8_t c) { return pktveil_ascii_is_alpha(c) || c == '+' || c == '_'; }
bool name_char(std::uint8_t c) {
    return pktveil_ascii_is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
}

bool is_type_prefixed_name(std::string_view name) {
    return name_is(name, {"orig-ioi", "term-ioi", "icid-generated-at"});
}

// An IOI may be written "Type 3 home.example.test": a value read up to white space stops after
// "Type"; it then runs over the prefix to the name behind it.
std::size_t extend_type_prefixed(const pktveil_packet_context& pkt, std::size_t vs, std::size_t ve,
                                 std::size_t end) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    // Applies only when the read was cut by white space and the value begins with "type" in any
    // case; other values keep their end.
    if (ve >= end || !pktveil_ascii_is_space(b[ve]) || !pktveil_bytes_have_at_ci(b, vs, end, "type"))
        return ve;
    // The helper gets the text of the whole packet so that the offset it returns is a packet
    // offset. For "Type 3 home.example.test" at 0 the first read ended at 4, the prefix ends at 7
    // and the new end is 24.
    const std::size_t rest = pktveil_skip_text_type_prefix(pktveil_bytes_text(b, 0, b.size()), vs, end);
    if (rest == vs) return ve;
    std::size_t stop = rest;
    while (stop < end && !fragment_value_stop(b[stop])) ++stop;
    return stop;
}

// One parameter assignment found by the fragment scan.
struct assignment {
    // Packet offsets, with surrounding quotes left out of the value. The value may be empty, which
    // the callbacks have to check for themselves.
    std::size_t name_start, name_end, value_start, value_end;
};

// Every "name=value" of [start, end) with the fragment-scan syntax, in order.
template <class Fn>
void for_each_fragment_assignment(const pktveil_packet_context& pkt, std::size_t start, std::size_t end,
                                  Fn fn) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t i = start;
    while (i < end) {
        // A name may not begin in the middle of a longer run of name characters: "x-ccf=" is found
        // as "x-ccf" and never as "ccf". The start of the range counts as a boundary, whatever
        // byte precedes it.
        if (!name_start_char(b[i]) || (i > start && name_char(b[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t name_end = i + 1;
        while (name_end < end && name_char(b[name_end])) ++name_end;
        if (name_end >= end || b[name_end] != '=') {
            i = name_end;
            continue;
        }
        assignment a{i, name_end, 0, 0};
        // The scan position is fixed before the callback runs, so a callback may rewrite the value
        // but must not shift the bytes behind it.
        i = read_value(b, name_end + 1, end, fragment_value_stop, &a.value_start, &a.value_end);
        if (is_type_prefixed_name(pktveil_bytes_text(b, a.name_start, a.name_end))) {
            a.value_end = extend_type_prefixed(pkt, a.value_start, a.value_end, end);
            i = std::max(i, a.value_end);
        }
        fn(a);
        if (i <= name_end) i = name_end + 1;
    }
}

void replace(pktveil_packet_context& pkt, std::size_t start, std::size_t end, const char* field,
             std::string_view family, bool numeric = false) {
    (void)pktveil_payload_replace(pkt, u32(start), u32(end), field, family, numeric);
}

// "ip" and "icid-value" of a parameter list: an IP literal by its class, anything else an identifier.
void replace_ip_or_identifier(pktveil_packet_context& pkt, std::size_t vs, std::size_t ve,
                              const char* field) {
    const std::string_view v = text(pkt, vs, ve);
    const bool ip = pktveil_text_is_ipv4_literal(v) || pktveil_text_is_ipv6_literal(v);
    replace(pkt, vs, ve, field, ip ? pktveil_bare_host_family(v) : "identifier:sip-line");
}

// orig-ioi, term-ioi, icid-generated-at: an optional "Type <digits> " prefix stays; a dotted name is a
// host name, anything else a parameter value of that name.
void rewrite_type_prefixed(pktveil_packet_context& pkt, std::size_t vs, std::size_t ve, const char* field,
                           std::string_view name) {
    // The whole packet is passed because the value bounds are packet offsets, and so is the
    // result.
    const std::string_view all = text(pkt, 0, pkt.len);
    const std::size_t rest = pktveil_skip_text_type_prefix(all, vs, ve);
    const std::string_view v = text(pkt, rest, ve);
    if (v.find('.') != std::string_view::npos && v.find(' ') == std::string_view::npos &&
        !pktveil_text_is_ipv4_literal(v) && !pktveil_text_is_ipv6_literal(v)) {
        replace(pkt, rest, ve, field, "hostname:sip-line");
    } else {
        (void)pktveil_rewrite_uri_param_value(pkt, u32(rest), u32(ve), field, name);
    }
}

bool charging_name(std::string_view name) {
    // Must stay in step with rewrite_charging: a name added only here would be accepted by the
    // scan and then left unchanged.
    return name_is(
        name, {"icid-value", "ccf", "ecf", "orig-ioi", "term-ioi", "icid-generated-at", "o-sid", "t-sid"});
}

// The charging parameter `a` (a name charging_name accepts).
void rewrite_charging(pktveil_packet_context& pkt, const assignment& a, const char* field) {
    const std::string_view name = text(pkt, a.name_start, a.name_end);
    // Taken as an identifier even if it looks like an IP address. The parameter-list rewriter
    // makes that distinction itself before it runs the charging pass.
    if (pktveil_text_ieq(name, "icid-value")) {
        replace(pkt, a.value_start, a.value_end, field, "identifier:sip-line");
    } else if (name_is(name, {"ccf", "ecf"})) {
        (void)pktveil_rewrite_host_inside_uri_value(pkt, u32(a.value_start), u32(a.value_end), field);
    } else if (is_type_prefixed_name(name)) {
        rewrite_type_prefixed(pkt, a.value_start, a.value_end, field, name);
    } else if (name_is(name, {"o-sid", "t-sid"})) {
        (void)pktveil_rewrite_sip_sid_value(pkt, u32(a.value_start), u32(a.value_end), field);
    }
}

// The tail of an ICID value cut by a segment boundary, before ";orig-ioi=": the same-length tail of the
// pseudonym of a known ICID that ends with these bytes, so the value reads consistently across segments.
void rewrite_icid_tail(pktveil_packet_context& pkt, std::size_t start, std::size_t end, const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    for (std::size_t i = start; i < end; ++i) {
        // A cut value begins right at the start of the range and holds no white space, so a range
        // with any is not treated as one.
        if (pktveil_ascii_is_space(b[i])) return;
    }
    if (pktveil_bytes_find(b, start, end, ";orig-ioi=") == end) return;
    const std::size_t semi = pktveil_bytes_find(b, start, end, ";");
    // In "9f3c;orig-ioi=home.example" the tail is "9f3c".
    const std::string_view tail = text(pkt, start, semi);
    // Without text tables there is no known ICID to compare with.
    if (tail.empty() || pkt.run == nullptr || !pkt.run->text_tables) return;
    const std::string_view* best_original = nullptr;
    const std::string* best_pseudonym = nullptr;
    std::string best_key;
    for (const auto& [name, family] : pkt.run->text_tables->text_families) {
        if (!pktveil_family_has_prefix(name, "sip-icid")) continue;
        for (const auto* entry : family.entries) {
            const auto& [key, pseudonym] = *entry;
            // A key is the family name, one separator byte and then the original text, so for an
            // 8-character family name the original starts at 9.
            const std::string_view original = std::string_view(key).substr(name.size() + 1);
            // Equal lengths are required so that the last bytes of the pseudonym stand for the
            // last bytes of the original.
            if (original.size() != pseudonym.size() || !original.ends_with(tail)) continue;
            // Several ICIDs may end alike: the smallest key decides, whatever the table's order.
            if (best_original == nullptr || key < std::string_view(best_key)) {
                best_key = key;
                best_original = &key;
                best_pseudonym = &pseudonym;
            }
        }
    }
    if (best_pseudonym == nullptr) return;
    // If "0a1b9f3c" is mapped to "5d6e7b21", the tail "9f3c" becomes "7b21", which continues the
    // pseudonym begun in the earlier segment.
    const std::string_view replacement =
        std::string_view(*best_pseudonym).substr(best_pseudonym->size() - tail.size());
    if (replacement == tail) return;
    if (pktveil_apply_packet_edit(
            pkt, field, static_cast<int>(start),
            {reinterpret_cast<const std::uint8_t*>(replacement.data()), replacement.size()})) {
        ++pkt.run->counters.fields_modified;
    }
}

// A session identifier that kept its bytes: an existing different mapping, else a fresh text from the
// family's counter, written in place so that no session identifier survives.
void force_sid_change(pktveil_packet_context& pkt, std::size_t start, std::size_t end, const char* field) {
    pktveil_run_context& run = *pkt.run;
    // A copy, since the edit overwrites these bytes and the reverse map still needs the original
    // text.
    const std::string item(text(pkt, start, end));
    std::string replacement;
    // A stored mapping helps only if it fits the same space and really differs; otherwise a fresh
    // text is drawn with the next counter value.
    if (const std::string* stored = pktveil_text_mapping_find(run, kSidFamily, item);
        stored != nullptr && stored->size() == item.size() && *stored != item) {
        replacement = *stored;
    } else {
        replacement =
            pktveil_generate_text_replacement(kSidFamily, item, pktveil_next_counter(run, kSidFamily), {});
    }
    // The edit is made in place, so a text of another length cannot be used, and an equal one
    // would change nothing.
    if (replacement.size() != item.size() || replacement == item) return;
    if (!pktveil_apply_packet_edit(
            pkt, field, static_cast<int>(start),
            {reinterpret_cast<const std::uint8_t*>(replacement.data()), replacement.size()})) {
        return;
    }
    ++run.counters.fields_modified;
    const std::string family(kSidFamily);
    // Recorded only after the edit went in, so that the reverse map lists no replacement the
    // packet does not contain.
    pktveil_record_reverse_map(run, family.c_str(), field,
                               pktveil_transform_name_for_family(kSidFamily, false), item.c_str(),
                               replacement.c_str());
}

// A port number under a name ending in "port" ("req_src_port=5060" in a Warning text): kept, as ports
// are everywhere else in SIP, rather than taken for an identifier.
bool is_port_value(std::string_view name, std::string_view value) {
    // Only the last four characters count, in any case, so "req_src_port" and "SPort" both match.
    // A name such as "transport" matches too, but its usual values fail the digit test below.
    if (name.size() < 4 || !pktveil_text_ieq(name.substr(name.size() - 4), "port")) return false;
    // The limit of five digits keeps the conversion below from overflowing. 65535 is still a port,
    // 65536 is not.
    if (value.empty() || value.size() > 5 || !pktveil_text_is_all_digits(value)) return false;
    return std::stoul(std::string(value)) <= 65535;
}

}  // namespace

bool pktveil_sip_param_name_is_safe_literal(std::string_view name) {
    return std::any_of(std::begin(kSafeParams), std::end(kSafeParams),
                       [&](std::string_view s) { return pktveil_text_ieq(name, s); });
}

bool pktveil_uri_param_name_equals(std::string_view name, std::string_view literal) {
    return pktveil_text_ieq(name, literal);
}

std::size_t pktveil_split_glued_ipv4(std::string_view t) {
    // Longest prefix that is a valid dotted quad with at least one digit after it.
    for (std::size_t split = t.size() - std::min<std::size_t>(t.size(), 1); split >= 7; --split) {
        const std::string_view quad = t.substr(0, split);
        if (!all_digits(t.substr(split))) continue;
        int dots = 0;
        bool ok = true;
        std::size_t octet_start = 0;
        for (std::size_t i = 0; i <= quad.size() && ok; ++i) {
            // The position just past the end acts as a closing dot, so the last octet is checked
            // like the others.
            if (i < quad.size() && quad[i] != '.') continue;
            const std::string_view octet = quad.substr(octet_start, i - octet_start);
            // The length and digit tests come first, so the conversion only sees one to three
            // digits.
            ok = !octet.empty() && octet.size() <= 3 && all_digits(octet) &&
                 std::stoi(std::string(octet)) <= 255;
            if (i < quad.size()) ++dots;
            octet_start = i + 1;
        }
        if (ok && dots == 3) return split;
    }
    // Zero can mean "no split" because a real split is at least 7.
    return 0;
}

bool pktveil_rewrite_sip_param_value_header(pktveil_packet_context& pkt, std::uint32_t start,
                                            std::uint32_t end, const char* field) {
    if (!in_packet(pkt, start, end)) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    // Unlike the fragment scan, angle brackets do not end a value here, so a URI in brackets stays
    // one value up to a semicolon, comma or space.
    const auto list_stop = [](std::uint8_t c) { return c == ';' || c == ',' || pktveil_ascii_is_space(c); };
    std::size_t i = start;
    while (i < end) {
        if (list_stop(b[i])) {
            ++i;
            continue;
        }
        std::size_t name_end = i;
        while (name_end < end && b[name_end] != '=' && !list_stop(b[name_end])) ++name_end;
        // A bare word such as "lr" has no value and is skipped as a whole.
        if (name_end >= end || b[name_end] != '=') {
            i = name_end;
            continue;
        }
        const std::string_view name = text(pkt, i, name_end);
        std::size_t vs = 0;
        std::size_t ve = 0;
        i = std::max(read_value(b, name_end + 1, end, list_stop, &vs, &ve), name_end + 1);
        if (is_type_prefixed_name(name)) {
            ve = extend_type_prefixed(pkt, vs, ve, end);
            i = std::max(i, ve);
        }
        // "ccf=;" has nothing to rewrite, and the position has already moved past it.
        if (vs >= ve) continue;
        // Known names are tested first, then the shape of the value, then the list of safe names,
        // and the opaque rewriter gets what is left. Moving the last branch up would turn hosts
        // and URIs into plain identifiers. Values under safe names are still scanned for
        // addresses, host names and tokens.
        if (name_is(name, {"ip", "icid-value"})) {
            replace_ip_or_identifier(pkt, vs, ve, field);
        } else if (name_is(name, {"ccf", "ecf"})) {
            (void)pktveil_rewrite_host_inside_uri_value(pkt, u32(vs), u32(ve), field);
        } else if (name_is(name, {"o-sid", "t-sid"})) {
            (void)pktveil_rewrite_sip_sid_value(pkt, u32(vs), u32(ve), field);
        } else if (name_is(name, {"orig-ioi", "term-ioi", "icid-generated-at"})) {
            rewrite_type_prefixed(pkt, vs, ve, field, name);
        } else if (ve - vs > 3 && pktveil_bytes_start_uri_scheme(b, vs, ve)) {
            (void)pktveil_rewrite_uri_like_token(pkt, u32(vs), u32(ve), field);
        } else if (pktveil_sip_param_name_is_safe_literal(name)) {
            (void)pktveil_rewrite_ip_literals_in_range(pkt, u32(vs), u32(ve), field);
            (void)pktveil_rewrite_hostname_literals_in_range(pkt, u32(vs), u32(ve), field);
            (void)pktveil_rewrite_token_range(pkt, u32(vs), u32(ve), "sip-line");
        } else if (!is_port_value(name, text(pkt, vs, ve))) {
            (void)pktveil_rewrite_generic_opaque_value(pkt, u32(vs), u32(ve), field, "identifier:sip-line",
                                                       "hostname:sip-line");
        }
    }
    (void)pktveil_rewrite_charging_param_assignments_in_range(pkt, start, end, field);
    // This pass and the charging pass before it read the same range with looser syntax and reach
    // names the list scan misses: in "<ccf=host>" the list sees the name "<ccf", which matches no
    // branch, while the fragment scan sees "ccf".
    return pktveil_rewrite_sip_sid_params_in_range(pkt, start, end, field);
}

bool pktveil_rewrite_charging_param_assignments_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                         std::uint32_t end, const char* field) {
    if (!in_packet(pkt, start, end)) return true;
    for_each_fragment_assignment(pkt, start, end, [&](const assignment& a) {
        // Other parameter names are left alone, so the pass can be run over any header text and
        // repeated around other rewriters.
        if (a.value_start < a.value_end && charging_name(text(pkt, a.name_start, a.name_end))) {
            rewrite_charging(pkt, a, field);
        }
    });
    return true;
}

bool pktveil_rewrite_sip_fragment_param_assignments(pktveil_packet_context& pkt, std::uint32_t start,
                                                    std::uint32_t end, const char* field) {
    if (!in_packet(pkt, start, end)) return true;
    (void)pktveil_rewrite_charging_param_assignments_in_range(pkt, start, end, field);
    // The charging pass has to come before this loop: it takes icid-value as an identifier,
    // whereas the loop would send it to the URI parameter rewriter.
    for_each_fragment_assignment(pkt, start, end, [&](const assignment& a) {
        if (a.value_start >= a.value_end) return;
        const std::string_view name = text(pkt, a.name_start, a.name_end);
        const std::uint32_t vs = u32(a.value_start);
        const std::uint32_t ve = u32(a.value_end);
        // Safe names and port numbers match no branch and keep their value here, while the
        // parameter-list rewriter still scans safe values for addresses and host names.
        if (name_is(name, {"ccf", "ecf"})) {
            (void)pktveil_rewrite_host_inside_uri_value(pkt, vs, ve, field);
        } else if (name_is(name, {"ip", "maddr", "received", "icid-value", "phone-context"})) {
            (void)pktveil_rewrite_uri_param_value(pkt, vs, ve, field, name);
        } else if (name_is(name, {"orig-ioi", "term-ioi", "icid-generated-at"})) {
            rewrite_type_prefixed(pkt, a.value_start, a.value_end, field, name);
        } else if (name_is(name, {"o-sid", "t-sid"})) {
            (void)pktveil_rewrite_sip_sid_value(pkt, vs, ve, field);
        } else if (!pktveil_sip_param_name_is_safe_literal(name) &&
                   !is_port_value(name, text(pkt, a.value_start, a.value_end))) {
            (void)pktveil_rewrite_generic_opaque_value(pkt, vs, ve, field, "identifier:sip-line",
                                                       "hostname:sip-line");
        }
    });
    // Covers a range that begins inside an ICID, where no "icid-value=" is left for the scans
    // above to find.
    rewrite_icid_tail(pkt, start, end, field);
    return pktveil_rewrite_charging_param_assignments_in_range(pkt, start, end, field);
}

bool pktveil_rewrite_sip_sid_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                   const char* field) {
    if (!in_packet(pkt, start, end) || pkt.run == nullptr) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t item = start;
    // Less-or-equal is safe for the last item: its end is the range end, so the next start is one
    // past it and the loop stops. A trailing comma only adds an empty item, which is skipped.
    while (item <= end) {
        std::size_t item_end = item;
        while (item_end < end && b[item_end] != ',') ++item_end;
        std::size_t s = item;
        std::size_t e = item_end;
        while (s < e && pktveil_ascii_is_space(b[s])) ++s;
        while (e > s && pktveil_ascii_is_space(b[e - 1])) --e;
        // In "abc123, rtc" only "abc123" is replaced; the word "rtc" stays as it is in any case.
        if (s < e && !pktveil_text_ieq(text(pkt, s, e), "rtc")) {
            const std::string before(text(pkt, s, e));
            // Must be asked before the replacement, which may itself mark the range. Several
            // passes reach the same identifier, and one that was already patched keeps its bytes
            // rightly; without this test it would be given a second pseudonym.
            const bool already = pktveil_range_overlaps_patched(pkt.patched_ranges, static_cast<int>(s),
                                                                static_cast<int>(e - s));
            replace(pkt, s, e, field, kSidFamily);
            // Reached only if the ordinary replacement left a fresh identifier unchanged.
            if (!already && text(pkt, s, e) == before) force_sid_change(pkt, s, e, field);
        }
        item = item_end + 1;
    }
    return true;
}

bool pktveil_rewrite_sip_sid_params_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                             std::uint32_t end, const char* field) {
    if (!in_packet(pkt, start, end)) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    for (std::size_t i = start; i < end; ++i) {
        // The byte before must be a separator, so that "o-sid=" at the end of a longer name is not
        // taken. The start of the range counts as a boundary.
        const bool boundary = i == start || b[i - 1] == ';' || b[i - 1] == '<' || b[i - 1] == ',' ||
                              pktveil_ascii_is_space(b[i - 1]);
        if (!boundary || !(pktveil_bytes_have_at_ci(b, i, end, "o-sid=") ||
                           pktveil_bytes_have_at_ci(b, i, end, "t-sid="))) {
            continue;
        }
        std::size_t vs = 0;
        std::size_t ve = 0;
        // Both names, with their equals sign, are 6 bytes long, so one offset serves for either.
        const std::size_t next = read_value(b, i + 6, end, fragment_value_stop, &vs, &ve);
        if (vs < ve) (void)pktveil_rewrite_sip_sid_value(pkt, u32(vs), u32(ve), field);
        // One less than the resume position, because the loop adds one. The larger of the two
        // values guarantees progress past the name even when the value is empty.
        i = std::max(next, i + 6) - 1;
    }
    return true;
}

bool pktveil_rewrite_call_id_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                   const char* field) {
    if (!in_packet(pkt, start, end)) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    // A comma-separated list is handled part by part. The parts contain no comma, so the recursion
    // goes one level deep.
    if (pktveil_bytes_find(b, start, end, ",") != end) {
        std::size_t part = start;
        while (part <= end) {
            std::size_t part_end = part;
            while (part_end < end && b[part_end] != ',') ++part_end;
            std::size_t s = part;
            std::size_t e = part_end;
            while (s < e && pktveil_ascii_is_space(b[s])) ++s;
            while (e > s && pktveil_ascii_is_space(b[e - 1])) --e;
            if (s < e) (void)pktveil_rewrite_call_id_value(pkt, u32(s), u32(e), field);
            part = part_end + 1;
        }
        return true;
    }
    const std::size_t at = pktveil_bytes_find(b, start, end, "@");
    // A Call-ID is one opaque identifier: taken whole, not token by token (alphanumeric runs without
    // a dot would otherwise pass the token rewriter unchanged).
    if (at == end) {
        replace(pkt, start, end, field, "identifier:sip-line");
        return true;
    }
    // The two sides of the "@" are mapped separately, so that an address or host name on the right
    // gets a replacement from its own family.
    replace(pkt, start, at, field, "identifier:sip-line");
    const std::size_t hs = at + 1;
    const std::string_view host = text(pkt, hs, end);
    // "abc@" has no host, so only the left side is replaced.
    if (host.empty()) return true;
    const bool digits_dots =
        std::all_of(host.begin(), host.end(), [](char c) { return pktveil_ascii_is_digit(c) || c == '.'; });
    const bool dotted = host.find('.') != std::string_view::npos;
    // A dotted quad whose last octet runs into a port ("192.0.2.15060") is split; a valid one is whole.
    const std::size_t glued = digits_dots && dotted ? pktveil_split_glued_ipv4(host) : 0;
    const bool letter =
        std::any_of(host.begin(), host.end(), [](char c) { return pktveil_ascii_is_alpha(c); });
    std::uint8_t octets[4];
    if (pktveil_parse_ipv4_literal(host.data(), host.size(), std::span<std::uint8_t, 4>(octets))) {
        replace(pkt, hs, end, field, "ipv4:sip-line");
    } else if (pktveil_text_is_ipv6_literal(host)) {
        replace(pkt, hs, end, field, "ipv6:sip-line");
    } else if (glued > 0) {
        // For "192.0.2.15060" the first 11 bytes are mapped as an address and the remaining "60"
        // as an identifier.
        replace(pkt, hs, hs + glued, field, "ipv4:sip-line");
        replace(pkt, hs + glued, end, field, "identifier:sip-line");
    } else if (host.find_first_of("-_") != std::string_view::npos || (letter && dotted)) {
        // A hyphen or underscore is enough without a dot, so "pbx-1" is a host name; otherwise
        // both a letter and a dot are needed.
        replace(pkt, hs, end, field, "hostname:sip-line");
    } else if (digits_dots && dotted) {
        // Digits and dots that form no address, such as "999.1".
        replace(pkt, hs, end, field, "callid-host:sip-line");
    } else {
        // Anything else, for example "pbx1", which has neither a dot nor a hyphen.
        replace(pkt, hs, end, field, "identifier:sip-line");
    }
    return true;
}

bool pktveil_rewrite_private_sip_header_value(pktveil_packet_context& pkt, std::uint32_t name_start,
                                              std::uint32_t name_end, std::uint32_t value_start,
                                              std::uint32_t value_end, const char* field, bool* taken) {
    *taken = false;
    if (pkt.data == nullptr || name_start >= name_end || name_end > pkt.len || value_end > pkt.len)
        return true;
    // Lower-cased once because the tests below look for lower-case parts anywhere in the name, so
    // a vendor prefix or suffix does not matter.
    std::string name(text(pkt, name_start, name_end));
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return static_cast<char>(pktveil_ascii_lower(static_cast<std::uint8_t>(c)));
    });
    const std::span<const std::uint8_t> b = pkt.bytes();
    // First digit run of [from, to), as [*ds, *de).
    const auto first_digits = [&](std::size_t from, std::size_t to, std::size_t* ds, std::size_t* de) {
        *ds = from;
        while (*ds < to && !pktveil_ascii_is_digit(b[*ds])) ++*ds;
        *de = *ds;
        while (*de < to && pktveil_ascii_is_digit(b[*de])) ++*de;
    };
    std::size_t ds = 0;
    std::size_t de = 0;
    if (name.find("msisdn") != std::string::npos) {
        // Only the first run of digits is taken, so a leading "+" or scheme text stays in place.
        first_digits(value_start, value_end, &ds, &de);
        replace(pkt, ds, de, field, "msisdn", true);
    } else if (name.find("imsi") != std::string::npos) {
        first_digits(value_start, value_end, &ds, &de);
        replace(pkt, ds, de, field, "imsi", true);
    } else if (name.find("privateuserid") != std::string::npos) {
        const std::size_t at = pktveil_bytes_find(b, value_start, value_end, "@");
        first_digits(value_start, at, &ds, &de);
        replace(pkt, ds, de, field, "imsi", true);
        if (at < value_end) {
            std::size_t host_end = at + 1;
            while (host_end < value_end && !fragment_value_stop(b[host_end])) ++host_end;
            replace(pkt, at + 1, host_end, field, "hostname:sip-line");
        }
    } else if (name.find("calledpartyaddress") == std::string::npos &&
               name.find("terminal-ip") == std::string::npos) {
        // *taken stays false here, which tells the caller that the header is not one of these and
        // is still to be handled.
        return true;
    }
    *taken = true;
    // The subscriber number is replaced first under its own family, then the generic pass deals
    // with the rest of the value.
    return pktveil_rewrite_generic_sip_value_range(pkt, value_start, value_end, field);
}

bool pktveil_rewrite_generic_sip_value_range(pktveil_packet_context& pkt, std::uint32_t start,
                                             std::uint32_t end, const char* field) {
    if (!in_packet(pkt, start, end)) return true;
    (void)pktveil_rewrite_uri_tokens_in_range(pkt, start, end, field);
    (void)pktveil_rewrite_ip_literals_in_range(pkt, start, end, field);
    (void)pktveil_rewrite_tel_number_literals_in_range(pkt, start, end, field);
    (void)pktveil_rewrite_e164_literals_in_range(pkt, start, end, field);
    // Without a field name the two passes for text around an "@" are left out; the others still
    // run.
    if (field != nullptr) {
        (void)pktveil_rewrite_digit_at_host_literals_in_range(pkt, start, end, field);
        (void)pktveil_rewrite_at_host_literals_in_range(pkt, start, end, field);
    }
    (void)pktveil_rewrite_hostname_literals_in_range(pkt, start, end, field);
    for (std::string_view family :
         {"ipv4", "ipv6", "hostname:scan", "hostname:sip-line", "msisdn", "imsi", "imei"}) {
        (void)pktveil_rewrite_exact_family_literals_in_range(pkt, start, end, field, family);
    }
    (void)pktveil_rewrite_named_value_tokens_in_range(pkt, start, end, field);
    // Must stay last: it turns values under unknown parameter names into opaque identifiers, so
    // URIs, addresses and numbers need their own families before it.
    return pktveil_rewrite_sip_fragment_param_assignments(pkt, start, end, field);
}
