#pragma once
// Rules document loader, the loaded rule tables and their lookups, and the built-in profile.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mapping/mapping_registry.h"
#include "rules/marker_index.h"

struct pktveil_run_context;
struct pktveil_json_document;   // platform/json_reader.h
enum pktveil_field_type : int;  // platform/field_tree.h

enum pktveil_match_kind : int {
    PKTVEIL_MATCH_FIELD_EXACT = 0,
    PKTVEIL_MATCH_FIELD_TYPE = 1,
};

// Transform kinds in the order of the rules format; the dispatch treats a value above the last as
// unsupported.
enum pktveil_transform_kind : int {
    PKTVEIL_TRANSFORM_PSEUDONYMIZE_IPV4 = 0,
    PKTVEIL_TRANSFORM_PSEUDONYMIZE_IPV6 = 1,
    PKTVEIL_TRANSFORM_PSEUDONYMIZE_MAC = 2,
    PKTVEIL_TRANSFORM_PSEUDONYMIZE_UINT = 3,
    PKTVEIL_TRANSFORM_PSEUDONYMIZE_BYTES = 4,
    PKTVEIL_TRANSFORM_PSEUDONYMIZE_PLMN = 5,
    PKTVEIL_TRANSFORM_REWRITE_NETWORK_NAME = 6,
    PKTVEIL_TRANSFORM_SHAPE_PRESERVING_TEXT = 7,
    PKTVEIL_TRANSFORM_SHAPE_PRESERVING_HOSTNAME = 8,
    PKTVEIL_TRANSFORM_MASKED_TEXT = 9,
    PKTVEIL_TRANSFORM_ZERO_FILL = 10,
    PKTVEIL_TRANSFORM_INFER_BY_IDENTIFIER = 11,
    PKTVEIL_TRANSFORM_PSEUDONYMIZE_IMSI = 12,
    PKTVEIL_TRANSFORM_PSEUDONYMIZE_MSISDN = 13,
    PKTVEIL_TRANSFORM_PSEUDONYMIZE_IMEI = 14,
    PKTVEIL_TRANSFORM_LAST = PKTVEIL_TRANSFORM_PSEUDONYMIZE_IMEI,
};

// One accepted, enabled rule.
struct pktveil_rule {
    std::optional<std::string> id;  // field of the rule's diagnostics; may be absent
    pktveil_match_kind match_kind = PKTVEIL_MATCH_FIELD_EXACT;
    std::string match_value;                    // field abbreviation or field-type name ("FT_IPv4")
    std::optional<std::string> policy_class;    // "identity", "secret" or "operational_label"
    std::optional<std::string> identity_group;  // pseudonym family overriding the field's own
    pktveil_transform_kind transform = PKTVEIL_TRANSFORM_PSEUDONYMIZE_IPV4;
    char mask_character = 'x';
};

// Value handlers of sip_header_rules entries (1..9).
enum pktveil_sip_header_handler : int {
    PKTVEIL_SIP_HANDLER_PARAM_ASSIGNMENTS = 1,
    PKTVEIL_SIP_HANDLER_AUTH_HEADER = 2,
    PKTVEIL_SIP_HANDLER_HOST_INSIDE_URI = 3,
    PKTVEIL_SIP_HANDLER_GENERIC_VALUE = 4,
    PKTVEIL_SIP_HANDLER_URI_ROUTE_LIKE = 5,
    PKTVEIL_SIP_HANDLER_IDENTITY_URI = 6,
    PKTVEIL_SIP_HANDLER_HISTORY_INFO = 7,
    PKTVEIL_SIP_HANDLER_CALL_ID = 8,
    PKTVEIL_SIP_HANDLER_PRODUCT_TEXT = 9,
};

struct pktveil_sip_header_rule {
    std::string name;   // header name as written in the file
    std::string field;  // abbreviation the rewritten value is attributed to
    pktveil_sip_header_handler handler = PKTVEIL_SIP_HANDLER_GENERIC_VALUE;
};

// String-keyed tables searchable with a string_view (pktveil_text_key_hash, pktveil_string_map).
using pktveil_string_set = std::unordered_set<std::string, pktveil_text_key_hash, std::equal_to<>>;

