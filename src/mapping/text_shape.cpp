// Character shaping, text generation, structured generators and family classification.
#include <cstdio>
#include <cstring>

#include "mapping/address_pseudonym.h"
#include "mapping/text_pseudonym.h"

namespace {

// Second stream constant and the two case constants of the letter rule; fixed for all runs.
constexpr std::uint64_t kLetterStream = 0xD1B54A32D192ED03ULL;
constexpr std::uint64_t kUpperConst = 0x5A17C3E1ULL;
constexpr std::uint64_t kLowerConst = 0x3C6EF372ULL;

constexpr std::uint64_t kMix1 = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint64_t kMix2 = 0x94D049BB133111EBULL;

// These classes cover ASCII only and ignore the locale. A byte of 0x80 or above belongs to none of
// them, whether char is signed or not, so code that must replace such bytes tests for them
// separately.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The finalizer after its first xor-shift.
std::uint64_t mix_tail(std::uint64_t z) {
    z *= kMix1;
    z = (z ^ (z >> 27)) * kMix2;
    return z ^ (z >> 31);
}

// The same seed and position give the same digit on every call. Nothing here compares the result
// with the original digit, so the two can be equal.
char shape_digit(std::uint64_t seed, std::size_t position) {
    // Position 0 would multiply to zero and leave the bare seed, hence the + 1. The unsigned
    // product may wrap; that is part of the mixing.
    const std::uint64_t x = seed ^ ((position + 1) * PKTVEIL_SPLITMIX_GAMMA);
    return static_cast<char>('0' + pktveil_splitmix64_mix(x) % 10);
}

char shape_upper(std::uint64_t seed, std::size_t position) {
    const std::uint64_t x = seed ^ ((position + 1) * kLetterStream);
    // The constant goes in after the first xor-shift here but before it in shape_lower. Moving
    // either one changes the letters produced for existing seeds.
    return static_cast<char>('A' + mix_tail((x ^ (x >> 30)) ^ kUpperConst) % 26);
}

char shape_lower(std::uint64_t seed, std::size_t position) {
    const std::uint64_t y = (seed ^ ((position + 1) * kLetterStream)) ^ kLowerConst;
    return static_cast<char>('a' + mix_tail(y ^ (y >> 30)) % 26);
}

// Digits and dots only, exactly three dots and at least four digits: would read as an address.
bool reads_as_ipv4(std::string_view t) {
    int dots = 0;
    int digits = 0;
    for (char c : t) {
        if (c == '.')
            ++dots;
        else if (is_digit(c))
            ++digits;
        else
            return false;
    }
    return dots == 3 && digits >= 4;
}

void fix_ipv4_lookalike(std::string& text, std::uint64_t seed) {
    if (!reads_as_ipv4(text)) return;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_digit(text[i])) {
            text[i] = shape_lower(seed, i);
            return;
        }
    }
}

