// Text field patcher: decides whether a text field may be written here, draws its pseudonym and
// writes it with the field's exact length.
#include "patch/patch_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/fallback_pseudonym.h"
#include "mapping/mapping_registry.h"
#include "patch/replacement.h"
#include "payload/recognisers.h"
#include "payload/sip_generated.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/field_spans.h"
#include "rules/rules.h"

namespace {

// A text field enters through pktveil_patch_text_field, which gates it on its protocol, takes its
// bytes from the frame or from a secondary source, and drops values that must stay. Zero-fill and
// mask rules then branch off to a writer without uniqueness tests, while UTF-16 text and listed
// Diameter host names go to writers of their own. The remaining text shares choose_family and
// draw_pseudonym with the UTF-16 path: the first fixes the mapping family and generator options,
// the second consults the run's tables before making anything new. A pseudonym of the wrong size
// is redrawn at the field's size, and one that would change the value is tested for uniqueness
// before writing.
constexpr std::string_view kKerberosServices[] = {"host", "http",    "cifs",  "ldap",    "krbtgt",
                                                  "nfs",  "termsrv", "wsman", "mssqlsvc"};

// Fields skipped without a report when their span is not in the packet and they have no usable
// secondary source. Names are compared whole, so http2.headers.authority needs its own entry: the
// "http." prefix test beside this list does not match it.
constexpr std::string_view kSilentOutside[] = {"tls.handshake.extensions_server_name",
                                               "x509ce.dNSName",
                                               "http2.headers.authority",
                                               "kerberos.realm",
                                               "kerberos.info2_salt",
                                               "kerberos.SNameString",
                                               "kerberos.CNameString"};

// substr clamps to the length of s, so a string shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: without it the subtraction would wrap for a short s and substr
// would throw.
bool ends_with(std::string_view s, std::string_view x) {
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool printable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }

// Folds only A to Z, independent of the locale, so bytes above 0x7F must match exactly.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Matches the whole value without regard to case: "HTTP" is a service name, "HTTP/web1" is not.
// Empty values and values over 64 characters are refused before the table is searched.
bool is_kerberos_service(std::string_view v) {
    if (v.empty() || v.size() > 64) return false;
    return std::any_of(std::begin(kKerberosServices), std::end(kKerberosServices),
                       [&](std::string_view s) { return ieq(v, s); });
}

// The span borrows the characters, so the string behind the view has to outlive each use of it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A SIP marker of the rules at a line boundary of the packet (start, after CR/LF or a binary byte).
bool has_sip_marker(const pktveil_packet_context& packet) {
    // The search needs somewhere to put the offset, but only whether a marker exists matters here.
    std::uint32_t at = 0;
    return pktveil_find_sip_payload_offset_anywhere(packet, &at);
}

bool safe_direct_sip(std::string_view a) { return pktveil_field_is_safe_direct_sip_text(a); }

bool sip_or_sdp_direct(std::string_view a) {
    return safe_direct_sip(a) || a == "sdp.owner.address" || a == "sdp.phone";
}

// In a RADIUS packet these four fields, plus the e164. and e212. ones, are the only ones that pass
// the gating.
bool radius_text(std::string_view a) {
    return a == "radius.Called_Station_Id" || a == "radius.Calling_Station_Id" ||
           a == "radius.NAS_Identifier" || a == "radius.User_Name";
}

// Step 1: fields the payload rewriters own, or that this protocol context must not touch.
bool passes_sip_gating(const pktveil_packet_context& packet, const pktveil_field_view& field, bool oob,
                       bool shows_sip) {
    // A field without a name cannot be checked against the protocol lists, so it passes only when
    // the packet shows no sign of SIP.
    if (field.abbrev == nullptr || field.abbrev[0] == '\0') return !shows_sip;
    const std::string_view a(field.abbrev);
    // Once a packet shows SIP, this applies to fields of every protocol: an http. or dns. name is
    // refused as well unless it is on the direct SIP or SDP list.
    if (shows_sip && !sip_or_sdp_direct(a)) return false;
    // Even a listed SIP or SDP field must lie in the frame itself. Out-of-frame SIP header values
    // have had their chance in the caller before this gate runs.
    if (starts_with(a, "sip.") || starts_with(a, "sdp.")) return !oob && sip_or_sdp_direct(a);
    if (starts_with(a, "diameter.")) {
        // For diameter. names the rule set alone decides, and the RADIUS and numbering checks
        // below are not reached.
        const auto& set = packet.run->rules->diameter_safe_direct_text_fields;
        return set.find(a) != set.end();
    }
    const bool e164 = starts_with(a, "e164.") || starts_with(a, "e212.");
    if (packet.is_radius && !radius_text(a) && !e164) return false;
    // Numbering fields are decoded from digits that belong to an outer protocol field, so they are
    // left alone in SIP and Diameter packets but allowed in RADIUS ones.
    if (e164 && (shows_sip || packet.is_diameter)) return false;
    return true;
}

// Step 3: values kept as they are.
bool value_is_kept(const pktveil_packet_context& packet, const pktveil_field_view& field,
                   std::string_view value) {
    // A string_view must not be built from a null pointer, so a nameless field becomes an empty
    // name that matches none of the comparisons below.
    const std::string_view a = field.abbrev != nullptr ? std::string_view(field.abbrev) : std::string_view();
    const pktveil_run_context& run = *packet.run;
    if (a == "kerberos.SNameString" && is_kerberos_service(value)) return true;
    // Address exceptions apply only to guarded fields. In other fields a preserved address written
    // as text gets no exemption here.
    if (pktveil_field_is_guarded_direct_text(run, field.abbrev)) {
        std::uint8_t v4[4];
        if (pktveil_parse_ipv4_literal(value.data(), value.size(), std::span<std::uint8_t, 4>(v4)) &&
            pktveil_ipv4_is_preserved(std::span<const std::uint8_t, 4>(v4), &run)) {
            return true;
        }
        if (pktveil_text_is_ipv6_literal(value)) {
            if (value == "::" || value == "::1") return true;
            // Multicast IPv6 addresses start with ff. The first colon must be at index 4, which
            // means a full first group: "ff02::1" is kept, while a shorter first group such as
            // "ff::1" is not.
            if (run.ipv6_preserve_multicast_class && value.size() >= 2 && ieq(value.substr(0, 2), "ff")) {
                const std::size_t colon = value.find(':');
                if (colon == 4) return true;
            }
        }
    }
    if (a == "browser.server" && value.size() == 1 && value[0] == '\0') return true;
    // Covers an empty URI and a single character such as "/", which has no room for a pseudonym
    // that says anything different.
    if (a == "http.request.uri" && value.size() < 2) return true;
    // One or two characters are kept, but an empty value is not caught here and goes on to the
    // later checks.
    if ((a == "gsm_map.ussd_string" || a == "sip.Via.sent-by.address") && !value.empty() &&
        value.size() <= 2) {
        return true;
    }
    return false;
}

// Step 4: text and byte types are text; others only when (nearly) printable or of a text protocol.
bool is_text_like(const pktveil_field_view& field, std::string_view value) {
    // The declared type settles the matter first, so a text or byte field is accepted whatever its
    // bytes are. The later printable tests decide what can really be rewritten.
    if (pktveil_field_type_is_text(field.type) || pktveil_field_type_is_bytes(field.type)) return true;
    const std::string_view a = field.abbrev != nullptr ? std::string_view(field.abbrev) : std::string_view();
    if (starts_with(a, "sip.") || starts_with(a, "sdp.") || starts_with(a, "diameter.")) return true;
    // Also guards the division below against a zero size.
    if (value.empty()) return false;
    std::size_t ok = 0;
    for (char ch : value) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (printable(c) || c == '\t' || c == '\n' || c == '\r') ++ok;
    }
    // Integer division rounds down, so at least 90 percent must be readable: 9 of 10 gives 90 and
    // passes, 17 of 19 gives 89 and fails.
    return ok * 100 / value.size() > 89;
}

