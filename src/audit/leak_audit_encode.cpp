// The byte forms an original value can take in a capture, chosen by its family: one table row per
// family, so that a new family is one more row.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_set>

#include "audit/leak_audit.h"
#include "mapping/address_pseudonym.h"
#include "mapping/text_pseudonym.h"

namespace {

// Encoding sets of a family.
enum : unsigned {
    kText = 1u << 0,        // text, UTF-8 and Latin-1
    kUtf16 = 1u << 1,       // the text forms in UTF-16, both byte orders
    kDnsLabels = 1u << 2,   // RFC 1035 section 3.1 name form of a dotted name
    kTbcd = 1u << 3,        // 3GPP TS 29.002 TBCD-STRING of a digit string
    kIpv4 = 1u << 4,        // the four address bytes
    kIpv6 = 1u << 5,        // the sixteen address bytes, and the address written out in full
    kMac = 1u << 6,         // the six address bytes, and the text with "-" separators
    kPrefix = 1u << 7,      // the whole bytes of an IPv6 prefix "address/length"
    kHex = 1u << 8,         // a value the mapping holds as hexadecimal: its bytes
    kTbcdDigits = 1u << 9,  // a TBCD value the mapping holds as hexadecimal: its digits as text
};

// One line of the family table: which forms to build and how their matches are tested. any_case
// and host take effect only on forms marked textual, so binary forms of a host name are compared
// exactly.
struct family_row {
    std::string_view base;
    unsigned encodings;
    bool any_case;  // host names and hexadecimal address texts: case carries no meaning
    bool host;      // host-name boundaries
};

constexpr unsigned kHostForms = kText | kUtf16 | kDnsLabels;
// The same identifier may be held as digits or as hexadecimal, so both readings are tried.
// "12345678" gives the bytes 21 43 65 87 as TBCD and 12 34 56 78 as hexadecimal; a form whose
// syntax does not fit is left out.
constexpr unsigned kDigitForms = kText | kUtf16 | kTbcd | kHex | kTbcdDigits;
// Values of these families are not searched as text. One that is not an even number of hexadecimal
// digits yields no form and so no pattern.
constexpr unsigned kByteForms = kHex;

// row_for takes the first row that matches, so where two bases could match one family name, their
// order decides.
constexpr family_row kFamilies[] = {
    {"ipv4", kText | kUtf16 | kIpv4, false, false},
    {"ipv6", kText | kUtf16 | kIpv6, true, false},
    {"ipv6-prefix", kText | kPrefix, true, false},
    {"mac", kText | kUtf16 | kMac, true, false},
    {"hostname", kHostForms, true, true},
    {"hostlabel", kHostForms, true, true},
    {"params-host", kHostForms, true, true},
    {"callid-host", kHostForms, true, true},
    {"sip-host", kHostForms, true, true},
    {"sip-r-uri-host", kHostForms, true, true},
    {"sip-from-host", kHostForms, true, true},
    {"sip-to-host", kHostForms, true, true},
    {"sip-contact-host", kHostForms, true, true},
    {"diameter-host", kHostForms, true, true},
    {"sdp-address", kHostForms, true, true},
    {"kerberos-identity", kHostForms, true, true},
    {"dnn", kHostForms, true, true},
    {"imsi", kDigitForms, false, false},
    {"msisdn", kDigitForms, false, false},
    {"imei", kDigitForms, false, false},
    {"plmn", kText | kUtf16 | kHex, false, false},
    {"identifier-bytes", kByteForms, false, false},
    {"uint", kByteForms, false, false},
    {"teid", kByteForms, false, false},
    {"tac", kByteForms, false, false},
    {"eci", kByteForms, false, false},
};
constexpr family_row kDefaultRow = {"", kText | kUtf16, false, false};

// Shorter byte strings occur by chance in any capture.
constexpr std::size_t kMinPatternBytes = 4;

// The reference points into a constant table or to kDefaultRow, so it stays valid for the whole
// program.
const family_row& row_for(std::string_view family) {
    for (const family_row& r : kFamilies) {
        if (pktveil_family_has_prefix(family, r.base)) return r;
    }
    return kDefaultRow;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first. Setting bit 0x20 turns an upper-case letter into
// lower case, so 'B' becomes 'b' and gives 11.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

using bytes = std::vector<std::uint8_t>;

bytes as_bytes(std::string_view s) { return bytes(s.begin(), s.end()); }

// Code points of UTF-8 text; false for text that is not UTF-8.
bool decode_utf8(std::string_view s, std::vector<std::uint32_t>& out) {
    // Cleared at the start but not on failure: after false, out may hold the code points decoded
    // up to the bad byte.
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        // The lead byte fixes n, the number of continuation bytes that follow, and leaves its own
        // payload bits in cp.
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte would be at i + n, so this test has to come before the loop
        // reads it. A lone C3 at the end of the text is rejected here.
        if (n > 0 && i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 * 64 + 0x29 gives
            // 0xE9.
            cp = (cp << 6) | (d & 0x3F);
        }
        out.push_back(cp);
        i += n + 1;
    }
    return true;
}

// The cast matters where char is signed: a byte above 0x7F would be negative there and would pass
// the comparison. Empty text counts as ASCII.
bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Latin-1 bytes of text whose code points all lie below 256 (the mapping report writes such values,
// when they are no UTF-8, as Latin-1 characters); empty when that is not the case or changes nothing.
bytes latin1_form(std::string_view s) {
    if (is_ascii(s)) return {};
    std::vector<std::uint32_t> cps;
    if (!decode_utf8(s, cps) || cps.size() == s.size()) return {};
    bytes out;
    for (std::uint32_t cp : cps) {
        // One character outside Latin-1 drops the whole form, since a shortened byte string would
        // match something other than the value. For "é" the result is the single byte E9 in place
        // of C3 A9.
        if (cp > 0xFF) return {};
        out.push_back(static_cast<std::uint8_t>(cp));
    }
    return out;
}

// Gives the code units without a byte order mark, because a value may stand in the middle of a
// longer text.
bytes utf16_form(std::string_view s, bool little_endian) {
    bytes out;
    if (is_ascii(s)) {
        // The buffer starts as zeros, so only the low byte of each unit is set: "ab" becomes 61 00
        // 62 00 in little-endian and 00 61 00 62 in big-endian order.
        out.resize(2 * s.size(), 0);
        for (std::size_t i = 0; i < s.size(); ++i) out[2 * i + (little_endian ? 0 : 1)] = static_cast<std::uint8_t>(s[i]);
        return out;
    }
    std::vector<std::uint32_t> cps;
    if (!decode_utf8(s, cps)) {
        // Text that is no UTF-8 is taken byte by byte as Latin-1, replacing what the failed
        // decoding left in cps. The mask undoes sign extension, which would turn the byte E9 into
        // FFFFFFE9.
        cps.assign(s.begin(), s.end());
        for (std::uint32_t& cp : cps) cp &= 0xFF;
    }
    const auto unit = [&](std::uint32_t u) {
        const auto hi = static_cast<std::uint8_t>(u >> 8);
        const auto lo = static_cast<std::uint8_t>(u);
        out.push_back(little_endian ? lo : hi);
        out.push_back(little_endian ? hi : lo);
    };
    for (std::uint32_t cp : cps) {
        if (cp >= 0x10000) {
            // Code points from 0x10000 on need a surrogate pair. U+1F600 leaves 0xF600, whose
            // upper part 0x3D gives D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// "www.example.com" -> 3 www 7 example 3 com (no terminating root label: names may end in a pointer).
bytes dns_label_form(std::string_view name) {
    // A final dot would otherwise produce an empty last label, and the length test would reject
    // the whole name.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // A name of one label gets no label form; its text forms are still searched.
    if (name.find('.') == std::string_view::npos) return {};
    bytes out;
    std::size_t start = 0;
    // After the last label start is one past the size, which ends the loop. It equals the size
    // only when a dot is still last, as in "a.b..", and the extra round then finds an empty label
    // and rejects the name.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const std::size_t len = dot - start;
        // A length byte above 63 would set the bits that mark a compression pointer in DNS, so
        // such a name has no label form.
        if (len == 0 || len > 63) return {};
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    return out;
}

// Digits two to a byte, the first in the low nibble; an odd count ends in a 0xF filler nibble.
bytes tbcd_form(std::string_view text) {
    // A leading plus sign is notation, not a digit. "+49170" is encoded as 94 71 F0: 4 and 9, 1
    // and 7, then 0 with the filler.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return {};
    bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int lo = text[i] - '0';
        const int hi = i + 1 < text.size() ? text[i + 1] - '0' : 0xF;
        out.push_back(static_cast<std::uint8_t>(lo | (hi << 4)));
    }
    return out;
}

// High nibble first, the reverse of tbcd_form, so "0a1B" gives 0A 1B. Empty text, an odd length or
// any other character gives an empty result, which callers read as "no such form".
bytes hex_form(std::string_view text) {
    if (text.size() % 2 != 0 || text.empty() || !std::all_of(text.begin(), text.end(), is_hex)) return {};
    bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
    }
    return out;
}

// The digits of hexadecimal TBCD bytes (filler only at the end); empty when they are not TBCD.
std::string tbcd_digits_of_hex(std::string_view text) {
    // Text that is not hexadecimal gives no bytes here, so the loop does not run and the result is
    // empty.
    const bytes b = hex_form(text);
    std::string digits;
    bool ended = false;
    for (std::uint8_t v : b) {
        // The low nibble holds the earlier digit: "9471f0" is read as 4 9 1 7 0 and the filler,
        // giving "49170".
        for (const int nibble : {v & 0x0F, v >> 4}) {
            if (ended) {
                // Once a filler was seen only more filler may follow; a later digit means that the
                // bytes are not TBCD.
                if (nibble != 0xF) return {};
            } else if (nibble == 0xF) {
                ended = true;
            } else if (nibble > 9) {
                return {};
            } else {
                digits.push_back(static_cast<char>('0' + nibble));
            }
        }
    }
    return digits;
}

bool parse_ipv6(std::string_view text, std::array<std::uint8_t, 16>& out) {
    // inet_pton needs a terminated string, which a string_view does not promise. The limit leaves
    // room for the terminator in buf.
    if (text.size() >= 64) return false;
    char buf[64];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return inet_pton(AF_INET6, buf, out.data()) == 1;
}

// Writes all eight groups with four lower-case digits each, so 2001:db8::1 becomes
// 2001:0db8:0000:0000:0000:0000:0000:0001. The colon goes before every second byte except the
// first.
std::string ipv6_full_text(const std::array<std::uint8_t, 16>& a) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i > 0 && i % 2 == 0) out.push_back(':');
        out.push_back(kHexDigits[a[i] >> 4]);
        out.push_back(kHexDigits[a[i] & 0x0F]);
    }
    return out;
}