// Everything the loader fills besides the switches kept in the run context itself. Lives for the whole
// process: later files of one process reuse it.
struct pktveil_rules_state {
    std::vector<std::unique_ptr<pktveil_rule>> rules;     // accepted rules in file order
    pktveil_string_map<const pktveil_rule*> exact_rules;  // abbreviation -> first rule naming it
    pktveil_string_map<const pktveil_rule*> type_rules;   // field-type name -> first rule naming it
    std::vector<int> prime_fields;                        // field ids the engine must build, no duplicates
    std::vector<std::string> sip_payload_signatures;
    std::vector<std::string> sip_payload_needles;
    pktveil_marker_index sip_payload_needle_index;  // of sip_payload_needles: rebuilt whenever they change
    std::vector<std::string> sip_line_prefixes;
    std::vector<std::string> sip_header_restore_markers;
    std::vector<std::string> sip_private_header_prefixes;
    pktveil_string_set diameter_safe_direct_text_fields;
    pktveil_string_set diameter_hostname_text_fields;
    pktveil_string_map<std::string> sip_generated_header_map;      // abbreviation -> header name
    pktveil_string_map<pktveil_sip_header_rule> sip_header_rules;  // normalized name -> rule
};

// Reads the rules document (rules_path, else "pktveil-rules.json" in the current directory, else the
// built-in profile), validates it and fills the run context and its rules state. On failure one fatal
// diagnostic has been emitted and false is returned. Needs a started engine (field ids).
[[nodiscard]] bool pktveil_load_rules(pktveil_run_context& run);

// Same as pktveil_load_rules for a document given as text (the built-in profile, tests).
[[nodiscard]] bool pktveil_load_rules_text(pktveil_run_context& run, std::string text);

// When object token `obj` has an array member `key`, appends each string element as written (no escape
// decoding); other elements are skipped. A missing key is success; false only for a bad object token.
[[nodiscard]] bool pktveil_json_load_string_array(const pktveil_json_document& doc, int obj,
                                                  std::string_view key, std::vector<std::string>& target);
// Same, adding each non-empty string to a set unless already present.
[[nodiscard]] bool pktveil_json_load_string_set(const pktveil_json_document& doc, int obj,
                                                std::string_view key, pktveil_string_set& target);

// Rule for a field: the exact rule of its abbreviation, else for an IPv4, IPv6 or Ethernet-address field
// the type rule of "FT_IPv4", "FT_IPv6" or "FT_ETHER"; null when none applies.
[[nodiscard]] const pktveil_rule* pktveil_find_rule(const pktveil_rules_state& rules, std::string_view abbrev,
                                                    pktveil_field_type type);
// The first exact rule naming `abbrev`, or null.
[[nodiscard]] const pktveil_rule* pktveil_find_exact_rule(const pktveil_rules_state& rules,
                                                          std::string_view abbrev);
// The first type rule naming `type_name` ("FT_IPv4"), or null.
[[nodiscard]] const pktveil_rule* pktveil_find_type_rule(const pktveil_rules_state& rules,
                                                         std::string_view type_name);
// The rule's id as a C string for diagnostics (null when the rule has none).
[[nodiscard]] const char* pktveil_rule_id(const pktveil_rule& rule);

// Name of a transform kind as written in rules documents; null for an unknown value.
[[nodiscard]] const char* pktveil_transform_kind_name(int kind);
// Transform kind of a name, or nullopt.
[[nodiscard]] std::optional<pktveil_transform_kind> pktveil_transform_kind_from_name(std::string_view name);

// SIP header-name key: ASCII lower case, white space trimmed, then every trailing ':' removed.
[[nodiscard]] std::string pktveil_normalize_sip_header_name(std::string_view name);

// The built-in profile document, byte for byte.
[[nodiscard]] std::string_view pktveil_builtin_rules_json();

// Writes the built-in profile to `path` (created or truncated). Returns 0, or 1 after reporting the
// failing step through the failure reporter.
[[nodiscard]] int pktveil_write_default_rules(const char* path);

// Prints the fixed summary of the public defaults (--explain-defaults).
void pktveil_print_default_explanation(std::FILE* out);
