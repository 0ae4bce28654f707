// Known replacements built from every mapping of the run, and the viability of forced candidates.
#include "mapping/known_replacements.h"

#include <arpa/inet.h>

#include <algorithm>
#include <span>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/text_pseudonym.h"

namespace {

// Turns the run's mappings into a list of equal-length byte strings to search for, each with its
// replacement. pktveil_build_known_replacements first collects the pseudonyms, because the later
// steps test originals against them, then adds text mappings, IPv4 mappings and IPv6 params
// values, marks the params entries and sorts by length. The entries go through
// pktveil_add_known_replacement, where the shared `keys` set stops repeats.
// pktveil_build_known_replacements_for_keys runs the text step alone for chosen mappings. Families
// matching none of the bases below contribute no text mapping.
constexpr std::string_view kKeptBases[] = {"ipv4",
                                           "ipv6",
                                           "hostname",
                                           "params",
                                           "params-host",
                                           "dnn",
                                           "plmn",
                                           "imsi",
                                           "msisdn",
                                           "imei",
                                           "identifier",
                                           "kerberos-identity",
                                           "diameter-session-id",
                                           "sip-icid",
                                           "sip-user"};
// Bases searched for in normal mode but left out of a strict list.
constexpr std::string_view kStrictDropped[] = {"sip-user", "sip-icid", "diameter-session-id"};

// Compared with the whole value, ignoring case, and only for "identifier:sip-line" families.
constexpr std::string_view kSipKeywords[] = {
    "ack",      "bye",     "cancel",    "dialog",  "early-session", "gated",    "history", "inactive",
    "info",     "invite",  "lr",        "message", "notify",        "optional", "options", "phone",
    "prack",    "publish", "recvonly",  "refer",   "register",      "required", "sctp",    "sendonly",
    "sendrecv", "session", "subscribe", "tcp",     "tls",           "udp",      "update"};

// The first matching base in array order wins; an empty view means that none matched.
std::string_view base_of(std::string_view family, std::span<const std::string_view> bases) {
    for (std::string_view b : bases) {
        if (pktveil_family_has_prefix(family, b)) return b;
    }
    return {};
}

// Changes ASCII letters only, whatever the locale; other bytes come back as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7E).
// An empty string passes.
bool all_printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string_view as_text(const std::uint8_t* b, std::size_t n) {
    return {reinterpret_cast<const char*>(b), n};
}

std::string ipv4_text(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    char buf[16];
    return std::string(buf, pktveil_format_ipv4(std::span<const std::uint8_t, 4>(b), buf));
}

// The length is passed explicitly because an address may hold zero bytes: 0x0A000001 gives 0A 00
// 00 01, which a terminated string would cut after the first byte.
std::string ipv4_bytes(std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    return std::string(b, 4);
}

// Gives the form inet_ntop writes, which can differ from the text the address was parsed from;
// empty if the conversion fails.
std::string ipv6_text(const pktveil_ipv6_bytes& a) {
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a.data(), buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// Every pseudonym of the run: `texts` as written in text, `bytes` also as packet bytes (IPv4 and IPv6
// addresses in network order).
struct pseudonym_sets {
    std::unordered_set<std::string> texts;
    std::unordered_set<std::string> bytes;
};

// Whatever goes into `texts` also goes into `bytes`, so a lookup in `bytes` covers both forms.
// `texts` serves the check on an address's written form.
pseudonym_sets collect_pseudonyms(const pktveil_run_context& run) {
    pseudonym_sets s;
    for (const auto& [key, value] : run.text_tables->text_mappings) {
        s.texts.insert(value);
        s.bytes.insert(value);
    }
    for (const auto& [orig, anon] : run.address_tables->ipv4_mappings) {
        std::string t = ipv4_text(anon);
        // This copy has to come before the move of `t` into `texts` below, which leaves `t`
        // without a usable value.
        s.bytes.insert(t);
        s.bytes.insert(ipv4_bytes(anon));
        s.texts.insert(std::move(t));
    }
    for (const auto& [orig, anon] : run.address_tables->ipv6_mappings) {
        std::string t = ipv6_text(anon);
        s.bytes.insert(t);
        s.bytes.insert(std::string(as_text(anon.data(), anon.size())));
        s.texts.insert(std::move(t));
    }
    return s;
}

// One text mapping (key "family|original"), when its family is searched for and both texts qualify.
// `is_pseudonym` tells whether a text (or its hex) is some mapping's pseudonym.
template <class IsPseudonym>
void add_text_mapping(bool strict, const IsPseudonym& is_pseudonym, std::string_view key, std::string_view pseudonym,
                      std::vector<pktveil_known_replacement>& list, std::unordered_set<std::string>& keys) {
    const std::size_t bar = key.find('|');
    if (bar == std::string_view::npos) return;
    const std::string_view family = key.substr(0, bar);
    std::string_view original = key.substr(bar + 1);
    const std::string_view base = base_of(family, kKeptBases);
    if (base.empty()) return;
    // `base` is not empty here, so a family outside the strict list, for which base_of returns an
    // empty view, never compares equal.
    if (strict && base_of(family, kStrictDropped) == base) return;
    // IP literals are stored as "family|canonical|text": the text is what stood in the packet.
    if ((base == "ipv4" || base == "ipv6") && original.find('|') != std::string_view::npos) {
        original = original.substr(original.rfind('|') + 1);
    }
    // The pseudonym takes the same test as the original. Length limits would agree for equal
    // lengths, but the dot, header name and SIP keyword rules can reject one of the two alone.
    if (!pktveil_forced_text_candidate_is_viable(family, original) ||
        !pktveil_forced_text_candidate_is_viable(family, pseudonym)) {
        return;
    }
    // With mappings A to B and B to C, B is not listed as an original: a B standing for A could
    // otherwise be replaced by C.
    if (original.size() != pseudonym.size() || is_pseudonym(original)) return;
    // Kerberos identities and values with unprintable bytes are entered as plain bytes, with
    // text_match off.
    const bool text_match = base != "kerberos-identity" && all_printable(original);
    pktveil_add_known_replacement(list, keys, family, original, pseudonym, original, pseudonym, text_match);
}

void add_text_mappings(const pktveil_run_context& run, bool strict, const pseudonym_sets& ps,
                       std::vector<pktveil_known_replacement>& list, std::unordered_set<std::string>& keys) {
    // One buffer serves all lookups, as the set needs a std::string key; this saves building a new
    // string for each mapping.
    std::string probe;
    const auto is_pseudonym = [&](std::string_view text) {
        probe.assign(text);
        return ps.bytes.count(probe) != 0;   // every text pseudonym is among the byte forms
    };
    for (const auto& [key, pseudonym] : run.text_tables->text_mappings) {
        add_text_mapping(strict, is_pseudonym, key, pseudonym, list, keys);
    }
}

void add_address(std::vector<pktveil_known_replacement>& list, std::unordered_set<std::string>& keys,
                 const char* family, bool strict, const pseudonym_sets& ps, const std::string& orig_bytes,
                 const std::string& anon_bytes, const std::string& orig_text, const std::string& anon_text) {
    if (strict && ps.bytes.count(orig_bytes) != 0) return;
    pktveil_add_known_replacement(list, keys, family, orig_bytes, anon_bytes, orig_text, anon_text, false);
    if (orig_text.size() != anon_text.size()) return;
    if (strict && ps.texts.count(orig_text) != 0) return;
    pktveil_add_known_replacement(list, keys, family, orig_text, anon_text, orig_text, anon_text, true);
}

// Params values are searched for as written, without token boundaries. An address value whose
// pseudonym text has another length gets a same-length stand-in drawn from that pseudonym, so that
// its text form is still replaced.
void mark_params_values(const pktveil_run_context& run, std::vector<pktveil_known_replacement>& list,
                        std::unordered_set<std::string>& keys) {
    const std::vector<pktveil_param_mapping>& params = run.text_tables->param_mappings;
    if (params.empty()) return;
    // Views into the params entries, which outlive this set; a value listed twice counts once.
    std::unordered_set<std::string_view> originals;
    for (const pktveil_param_mapping& m : params) originals.insert(m.original);
    for (const pktveil_param_mapping& m : params) {
        if (m.original.size() == m.anonymized.size() || !all_printable(m.original)) continue;
        if (!pktveil_text_is_ipv4_literal(m.original) && !pktveil_text_is_ipv6_literal(m.original)) continue;
        const std::optional<std::string> stand_in =
            pktveil_generate_same_length_text_fallback(m.original, m.anonymized);
        if (stand_in) {
            const char* family = pktveil_text_is_ipv4_literal(m.original) ? "ipv4" : "ipv6";
            pktveil_add_known_replacement(list, keys, family, m.original, *stand_in, m.original, *stand_in,
                                          true);
        }
    }
    for (pktveil_known_replacement& e : list) {
        const std::string_view bytes = as_text(e.original.data(), e.original.size());
        if (e.original_text && *e.original_text == bytes && originals.count(bytes) != 0) {
            e.params_value = true;
            e.text_match = false;
        }
    }
}

}  // namespace

// The gate for list entries: it refuses empty, unchanged and unequal-length pairs, then a pair
// already seen with the same family and text_match. `keys` must be the same set for all calls that
// fill one list, or repeats get through.
void pktveil_add_known_replacement(std::vector<pktveil_known_replacement>& list,
                                   std::unordered_set<std::string>& keys, std::string_view family,
                                   std::string_view original, std::string_view replacement,
                                   std::optional<std::string_view> original_text,
                                   std::optional<std::string_view> anonymized_text, bool text_match) {
    if (original.empty() || original.size() != replacement.size() || original == replacement) return;
    // The length first: the last 2 x length bytes are the two values, whatever bytes they hold.
    std::string key = std::to_string(original.size());
    key += '|';
    key += family;
    key += text_match ? "|1|" : "|0|";
    key += original;
    key += replacement;
    if (!keys.insert(std::move(key)).second) return;
    pktveil_known_replacement e;
    e.family = family;
    if (original_text) e.original_text = std::string(*original_text);
    if (anonymized_text) e.anonymized_text = std::string(*anonymized_text);
    e.original.assign(original.begin(), original.end());
    e.replacement.assign(replacement.begin(), replacement.end());
    // Index 0 is valid because empty originals were turned away at the top.
    e.first_byte = e.original[0];
    e.first_byte_lower = static_cast<std::uint8_t>(lower(static_cast<char>(e.original[0])));
    e.text_match = text_match;
    e.numeric = std::all_of(original.begin(), original.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool dnn = pktveil_family_has_prefix(family, "dnn");
    e.host_like = pktveil_is_labelwise_hostname_family(family) ||
                  pktveil_family_has_prefix(family, "callid-host") || dnn;
    // Narrower than host_like: the "callid-host" prefix alone does not count, both texts must be
    // present and the original must contain a dot.
    e.dotted = (pktveil_is_labelwise_hostname_family(family) || dnn) && e.original_text &&
               e.anonymized_text && e.original_text->find('.') != std::string::npos;
    list.push_back(std::move(e));
}

std::vector<pktveil_known_replacement> pktveil_build_known_replacements(const pktveil_run_context& run,
                                                                        bool strict) {
    std::vector<pktveil_known_replacement> list;
    std::unordered_set<std::string> keys;
    const pseudonym_sets ps = collect_pseudonyms(run);
    add_text_mappings(run, strict, ps, list, keys);
    // The whole IPv4 table is entered, while the IPv6 table only supplies pseudonyms for the
    // checks; IPv6 entries come from the params values below and from text mappings of the "ipv6"
    // base.
    for (const auto& [orig, anon] : run.address_tables->ipv4_mappings) {
        add_address(list, keys, "ipv4", strict, ps, ipv4_bytes(orig), ipv4_bytes(anon), ipv4_text(orig),
                    ipv4_text(anon));
    }
    // IPv6 values of the params file, by their written text.
    for (const pktveil_param_mapping& m : run.text_tables->param_mappings) {
        pktveil_ipv6_bytes o{};
        pktveil_ipv6_bytes a{};
        // A value that is no IPv6 literal, or whose original or pseudonym does not parse, is
        // passed over.
        if (!pktveil_text_is_ipv6_literal(m.original) ||
            inet_pton(AF_INET6, m.original.c_str(), o.data()) != 1 ||
            inet_pton(AF_INET6, m.anonymized.c_str(), a.data()) != 1) {
            continue;
        }
        add_address(list, keys, "ipv6", strict, ps, std::string(as_text(o.data(), 16)),
                    std::string(as_text(a.data(), 16)), ipv6_text(o), ipv6_text(a));
    }
    // Has to follow all additions, since it marks entries already in the list.
    mark_params_values(run, list, keys);
    std::stable_sort(list.begin(), list.end(),
                     [](const pktveil_known_replacement& x, const pktveil_known_replacement& y) {
                         return x.original.size() > y.original.size();
                     });
    return list;
}

// Builds entries for the given mapping keys only, without the strict filter, the address tables or
// the params marking. The caller owns `keys`: passing the same set again keeps pairs returned
// earlier from coming back.
std::vector<pktveil_known_replacement> pktveil_build_known_replacements_for_keys(
    const pktveil_run_context& run, std::span<const std::string> mapping_keys,
    std::unordered_set<std::string>& keys) {
    std::vector<pktveil_known_replacement> list;
    const auto& mappings = run.text_tables->text_mappings;
    // A pseudonym handed out in any family of the original's shared base is no original to search for.
    const auto is_pseudonym = [&](std::string_view text) {
        for (std::string_view base : kKeptBases) {
            if (pktveil_text_value_is_known_anon(run, base, text)) return true;
        }
        return false;
    };
    for (const std::string& key : mapping_keys) {
        // A key without a text mapping is skipped silently.
        if (const auto* entry = mappings.find(key))
            add_text_mapping(false, is_pseudonym, entry->first, entry->second, list, keys);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const pktveil_known_replacement& x, const pktveil_known_replacement& y) {
                         return x.original.size() > y.original.size();
                     });
    return list;
}

// Rejects values too short or too common to search for. The checks run from special to general:
// SIP keywords, empty values, header names, then the length rule of the first matching family.
bool pktveil_forced_text_candidate_is_viable(std::string_view family, std::string_view value) {
    if (pktveil_family_has_prefix(family, "identifier:sip-line")) {
        // "INVITE" is refused here, while "invite1" matches no keyword and goes on to the length
        // rule, which it passes with 7 characters.
        for (std::string_view k : kSipKeywords) {
            if (ieq(value, k)) return false;
        }
    }
    if (value.empty()) return false;
    const bool header_family = pktveil_family_has_prefix(family, "identifier") ||
                               pktveil_family_has_prefix(family, "hostname") ||
                               pktveil_family_has_prefix(family, "sip-user");
    // Catches header names with their colon, such as "Call-ID:"; "host1:" has a digit and goes on
    // to the length rules.
    if (header_family && value.size() > 1 && value.back() == ':') {
        const std::string_view name = value.substr(0, value.size() - 1);
        if (std::all_of(name.begin(), name.end(),
                        [](char c) { return (lower(c) >= 'a' && lower(c) <= 'z') || c == '-'; })) {
            return false;
        }
    }
    const std::size_t n = value.size();
    // Needs at least 6 characters and a dot: "ab.com" passes, "a.b.c" and "localhost" do not.
    if (pktveil_family_has_prefix(family, "hostname"))
        return n > 5 && value.find('.') != std::string_view::npos;
    if (pktveil_family_has_prefix(family, "params") || pktveil_family_has_prefix(family, "dnn")) return n > 2;
    // Two exact lengths, where the neighbouring rules set only a minimum.
    if (pktveil_family_has_prefix(family, "plmn")) return n == 5 || n == 6;
    if (pktveil_family_has_prefix(family, "imsi")) return n > 9;
    if (pktveil_family_has_prefix(family, "msisdn")) return n > 6;
    if (pktveil_family_has_prefix(family, "imei")) return n > 7;
    if (pktveil_family_has_prefix(family, "identifier")) return n > 6;
    if (pktveil_family_has_prefix(family, "kerberos-identity")) return n > 3;
    if (pktveil_family_has_prefix(family, "diameter-session-id")) return n > 7;
    if (pktveil_family_has_prefix(family, "sip-icid")) return n > 5;
    if (pktveil_family_has_prefix(family, "sip-user")) return n > 3;
    // Families without a rule above, such as ipv4 and ipv6, accept any value that is not empty.
    return true;
}