// The family names the mapping table space and the options steer the generator. Both come from the
// same rule, so they must travel together: drawing with another rule's options would store a value
// of the wrong shape under this family.
struct text_choice {
    std::string family;
    pktveil_text_options opts;
};

// Flags influence which family is selected, options influence the characters generated later, and
// mask and zero fill have to set both. Transforms without a case of their own keep the defaults of
// both and leave the choice to pktveil_select_text_family.
text_choice choose_family(const pktveil_field_view& field, const pktveil_rule& rule, std::string_view value) {
    text_choice c;
    pktveil_family_flags flags;
    switch (rule.transform) {
        case PKTVEIL_TRANSFORM_SHAPE_PRESERVING_HOSTNAME:
            flags.hostname = true;
            break;
        case PKTVEIL_TRANSFORM_MASKED_TEXT:
            flags.mask = rule.mask_character;
            c.opts.mask = rule.mask_character;
            break;
        case PKTVEIL_TRANSFORM_ZERO_FILL:
            flags.zero = true;
            c.opts.zero_fill = true;
            break;
        case PKTVEIL_TRANSFORM_INFER_BY_IDENTIFIER: {
            const std::string_view a =
                field.abbrev != nullptr ? std::string_view(field.abbrev) : std::string_view();
            // The suffix of the field name decides: "http.host" ends in ".host" and is treated as
            // a host name, while "radius.User_Name" matches none and becomes an identifier.
            if (ends_with(a, ".host") || ends_with(a, ".hostname") || ends_with(a, ".fqdn") ||
                ends_with(a, ".realm")) {
                flags.hostname = true;
            } else {
                flags.identifier = true;
                // Depends on the value and not on the field, so two values of one field can be
                // drawn with different options.
                c.opts.digits_only = pktveil_span_should_use_digit_only_identifier(value);
            }
            break;
        }
        default:
            break;
    }
    c.family = pktveil_select_text_family(field, rule, flags);
    return c;
}

