// XML bodies of SIP messages (3GPP TS 24.229 registration and service bodies), IMPI element values,
// the XML value mask, and JSON string values chosen by their key (3GPP TS 29.571 data types in SBI
// bodies). Documents are scanned, never parsed into a tree: each costs a few linear passes.
#include "payload/xml_json.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/telecom_pseudonym.h"
#include "patch/patch_text.h"
#include "payload/generic.h"
#include "payload/payload_text.h"
#include "payload/recognisers.h"
#include "payload/scanners.h"
#include "payload/sip_headers.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "pipeline/scan_work.h"

namespace {

// Finds identifiers in XML and JSON text inside a packet and hands their byte ranges to the shared
// rewriters. For a SIP body, a mask separates text and telling attribute values from markup, the
// element texts get a second pass, and the IMPI passes come last. For JSON, one scan tracks
// nesting and the key in force, then chooses the treatment of each string by that key. Offsets
// found before a replacement are used again after it, so both paths rely on replacements that keep
// the length of the text.
constexpr const char* kSipGeneric = "sip.payload.generic";

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Looser than the XML grammar: a digit or a hyphen may start a name here, while a dot is accepted
// only after the first byte.
bool name_start(std::uint8_t c) { return pktveil_ascii_is_alnum(c) || c == '-' || c == ':' || c == '_'; }
bool name_byte(std::uint8_t c) { return name_start(c) || c == '.'; }

// Values of these attributes, such as namespace URIs, often contain letters and dots and would
// pass interesting_value. "name" and "xmlns" must match whole, so "username" is not excluded;
// "xmlns:" and "xsi:" match as prefixes.
bool excluded_attribute(std::string_view name) {
    return pktveil_text_ieq(name, "name") || pktveil_text_ieq(name, "xmlns") ||
           (name.size() >= 6 && pktveil_text_ieq(name.substr(0, 6), "xmlns:")) ||
           (name.size() >= 4 && pktveil_text_ieq(name.substr(0, 4), "xsi:"));
}

// An attribute value worth rewriting: a URI, an at sign, a long number, or a dotted name.
bool interesting_value(std::string_view v) {
    if (v.find("sip:") != std::string_view::npos || v.find("sips:") != std::string_view::npos ||
        v.find("tel:") != std::string_view::npos || v.find('@') != std::string_view::npos) {
        return true;
    }
    // Counts the current run of digits, not their total: "12345678" qualifies, "1234-5678" does
    // not. A dot counts only together with a letter, so "1.0" is passed over and "a.example" is
    // taken.
    std::size_t digits = 0;
    bool dot = false;
    bool letter = false;
    for (char ch : v) {
        const auto c = static_cast<std::uint8_t>(ch);
        digits = pktveil_ascii_is_digit(c) ? digits + 1 : 0;
        if (digits >= 8) return true;
        dot = dot || c == '.';
        letter = letter || pktveil_ascii_is_alpha(c);
    }
    return dot && letter;
}

// Whether the header block [start, end) declares an XML body ("c:" or "Content-Type:" naming xml).
bool header_declares_xml(std::span<const std::uint8_t> b, std::size_t start, std::size_t end) {
    std::size_t line = start;
    while (line < end) {
        while (line < end && (b[line] == '\r' || b[line] == '\n')) ++line;
        std::size_t stop = line;
        while (stop < end && b[stop] != '\r' && b[stop] != '\n') ++stop;
        // Zero can stand for "not a content type line" because a real value offset is at least 2,
        // the length of "c:".
        std::size_t value = 0;
        if (stop - line >= 13 && pktveil_bytes_have_at_ci(b, line, stop, "Content-Type:")) {
            value = line + 13;
        } else if (stop - line >= 2 && pktveil_bytes_have_at_ci(b, line, stop, "c:")) {
            value = line + 2;
        }
        // A search within the value also accepts types such as "application/reginfo+xml". A
        // content type without "xml" does not end the search; later lines are still read.
        if (value != 0 && pktveil_bytes_text(b, value, stop).find("xml") != std::string_view::npos) return true;
        line = stop;
    }
    return false;
}

bool contains_at_then_dot(std::string_view v) {
    const std::size_t at = v.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < v.size() &&
           v.find('.', at + 1) != std::string_view::npos;
}

// Element texts between ">" and "<": Call-ID-like values first, then the generic text rewriter.
bool rewrite_element_texts(pktveil_packet_context& pkt, std::size_t body) {
    std::size_t i = body;
    while (i < pkt.len) {
        ++pktveil_scan_steps();
        if (pkt.data[i] != '>') {
            ++i;
            continue;
        }
        std::size_t s = i + 1;
        std::size_t e = s;
        while (e < pkt.len && pkt.data[e] != '<') ++e;
        // Kept before trimming moves e, so the scan resumes at the "<" and not in the trailing
        // white space.
        const std::size_t next = e;
        while (s < e && pktveil_ascii_is_space(pkt.data[s])) ++s;
        while (e > s && pktveil_ascii_is_space(pkt.data[e - 1])) --e;
        if (s < e) {
            if (contains_at_then_dot(pktveil_bytes_text(pkt.bytes(), s, e)) &&
                !pktveil_rewrite_call_id_value(pkt, u32(s), u32(e), kSipGeneric)) {
                return false;
            }
            if (!pktveil_rewrite_generic_text_fragments_in_range(pkt, u32(s), u32(e), kSipGeneric)) return false;
        }
        i = next;
    }
    return true;
}

// Looks only at the start of the value and ignores case; a bare "sip:" with nothing behind it also
// counts.
bool uri_like(std::string_view v) {
    return (v.size() > 3 && (pktveil_text_ieq(v.substr(0, 4), "sip:") || pktveil_text_ieq(v.substr(0, 4), "tel:"))) ||
           (v.size() > 4 && pktveil_text_ieq(v.substr(0, 5), "sips:"));
}

// "imsi-", "msisdn-", "imei-" and "imeisv-" followed by digits only: the digits in their family.
bool rewrite_prefixed_number(pktveil_packet_context& pkt, std::size_t vs, std::size_t ve, const char* field) {
    struct prefix {
        std::string_view text;
        const char* family;
    };
    // The hyphen is part of each prefix, so "imeisv-" is not caught by "imei-" and the order of
    // entries does not matter. Both share one family.
    static constexpr prefix kPrefixes[] = {
        {"imsi-", "imsi:json"}, {"msisdn-", "msisdn:json"}, {"imei-", "imei:json"}, {"imeisv-", "imei:json"}};
    const std::string_view v = pktveil_bytes_text(pkt.bytes(), vs, ve);
    for (const prefix& p : kPrefixes) {
        if (v.size() <= p.text.size() || !pktveil_text_ieq(v.substr(0, p.text.size()), p.text)) continue;
        const std::string_view digits = v.substr(p.text.size());
        // Only the digits are replaced: in "imsi-001010123456789" the range starts 5 bytes in and
        // the prefix stays. A prefix followed by anything but digits is no match, and the value is
        // left to the key rules.
        if (!pktveil_text_is_all_digits(digits)) continue;
        (void)pktveil_payload_replace(pkt, u32(vs + p.text.size()), u32(ve), field, p.family, true);
        return true;
    }
    return false;
}

bool all_digits_of_length(std::string_view v, std::size_t least, std::size_t most) {
    return v.size() >= least && v.size() <= most && pktveil_text_is_all_digits(v);
}

// An MCC and MNC of one JSON object replaced by the digits of one PLMN pseudonym (each part where it
// stands, each written only when it changes).
void rewrite_plmn_pair(pktveil_packet_context& pkt, std::size_t mcc, std::size_t mnc, std::size_t mnc_end,
                       const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    // Copies the digits out of the packet, since the edits below overwrite them and the reverse
    // map still needs the old ones. The MCC must be exactly three bytes long: "001" and "01"
    // become "00101".
    std::string digits(pktveil_bytes_text(b, mcc, mcc + 3));
    digits += pktveil_bytes_text(b, mnc, mnc_end);
    const std::optional<std::string> pseudonym = pktveil_lookup_or_create_plmn_mapping(*pkt.run, digits);
    // The pseudonym is cut after its third digit and written over both parts, so it must have as
    // many digits as the original pair.
    if (!pseudonym || pseudonym->size() != digits.size() || *pseudonym == digits) return;
    const auto as_bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    const std::string_view p(*pseudonym);
    bool wrote = false;
    if (p.substr(0, 3) != digits.substr(0, 3)) {
        wrote = pktveil_apply_packet_edit(pkt, field, static_cast<int>(mcc), as_bytes(p.substr(0, 3))) || wrote;
    }
    if (p.substr(3) != std::string_view(digits).substr(3)) {
        wrote = pktveil_apply_packet_edit(pkt, field, static_cast<int>(mnc), as_bytes(p.substr(3))) || wrote;
    }
    // However many of the two parts were written, the pair counts as one modified field and gets
    // one reverse map entry, holding the joined digits.
    if (!wrote) return;
    ++pkt.run->counters.fields_modified;
    pktveil_record_reverse_map(*pkt.run, "plmn", field, "pseudonymize_plmn", digits.c_str(), pseudonym->c_str());
}

// One level of the JSON scan: an object or array, with the key of an array whose values have none.
struct json_level {
    std::uint32_t id = 0;   // identity of the innermost object, so that an "mnc" pairs only in its object
    bool array = false;
    bool has_array_key = false;
    // Range of the key in the packet's bytes, meaningful only while has_array_key is set.
    std::uint32_t key_start = 0, key_end = 0;
};

}  // namespace

