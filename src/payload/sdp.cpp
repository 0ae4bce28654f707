// SDP lines (RFC 8866 section 5): "o=" and "c=" addresses and session identifiers, "a=" attribute values
// by name (ICE candidates of RFC 8839, fingerprints of RFC 8122, SSRCs of RFC 5576, media-stream ids),
// and addresses written after "IP4 " or "IP6 " anywhere else.
#include "payload/sdp.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "payload/payload_text.h"
#include "payload/recognisers.h"
#include "payload/scanners.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "slicing/slicing.h"

namespace {

// Replaces identifying values in SDP text inside the packet while the grammar around them stays.
// The body walker cuts a range into lines and sends "o=", "c=" and "a=" values to their rewriters;
// the attribute rewriter then chooses by name, with the generic token pass as its fallback.
// Offsets count from the start of the packet throughout, and a false result from a line or
// attribute rewriter ends the work and is handed up. The inline payload entry is separate: it
// looks for a sign of SDP in the transport payload and rewrites addresses alone.
constexpr const char* kOwnerField = "sdp.owner";
constexpr const char* kConnectionField = "sdp.connection_info";
constexpr const char* kAttributeField = "sdp.media_attribute.value";
constexpr std::string_view kAttrIdFamily = "identifier:sdp-attr";
constexpr std::string_view kAttrHostFamily = "hostname:sdp-attr";

// Tokens with protocol meaning, never rewritten (any case, exact length). Besides directions, roles,
// candidate types, media kinds, transports and hash names, the network and address types of RFC 8866
// and the RTCP feedback keywords of RFC 4585, RFC 5104 and RFC 8888 appear as bare words in attribute
// values ("a=rtcp:9 IN IP4 ...", "a=rtcp-fb:96 nack pli"); rewriting them would unmake the description.
constexpr std::string_view kSafeTokens[] = {
    "qos",       "curr",       "des",          "conf",         "local",       "remote",   "e2e",
    "mandatory", "optional",   "none",         "sendrecv",     "sendonly",    "recvonly", "inactive",
    "failure",   "success",    "unknown",      "alert",        "new",         "existing", "active",
    "passive",   "actpass",    "host",         "srflx",        "prflx",       "relay",    "typ",
    "raddr",     "rport",      "tcptype",      "generation",   "network-id",  "network-cost", "udp",
    "tcp",       "tls",        "audio",        "video",        "text",        "application", "message",
    "data",      "bundle",     "fid",          "wms",          "sha-1",       "sha-224",  "sha-256",
    "sha-384",   "sha-512",    "md5",          "trickle",      "rst",         "renomination",
    // Network and address types; RTCP feedback types and parameters.
    "in",        "ip4",        "ip6",          "nack",         "pli",         "sli",      "rpsi",
    "app",       "ack",        "ccm",          "fir",          "tmmbr",       "tstr",     "vbcm",
    "trr-int",   "goog-remb",  "transport-cc", "ccfb"};

// Only what follows the colon of such a pair is replaced: "cname:ab12" keeps "cname:" and has
// "ab12" rewritten.
constexpr std::string_view kNamedValuePrefixes[] = {"cname", "label", "mslabel", "msi", "msid",
                                                    "mid",   "rid",   "ufrag",   "pwd"};

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

struct token {
    std::size_t start, end;
};

bool is_safe_token(std::string_view t) {
    for (std::string_view s : kSafeTokens) {
        if (pktveil_text_ieq(t, s)) return true;
    }
    // Header-extension and other registered names (RFC 8285 "urn:ietf:params:...").
    return t.size() > 4 && pktveil_text_ieq(t.substr(0, 4), "urn:");
}

// Up to `most` white-space separated tokens of [start, end).
std::vector<token> split_tokens(std::span<const std::uint8_t> b, std::size_t start, std::size_t end,
                                std::size_t most) {
    std::vector<token> out;
    std::size_t i = start;
    // The bound makes a full result mean "at least this many": an origin line with seven words
    // still gives six tokens, and the seventh is not looked at.
    while (i < end && out.size() < most) {
        while (i < end && pktveil_ascii_is_space(b[i])) ++i;
        if (i >= end) break;
        std::size_t e = i;
        while (e < end && !pktveil_ascii_is_space(b[e])) ++e;
        out.push_back({i, e});
        i = e;
    }
    return out;
}

// False also covers an empty range, and the rewriters answer it with true, meaning nothing to do.
// That lets them pass on what remains after a first token without testing whether anything
// remains.
bool in_packet(const pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end) {
    return pkt.data != nullptr && start < end && end <= pkt.len;
}

// An address token: a dotted quad or an IPv6 literal in the SDP owner family, else host names in it.
bool rewrite_address(pktveil_packet_context& pkt, token t, const char* field) {
    // Owner and connection lines share these two families and differ only in the field name, so an
    // address that stands in both is looked up under one family.
    const std::string_view v = pktveil_bytes_text(pkt.bytes(), t.start, t.end);
    if (pktveil_text_is_ipv4_literal(v)) return pktveil_payload_replace(pkt, u32(t.start), u32(t.end), field, "ipv4:sdp-owner", false);
    if (pktveil_text_is_ipv6_literal(v)) return pktveil_payload_replace(pkt, u32(t.start), u32(t.end), field, "ipv6:sdp-owner", false);
    return pktveil_rewrite_hostname_literals_in_range(pkt, u32(t.start), u32(t.end), field);
}

bool opaque(pktveil_packet_context& pkt, std::size_t start, std::size_t end, std::string_view id_family,
            std::string_view host_family) {
    return pktveil_rewrite_generic_opaque_value(pkt, u32(start), u32(end), kAttributeField, id_family, host_family);
}

// Name of the "a=" line value [start, end): up to the first colon or white space.
struct attribute {
    std::string_view name;
    std::size_t value_start = 0, value_end = 0;
    // Stays false for an empty name and for a flag such as "sendrecv". A valid result can still
    // hold an empty value, so the caller compares the two offsets as well.
    bool valid = false;
};

attribute split_attribute(std::span<const std::uint8_t> b, std::size_t start, std::size_t end) {
    attribute a;
    std::size_t stop = start;
    while (stop < end && b[stop] != ':' && !pktveil_ascii_is_space(b[stop])) ++stop;
    if (stop == start || stop == end) return a;   // empty name, or a flag attribute without value
    a.name = pktveil_bytes_text(b, start, stop);
    std::size_t vs = stop + 1;
    while (vs < end && pktveil_ascii_is_space(b[vs])) ++vs;
    std::size_t ve = end;
    while (ve > vs && pktveil_ascii_is_space(b[ve - 1])) --ve;
    a.value_start = vs;
    a.value_end = ve;
    a.valid = true;
    return a;
}

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (pktveil_text_ieq(name, n)) return true;
    }
    return false;
}