// Has to list the same prefixes as structured_candidate. A prefix added here alone would fall
// through to the phone generator at the end of that function.
bool is_structured(std::string_view family) {
    return pktveil_family_has_prefix(family, "sip-uriish") || pktveil_family_has_prefix(family, "sip-auth") ||
           pktveil_family_has_prefix(family, "sip-display") ||
           pktveil_family_has_prefix(family, "sdp-address") || pktveil_family_has_prefix(family, "sdp-phone");
}

// Step 8.5: the structured families, with the packet deciding quoting and address shape.
std::optional<std::string> structured_candidate(const pktveil_packet_context& packet,
                                                const pktveil_field_view& field, std::string_view family,
                                                std::string_view value, std::uint64_t seed) {
    char buf[64];
    if (pktveil_family_has_prefix(family, "sip-uriish") || pktveil_family_has_prefix(family, "sip-auth")) {
        return pktveil_generate_structured_sip_uri_replacement(value, seed);
    }
    if (pktveil_family_has_prefix(family, "sip-display")) {
        // The offsets index packet.data only for frame fields. For a secondary source they refer
        // to another buffer, so the neighbouring bytes are looked at only when in_frame holds.
        const int s = field.start;
        const int e = field.start + field.length;
        const bool in_frame = !pktveil_field_in_secondary_source(field);
        // Quotes may sit just outside the field or be part of the value. With start 10 and length
        // 5, the bytes checked are data[9] and data[15]; the bounds keep both reads inside the
        // packet.
        const bool quoted =
            (in_frame && s > 0 && s <= static_cast<int>(packet.len) && packet.data[s - 1] == '"') ||
            (in_frame && e >= 0 && e < static_cast<int>(packet.len) && packet.data[e] == '"') ||
            (value.size() >= 2 && value.front() == '"' && value.back() == '"');
        std::snprintf(buf, sizeof buf, quoted ? "\"Anon Caller %lu\"" : "Anon Caller %lu",
                      static_cast<unsigned long>(seed));
        return std::string(buf);
    }
    if (pktveil_family_has_prefix(family, "sdp-address")) {
        if (pktveil_text_is_ipv4_literal(value)) {
            std::snprintf(buf, sizeof buf, "198.51.100.%lu", static_cast<unsigned long>(seed % 200 + 1));
        } else if (pktveil_text_is_ipv6_literal(value)) {
            std::snprintf(buf, sizeof buf, "2001:db8::%lu", static_cast<unsigned long>(seed % 65535 + 1));
        } else {
            // The seed is part of the text, so each retry with a new seed gives a different name.
            // The .invalid top-level domain is reserved and never resolves.
            std::snprintf(buf, sizeof buf, "sdp-anon-%lu.invalid", static_cast<unsigned long>(seed));
        }
        return std::string(buf);
    }
    return pktveil_generate_structured_sdp_phone_replacement(value, seed);
}