// The formatted text must stay below 64 characters, because n is the length snprintf wanted, not
// what it stored. The longest use here is 14 characters of "anon-uri-user-", up to 20 digits and
// one '@', 35 in all.
std::string format_seeded(const char* fmt, std::uint64_t value) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned long>(value));
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Only the text is folded to lower case, so lower_prefix must already be lower case or its
// capitals can never match.
bool ieq_prefix(std::string_view text, std::size_t at, std::string_view lower_prefix) {
    if (at + lower_prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = text[at + i];
        if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

// ':' is not a stop, so a port counts as part of the host and is replaced along with it.
bool is_uri_stop(char c) { return c == ';' || c == '?' || c == '>' || c == ',' || c == ' ' || c == '\t'; }

// A row applies to its base alone or to the base followed by ':' and a qualifier. The labelwise
// flag also decides whether pktveil_text_family_shared_base puts the family under "hostname", so
// setting it changes more than the label handling.
struct family_info {
    std::string_view base;
    bool labelwise;
    const char* map_type;
    const char* transform;
};

// The first matching row wins. As each base is distinct and has no ':', a family can match one row
// at most and the order is free; a base containing ':' would have to come before its shorter form.
constexpr family_info kFamilies[] = {
    {"hostname", true, "hostname", "shape_preserving_hostname"},
    {"hostlabel", false, "text", "shape_preserving_text"},
    {"params-host", true, "hostname", "shape_preserving_hostname"},
    {"sip-host", true, "hostname", "shape_preserving_hostname"},
    {"sip-r-uri-host", true, "text", "shape_preserving_hostname"},
    {"sip-from-host", true, "text", "shape_preserving_hostname"},
    {"sip-to-host", true, "text", "shape_preserving_hostname"},
    {"sip-contact-host", true, "text", "shape_preserving_hostname"},
    {"diameter-host", true, "text", "shape_preserving_text"},
    {"sdp-address", true, "hostname", "shape_preserving_hostname"},
    {"ipv4", false, "ipv4", "pseudonymize_ipv4"},
    {"ipv6", false, "ipv6", "pseudonymize_ipv6"},
    {"mac", false, "mac", "shape_preserving_text"},
    {"imsi", false, "imsi", "shape_preserving_text"},
    {"msisdn", false, "msisdn", "pseudonymize_msisdn"},
    {"imei", false, "imei", "shape_preserving_text"},
    {"plmn", false, "plmn", "pseudonymize_plmn"},
    {"teid", false, "text", "pseudonymize_uint"},
    {"tac", false, "text", "shape_preserving_text"},
    {"eci", false, "text", "shape_preserving_text"},
    {"uint", false, "text", "shape_preserving_text"},
    {"dnn", false, "hostname", "shape_preserving_text"},
    {"network-name", false, "network-name", "rewrite_network_name"},
    {"identifier", false, "identifier", "shape_preserving_text"},
    {"sip-user", false, "identifier", "shape_preserving_text"},
    {"sip-r-uri-user", false, "text", "shape_preserving_text"},
    {"sip-from-user", false, "text", "shape_preserving_text"},
    {"sip-to-user", false, "text", "shape_preserving_text"},
    {"sip-contact-user", false, "text", "shape_preserving_text"},
    {"sip-icid", false, "identifier", "shape_preserving_text"},
    {"diameter-session-id", false, "identifier", "shape_preserving_text"},
};

// Null means the family is not listed, and each caller then supplies its own default. A result
// points into the constant table and stays valid for the whole run.
const family_info* find_family(std::string_view family) {
    for (const family_info& f : kFamilies) {
        if (pktveil_family_has_prefix(family, f.base)) return &f;
    }
    return nullptr;
}

}  // namespace

std::uint64_t pktveil_splitmix64_mix(std::uint64_t z) { return mix_tail(z ^ (z >> 30)); }

// The family has no influence on the character, so values of different families come out different
// only if their seeds differ. Separators and bytes of 0x80 and above pass through unchanged.
char pktveil_shape_char_for_family(std::string_view /*family*/, char c, std::uint64_t seed,
                                   std::size_t position) {
    if (is_digit(c)) return shape_digit(seed, position);
    if (is_upper(c)) return shape_upper(seed, position);
    if (is_lower(c)) return shape_lower(seed, position);
    return c;
}

void pktveil_rewrite_hostname_like_output(std::string& text, std::uint64_t seed) {
    fix_ipv4_lookalike(text, seed);
}

// Replaces byte for byte, so the output is as long as the value. The options are tested in a fixed
// order: zero_fill beats digits_only, which beats mask, and shaping applies when none is set.
std::string pktveil_generate_text_replacement(std::string_view family, std::string_view value,
                                              std::uint64_t seed, const pktveil_text_options& opts) {
    std::string out(value);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const char c = out[k];
        // Separators are overwritten too, unlike in the other modes: "a-1" becomes "000".
        if (opts.zero_fill) {
            out[k] = '0';
        } else if (opts.digits_only) {
            // Letters and bytes of 0x80 and above are kept in this mode.
            if (is_digit(c)) out[k] = shape_digit(seed, k);
        } else if (opts.mask != 0) {
            if (is_alnum(c)) out[k] = opts.mask;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            // A byte of a multi-byte character (a name in another script): kept, it would keep the
            // name; a letter per byte keeps the length and leaves valid text.
            out[k] = shape_lower(seed, k);
        } else {
            out[k] = pktveil_shape_char_for_family(family, c, seed, k);
        }
    }
    std::uint8_t octets[4];
    if (!pktveil_parse_ipv4_literal(value.data(), value.size(), std::span<std::uint8_t, 4>(octets))) {
        fix_ipv4_lookalike(out, seed);
    }
    // Writes "branch" over the first six letters or digits and steps over separators, so
    // "ab1-Cd2ef" becomes "bra-nchef". It runs last so that no earlier step can alter the word; a
    // shorter value gets only its first letters.
    if (pktveil_family_has_prefix(family, "identifier:sip-branch")) {
        static constexpr char kBranch[] = "branch";
        std::size_t next = 0;
        for (std::size_t k = 0; k < out.size() && next < 6; ++k) {
            if (is_alnum(out[k])) out[k] = kBranch[next++];
        }
    }
    return out;
}