// The first token of [start, end) and the position after it.
token first_token(std::span<const std::uint8_t> b, std::size_t start, std::size_t end) {
    std::size_t s = start;
    while (s < end && pktveil_ascii_is_space(b[s])) ++s;
    std::size_t e = s;
    while (e < end && !pktveil_ascii_is_space(b[e])) ++e;
    return {s, e};
}

int hex_value(std::uint8_t c) {
    if (pktveil_ascii_is_digit(c)) return c - '0';
    return pktveil_ascii_lower(c) - 'a' + 10;
}

}  // namespace

bool pktveil_rewrite_sdp_body_lines_in_range(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end) {
    if (!in_packet(pkt, start, end)) return true;
    // The range is expected to begin at the start of a line, because the kind is read from the
    // first byte and the "=" from the second.
    std::size_t line = start;
    while (line < end) {
        std::size_t stop = line;
        while (stop < end && pkt.data[stop] != '\n') ++stop;
        // Taken before the carriage return is cut off, so the step passes the line feed. After a
        // last line without one this is `end` + 1, which ends the loop.
        const std::size_t next = stop + 1;
        if (stop > line && pkt.data[stop - 1] == '\r') --stop;
        if (stop - line >= 2 && pkt.data[line + 1] == '=') {
            const std::uint8_t kind = pkt.data[line];
            std::size_t vs = line + 2;
            while (vs < stop && pktveil_ascii_is_space(pkt.data[vs])) ++vs;
            // Other kinds, such as "m=" and "s=", match none of the three tests and stay as they
            // are. A value that is all white space gives an empty range, which the rewriters
            // accept.
            bool ok = true;
            if (kind == 'o') ok = pktveil_rewrite_sdp_owner_line_value(pkt, u32(vs), u32(stop));
            if (kind == 'c') ok = pktveil_rewrite_sdp_connection_line_value(pkt, u32(vs), u32(stop));
            if (kind == 'a') ok = pktveil_rewrite_sdp_attribute_line_value(pkt, u32(vs), u32(stop));
            if (!ok) return false;
        }
        line = next;
    }
    return true;
}