// Step 8: the pseudonym of the value, possibly of another length; `stored` (when given) is set to the
// table's entry when the pseudonym is the one stored for the value.
std::optional<std::string> draw_pseudonym(pktveil_packet_context& packet, const pktveil_field_view& field,
                                          const text_choice& c, const std::string& value,
                                          const std::string** stored_out = nullptr) {
    // The order of the steps matters. A stored pseudonym wins so that repeated values stay
    // consistent, then come host names seen before, then address literals, then structured
    // families, and the general generator is last. An empty result means the caller must find a
    // candidate by itself.
    pktveil_run_context& run = *packet.run;
    const std::string& family = c.family;
    if (const std::string* stored = pktveil_text_mapping_find(run, family, value)) {
        if (stored_out != nullptr) *stored_out = stored;
        return *stored;
    }
    if (pktveil_is_labelwise_hostname_family(family)) {
        // A name that is already one of this run's pseudonyms is returned unchanged, so it is not
        // anonymised a second time. The caller sees an equal value and writes nothing.
        if (value.size() >= 3 && pktveil_text_looks_like_hostname_literal(value) &&
            pktveil_text_value_is_known_anon(run, family, value)) {
            return value;
        }
        if (value.find('.') != std::string::npos) {
            // This lookup takes no family, so a dotted name can reuse a mapping made elsewhere and
            // read the same across fields.
            if (const std::string* existing = pktveil_lookup_existing_hostname_text_mapping(run, value))
                return *existing;
        }
    }
    // Address literals are handled by the address mappings whatever the family is, which keeps an
    // address written as text out of the structured and general generators.
    if (pktveil_text_is_ipv4_literal(value))
        return pktveil_lookup_or_create_ipv4_text_mapping(run, family, value);
    if (pktveil_text_is_ipv6_literal(value))
        return pktveil_lookup_or_create_ipv6_text_mapping(run, family, value);
    if (is_structured(family)) {
        // The counter is advanced once per value, not once per try. Retries move away from it by a
        // fixed stride, so with counter n the seeds are n, n + PKTVEIL_SEED_STRIDE, and so on, up
        // to 128 attempts.
        const std::uint64_t n = pktveil_next_counter(run, family);
        for (std::uint64_t a = 0; a < 128; ++a) {
            std::optional<std::string> cand =
                structured_candidate(packet, field, family, value, n + PKTVEIL_SEED_STRIDE * a);
            // A candidate equal to the value would leave it readable, and one already taken could
            // not be traced back to a single original. Only an accepted candidate is stored, which
            // lets the first lookup find it next time.
            if (!cand || *cand == value || !pktveil_text_anon_is_unique(run, family, value, *cand)) continue;
            pktveil_text_mapping_store(run, family, value, *cand);
            return cand;
        }
        return std::nullopt;
    }
    return pktveil_lookup_or_create_text_mapping(run, family, value, c.opts);
}

// Last resort when draw_pseudonym has nothing. The requested length is tried first; the short
// fallback exists only for one or two characters, where few distinct values are available.
std::optional<std::string> any_candidate(pktveil_run_context& run, const text_choice& c,
                                         const std::string& value, std::size_t length) {
    if (auto u = pktveil_generate_unique_text_candidate(run, c.family, value, length, value, c.opts))
        return u;
    if (length <= 2) return pktveil_generate_short_text_fallback_candidate(run, c.family, value, c.opts);
    return std::nullopt;
}

// Step 6: UTF-16 text in one byte lane. Returns the narrowed characters and the lane (0 little-endian).
bool narrow_utf16(std::span<const std::uint8_t> b, std::string* narrow, int* lane, std::size_t* units) {
    // Counts 16-bit units; trailing zero pairs are then dropped as terminators. The bytes 68 00 69
    // 00 00 00 start as three units, shrink to two and give "hi" in lane 0.
    std::size_t n = b.size() / 2;
    if (b.size() % 2 != 0) return false;
    while (n > 0 && b[2 * n - 2] == 0 && b[2 * n - 1] == 0) --n;
    // A field of zero bytes only, or an empty one, has no text and no lane.
    if (n == 0) return false;
    int seen = -1;
    narrow->clear();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t lo = b[2 * i];
        const std::uint8_t hi = b[2 * i + 1];
        int l;
        std::uint8_t ch;
        if (lo != 0 && hi == 0) {
            l = 0;
            ch = lo;
        } else if (lo == 0 && hi != 0) {
            l = 1;
            ch = hi;
        } else
            return false;
        if (!(printable(ch) || ch == '\t')) return false;
        // All units must agree on the lane. A mix of byte orders means the data is not simple
        // UTF-16 text, and writing it back with one lane would corrupt it.
        if (seen >= 0 && seen != l) return false;
        seen = l;
        narrow->push_back(static_cast<char>(ch));
    }
    *lane = seen;
    *units = n;
    return true;
}

bool write_and_report(pktveil_packet_context& packet, const pktveil_field_view& field, const text_choice& c,
                      const pktveil_rule& rule, std::span<const std::uint8_t> bytes,
                      const std::string& original, const std::string& pseudonym) {
    // Counting and reporting wait for the replacement to be accepted, so a refused write leaves no
    // trace in the totals or the reverse map.
    if (!pktveil_queue_or_apply_replacement(packet, field, bytes)) return false;
    pktveil_run_context& run = *packet.run;
    ++run.counters.fields_modified;
    pktveil_record_reverse_map(run, c.family.c_str(), field.abbrev,
                               pktveil_transform_kind_name(rule.transform), original.c_str(),
                               pseudonym.c_str());
    return true;
}