std::optional<std::string> pktveil_generate_structured_sip_uri_replacement(std::string_view value,
                                                                           std::uint64_t seed) {
    if (value.size() <= 3) return std::nullopt;
    std::size_t at = std::string_view::npos;
    std::size_t scheme_len = 0;
    // Takes the leftmost scheme, wherever it stands in the text. The order of the two tests does
    // not matter, since "sips:" has an 's' where "sip:" needs the colon.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (ieq_prefix(value, i, "sip:")) {
            at = i;
            scheme_len = 4;
            break;
        }
        if (ieq_prefix(value, i, "sips:")) {
            at = i;
            scheme_len = 5;
            break;
        }
    }
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t rest = at + scheme_len;
    std::size_t host = rest;
    bool has_user = false;
    // An '@' counts only before the first stop character, so one inside a parameter or a later
    // header part is not taken for the end of a user name.
    for (std::size_t i = rest; i < value.size() && !is_uri_stop(value[i]); ++i) {
        if (value[i] == '@') {
            has_user = true;
            host = i + 1;
            break;
        }
    }
    std::size_t host_end = host;
    while (host_end < value.size() && !is_uri_stop(value[host_end])) ++host_end;

    std::string out(value.substr(0, at));
    std::string scheme(value.substr(at, scheme_len));
    // The scheme is lowered only when there is a user; without one it keeps its original case.
    if (has_user) {
        for (char& c : scheme) {
            if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
        }
        out += scheme;
        out += format_seeded("anon-uri-user-%lu@", seed);
    } else {
        out += scheme;
    }
    out += format_seeded("anon-uri-%lu", seed);
    out += ".invalid";
    // Continues from the stop character itself, so parameters and a closing '>' are copied as they
    // were.
    out += value.substr(host_end);
    return out;
}

std::optional<std::string> pktveil_generate_structured_sdp_phone_replacement(std::string_view value,
                                                                             std::uint64_t seed) {
    std::string out(value);
    std::size_t ordinal = 0;
    for (char& c : out) {
        if (is_digit(c)) {
            ++ordinal;
            // The position is the count of digits so far, not the byte index, so punctuation has
            // no effect: "+1 555" and "1555" get the same four digits.
            c = shape_digit(seed, ordinal - 1);
        }
    }
    return out;
}

std::optional<std::string> pktveil_generate_structured_diameter_service_context_replacement(
    std::string_view value, std::uint64_t seed) {
    const std::size_t at = value.find('@');
    const std::string_view head = at == std::string_view::npos ? value : value.substr(0, at);
    std::string out = pktveil_generate_text_replacement("diameter-service-context", head, seed, {});
    if (at != std::string_view::npos) out += value.substr(at);
    if (out.size() != value.size()) return std::nullopt;
    return out;
}