bool pktveil_rewrite_sdp_owner_line_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end) {
    if (!in_packet(pkt, start, end)) return true;
    const std::vector<token> t = split_tokens(pkt.bytes(), start, end, 6);
    // The username is the caller's user name more often than "-": it takes the pseudonym its SIP URI
    // user part takes, so that no user survives in the body of a message whose headers lost it.
    if (!t.empty()) {
        const std::string_view user = pktveil_bytes_text(pkt.bytes(), t[0].start, t[0].end);
        if (user.find_first_not_of("0123456789") == std::string_view::npos) {
            (void)pktveil_payload_replace_subscriber_number(pkt, u32(t[0].start), u32(t[0].end), kOwnerField);
        } else if (user != "-") {
            (void)pktveil_payload_replace(pkt, u32(t[0].start), u32(t[0].end), kOwnerField, "sip-user:sip-line",
                                          false);
        }
    }
    for (std::size_t k = 1; k <= 2 && k < t.size(); ++k) {
        if (!pktveil_rewrite_generic_opaque_value(pkt, u32(t[k].start), u32(t[k].end), kOwnerField,
                                                  "identifier:sdp-owner", kAttrHostFamily)) {
            return false;
        }
    }
    // With fewer than six tokens the line is incomplete and its last one need not be the address,
    // so none is rewritten as such.
    return t.size() == 6 ? rewrite_address(pkt, t[5], kOwnerField) : true;
}

bool pktveil_rewrite_sdp_connection_line_value(pktveil_packet_context& pkt, std::uint32_t start,
                                               std::uint32_t end) {
    if (!in_packet(pkt, start, end)) return true;
    const std::vector<token> t = split_tokens(pkt.bytes(), start, end, 3);
    return t.size() == 3 ? rewrite_address(pkt, t[2], kConnectionField) : true;
}

bool pktveil_rewrite_sdp_attribute_line_value(pktveil_packet_context& pkt, std::uint32_t start,
                                              std::uint32_t end) {
    if (!in_packet(pkt, start, end)) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    const attribute a = split_attribute(b, start, end);
    if (!a.valid || a.value_start >= a.value_end) return true;
    const std::uint32_t vs = u32(a.value_start);
    const std::uint32_t ve = u32(a.value_end);
    if (pktveil_text_ieq(a.name, "candidate")) return pktveil_rewrite_sdp_candidate_value(pkt, vs, ve);
    if (pktveil_text_ieq(a.name, "fingerprint")) return pktveil_rewrite_sdp_fingerprint_value(pkt, vs, ve);
    if (pktveil_text_ieq(a.name, "ssrc")) return pktveil_rewrite_sdp_ssrc_value(pkt, vs, ve);
    // With is_h248_m3ua_bctp set, every attribute name left at this point ends in this branch, so
    // the name tests further down apply only to other packets.
    if (pkt.is_h248_m3ua_bctp || name_in(a.name, {"fmtp", "rtpmap"})) {
        // Gateway control and codec lines carry addresses and URIs at most.
        if (!pktveil_rewrite_ip_literals_in_range(pkt, vs, ve, kAttributeField)) return false;
        if (!pkt.is_h248_m3ua_bctp && !pktveil_rewrite_hostname_literals_in_range(pkt, vs, ve, kAttributeField)) {
            return false;
        }
        return pktveil_rewrite_uri_tokens_in_range(pkt, vs, ve, kAttributeField);
    }
    if (name_in(a.name, {"des", "curr", "conf"})) return pktveil_rewrite_sdp_generic_tokens_in_range(pkt, vs, ve, 0);
    if (pktveil_text_ieq(a.name, "ssrc-group")) {
        // The semantics ("FID", "FEC") stay; the SSRCs take the pseudonyms of their "a=ssrc" lines.
        for (const token t : split_tokens(b, first_token(b, vs, ve).end, ve, ve - vs)) {
            // Goes to the opaque rewriter directly, as the "a=ssrc" id does. The generic pass
            // would use the attribute family instead and keep digit-only ids of five characters or
            // fewer, so the group could stop matching its SSRC lines.
            if (!opaque(pkt, t.start, t.end, "identifier:sdp-ssrc", kAttrHostFamily)) return false;
        }
        return true;
    }
    // Mode 1 is also what the "a=mid" branch uses: in "group:BUNDLE 0 1" the digits stay, as they
    // do in "mid:0", while a seven-digit id is handed over for replacement in both.
    if (pktveil_text_ieq(a.name, "group")) {
        // The semantics ("BUNDLE", "LS") stay.
        return pktveil_rewrite_sdp_generic_tokens_in_range(pkt, u32(first_token(b, vs, ve).end), ve, 1);
    }
    if (name_in(a.name, {"ice-ufrag", "ice-pwd"})) {
        // ICE credentials (RFC 8839 section 5.4) are letters, digits, "+" and "/": one opaque value, also
        // when it holds the "/" that keeps other tokens.
        const token value = first_token(b, vs, ve);
        // The identifier family is passed twice, so a credential that looks like a host name is
        // not offered the host family.
        return opaque(pkt, value.start, value.end, kAttrIdFamily, kAttrIdFamily);
    }
    if (name_in(a.name, {"identity", "tls-id", "mid", "label", "mslabel", "rid"})) {
        return pktveil_rewrite_sdp_generic_tokens_in_range(pkt, vs, ve, 1);
    }
    if (name_in(a.name, {"msi", "msid"})) {
        const token first = first_token(b, vs, ve);
        // The first id is handed over whatever its shape; what follows goes through the generic
        // pass, where a bare word such as "audio" stays.
        if (!opaque(pkt, first.start, first.end, kAttrIdFamily, kAttrHostFamily)) return false;
        return pktveil_rewrite_sdp_generic_tokens_in_range(pkt, u32(first.end), ve, 1);
    }
    return pktveil_rewrite_sdp_generic_tokens_in_range(pkt, vs, ve, 0);
}