// Works on the narrowed characters, so the pseudonym tables hold plain text and the same value
// matches in either byte order. Here n counts units, not bytes, and excludes the trailing zero
// units.
bool patch_utf16(pktveil_packet_context& packet, const pktveil_field_view& field, const pktveil_rule& rule,
                 std::span<const std::uint8_t> bytes, const std::string& narrow, int lane, std::size_t n) {
    pktveil_run_context& run = *packet.run;
    const text_choice c = choose_family(field, rule, narrow);
    std::optional<std::string> p = draw_pseudonym(packet, field, c, narrow);
    if (p && p->size() != n) {
        // A redraw at the exact size is preferred. Cutting is the second choice: a 12-character
        // pseudonym for a 7-unit value keeps its first 7 characters.
        if (auto u = pktveil_generate_unique_text_candidate(run, c.family, narrow, n, narrow, c.opts))
            p = u;
        else if (p->size() > n)
            p->resize(n);
    }
    // Cutting can make two pseudonyms equal, so uniqueness is tested after the size is settled.
    // With more than two units a clash that cannot be redrawn is a failure; with one or two the
    // pseudonym at hand is still used.
    if (p && p->size() == n && *p != narrow && !pktveil_text_anon_is_unique(run, c.family, narrow, *p)) {
        if (auto u = pktveil_generate_unique_text_candidate(run, c.family, narrow, n, narrow, c.opts)) {
            p = u;
        } else if (n > 2) {
            return pktveil_mark_match_failure(
                run, packet.packet_number, &field, "TEXT_REPLACEMENT_UNAVAILABLE",
                "Could not generate a unique replacement for the matched UTF-16 text field.");
        }
    }
    if (!p) p = any_candidate(run, c, narrow, n);
    // A pseudonym still shorter than the value cannot fill the field: nothing beyond it is invented.
    if (!p || p->size() != n) {
        return pktveil_mark_match_failure(
            run, packet.packet_number, &field, "TEXT_REPLACEMENT_UNAVAILABLE",
            "Could not generate a replacement for the matched UTF-16 text field.");
    }
    // Starts as a copy of the whole field, so the zero units after the text survive and the size
    // stays that of the source.
    std::vector<std::uint8_t> wide(bytes.begin(), bytes.end());
    for (std::size_t i = 0; i < n; ++i) {
        // The character goes into the lane it came from and the other byte is cleared: lane 0
        // writes byte 2i, lane 1 writes byte 2i + 1.
        wide[2 * i + static_cast<std::size_t>(lane)] = static_cast<std::uint8_t>((*p)[i]);
        wide[2 * i + static_cast<std::size_t>(1 - lane)] = 0;
    }
    if (std::equal(wide.begin(), wide.end(), bytes.begin())) return false;
    return write_and_report(packet, field, c, rule, wide, narrow, *p);
}

// Zero fill and masks give every value of a length the same bytes by design. They are written as they
// come: the pseudonym tables' uniqueness test, made for pseudonyms that must stay reversible, would
// refuse every value after the first.
bool is_many_to_one(const pktveil_rule& rule) {
    return rule.transform == PKTVEIL_TRANSFORM_ZERO_FILL || rule.transform == PKTVEIL_TRANSFORM_MASKED_TEXT;
}

// Bytes written over `bytes` (its first `text_length` are the value, NUL padding follows). Text keeps
// its characters' lane and class; a zero fill of binary data (a link-layer address, a socket address)
// writes zero bytes over the whole field, which hides it whether or not any byte reads as a letter.
std::vector<std::uint8_t> many_to_one_bytes(const text_choice& c, std::span<const std::uint8_t> bytes,
                                            std::size_t text_length) {
    // Bytes that the branches below do not overwrite, such as NUL padding, stay as they were.
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    std::string narrow;
    int lane = 0;
    std::size_t units = 0;
    // UTF-16 is tested on the whole field, because the bytes 68 00 count as one character plus
    // padding in text_length but as one unit here.
    if (narrow_utf16(bytes, &narrow, &lane, &units)) {
        const std::string p = pktveil_generate_text_replacement(c.family, narrow, 0, c.opts);
        for (std::size_t i = 0; i < units && i < p.size(); ++i)
            out[2 * i + static_cast<std::size_t>(lane)] = static_cast<std::uint8_t>(p[i]);
        return out;
    }
    const std::span<const std::uint8_t> text = bytes.first(text_length);
    const bool readable = std::all_of(text.begin(), text.end(), [](std::uint8_t b) {
        return printable(b) || b == '\t' || b == '\r' || b == '\n';
    });
    // Unreadable data under a mask rule does not stop here; it goes on to the text generator like
    // readable text.
    if (!readable && c.opts.zero_fill) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        return out;
    }
    const std::string p =
        pktveil_generate_text_replacement(c.family, std::string_view(reinterpret_cast<const char*>(text.data()),
                                                                     text.size()),
                                          0, c.opts);
    std::copy(p.begin(), p.end(), out.begin());
    return out;
}