void pktveil_build_xml_value_mask(std::span<const std::uint8_t> b, std::uint32_t start, std::uint32_t end,
                                  std::span<std::uint8_t> mask) {
    // The mask is indexed by the same offsets as the bytes, so the range is cut to the shorter of
    // the two. Entries are only ever set to 1; the caller must pass a zeroed mask.
    end = std::min<std::uint32_t>(end, static_cast<std::uint32_t>(std::min(b.size(), mask.size())));
    bool in_tag = false;
    std::uint8_t quote = 0;
    bool quoted_marked = false;
    // The first name inside a tag is the element's; names after it are taken as attributes.
    bool element_seen = false;
    // Set by "=" once an attribute name is known, so that a quote opens a value only where one is
    // expected.
    bool armed = false;
    std::size_t attr_start = 0;
    std::size_t attr_end = 0;   // remembered attribute name; kept across tags
    for (std::size_t i = start; i < end; ++i) {
        ++pktveil_scan_steps();
        const std::uint8_t c = b[i];
        // Inside quotes only the same quote character ends the value; "<", ">" and the other kind
        // of quote are plain content.
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (quoted_marked) {
                mask[i] = 1;
            }
            continue;
        }
        if (!in_tag) {
            if (c == '<') {
                in_tag = true;
                quoted_marked = false;
                armed = false;
                element_seen = false;
            } else {
                mask[i] = 1;
            }
            continue;
        }
        if (c == '>') {
            in_tag = false;
            armed = false;
            element_seen = false;
        } else if ((c == '"' || c == '\'') && armed) {
            // Looks ahead to judge the whole value before its first byte is marked. i stays at the
            // opening quote, and the loop then marks the content byte by byte. With no closing
            // quote the content runs to end.
            std::size_t close = i + 1;
            while (close < end && b[close] != c) ++close;
            pktveil_scan_steps() += close - i;
            const std::string_view name = pktveil_bytes_text(b, attr_start, attr_end);
            const std::string_view content = pktveil_bytes_text(b, i + 1, close);
            quoted_marked = !name.empty() && !excluded_attribute(name) && !content.empty() && interesting_value(content);
            quote = c;
            armed = false;
        } else if (c == '=') {
            armed = element_seen && attr_end > attr_start;
        } else if (name_start(c)) {
            std::size_t stop = i + 1;
            while (stop < end && name_byte(b[stop])) ++stop;
            if (!element_seen) {
                element_seen = true;
            } else {
                attr_start = i;
                attr_end = stop;
            }
            // Stops one byte short because the for loop adds one, so the byte behind the name,
            // perhaps "=" or ">", is still examined.
            i = stop - 1;
        }
    }
}