bool pktveil_rewrite_sdp_candidate_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end) {
    if (!in_packet(pkt, start, end)) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    const std::vector<token> t = split_tokens(b, start, end, SIZE_MAX);
    // foundation component transport priority address port [keyword value]...
    if (!t.empty() && !opaque(pkt, t[0].start, t[0].end, "identifier:sdp-candidate", kAttrHostFamily)) return false;
    if (t.size() > 4 && !opaque(pkt, t[4].start, t[4].end, "identifier:sdp-candidate", kAttrHostFamily)) return false;
    // Keyword pairs start at index 6, and `k` + 1 has to exist for a value. In the example above
    // "raddr" is token 8: its value, token 9, is handed over and the extra step moves on to 10.
    // Other words advance by one, so "srflx" is tested as a keyword too and matches nothing.
    for (std::size_t k = 6; k + 1 < t.size(); ++k) {
        const std::string_view keyword = pktveil_bytes_text(b, t[k].start, t[k].end);
        const token value = t[k + 1];
        bool ok = true;
        if (pktveil_text_ieq(keyword, "raddr")) {
            ok = opaque(pkt, value.start, value.end, kAttrHostFamily, kAttrHostFamily);
            ++k;
        } else if (pktveil_text_ieq(keyword, "ufrag")) {
            ok = opaque(pkt, value.start, value.end, "identifier:sdp-candidate", kAttrHostFamily);
            ++k;
        }
        if (!ok) return false;
    }
    return true;
}