bool patch_many_to_one(pktveil_packet_context& packet, const pktveil_field_view& field, const pktveil_rule& rule,
                       std::span<const std::uint8_t> bytes, std::size_t text_length) {
    pktveil_run_context& run = *packet.run;
    const std::string value(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(text_length));
    const text_choice c = choose_family(field, rule, value);
    const std::vector<std::uint8_t> out = many_to_one_bytes(c, bytes, text_length);
    // Happens when the field is already masked or zeroed. It is then neither written nor counted.
    if (std::equal(out.begin(), out.end(), bytes.begin())) return false;
    if (!pktveil_queue_or_apply_replacement(packet, field, out)) return false;
    ++run.counters.fields_modified;
    // Binary data is reported in hexadecimal: the mapping report's strings end at a NUL byte, which
    // would cut a hardware or socket address short and make different values look alike.
    if (pktveil_map_events_recorded(run)) {
        const std::span<const std::uint8_t> text = bytes.first(text_length);
        // Stricter than the test used for writing: a tab or line break is also reported in
        // hexadecimal. "A" tab "B" appears as 410942, and UTF-16 text does too because of its zero
        // bytes.
        const bool readable = std::all_of(text.begin(), text.end(), [](std::uint8_t b) { return printable(b); });
        const std::span<const std::uint8_t> written = std::span(out).first(text_length);
        pktveil_record_map_event(run, c.family.c_str(), c.family.c_str(), field.abbrev,
                                 pktveil_transform_kind_name(rule.transform), "structured",
                                 readable ? value : pktveil_hex_lower(text),
                                 readable ? std::string(written.begin(), written.end()) : pktveil_hex_lower(written));
    }
    return true;
}

// Step 7: Diameter host names listed by the rules.
bool patch_diameter_host(pktveil_packet_context& packet, const pktveil_field_view& field, bool in_frame) {
    pktveil_run_context& run = *packet.run;
    static constexpr char kFamily[] = "diameter-host";
    // A frame field is handed over as a byte range of the packet. The code below serves secondary
    // sources, whose bytes must be copied out first.
    if (in_frame) {
        return pktveil_replace_text_subrange(packet, field.start, field.start + field.length, field.abbrev,
                                             kFamily, false);
    }
    // Limits the buffer allocated from a length the dissection supplied.
    if (field.length < 1 || field.length > 4096) return false;
    std::vector<std::uint8_t> orig(static_cast<std::size_t>(field.length));
    if (!pktveil_field_copy_source_bytes(field, 0, orig)) return false;
    const std::string value(orig.begin(), orig.end());
    std::optional<std::string> p = pktveil_lookup_or_create_text_mapping(run, kFamily, value, {});
    if (!p) return false;
    std::vector<std::uint8_t> out(p->begin(), p->end());
    if (out.size() != orig.size()) {
        // The mapped name may have another length, but the field cannot grow or shrink. A
        // same-length text derived from it is tried first, then a binary fallback; if both fail
        // the field is left unchanged.
        if (auto f = pktveil_unique_same_length_text_fallback(run, kFamily, value, *p); f && f->size() == orig.size()) {
            out.assign(f->begin(), f->end());
        } else if (auto b = pktveil_unique_binary_fallback(run, kFamily, orig)) {
            out = std::move(*b);
        } else {
            return false;
        }
    }
    if (out == orig) return false;
    if (!pktveil_queue_or_apply_replacement(packet, field, out)) return false;
    ++run.counters.fields_modified;
    const std::string anon(out.begin(), out.end());
    pktveil_record_reverse_map(run, kFamily, field.abbrev, pktveil_transform_name_for_family(kFamily, false),
                               value.c_str(), anon.c_str());
    return true;
}

}  // namespace