// Builds the result from the key, repeated as often as needed, while each character keeps its
// class and case. Separators stay, so a value with nothing but separators comes back unchanged.
std::optional<std::string> pktveil_generate_same_length_text_fallback(std::string_view value,
                                                                      std::string_view key) {
    if (value.empty()) return std::nullopt;
    // An empty key would make the modulo below divide by zero.
    if (key.empty()) key = "x";
    std::string out(value);
    bool changed = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char v = out[i];
        const char k = key[i % key.size()];
        const unsigned code = static_cast<unsigned char>(k);
        char r = v;
        if (is_digit(v)) {
            // A key digit is copied as it is; any other key character is turned into a digit. For
            // 'x', code 120, at index 0 this gives 120 % 10, so '0'.
            r = is_digit(k) ? k : static_cast<char>('0' + (i + code) % 10);
        } else if (is_alpha(v)) {
            // The case comes from the value and the letter from the key: 'B' with key 'q' gives
            // 'Q'. A key character that is no letter goes through the modulo, so '7', code 55, at
            // index 2 gives 57 % 26 = 5, which is 'F' for a capital.
            const char base = is_upper(v) ? 'A' : 'a';
            if (is_alpha(k))
                r = static_cast<char>(base + ((is_upper(k) ? k - 'A' : k - 'a')));
            else
                r = static_cast<char>(base + (i + code) % 26);
        } else if (static_cast<unsigned char>(v) >= 0x80) {
            r = static_cast<char>('a' + (i + code) % 26);  // a byte of a character in another script
        }
        if (r != v) changed = true;
        out[i] = r;
    }
    // The key can reproduce the value exactly. The first letter or digit then moves on by one,
    // wrapping within its class, so '9' becomes '0' and 'Z' becomes 'A'.
    if (!changed) {
        for (char& c : out) {
            if (is_digit(c)) {
                c = c == '9' ? '0' : static_cast<char>(c + 1);
                break;
            }
            if (is_upper(c)) {
                c = c == 'Z' ? 'A' : static_cast<char>(c + 1);
                break;
            }
            if (is_lower(c)) {
                c = c == 'z' ? 'a' : static_cast<char>(c + 1);
                break;
            }
        }
    }
    return out;
}

// --- classification --------------------------------------------------------------------------------

bool pktveil_family_has_prefix(std::string_view family, std::string_view base) {
    if (family.size() < base.size() || family.substr(0, base.size()) != base) return false;
    // The base must end where the family ends or at a ':', so "ipv4:src" matches "ipv4" but
    // "ipv4x" does not.
    return family.size() == base.size() || family[base.size()] == ':';
}

bool pktveil_is_labelwise_hostname_family(std::string_view family) {
    const family_info* f = find_family(family);
    return f != nullptr && f->labelwise;
}

const char* pktveil_map_type_for_family(std::string_view family) {
    const family_info* f = find_family(family);
    return f != nullptr ? f->map_type : "text";
}

const char* pktveil_transform_name_for_family(std::string_view family, bool is_msisdn) {
    // The flag overrides the table, whatever the family.
    if (is_msisdn) return "pseudonymize_msisdn";
    const family_info* f = find_family(family);
    return f != nullptr ? f->transform : "shape_preserving_text";
}

// Families with the same result share one base name; an empty view means the family has none.
// "callid-host" is tested by name because the table has no row for it.
std::string_view pktveil_text_family_shared_base(std::string_view family) {
    if (pktveil_is_labelwise_hostname_family(family) || pktveil_family_has_prefix(family, "hostlabel") ||
        pktveil_family_has_prefix(family, "callid-host")) {
        return "hostname";
    }
    static constexpr std::string_view kBases[] = {"ipv4", "ipv6",       "imsi", "msisdn",
                                                  "imei", "identifier", "plmn", "dnn"};
    for (std::string_view b : kBases) {
        if (pktveil_family_has_prefix(family, b)) return b;
    }
    return {};
}

// --- recognizers -----------------------------------------------------------------------------------

bool pktveil_text_is_ipv4_literal(std::string_view text) {
    // Tests the form only, with no check of ranges or empty parts; unlike reads_as_ipv4 it sets no
    // minimum of digits, so "..." passes.
    int dots = 0;
    for (char c : text) {
        if (c == '.')
            ++dots;
        else if (!is_digit(c))
            return false;
    }
    return dots == 3;
}

bool pktveil_text_is_ipv6_literal(std::string_view text) {
    int colons = 0;
    for (char c : text) {
        if (c == ':')
            ++colons;
        else if (!is_hex(c))
            return false;
    }
    return colons >= 2;
}

bool pktveil_text_looks_like_hostname_literal(std::string_view text) {
    // The empty test must come first, since front() and back() need at least one character.
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    bool letter = false;
    bool dot = false;
    for (char c : text) {
        if (c == '.')
            dot = true;
        else if (is_alpha(c))
            letter = true;
        else if (!is_digit(c) && c != '-' && c != '_')
            return false;
    }
    return letter && dot;
}

// True for text such as "+1 (555)": at least one digit and no ASCII letter, with other characters
// ignored.
bool pktveil_span_should_use_digit_only_identifier(std::string_view text) {
    bool digit = false;
    for (char c : text) {
        if (is_alpha(c)) return false;
        if (is_digit(c)) digit = true;
    }
    return digit;
}