// Keeps the hash name and replaces the digest byte for byte through a bytes mapping, so that
// length, separators and letter case survive; a value of another shape goes to the opaque
// rewriter. Needs pkt.run to be set, as the mapping and the counter are reached through it.
bool pktveil_rewrite_sdp_fingerprint_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end) {
    if (!in_packet(pkt, start, end)) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    const token hash = first_token(b, start, end);
    std::size_t fs = hash.end;
    while (fs < end && pktveil_ascii_is_space(b[fs])) ++fs;
    std::size_t fe = end;
    while (fe > fs && pktveil_ascii_is_space(b[fe - 1])) --fe;
    if (fs >= fe) return true;
    // A copy, since the byte view shows the packet itself and the edit below overwrites it; the
    // reverse map still needs the old text afterwards.
    const std::string original(pktveil_bytes_text(b, fs, fe));
    std::string digits;
    bool shape = true;
    bool upper = false;
    for (char ch : original) {
        const auto c = static_cast<std::uint8_t>(ch);
        // Separators are dropped for the lookup only: "AB:CD:12" gives the bytes AB CD 12. The
        // same digest in lower case or with "-" gives the same bytes, hence the same mapping key.
        if (pktveil_ascii_is_hex(c)) {
            digits.push_back(static_cast<char>(c));
            upper = upper || (c >= 'A' && c <= 'F');
        } else if (c != ':' && c != '-') {
            shape = false;
        }
    }
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> pseudonym;
    if (shape && digits.size() >= 4 && digits.size() % 2 == 0) {
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            bytes.push_back(static_cast<std::uint8_t>(hex_value(static_cast<std::uint8_t>(digits[i])) << 4 |
                                                      hex_value(static_cast<std::uint8_t>(digits[i + 1]))));
        }
        // The size has to match because the loop further down reads pseudonym[nibble / 2] for each
        // digit of the original.
        if (!pktveil_lookup_or_create_bytes_mapping(*pkt.run, "bytes:sdp-fingerprint", bytes, &pseudonym) ||
            pseudonym.size() != bytes.size()) {
            shape = false;
        }
    } else {
        shape = false;
    }
    if (!shape) return opaque(pkt, fs, fe, kAttrIdFamily, kAttrHostFamily);
    // Each digit becomes the matching nibble of the pseudonym, in the digit's own case (digits that were
    // numerals take the case the fingerprint is written in).
    std::string rebuilt = original;
    std::size_t nibble = 0;
    for (char& ch : rebuilt) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (!pktveil_ascii_is_hex(c)) continue;
        const std::uint8_t byte = pseudonym[nibble / 2];
        // Even positions take the high half and odd ones the low half: with the pseudonym byte
        // 0x3F, "AB" becomes "3F" and "ab" becomes "3f".
        const int v = nibble % 2 == 0 ? byte >> 4 : byte & 0x0F;
        const bool up = pktveil_ascii_is_alpha(c) ? (c >= 'A' && c <= 'F') : upper;
        ch = static_cast<char>(v < 10 ? '0' + v : (up ? 'A' : 'a') + v - 10);
        ++nibble;
    }
    if (rebuilt == original) return true;
    const std::span<const std::uint8_t> replacement(reinterpret_cast<const std::uint8_t*>(rebuilt.data()),
                                                    rebuilt.size());
    // This path writes to the packet directly, so it makes its own check for bytes that an earlier
    // edit has claimed. Either refusal counts as done, not as failure, and leaves the counter and
    // the reverse map alone.
    if (pktveil_range_overlaps_patched(pkt.patched_ranges, static_cast<int>(fs), static_cast<int>(fe - fs)) ||
        !pktveil_apply_packet_edit(pkt, kAttributeField, static_cast<int>(fs), replacement)) {
        return true;
    }
    ++pkt.run->counters.fields_modified;
    pktveil_record_reverse_map(*pkt.run, "bytes:sdp-fingerprint", kAttributeField,
                               pktveil_transform_name_for_family("bytes:sdp-fingerprint", false), original.c_str(),
                               rebuilt.c_str());
    return true;
}

bool pktveil_rewrite_sdp_ssrc_value(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end) {
    if (!in_packet(pkt, start, end)) return true;
    const token id = first_token(pkt.bytes(), start, end);
    if (!opaque(pkt, id.start, id.end, "identifier:sdp-ssrc", kAttrHostFamily)) return false;
    return pktveil_rewrite_sdp_generic_tokens_in_range(pkt, u32(id.end), end, 1);
}