bool pktveil_patch_text_field(pktveil_packet_context& packet, const pktveil_field_view& field,
                              const pktveil_rule& rule) {
    pktveil_run_context& run = *packet.run;
    const std::string_view a = field.abbrev != nullptr ? std::string_view(field.abbrev) : std::string_view();
    // The sign checks come before the casts, since a negative start or length would turn into a
    // huge size_t. A zero-length field also counts as not inside.
    const bool inside = field.length > 0 && field.start >= 0 &&
                        pktveil_range_fits(packet.len, static_cast<std::size_t>(field.start),
                                           static_cast<std::size_t>(field.length));
    const bool secondary = pktveil_field_in_secondary_source(field);
    const bool oob = !inside || secondary;
    const bool shows_sip = packet.is_sip != 0 || pktveil_packet_looks_like_sip(packet) || has_sip_marker(packet);

    // Must run before the gating, which refuses every sip. field that is out of frame. When the
    // helper has considered the field its decision is final, even if it wrote nothing.
    if (oob && field.abbrev != nullptr && field.abbrev[0] != '\0') {
        bool considered = false;
        if (pktveil_try_patch_generated_sip_header_value(packet, field, &considered)) return true;
        if (considered) return false;
    }
    if (!passes_sip_gating(packet, field, oob, shows_sip)) return false;

    if (!inside) {
        // In SIP and Diameter packets a field outside the frame is dropped quietly, even if it has
        // a secondary source.
        if (shows_sip || packet.is_diameter) return false;
        // A field of reassembled data may lie past this packet's length: it is read from its own
        // source and written across the packets that carry it, like one that falls inside.
        if (!secondary || field.length <= 0) {
            if (starts_with(a, "http.") || std::any_of(std::begin(kSilentOutside), std::end(kSilentOutside),
                                                       [&](std::string_view s) { return a == s; })) {
                return false;
            }
            return pktveil_mark_unpatchable_span(packet, field, "Text field span is not patchable.");
        }
    }
    // Guards against a dissector offset that does not point at the shown value: writing there
    // would damage unrelated bytes. Secondary fields skip this test since their bytes do not come
    // from the frame.
    if (!secondary && !pktveil_direct_text_field_matches_packet_bytes(packet, field)) {
        if (run.debug_spans) {
            pktveil_diag_debug(
                run, "DIRECT_TEXT_SPAN_MISMATCH", packet.packet_number, field.abbrev, field.start,
                field.length,
                "Direct text field bytes did not match the displayed leaf value; skipped direct patch.");
        }
        return false;
    }
    // A field of reassembled or decoded data is read from its own source; only frame data is in place.
    std::vector<std::uint8_t> copied;
    // A view of either the packet or the copied vector, which is why that vector is declared
    // outside the branch and must live until the write.
    std::span<const std::uint8_t> bytes;
    if (!secondary) {
        bytes = {packet.data + field.start, static_cast<std::size_t>(field.length)};
    } else {
        copied.resize(static_cast<std::size_t>(field.length));
        if (!pktveil_field_copy_source_bytes(field, 0, copied)) {
            return pktveil_mark_unpatchable_span(packet, field, "Text field span is not patchable.");
        }
        bytes = copied;
    }
    // A fixed-size field (the BOOTP server and boot file names) or a NUL-terminated one holds its text
    // followed by NUL bytes: the text is rewritten and the NULs stay. Taken whole, the NULs made a host
    // name "unprintable" and the value was left as it was.
    std::size_t text_length = bytes.size();
    // NULs count as padding only if they run to the end and do not start the field. An 8-byte
    // "boot" with four NULs has text_length 4, while 68 00 69 00 keeps all 4 bytes because text
    // follows the first NUL.
    if (const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
        nul != bytes.begin() && nul != bytes.end() &&
        std::all_of(nul, bytes.end(), [](std::uint8_t b) { return b == 0; })) {
        text_length = static_cast<std::size_t>(nul - bytes.begin());
    }
    const std::span<const std::uint8_t> text = bytes.first(text_length);
    const std::string value(text.begin(), text.end());
    // Comes before the type check so that a value meant to stay is not recorded as a mismatch
    // failure.
    if (value_is_kept(packet, field, value)) return false;
    if (!is_text_like(field, value)) {
        return pktveil_mark_match_failure(run, packet.packet_number, &field, "RULE_TRANSFORM_TYPE_MISMATCH",
                                          "Text anonymization rule matched a non-text field.");
    }
    if ((a == "dns.qry.name" || a == "dns.resp.name") && value.size() == 1 && value[0] == '\0') return false;
    pktveil_range span;
    // Another field may already have rewritten these bytes. Patching them again would replace a
    // pseudonym with a pseudonym and break the recorded mapping.
    if (pktveil_resolve_field_span(packet, field, &span) &&
        pktveil_range_overlaps_patched(packet.patched_ranges, span.start, span.length)) {
        return false;
    }

    // Placed ahead of the UTF-16 and Diameter branches because many_to_one_bytes handles wide text
    // itself and these rules must not reach the uniqueness tests.
    if (is_many_to_one(rule)) return patch_many_to_one(packet, field, rule, bytes, text_length);

    std::string narrow;
    int lane = 0;
    std::size_t units = 0;
    if (narrow_utf16(bytes, &narrow, &lane, &units))
        return patch_utf16(packet, field, rule, bytes, narrow, lane, units);

    if (starts_with(a, "diameter.") && run.rules) {
        const auto& set = run.rules->diameter_hostname_text_fields;
        if (set.find(a) != set.end()) return patch_diameter_host(packet, field, !secondary);
    }

    const text_choice c = choose_family(field, rule, value);
    const std::string& family = c.family;
    // These families produce protocol text or names, so a value with control or non-ASCII bytes is
    // left alone. Other families accept such bytes.
    const bool needs_printable = starts_with(family, "sip-") || starts_with(family, "sdp-") ||
                                 starts_with(family, "diameter-") || starts_with(family, "hostname:") ||
                                 family == "hostname";
    if (needs_printable && !std::all_of(text.begin(), text.end(), printable)) return false;
    // A value without an ASCII letter or digit, such as "-" or "*", identifies nothing and is left
    // as it is.
    if (std::none_of(value.begin(), value.end(), is_alnum)) return false;

    // Stays null unless the table already held this value. The uniqueness test below needs to know
    // this, because a stored pseudonym is already taken by its own entry.
    const std::string* stored = nullptr;
    std::optional<std::string> p = draw_pseudonym(packet, field, c, value, &stored);
    if (!p) p = any_candidate(run, c, value, value.size());
    if (!p) {
        return pktveil_mark_match_failure(run, packet.packet_number, &field, "TEXT_REPLACEMENT_UNAVAILABLE",
                                          "Could not generate a replacement for the matched text field.");
    }
    // Address and structured pseudonyms often differ in length from the value. The redraw asks for
    // exactly value.size() characters; Diameter packets have one further fallback derived from the
    // pseudonym at hand.
    if (p->size() != value.size()) {
        if (auto u =
                pktveil_generate_unique_text_candidate(run, family, value, value.size(), value, c.opts)) {
            p = u;
        } else if (packet.is_diameter) {
            if (auto f = pktveil_unique_same_length_text_fallback(run, family, value, *p)) p = f;
        }
    }
    // An unchanged value (already a pseudonym) needs no uniqueness test: nothing is written.
    const auto unique = [&] {
        // Compares the text and not just the pointer: if the pseudonym was redrawn for size, it no
        // longer is the stored one and takes the ordinary test.
        return stored != nullptr && *stored == *p ? pktveil_stored_text_anon_is_unique(run, family, value, *stored)
                                                  : pktveil_text_anon_is_unique(run, family, value, *p);
    };
    if (p->size() == value.size() && *p != value && !unique()) {
        if (auto u =
                pktveil_generate_unique_text_candidate(run, family, value, value.size(), value, c.opts)) {
            // The replacement comes from a generator that checks uniqueness itself, so it is not
            // tested again.
            p = u;
        } else if (value.size() > 2) {
            return pktveil_mark_match_failure(
                run, packet.packet_number, &field, "TEXT_REPLACEMENT_UNAVAILABLE",
                "Could not generate a unique replacement for the matched text field.");
        }
    }
    // Reached for values that are already pseudonyms. Nothing is written, counted or added to the
    // reverse map.
    if (*p == value) {
        if (run.debug_spans) {
            pktveil_diag_debug(run, "TEXT_NO_CHANGE", packet.packet_number, field.abbrev, field.start,
                               field.length,
                               "Generated replacement was identical to the original field value.");
        }
        return false;
    }
    std::string written = *p;
    // Restores the padding cut off earlier: "boot" in an 8-byte field gets a 4-character pseudonym
    // and four NULs. The report receives the pseudonym without them.
    written.append(bytes.size() - text_length, '\0');
    if (!write_and_report(packet, field, c, rule, as_bytes(written), value, *p)) return false;
    if (run.debug_spans) {
        pktveil_diag_debug(run, "SPAN_PATCH_TEXT", packet.packet_number, field.abbrev, field.start,
                           field.length, "Patched text field.");
    }
    return true;
}