// Works on the body that follows the header block. A missing body, or one that does not open with
// "<" after white space, is left alone and counts as success; false comes only from a failed
// rewrite step.
bool pktveil_apply_sip_xml_body_rewrites(pktveil_packet_context& pkt, std::uint32_t message_start,
                                         std::uint32_t header_end) {
    if (pkt.data == nullptr || header_end >= pkt.len) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::uint32_t body = header_end;
    while (body < pkt.len && pktveil_ascii_is_space(b[body])) ++body;
    if (body >= pkt.len || b[body] != '<') return true;
    // Either the headers or an opening "<?xml" is enough. The std::min keeps the header range
    // valid when message_start lies behind header_end.
    const bool xml = header_declares_xml(b, std::min(message_start, header_end), header_end) ||
                     (pkt.len - body >= 5 && pktveil_bytes_have_at(b, body, pkt.len, "<?xml"));
    // Markup stays; text content and identifier-like attribute values go to the generic rewriter. A body
    // that only opens with "<" gets the IMPI passes below and nothing else.
    if (xml) {
        // The mask is built once, before the first write, and then read while the packet changes,
        // so its offsets must stay true throughout the loop.
        std::vector<std::uint8_t> mask(pkt.len, 0);
        pktveil_build_xml_value_mask(b, body, pkt.len, mask);
        std::uint32_t i = body;
        while (i < pkt.len) {
            while (i < pkt.len && mask[i] == 0) ++i;
            std::uint32_t stop = i;
            while (stop < pkt.len && mask[stop] != 0) ++stop;
            if (i < stop && !pktveil_rewrite_generic_text_fragments_in_range(pkt, i, stop, kSipGeneric)) return false;
            i = stop;
        }
        if (!rewrite_element_texts(pkt, body)) return false;
    }
    if (!pktveil_rewrite_sip_xml_impi_values(pkt, body, pkt.len, kSipGeneric)) return false;
    return pktveil_rewrite_3gpp_impi_literals_in_range(pkt, body, pkt.len, kSipGeneric);
}

