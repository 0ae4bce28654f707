// Rule lookups for the field dispatch, transform names and SIP header-name keys.
#include "rules/rules.h"

#include <array>

#include "platform/field_tree.h"

namespace {

// The position is the enum value, so names must stay in the order of pktveil_transform_kind. The
// size follows PKTVEIL_TRANSFORM_LAST: a kind added without its name would leave a null entry for
// the lookups below.
constexpr std::array<const char*, PKTVEIL_TRANSFORM_LAST + 1> kTransformNames = {
    "pseudonymize_ipv4",
    "pseudonymize_ipv6",
    "pseudonymize_mac",
    "pseudonymize_uint",
    "pseudonymize_bytes",
    "pseudonymize_plmn",
    "rewrite_network_name",
    "shape_preserving_text",
    "shape_preserving_hostname",
    "masked_text",
    "zero_fill",
    "infer_by_identifier",
    "pseudonymize_imsi",
    "pseudonymize_msisdn",
    "pseudonymize_imei",
};

// A missing key gives null rather than an inserted entry. The rule found stays owned by the rules
// state.
const pktveil_rule* find_in(const pktveil_string_map<const pktveil_rule*>& index, std::string_view key) {
    const auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

const pktveil_rule* pktveil_find_exact_rule(const pktveil_rules_state& rules, std::string_view abbrev) {
    return find_in(rules.exact_rules, abbrev);
}

const pktveil_rule* pktveil_find_type_rule(const pktveil_rules_state& rules, std::string_view type_name) {
    return find_in(rules.type_rules, type_name);
}

const pktveil_rule* pktveil_find_rule(const pktveil_rules_state& rules, std::string_view abbrev,
                                      pktveil_field_type type) {
    // An exact rule wins over a type rule, even for an address field that has both.
    if (const pktveil_rule* exact = pktveil_find_exact_rule(rules, abbrev)) return exact;
    // Type rules only ever match the three address types; a rule naming another type never applies.
    switch (type) {
        case PKTVEIL_FT_IPv4:
            return pktveil_find_type_rule(rules, "FT_IPv4");
        case PKTVEIL_FT_IPv6:
            return pktveil_find_type_rule(rules, "FT_IPv6");
        case PKTVEIL_FT_ETHER:
            return pktveil_find_type_rule(rules, "FT_ETHER");
        default:
            return nullptr;
    }
}

// The pointer refers into the rule's own string, so it holds only while the rule lives and its id
// is unchanged.
const char* pktveil_rule_id(const pktveil_rule& rule) { return rule.id ? rule.id->c_str() : nullptr; }

const char* pktveil_transform_kind_name(int kind) {
    // Checked before the cast, since a negative kind would turn into a huge index.
    if (kind < 0 || kind > PKTVEIL_TRANSFORM_LAST) return nullptr;
    return kTransformNames[static_cast<std::size_t>(kind)];
}

std::optional<pktveil_transform_kind> pktveil_transform_kind_from_name(std::string_view name) {
    // The match is case-sensitive and on the whole name; the index found is itself the enum value.
    for (std::size_t i = 0; i < kTransformNames.size(); ++i) {
        if (name == kTransformNames[i]) return static_cast<pktveil_transform_kind>(i);
    }
    return std::nullopt;
}

// White space goes first because a trailing blank would hide the colon behind it: " Call-ID: "
// becomes "Call-ID:", then "Call-ID", then "call-id". A name of blanks or colons alone gives an
// empty key.
std::string pktveil_normalize_sip_header_name(std::string_view name) {
    while (!name.empty() && is_ascii_space(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_ascii_space(name.back())) name.remove_suffix(1);
    while (!name.empty() && name.back() == ':') name.remove_suffix(1);
    std::string key(name);
    for (char& c : key) {
        // Only A to Z change, whatever the locale; bytes outside ASCII pass through as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}