// Splits at white space, ";" and ",", passes over what has to stay, then judges each remaining
// token by its shape. With `mode` 1 a token that has digits and no letter counts as an identifier
// too once it is longer than five characters: 123456 is handed over, 12345 stays.
bool pktveil_rewrite_sdp_generic_tokens_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                 std::uint32_t end, int mode) {
    if (!in_packet(pkt, start, end)) return true;
    const auto separator = [](std::uint8_t c) { return pktveil_ascii_is_space(c) || c == ';' || c == ','; };
    std::size_t i = start;
    while (i < end) {
        while (i < end && separator(pkt.data[i])) ++i;
        std::size_t e = i;
        while (e < end && !separator(pkt.data[e])) ++e;
        if (i >= e) break;
        const std::size_t s = i;
        i = e;
        if (pktveil_range_overlaps_patched(pkt.patched_ranges, static_cast<int>(s), static_cast<int>(e - s))) continue;
        const std::string_view t = pktveil_bytes_text(pkt.bytes(), s, e);
        // Any "=" or "/" keeps the whole token, as in "opus/48000". Values that may hold these
        // characters have to reach the opaque rewriter without this pass, as the ICE credentials
        // do.
        if (t.find_first_of("=/") != std::string_view::npos || is_safe_token(t)) continue;
        if (const std::size_t colon = t.find(':'); colon != std::string_view::npos) {
            bool named = false;
            for (std::string_view p : kNamedValuePrefixes) named = named || pktveil_text_ieq(t.substr(0, colon), p);
            if (named) {
                // With "cname:ab12" at offset 10 the colon is at 5 within the token, so the value
                // starts at 16. A colon after any other word decides nothing, and the token goes
                // on to the shape test.
                if (!opaque(pkt, s + colon + 1, e, kAttrIdFamily, kAttrHostFamily)) return false;
                continue;
            }
        }
        bool letter = false, digit = false, dot = false, dash = false;
        for (char ch : t) {
            const auto c = static_cast<std::uint8_t>(ch);
            letter = letter || pktveil_ascii_is_alpha(c);
            digit = digit || pktveil_ascii_is_digit(c);
            dot = dot || c == '.';
            dash = dash || c == '-' || c == '_';
        }
        // Letters with a dot, digit, "-" or "_" qualify at any length, as in "a1"; letters without
        // them need three characters, so "abc" qualifies and "ab" stays.
        const bool identifier = (letter && dot) || (letter && (digit || dash)) ||
                                (letter && !digit && !dot && !dash && t.size() >= 3) ||
                                (mode == 1 && !letter && digit && t.size() > 5);
        if (identifier && !opaque(pkt, s, e, kAttrIdFamily, kAttrHostFamily)) return false;
    }
    return true;
}

bool pktveil_rewrite_sdp_inline_ip_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                     std::uint32_t end, const char* field) {
    if (!in_packet(pkt, start, end)) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    // The range may begin inside a line, so the search goes back before `start`; otherwise a "c="
    // line entered halfway would not be recognised as owned.
    std::size_t line = start;   // start of the line being scanned
    while (line > 0 && b[line - 1] != '\n') --line;
    std::size_t i = start;
    while (i + 4 <= end) {
        if (b[i] == '\n') line = i + 1;
        if (!pktveil_bytes_have_at(b, i, end, "IP4 ") && !pktveil_bytes_have_at(b, i, end, "IP6 ")) {
            ++i;
            continue;
        }
        const std::size_t s = i + 4;
        std::size_t e = s;
        while (e < end && !pktveil_ascii_is_space(b[e]) && b[e] != ',' && b[e] != ';') ++e;
        // Origin and connection lines belong to their own rewriters.
        const bool owned_line = pktveil_bytes_have_at(b, line, end, "o=") || pktveil_bytes_have_at(b, line, end, "c=");
        if (!owned_line && s < e) {
            const std::string_view v = pktveil_bytes_text(b, s, e);
            bool ok = true;
            if (pktveil_text_is_ipv4_literal(v)) {
                ok = pktveil_payload_replace(pkt, u32(s), u32(e), field, "ipv4:sip-line", false);
            } else if (pktveil_text_is_ipv6_literal(v)) {
                ok = pktveil_payload_replace(pkt, u32(s), u32(e), field, "ipv6:sip-line", false);
            }
            if (!ok) return false;
        }
        i = e;   // the token holds no line feed
    }
    return true;
}

bool pktveil_rewrite_sdp_inline_payload(pktveil_packet_context& pkt) {
    std::uint32_t p = 0;
    if (pkt.data == nullptr || !pktveil_transport_payload_offset(pkt, &p) || p >= pkt.len) return true;
    bool signature = false;
    // One match is enough. The last three need the line break in front, so a fragment that lacks
    // the "v=0" line is still found by a later "o=", "c=" or "m=" line.
    for (std::string_view s : {"v=0\r\n", "\r\no=", "\r\nc=", "\r\nm="}) {
        signature = signature || pktveil_payload_has_text_signature(pkt.bytes(), p, pkt.len, s);
    }
    if (!signature) return true;
    constexpr const char* kField = "packet.sdp-fragment";
    // Addresses behind "IP4 " and "IP6 " go first, under the families of the inline scan. The
    // general search then gets the whole payload, "o=" and "c=" lines included, and runs only if
    // the first pass succeeded.
    return pktveil_rewrite_sdp_inline_ip_literals_in_range(pkt, p, pkt.len, kField) &&
           pktveil_rewrite_ip_literals_in_range(pkt, p, pkt.len, kField);
}