bool pktveil_rewrite_sip_xml_impi_values(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                         const char* field) {
    if (pkt.data == nullptr || start >= end || end > pkt.len) return true;
    std::size_t i = start;
    // Six bytes are the shortest complete tag, "<impi>". i does not pass end, so the subtraction
    // cannot wrap.
    while (end - i >= 6) {
        ++pktveil_scan_steps();
        // Only the beginning of the name is compared, so longer element names starting with "impi"
        // match as well; "</impi>" does not, because of its slash.
        if (pkt.data[i] != '<' || !pktveil_bytes_have_at_ci(pkt.bytes(), i + 1, end, "impi")) {
            ++i;
            continue;
        }
        // Starts behind "<impi" and runs to ">", which steps over the rest of the name and any
        // attributes.
        std::size_t close = i + 5;
        while (close < end && pkt.data[close] != '>') ++close;
        pktveil_scan_steps() += close - i;
        if (close >= end) return true;
        const std::size_t vs = close + 1;
        std::size_t ve = vs;
        while (ve < end && pkt.data[ve] != '<') ++ve;
        const std::string_view v = pktveil_bytes_text(pkt.bytes(), vs, ve);
        if (contains_at_then_dot(v)) {
            const std::size_t at = vs + v.find('@');
            (void)pktveil_payload_replace(pkt, u32(vs), u32(at), field, "identifier:sip-line", false);
            (void)pktveil_payload_replace(pkt, u32(at + 1), u32(ve), field, "hostname:sip-line", false);
        } else if (!v.empty()) {
            (void)pktveil_rewrite_generic_sip_value_range(pkt, u32(vs), u32(ve), field);
        }
        i = ve;
    }
    return true;
}