bool parse_mac(std::string_view text, std::array<std::uint8_t, 6>& out) {
    // Six pairs and five separators make 17 characters. All indexes below rely on this length, and
    // the i < 5 test keeps the last round from reading a separator at index 17.
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const char a = text[3 * i];
        const char b = text[3 * i + 1];
        if (!is_hex(a) || !is_hex(b) || (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-')) return false;
        out[i] = static_cast<std::uint8_t>(hex_value(a) << 4 | hex_value(b));
    }
    return true;
}

// A candidate before filtering: forms_of collects these, and pktveil_audit_patterns turns those
// worth searching into patterns.
struct form {
    bytes data;
    pktveil_audit_encoding encoding;
    bool textual;  // boundaries and case folding apply
};

void add_text_forms(std::string_view text, pktveil_audit_encoding encoding, unsigned encodings, std::vector<form>& out) {
    if (encodings & kText) {
        out.push_back({as_bytes(text), encoding, true});
        // The Latin-1 copy is marked as not textual, so it is matched byte for byte, without
        // boundary tests or case folding.
        if (bytes l1 = latin1_form(text); !l1.empty()) out.push_back({std::move(l1), encoding, false});
    }
    // The limit counts characters here, not bytes. Two characters already fill four bytes in
    // UTF-16 and would pass worth_searching, although so short a text is easily met by chance.
    if ((encodings & kUtf16) && text.size() >= kMinPatternBytes) {
        out.push_back({utf16_form(text, true), pktveil_audit_encoding::utf16le, true});
        out.push_back({utf16_form(text, false), pktveil_audit_encoding::utf16be, true});
    }
}

// Every byte form of one value under its family's row.
std::vector<form> forms_of(std::string_view text, const family_row& row) {
    // Each encoding bit is tried on its own, and a value that does not parse for one simply lacks
    // that form. A malformed address of an ipv4 family is therefore still searched as text.
    std::vector<form> out;
    const unsigned enc = row.encodings;
    add_text_forms(text, pktveil_audit_encoding::text, enc, out);
    if (enc & kDnsLabels) {
        if (bytes b = dns_label_form(text); !b.empty()) out.push_back({std::move(b), pktveil_audit_encoding::dns_labels, false});
    }
    if (enc & kTbcd) {
        if (bytes b = tbcd_form(text); !b.empty()) out.push_back({std::move(b), pktveil_audit_encoding::tbcd, false});
    }
    if (enc & kHex) {
        if (bytes b = hex_form(text); !b.empty()) out.push_back({std::move(b), pktveil_audit_encoding::hex_bytes, false});
    }
    if (enc & kTbcdDigits) {
        const std::string digits = tbcd_digits_of_hex(text);
        // The digits can equal the hexadecimal text, as for "1122"; the text forms above already
        // cover that case.
        if (!digits.empty() && digits != text) {
            add_text_forms(digits, pktveil_audit_encoding::digits, enc & (kText | kUtf16), out);
        }
    }
    if (enc & kIpv4) {
        std::array<std::uint8_t, 4> a{};
        if (pktveil_parse_ipv4_literal(text.data(), text.size(), a)) {
            out.push_back({bytes(a.begin(), a.end()), pktveil_audit_encoding::ipv4_binary, false});
        }
    }
    if (enc & kIpv6) {
        std::array<std::uint8_t, 16> a{};
        if (parse_ipv6(text, a)) {
            out.push_back({bytes(a.begin(), a.end()), pktveil_audit_encoding::ipv6_binary, false});
            const std::string full = ipv6_full_text(a);
            // An address already written in full would only repeat the text form.
            if (full != text) out.push_back({as_bytes(full), pktveil_audit_encoding::text_expanded, true});
        }
    }
    if (enc & kPrefix) {
        const std::size_t slash = text.find('/');
        std::array<std::uint8_t, 16> a{};
        if (slash != std::string_view::npos && parse_ipv6(text.substr(0, slash), a)) {
            // atoi gives 0 for text that is no number, and the clamp keeps the length within the
            // 16 address bytes.
            const int bits = std::atoi(std::string(text.substr(slash + 1)).c_str());
            // Only complete bytes can be compared. "2001:db8:1::/48" gives the six bytes 20 01 0D
            // B8 00 01, a /60 gives seven and leaves out its last four bits, and a /20 gives two,
            // which worth_searching later drops.
            const auto whole = static_cast<std::size_t>(std::clamp(bits, 0, 128) / 8);
            out.push_back({bytes(a.begin(), a.begin() + static_cast<long>(whole)), pktveil_audit_encoding::prefix_binary,
                           false});
        }
    }
    if (enc & kMac) {
        std::array<std::uint8_t, 6> a{};
        if (parse_mac(text, a)) {
            out.push_back({bytes(a.begin(), a.end()), pktveil_audit_encoding::mac_binary, false});
            std::string dashed(text);
            std::replace(dashed.begin(), dashed.end(), ':', '-');
            // An original already written with dashes comes out unchanged and needs no second
            // form.
            if (dashed != text) out.push_back({as_bytes(dashed), pktveil_audit_encoding::text_expanded, true});
        }
    }
    return out;
}

bool worth_searching(const bytes& b) {
    if (b.size() < kMinPatternBytes) return false;
    return std::any_of(b.begin(), b.end(), [&](std::uint8_t v) { return v != b.front(); });
}

// Folds ASCII letters only; bytes from 0x80 on stay as they are, so UTF-8 sequences are not
// altered.
std::uint8_t fold(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

// A key serves comparison only. The pattern keeps its bytes as spelled, and its any_case flag
// carries the folding to the search.
std::string key_of(const bytes& b, bool any_case) {
    std::string k(b.begin(), b.end());
    if (any_case) {
        for (char& c : k) c = static_cast<char>(fold(static_cast<std::uint8_t>(c)));
    }
    return k;
}

// In UTF-16 the neighbouring character is two bytes away, so each byte order needs its own rule.
// The default branch takes the remaining textual forms: plain text, other notation and digit text.
pktveil_audit_boundary boundary_for(const form& f, const family_row& row) {
    if (!f.textual) return pktveil_audit_boundary::none;
    switch (f.encoding) {
        case pktveil_audit_encoding::utf16le:
            return row.host ? pktveil_audit_boundary::host16le : pktveil_audit_boundary::word16le;
        case pktveil_audit_encoding::utf16be:
            return row.host ? pktveil_audit_boundary::host16be : pktveil_audit_boundary::word16be;
        default:
            return row.host ? pktveil_audit_boundary::host : pktveil_audit_boundary::word;
    }
}

}  // namespace

// The names are string literals, so the pointer never needs freeing. UTF-8 and Latin-1 forms both
// appear as "text".
const char* pktveil_audit_encoding_name(pktveil_audit_encoding encoding) {
    switch (encoding) {
        case pktveil_audit_encoding::text:
            return "text";
        case pktveil_audit_encoding::text_expanded:
            return "text, other notation";
        case pktveil_audit_encoding::utf16le:
            return "UTF-16LE text";
        case pktveil_audit_encoding::utf16be:
            return "UTF-16BE text";
        case pktveil_audit_encoding::dns_labels:
            return "DNS labels";
        case pktveil_audit_encoding::tbcd:
            return "TBCD";
        case pktveil_audit_encoding::digits:
            return "digit text";
        case pktveil_audit_encoding::ipv4_binary:
            return "binary IPv4";
        case pktveil_audit_encoding::ipv6_binary:
            return "binary IPv6";
        case pktveil_audit_encoding::mac_binary:
            return "binary MAC";
        case pktveil_audit_encoding::prefix_binary:
            return "binary IPv6 prefix";
        case pktveil_audit_encoding::hex_bytes:
            return "bytes";
    }
    return "bytes";
}

std::vector<pktveil_audit_pattern> pktveil_audit_patterns(std::span<const pktveil_audit_value> values) {
    // Every byte form of every pseudonym, to tell matches that prove nothing (a pseudonym that equals
    // another value's original) from leaks.
    // Sets of tens of thousands of keys: hashes stored with the keys (pktveil_text_key_hash), room made
    // up front.
    using key_set = std::unordered_set<std::string, pktveil_text_key_hash, std::equal_to<>>;
    key_set pseudonym_keys;
    pseudonym_keys.reserve(values.size() * 4);
    for (const pktveil_audit_value& v : values) {
        // A pseudonym is expanded under the same row as its original, so both sides are compared
        // in the same set of forms.
        const family_row& row = row_for(v.family);
        for (const form& f : forms_of(v.anonymized, row)) {
            // The exact key serves patterns matched byte for byte, the folded one those that
            // ignore case. The lookup below folds under the same condition, so "Host9.example" as
            // a pseudonym is found for an original "host9.EXAMPLE".
            pseudonym_keys.insert(key_of(f.data, false));
            if (row.any_case && f.textual) pseudonym_keys.insert(key_of(f.data, true));
        }
    }
    std::vector<pktveil_audit_pattern> out;
    key_set seen;
    seen.reserve(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const pktveil_audit_value& v = values[i];
        const family_row& row = row_for(v.family);
        for (form& f : forms_of(v.original, row)) {
            if (!worth_searching(f.data)) continue;
            const bool any_case = row.any_case && f.textual;
            const pktveil_audit_boundary boundary = boundary_for(f, row);
            std::string key = key_of(f.data, any_case);
            // One pattern per distinct byte string and match rule; the first value names it.
            std::string seen_key = key;
            // The two added bytes keep equal strings with different match rules apart: "example"
            // as a host name and as plain text stays two patterns. With equal rules the later
            // value gets none, and its matches are reported under the family of the first.
            seen_key.push_back(static_cast<char>(any_case));
            seen_key.push_back(static_cast<char>(boundary));
            if (!seen.insert(std::move(seen_key)).second) continue;
            pktveil_audit_pattern p;
            // Looks up the bytes alone, without the rule bytes added to seen_key. The flag says
            // that some pseudonym has this form, not that a given match was written by a run.
            p.also_pseudonym = pseudonym_keys.count(key) > 0;
            // Empties f.data, so the key and the boundary have to be worked out before this.
            p.bytes = std::move(f.data);
            // An index into the caller's values, which must keep their order for as long as hits
            // are traced back through the pattern.
            p.value = static_cast<std::uint32_t>(i);
            p.encoding = f.encoding;
            p.boundary = boundary;
            p.any_case = any_case;
            out.push_back(std::move(p));
        }
    }
    return out;
}