bool pktveil_json_key_contains(std::string_view key, std::string_view pattern) {
    if (pattern.empty()) return true;
    // Writing the bound as a sum avoids an unsigned subtraction that would wrap when the pattern
    // is longer than the key.
    for (std::size_t i = 0; i + pattern.size() <= key.size(); ++i) {
        if (pktveil_text_ieq(key.substr(i, pattern.size()), pattern)) return true;
    }
    return false;
}

// The steps run in a fixed order: a host behind "://" under any key, then prefixed numbers, then
// the key groups, of which the first match decides. Ranges that are empty or out of bounds are
// ignored and return true.
bool pktveil_rewrite_json_value_by_key(pktveil_packet_context& pkt, std::uint32_t vs, std::uint32_t ve,
                                       const char* field, std::uint32_t ks, std::uint32_t ke) {
    if (pkt.data == nullptr || vs >= ve || ve > pkt.len || ks > ke || ke > pkt.len) return true;
    // The key is read before anything is written: it could lie inside a range a scanner rewrites.
    const std::string key(pktveil_bytes_text(pkt.bytes(), ks, ke));
    // Reads the bytes anew on each call, so that later tests see what earlier steps wrote.
    const auto value = [&] { return pktveil_bytes_text(pkt.bytes(), vs, ve); };
    if (value().find("://") != std::string_view::npos &&
        !pktveil_rewrite_host_inside_uri_value(pkt, vs, ve, field)) {
        return false;
    }
    // These parts are replaced only as a pair, which pktveil_rewrite_json_strings does itself; a
    // value passed here alone stays as it is.
    if (pktveil_text_ieq(key, "mcc") || pktveil_text_ieq(key, "mnc")) return true;
    if (rewrite_prefixed_number(pkt, vs, ve, field)) return true;
    // Patterns match anywhere in the key, regardless of case, so "callbackUri" falls under "uri".
    const auto has = [&](std::initializer_list<std::string_view> patterns) {
        for (std::string_view p : patterns) {
            if (pktveil_json_key_contains(key, p)) return true;
        }
        return false;
    };
    // Comes before the host group, so a key such as "hostUri" is handled as a URI.
    if (has({"uri", "url"})) {
        if (!pktveil_rewrite_host_inside_uri_value(pkt, vs, ve, field) ||
            !pktveil_rewrite_ip_literals_in_range(pkt, vs, ve, field) ||
            !pktveil_rewrite_hostname_literals_in_range(pkt, vs, ve, field)) {
            return false;
        }
        // A value that is no URI after all is no failure.
        if (uri_like(value())) (void)pktveil_rewrite_uri_like_token(pkt, vs, ve, field);
        return true;
    }
    if (has({"apn", "dnn"})) {
        if (uri_like(value())) {
            (void)pktveil_rewrite_uri_like_token(pkt, vs, ve, field);
            return true;
        }
        return pktveil_payload_replace(pkt, vs, ve, field, "dnn", false);
    }
    if (has({"fqdn", "realm", "host", "domain", "gpsi", "subscriberidentifier", "servedpei", "nfsetid"})) {
        if (uri_like(value())) {
            (void)pktveil_rewrite_uri_like_token(pkt, vs, ve, field);
            return true;
        }
        if (!pktveil_rewrite_ip_literals_in_range(pkt, vs, ve, field)) return false;
        const std::string_view v = value();
        // A dot, at sign or hyphen selects the host name family: "nrf1.example" goes there, while
        // "amf01" becomes a plain identifier.
        const bool host = v.find_first_of(".@-") != std::string_view::npos;
        return pktveil_payload_replace(pkt, vs, ve, field, host ? "hostname:json" : "identifier:json", false);
    }
    return true;
}

// Makes one pass over the text and tells a key from a value by the ":" behind the closing quote.
// Broken nesting is tolerated, and an unterminated string ends the scan with success.
bool pktveil_rewrite_json_strings(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                  const char* field) {
    if (pkt.data == nullptr || start >= end || end > pkt.len) return true;
    // Taken once and read to the end while the rewriters change the packet, so the buffer must
    // neither move nor change length during the scan.
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::vector<json_level> levels(1);   // the document's top level
    std::uint32_t next_id = 1;
    // The key whose ":" came last, waiting for its value.
    bool pending = false;
    std::uint32_t pending_ks = 0, pending_ke = 0;
    // A remembered MCC: its value range and the object it stands in.
    bool have_mcc = false;
    std::uint32_t mcc_at = 0, mcc_object = 0;
    std::uint32_t i = start;
    while (i < end) {
        ++pktveil_scan_steps();
        const std::uint8_t c = b[i];
        if (c == '{' || c == '[') {
            json_level level;
            level.array = c == '[';
            // Every object and array takes a fresh number, and none is reused, so an MCC in one
            // list element cannot pair with an MNC in the next.
            level.id = next_id++;
            // The strings of an array share its key: in "fqdnList": ["a.example", "b.example"]
            // both are treated as values of "fqdnList". An object or a nested array inside it does
            // not inherit the key.
            if (level.array && pending) {
                level.has_array_key = true;
                level.key_start = pending_ks;
                level.key_end = pending_ke;
            }
            levels.push_back(level);
            pending = false;
            ++i;
            continue;
        }
        if (c == '}' || c == ']') {
            // The bottom level stays, so levels.back() is valid for a string at any point.
            if (levels.size() > 1) levels.pop_back();   // a stray close is ignored
            pending = false;
            ++i;
            continue;
        }
        if (c != '"') {
            // A number, true, false or null uses up the waiting key, so that a later string is not
            // taken for its value; white space and ":" keep it waiting.
            if (!pktveil_ascii_is_space(c) && c != ':' && c != ',') pending = false;
            if (c == ',') pending = false;
            ++i;
            continue;
        }
        // A string: up to the closing quote, a backslash escaping the next byte.
        const std::uint32_t s = i + 1;
        std::uint32_t e = s;
        while (e < end && b[e] != '"') e += b[e] == '\\' ? 2 : 1;
        // A backslash as the last byte moves e one past end, which this test covers too.
        if (e >= end) break;   // unterminated: nothing more to read
        std::uint32_t after = e + 1;
        while (after < end && pktveil_ascii_is_space(b[after])) ++after;
        pktveil_scan_steps() += after - s;
        if (after < end && b[after] == ':') {
            pending = true;
            pending_ks = s;
            pending_ke = e;
            i = after + 1;
            continue;
        }
        const json_level& level = levels.back();
        std::uint32_t ks = 0, ke = 0;
        bool keyed = false;
        // A key directly before the string wins over the key of the surrounding array.
        if (pending) {
            ks = pending_ks;
            ke = pending_ke;
            keyed = true;
        } else if (level.array && level.has_array_key) {
            ks = level.key_start;
            ke = level.key_end;
            keyed = true;
        }
        pending = false;
        const std::string_view key = keyed ? pktveil_bytes_text(b, ks, ke) : std::string_view();
        const std::string_view value = pktveil_bytes_text(b, s, e);
        if (keyed && pktveil_text_ieq(key, "mcc")) {
            // An "mcc" that is not exactly three digits also clears the one remembered before, so
            // a later MNC cannot pair with an outdated value.
            have_mcc = all_digits_of_length(value, 3, 3);
            mcc_at = s;
            mcc_object = level.id;
        } else if (keyed && pktveil_text_ieq(key, "mnc")) {
            // The MCC must have come earlier in the same object. In {"mcc":"001","mnc":"01"} both
            // parts are rewritten together when "01" is reached, and the MCC is then spent.
            if (have_mcc && mcc_object == level.id && all_digits_of_length(value, 2, 3)) {
                rewrite_plmn_pair(pkt, mcc_at, s, e, field);
                have_mcc = false;
            }
        } else if (keyed) {
            // A string without a key gives no hint of its meaning, so the branch after this one
            // looks only for IP addresses and host names.
            if (!pktveil_rewrite_json_value_by_key(pkt, s, e, field, ks, ke)) return false;
        } else if (!pktveil_rewrite_ip_literals_in_range(pkt, s, e, field) ||
                   !pktveil_rewrite_hostname_literals_in_range(pkt, s, e, field)) {
            return false;
        }
        i = e + 1;
    }
    return true;
}
