// Rules document loader: choose the document, tokenize it, apply its sections in order, validate and
// index the rules. Every failure is one fatal diagnostic.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "platform/engine.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "rules/rules.h"

namespace {

// Turns a rules JSON document into settings on the run context and lookup tables in the rules
// state. pktveil_load_rules picks the text, and pktveil_load_rules_text parses it and passes one
// loader through the section functions, which write to the run and the state as they read. Order
// matters: the failure policy has to be applied before the rules, because an unregistered field is
// judged by it. A function that can reject its section reports through fail() and returns false,
// which ends the load; settings applied up to then stay in place.
constexpr const char* kDefaultRulesNames[] = {"pktveil-rules.json", "./pktveil-rules.json"};

// Exact fields whose values carry protocol semantics that must survive anonymization.
constexpr std::array<std::string_view, 16> kProtectedFields = {
    "dnp3.al.func",
    "dnp3.al.obj",
    "goose.confRev",
    "goose.sqNum",
    "goose.stNum",
    "goose.timeAllowedtoLive",
    "http.request.method",
    "modbus.func_code",
    "ospf.hello.hello_interval",
    "ospf.hello.router_dead_interval",
    "rip.metric",
    "snmp.error_index",
    "snmp.error_status",
    "snmp.name",
    "snmp.request_id",
    "snmp.value",
};
// Compared with ends_with, so the leading dot makes the whole last part of the name count:
// "x.status" is protected, while "x.laststatus" and "x.status_code" are not.
constexpr std::array<std::string_view, 6> kProtectedSuffixes = {".opcode",  ".function", ".function_code",
                                                                ".quality", ".status",   ".timestamp"};

// Ties the handler spelling used in the document to its enum value. load_sip_maps searches the
// table by name, so a new handler needs a row here before a document can use it.
struct sip_handler_name {
    std::string_view name;
    pktveil_sip_header_handler handler;
};
constexpr sip_handler_name kSipHandlers[] = {
    {"param_assignments", PKTVEIL_SIP_HANDLER_PARAM_ASSIGNMENTS},
    {"auth_header", PKTVEIL_SIP_HANDLER_AUTH_HEADER},
    {"host_inside_uri", PKTVEIL_SIP_HANDLER_HOST_INSIDE_URI},
    {"generic_value", PKTVEIL_SIP_HANDLER_GENERIC_VALUE},
    {"uri_route_like", PKTVEIL_SIP_HANDLER_URI_ROUTE_LIKE},
    {"identity_uri", PKTVEIL_SIP_HANDLER_IDENTITY_URI},
    {"history_info", PKTVEIL_SIP_HANDLER_HISTORY_INFO},
    {"call_id", PKTVEIL_SIP_HANDLER_CALL_ID},
    {"product_text", PKTVEIL_SIP_HANDLER_PRODUCT_TEXT},
};

// Lives for one pktveil_load_rules_text call and is shared by all section functions. The int
// arguments called root, obj or rule_tok are token positions in doc; a negative position from a
// lookup means there is no such member. run and state are references, so what is written through
// them outlives the loader.
struct loader {
    pktveil_run_context& run;
    pktveil_rules_state& state;
    pktveil_json_document doc;
    int unknown_required_fields = 0;   // enabled field_exact rules on unregistered fields, not optional
};

// Returns false in every case, so a caller can report and leave in one statement. field is
// optional; load_rule passes the rule's id there so that the diagnostic names the rule.
bool fail(pktveil_run_context& run, std::string_view code, std::string_view message,
          const char* field = nullptr) {
    pktveil_diag_emit(run, PKTVEIL_SEV_FATAL, code, 0, field, -1, -1, message);
    return false;
}

// Far above any real rules document; stops a path such as /dev/zero from filling memory.
constexpr std::size_t kMaxRulesBytes = 16u << 20;

// Gives no reason for a failure: the caller sees nullopt and decides whether that is an error or a
// cue to try the next name. An empty regular file is not a failure here; it comes back as an empty
// string and is left to the parser.
std::optional<std::string> read_whole_file(const char* path) {
    // Only a regular file: a pipe would block the run until some writer closed it, a device could
    // stream forever. Opened without blocking so that the test itself cannot hang.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Checks the descriptor already open, not the path again, so the file that was tested is the
    // one that gets read even if the path is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // Once fdopen succeeds the stream owns the descriptor and fclose releases both. Only the
    // branch below, where no stream exists, has to close fd itself.
    std::FILE* in = ::fdopen(fd, "rb");
    if (in == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    std::size_t n;
    bool failed = false;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        text.append(buf, n);
        // Tested after the append, so the text can pass the limit by at most one buffer of 8192
        // bytes before the loop ends. A file of exactly 16777216 bytes is accepted, one byte more
        // is refused.
        if (text.size() > kMaxRulesBytes) {
            failed = true;
            break;
        }
    }
    // fread returns 0 both at the end of the file and on an error. Asking the stream, before it is
    // closed, keeps a half-read document from being taken for a whole one.
    failed = failed || std::ferror(in) != 0;
    std::fclose(in);
    if (failed) return std::nullopt;  // a directory opens but cannot be read
    return text;
}

// A lookup that yields no bool leaves the setting as it was, so whatever the run context held
// before the load acts as the default.
void apply_bool(const loader& l, int obj, std::string_view key, bool& setting) {
    if (const std::optional<bool> value = pktveil_json_member_bool(l.doc, obj, key)) setting = *value;
}

// Switches the command line may already have turned on: the file can only add to them.
void apply_bool_if_off(const loader& l, int obj, std::string_view key, bool& setting) {
    if (!setting) apply_bool(l, obj, key, setting);
}

// Called for the prime_fields list and again for each stored field_exact rule, so the same field
// often arrives twice. The search keeps one entry per id, in order of first appearance.
void add_prime_field(pktveil_rules_state& state, std::string_view abbrev) {
    // The id lookup takes a C string, and a string_view need not end in a null character, hence
    // the copy.
    const std::string name(abbrev);
    const int id = pktveil_field_id(name.c_str());
    if (!pktveil_field_id_registered(id)) return;  // fields this engine does not register are skipped
    if (std::find(state.prime_fields.begin(), state.prime_fields.end(), id) == state.prime_fields.end()) {
        state.prime_fields.push_back(id);
    }
}

// Every section is optional, and a missing one changes nothing. This has to run before
// load_rule_sets, because note_unregistered_field reads run.fail_closed while the rules are being
// loaded.
void load_policies(loader& l, int root) {
    pktveil_run_context& run = l.run;
    if (const int failure = pktveil_json_member_object(l.doc, root, "failure_policy"); failure >= 0) {
        // Only the exact text "best_effort" clears fail_closed. A missing mode compares unequal to
        // it, so that case, like any other text, leaves the flag as the run had it.
        if (pktveil_json_member_string(l.doc, failure, "mode") == "best_effort") run.fail_closed = 0;
    }
    if (const int meta = pktveil_json_member_object(l.doc, root, "metadata_policy"); meta >= 0) {
        apply_bool(l, meta, "preserve_name_resolution", run.preserve_name_resolution);
        apply_bool(l, meta, "preserve_decryption_secrets", run.preserve_decryption_secrets);
        apply_bool(l, meta, "preserve_comments", run.preserve_comments);
        apply_bool(l, meta, "preserve_application_metadata", run.preserve_application_metadata);
        apply_bool(l, meta, "preserve_interface_metadata", run.preserve_interface_metadata);
        // Read second on purpose: when both keys are present this one wins.
        apply_bool(l, meta, "preserve_optional_interface_metadata", run.preserve_interface_metadata);
        apply_bool(l, meta, "preserve_address_info", run.preserve_address_info);
    }
    if (const int diag = pktveil_json_member_object(l.doc, root, "diagnostics_policy"); diag >= 0) {
        // These four use the add-only variant: with debug_spans already on, a false in the
        // document does not turn it off. The metadata and transform settings use apply_bool, where
        // the document's value replaces the current one.
        apply_bool_if_off(l, diag, "coverage_scan", run.coverage_scan);
        apply_bool_if_off(l, diag, "flag_unanonymized_fields", run.flag_unanonymized_fields);
        apply_bool_if_off(l, diag, "debug_spans", run.debug_spans);
        apply_bool_if_off(l, diag, "debug_raw_values", run.debug_raw_values);
    }
    // The ipv4 and ipv6 objects are looked up separately, so a document may tune one family and
    // leave the other at its defaults. load_key_file reads the same transform_policy object later
    // for its key settings.
    if (const int transform = pktveil_json_member_object(l.doc, root, "transform_policy"); transform >= 0) {
        if (const int v4 = pktveil_json_member_object(l.doc, transform, "ipv4"); v4 >= 0) {
            apply_bool(l, v4, "preserve_rfc1918_class", run.ipv4_preserve_rfc1918_class);
            apply_bool(l, v4, "preserve_loopback_class", run.ipv4_preserve_loopback_class);
            apply_bool(l, v4, "preserve_link_local_class", run.ipv4_preserve_link_local_class);
            apply_bool(l, v4, "preserve_multicast_class", run.ipv4_preserve_multicast_class);
            apply_bool(l, v4, "preserve_subnet_shape", run.ipv4_preserve_subnet_shape);
            apply_bool(l, v4, "preserve_last_octet_special_cases",
                       run.ipv4_preserve_last_octet_special_cases);
        }
        if (const int v6 = pktveil_json_member_object(l.doc, transform, "ipv6"); v6 >= 0) {
            apply_bool(l, v6, "preserve_ula_class", run.ipv6_preserve_ula_class);
            apply_bool(l, v6, "preserve_link_local_class", run.ipv6_preserve_link_local_class);
            apply_bool(l, v6, "preserve_multicast_class", run.ipv6_preserve_multicast_class);
            apply_bool(l, v6, "preserve_prefix_shape", run.ipv6_preserve_prefix_shape);
        }
    }
}

// The key of keyed pseudonyms comes only from a file named by path ("transform_policy.key_file",
// relative to the rules document); a key written into the document would travel with every copy of it.
// The command line's --key-file wins.
bool load_key_file(loader& l, int root) {
    pktveil_run_context& run = l.run;
    const int transform = pktveil_json_member_object(l.doc, root, "transform_policy");
    if (transform < 0) return true;
    // Walks the member names instead of asking for a string, so the refusal does not depend on the
    // type of the value. It comes before the key_file lookup, so an inline key fails the load even
    // when a key file is named too.
    for (const auto& [name, value] : pktveil_json_object_members(l.doc, transform)) {
        if (name == "key" || name == "pseudonym_key" || name == "secret") {
            return fail(run, "RULES_INLINE_KEY",
                        "Rules JSON must not hold a key inline; name a key file with transform_policy.key_file.");
        }
    }
    // Finding the member first separates a key_file that is not there, which is allowed, from one
    // that is there but yields no text or an empty path, which fails below.
    const int member = pktveil_json_find_member(l.doc, transform, "key_file", PKTVEIL_JSON_STRING);
    if (member < 0) return true;
    std::optional<std::string> path = pktveil_json_member_string(l.doc, transform, "key_file");
    if (!path || path->empty()) {
        return fail(run, "RULES_INVALID_KEY_FILE", "transform_policy.key_file must name a file.");
    }
    // Placed after the checks above, so a bad key_file entry is still an error when a path has
    // already been set; a good one is then simply not used.
    if (run.key_file_path) return true;
    // With rules_path "conf/rules.json", a key_file of "k.bin" is looked for in "conf". When a
    // default document was found by name, rules_path is unset and the path stays relative to the
    // working directory, which is where that document lies.
    if (!pktveil_path_is_absolute(*path) && run.rules_path) {
        *path = pktveil_path_join(pktveil_path_dirname(*run.rules_path), *path);
    }
    run.key_file_path = std::move(*path);
    return true;
}

// Uses apply_bool throughout, so the document can switch a helper off as well as on.
void load_advanced_helpers(loader& l, int root) {
    const int helpers = pktveil_json_member_object(l.doc, root, "advanced_helpers");
    if (helpers < 0) return;
    pktveil_run_context& run = l.run;
    apply_bool(l, helpers, "sdp_inline_rewrites", run.sdp_inline_rewrites);
    apply_bool(l, helpers, "sip_payload_rewrites", run.sip_payload_rewrites);
    apply_bool(l, helpers, "diameter_value_rewrites", run.diameter_value_rewrites);
    apply_bool(l, helpers, "diameter_unknown_vendor_rewrites", run.diameter_unknown_vendor_rewrites);
    apply_bool(l, helpers, "generic_payload_rewrites", run.generic_payload_rewrites);
    apply_bool(l, helpers, "rtp_silence_replacement", run.rtp_silence_replacement);
    apply_bool(l, helpers, "force_generic_payload_rewrite", run.force_generic_payload_rewrite);
    apply_bool(l, helpers, "named_value_rewrites", run.named_value_rewrites);
    apply_bool(l, helpers, "private_sip_vendor_rewrites", run.private_sip_vendor_rewrites);
    apply_bool(l, helpers, "tel_text_rewrites", run.tel_text_rewrites);
    apply_bool(l, helpers, "sip_header_restore", run.sip_header_restore);
}

// The return values of the list helpers are dropped because they are false only when root is not
// an object, and pktveil_load_rules_text has ruled that out. Fields from prime_fields are added
// here, ahead of those that load_rule adds, so they come first in the state's list.
void load_lists(loader& l, int root) {
    pktveil_rules_state& s = l.state;
    if (const int primes = pktveil_json_member_array(l.doc, root, "prime_fields"); primes >= 0) {
        for (const int element : pktveil_json_array_elements(l.doc, primes)) {
            if (pktveil_json_kind_of(l.doc, element) == PKTVEIL_JSON_STRING) {
                add_prime_field(s, pktveil_json_raw_text(l.doc, element));
            }
        }
    }
    (void)pktveil_json_load_string_array(l.doc, root, "sip_payload_signatures", s.sip_payload_signatures);
    (void)pktveil_json_load_string_array(l.doc, root, "sip_payload_needles", s.sip_payload_needles);
    // Derived from the needles as they stand at this call, so it has to follow the load of that
    // list.
    pktveil_fill_marker_index(s.sip_payload_needles, s.sip_payload_needle_index);
    (void)pktveil_json_load_string_array(l.doc, root, "sip_line_prefixes", s.sip_line_prefixes);
    (void)pktveil_json_load_string_array(l.doc, root, "sip_header_restore_markers",
                                         s.sip_header_restore_markers);
    (void)pktveil_json_load_string_array(l.doc, root, "sip_private_header_prefixes",
                                         s.sip_private_header_prefixes);
    (void)pktveil_json_load_string_set(l.doc, root, "diameter_safe_direct_text_fields",
                                       s.diameter_safe_direct_text_fields);
    (void)pktveil_json_load_string_set(l.doc, root, "diameter_hostname_text_fields",
                                       s.diameter_hostname_text_fields);
}

// Both arrays are optional, but one bad entry in either fails the whole load. Entries stored
// before the bad one remain in the state.
bool load_sip_maps(loader& l, int root) {
    pktveil_run_context& run = l.run;
    if (const int map = pktveil_json_member_array(l.doc, root, "sip_generated_header_map"); map >= 0) {
        for (const int entry : pktveil_json_array_elements(l.doc, map)) {
            std::optional<std::string> abbrev = pktveil_json_member_string(l.doc, entry, "abbrev");
            std::optional<std::string> header = pktveil_json_member_string(l.doc, entry, "header_name");
            if (!abbrev || !header) {
                return fail(run, "RULES_INVALID_SIP_GENERATED_HEADER_MAP",
                            "sip_generated_header_map entries require abbrev and header_name.");
            }
            // try_emplace keeps the first entry for an abbrev: if two entries give the same abbrev
            // with the headers "To" and "From", "To" stays and the second is ignored without a
            // message.
            l.state.sip_generated_header_map.try_emplace(std::move(*abbrev), std::move(*header));
        }
    }
    if (const int rules = pktveil_json_member_array(l.doc, root, "sip_header_rules"); rules >= 0) {
        for (const int entry : pktveil_json_array_elements(l.doc, rules)) {
            std::optional<std::string> name = pktveil_json_member_string(l.doc, entry, "name");
            std::optional<std::string> field = pktveil_json_member_string(l.doc, entry, "field");
            const std::optional<std::string> handler = pktveil_json_member_string(l.doc, entry, "handler");
            if (!name || !field || !handler) {
                return fail(run, "RULES_INVALID_SIP_HEADER_RULE",
                            "sip_header_rules entries require name, field, and handler.");
            }
            // The comparison is exact and case-sensitive: "call_id" is found, "Call_ID" ends in
            // the error below.
            const auto known = std::find_if(std::begin(kSipHandlers), std::end(kSipHandlers),
                                            [&](const sip_handler_name& h) { return h.name == *handler; });
            if (known == std::end(kSipHandlers)) {
                return fail(run, "RULES_INVALID_SIP_HEADER_HANDLER",
                            "sip_header_rules entry uses an unsupported handler.");
            }
            // Rules are keyed by the normalized name, so spellings that normalize alike share one
            // slot and the first one wins. The key is made before name is moved into the rule,
            // which keeps the spelling from the document.
            std::string key = pktveil_normalize_sip_header_name(*name);
            if (key.empty()) {
                return fail(run, "RULES_INVALID_SIP_HEADER_RULE",
                            "sip_header_rules entry has an invalid header name.");
            }
            l.state.sip_header_rules.try_emplace(
                std::move(key), pktveil_sip_header_rule{std::move(*name), std::move(*field), known->handler});
        }
    }
    return true;
}

// The exact table covers names that the suffixes miss: "modbus.func_code" is caught there, since
// ".func_code" is not a listed suffix, while "dns.flags.opcode" is caught by ".opcode".
bool is_protected_field(std::string_view abbrev) {
    if (std::find(kProtectedFields.begin(), kProtectedFields.end(), abbrev) != kProtectedFields.end())
        return true;
    return std::any_of(kProtectedSuffixes.begin(), kProtectedSuffixes.end(),
                       [&](std::string_view suffix) { return abbrev.ends_with(suffix); });
}

// A field_exact rule on a name the engine does not register never matches: a misspelt name would
// leave every value it was meant to cover in the output. Each one is reported; in fail-closed mode the
// load then fails unless the rule says "optional": true (a field of another engine version).
void note_unregistered_field(loader& l, int rule_tok, const pktveil_rule& rule) {
    if (pktveil_field_id_registered(pktveil_field_id(rule.match_value.c_str()))) return;
    // Comparing the optional with true means a missing "optional" member counts as not optional.
    const bool optional = pktveil_json_member_bool(l.doc, rule_tok, "optional") == true;
    const std::string message = "Rule matches field_exact \"" + rule.match_value +
                                "\", a field the dissection engine does not register" +
                                (optional ? " (optional rule: it never matches)." : ".");
    const char* id = pktveil_rule_id(rule);
    const std::string where = std::string("rule ") + (id != nullptr ? id : "without id");
    pktveil_diag_emit_on_console(l.run, PKTVEIL_SEV_WARNING, "RULE_FIELD_UNKNOWN", 0, id, where.c_str(), message);
    // Counted instead of failing at once, so that one run can warn about each misspelt field.
    // pktveil_load_rules_text turns a count above zero into the fatal error once all rule sets are
    // read.
    if (!optional && l.run.fail_closed) ++l.unknown_required_fields;
}

// All checks that can reject a rule come before it is stored, so a rejected rule reaches neither
// the rule list, the indexes nor the counter. Rules accepted before it stay, although the load as
// a whole fails.
bool load_rule(loader& l, int rule_tok) {
    pktveil_run_context& run = l.run;
    const pktveil_json_document& doc = l.doc;
    if (pktveil_json_kind_of(doc, rule_tok) != PKTVEIL_JSON_OBJECT) {
        return fail(run, "RULE_INVALID_OBJECT", "Rules JSON contains a non-object rule entry.");
    }
    // Only an explicit false disables a rule; without the member it counts as enabled. A disabled
    // rule is left before the checks below, so it may be incomplete or use unsupported kinds.
    if (pktveil_json_member_bool(doc, rule_tok, "enabled") == false) return true;
    const int match = pktveil_json_member_object(doc, rule_tok, "match");
    const int transform = pktveil_json_member_object(doc, rule_tok, "transform");
    if (match < 0 || transform < 0) {
        return fail(run, "RULE_MISSING_FIELDS", "Enabled rule is missing match or transform.");
    }
    const std::optional<std::string> match_kind = pktveil_json_member_string(doc, match, "kind");
    std::optional<std::string> match_value = pktveil_json_member_string(doc, match, "value");
    const std::optional<std::string> transform_kind = pktveil_json_member_string(doc, transform, "kind");
    if (!match_kind || !match_value || !transform_kind) {
        return fail(run, "RULE_MISSING_FIELDS",
                    "Enabled rule is missing match.kind, match.value, or transform.kind.");
    }

    auto rule = std::make_unique<pktveil_rule>();
    rule->id = pktveil_json_member_string(doc, rule_tok, "id");
    rule->policy_class = pktveil_json_member_string(doc, rule_tok, "policy_class");
    rule->match_value = std::move(*match_value);
    rule->identity_group = pktveil_json_member_string(doc, transform, "identity_group");
    // Taken once the id is set, for use in the diagnostics below. It can be null, since a rule
    // need not have an id.
    const char* rule_field = pktveil_rule_id(*rule);

    if (*match_kind == "field_exact") {
        rule->match_kind = PKTVEIL_MATCH_FIELD_EXACT;
    } else if (*match_kind == "field_type") {
        rule->match_kind = PKTVEIL_MATCH_FIELD_TYPE;
    } else {
        return fail(run, "RULE_UNSUPPORTED_MATCH_KIND", "Enabled rule uses an unsupported match.kind.",
                    rule_field);
    }
    const std::optional<pktveil_transform_kind> kind = pktveil_transform_kind_from_name(*transform_kind);
    if (!kind) {
        return fail(run, "RULE_UNSUPPORTED_TRANSFORM", "Enabled rule uses an unsupported transform.kind.",
                    rule_field);
    }
    rule->transform = *kind;

    // The class is optional, but a given one must be known. "diagnostic_semantic" is known yet
    // refused for an enabled rule, so it gets its own code instead of being reported as a
    // misspelling.
    if (rule->policy_class) {
        const std::string& cls = *rule->policy_class;
        if (cls != "identity" && cls != "secret" && cls != "operational_label" &&
            cls != "diagnostic_semantic") {
            return fail(
                run, "RULE_POLICY_CLASS_INVALID",
                "Rule policy_class must be identity, secret, operational_label, or diagnostic_semantic.",
                rule_field);
        }
        if (cls == "diagnostic_semantic") {
            return fail(run, "RULE_DIAGNOSTIC_SEMANTIC_FORBIDDEN",
                        "Diagnostic-semantic fields cannot have enabled rewrite rules.", rule_field);
        }
    }
    // Goes by the field itself, whatever the rule claims: a rule for "snmp.name" with policy_class
    // "identity", or with none, passes the block above and is refused here.
    if (rule->match_kind == PKTVEIL_MATCH_FIELD_EXACT && is_protected_field(rule->match_value)) {
        return fail(run, "RULE_DIAGNOSTIC_SEMANTIC_FORBIDDEN",
                    "Diagnostic-semantic fields cannot have enabled rewrite rules.", rule_field);
    }
    if (rule->transform == PKTVEIL_TRANSFORM_MASKED_TEXT) {
        const std::optional<std::string> mask = pktveil_json_member_string(doc, transform, "mask_character");
        // Only the first character counts, so "##" masks with '#'. A missing or empty mask keeps
        // the default that the rule was created with.
        if (mask && !mask->empty()) rule->mask_character = mask->front();
    }

    // Follows the last check that can reject the rule, so the warning is given only for rules that
    // are then stored.
    if (rule->match_kind == PKTVEIL_MATCH_FIELD_EXACT) note_unregistered_field(l, rule_tok, *rule);

    pktveil_rules_state& s = l.state;
    // The indexes hold plain pointers to rules owned by s.rules. Each rule is its own heap object,
    // so the pointer stays valid when it is moved into the vector and when the vector grows. It is
    // taken here because rule is empty after the move.
    const pktveil_rule* stored = rule.get();
    s.rules.push_back(std::move(rule));
    // First rule in file order wins the index; later ones for the same key are kept and counted only.
    auto& index = stored->match_kind == PKTVEIL_MATCH_FIELD_EXACT ? s.exact_rules : s.type_rules;
    index.try_emplace(stored->match_value, stored);
    ++run.rules_loaded;
    if (stored->match_kind == PKTVEIL_MATCH_FIELD_EXACT) add_prime_field(s, stored->match_value);
    return true;
}

// Sets are read in document order into one shared list. If two sets both match "ip.src" exactly,
// the rule from the earlier set is the indexed one and rules_loaded rises by 2. A set without a
// rules array is passed over.
bool load_rule_sets(loader& l, int rule_sets) {
    for (const int set : pktveil_json_array_elements(l.doc, rule_sets)) {
        if (pktveil_json_kind_of(l.doc, set) != PKTVEIL_JSON_OBJECT) {
            return fail(l.run, "RULESET_INVALID_OBJECT", "rule_sets contains a non-object entry.");
        }
        const int rules = pktveil_json_member_array(l.doc, set, "rules");
        if (rules < 0) continue;
        for (const int rule : pktveil_json_array_elements(l.doc, rules)) {
            if (!load_rule(l, rule)) return false;
        }
    }
    return true;
}

}  // namespace

// Appends to target without clearing it, keeping order, duplicates and empty strings; elements
// that are not strings are skipped. The result is false only when obj is not an object, so true
// does not mean that anything was added.
bool pktveil_json_load_string_array(const pktveil_json_document& doc, int obj, std::string_view key,
                                    std::vector<std::string>& target) {
    if (pktveil_json_kind_of(doc, obj) != PKTVEIL_JSON_OBJECT) return false;
    const int array = pktveil_json_member_array(doc, obj, key);
    for (const int element : pktveil_json_array_elements(doc, array)) {
        if (pktveil_json_kind_of(doc, element) == PKTVEIL_JSON_STRING) {
            target.emplace_back(pktveil_json_raw_text(doc, element));
        }
    }
    return true;
}

// Differs from the array version in dropping empty strings, and duplicates collapse in the set.
// The result has the same meaning: false only when obj is not an object.
bool pktveil_json_load_string_set(const pktveil_json_document& doc, int obj, std::string_view key,
                                  pktveil_string_set& target) {
    if (pktveil_json_kind_of(doc, obj) != PKTVEIL_JSON_OBJECT) return false;
    const int array = pktveil_json_member_array(doc, obj, key);
    for (const int element : pktveil_json_array_elements(doc, array)) {
        if (pktveil_json_kind_of(doc, element) != PKTVEIL_JSON_STRING) continue;
        const std::string_view text = pktveil_json_raw_text(doc, element);
        if (!text.empty()) target.emplace(text);
    }
    return true;
}

// run.rules has to point to a rules state before the call, since it is dereferenced at once.
// Documents from a file and the built-in profile both pass through here and so meet the same
// checks.
bool pktveil_load_rules_text(pktveil_run_context& run, std::string text) {
    loader l{run, *run.rules, {}};
    switch (pktveil_json_parse(l.doc, std::move(text))) {
        case PKTVEIL_JSON_PARSED:
            break;
        case PKTVEIL_JSON_COUNT_FAILED:
            return fail(run, "RULES_PARSE_FAILED", "Failed to parse rules JSON file.");
        case PKTVEIL_JSON_TOKENIZE_FAILED:
            return fail(run, "RULES_PARSE_FAILED", "Failed to tokenize rules JSON file.");
    }
    // Token 0 is the outermost value of the parsed document; every section is looked up as a
    // member of it.
    const int root = 0;
    if (pktveil_json_kind_of(l.doc, root) != PKTVEIL_JSON_OBJECT) {
        return fail(run, "RULES_INVALID_ROOT", "Rules JSON root must be an object.");
    }
    load_policies(l, root);
    if (!load_key_file(l, root)) return false;
    load_advanced_helpers(l, root);
    load_lists(l, root);
    if (!load_sip_maps(l, root)) return false;
    const int rule_sets = pktveil_json_member_array(l.doc, root, "rule_sets");
    // rule_sets is the one section that must be present. An empty array satisfies this check and
    // loads no rules.
    if (rule_sets < 0) return fail(run, "RULES_MISSING_RULESETS", "Rules JSON is missing rule_sets.");
    if (const int validation = pktveil_json_member_object(l.doc, root, "validation_policy");
        validation >= 0) {
        apply_bool_if_off(l, validation, "enabled", run.validate_output);
    }
    if (!load_rule_sets(l, rule_sets)) return false;
    // Checked after the last rule set, when the warnings for the individual fields are already
    // out. In best-effort mode the count stays 0, so the load succeeds with warnings alone.
    if (l.unknown_required_fields > 0) {
        return fail(run, "RULES_UNKNOWN_FIELDS",
                    "Enabled field_exact rules name fields the dissection engine does not register; fix their "
                    "names or give them \"optional\": true.");
    }
    return true;
}

// A path set on the run is the only one tried: if it cannot be read the load fails, with no
// fallback to the default names or the built-in profile.
bool pktveil_load_rules(pktveil_run_context& run) {
    if (run.rules_path) {
        std::optional<std::string> text = read_whole_file(run.rules_path->c_str());
        if (!text) return fail(run, "RULES_OPEN_FAILED", "Failed to read rules JSON file.");
        return pktveil_load_rules_text(run, std::move(*text));
    }
    // The first name that can be read decides the result. If its content is then rejected, that
    // failure is returned and neither the next name nor the built-in profile is tried.
    for (const char* name : kDefaultRulesNames) {
        if (std::optional<std::string> text = read_whole_file(name))
            return pktveil_load_rules_text(run, std::move(*text));
    }
    // A rules file that is present but unreadable must not silently give way to the built-in profile:
    // the user's own rules would be ignored without a word.
    std::error_code ec;
    if (std::filesystem::exists(kDefaultRulesNames[0], ec)) {
        return fail(run, "RULES_OPEN_FAILED", "Failed to read rules JSON file.");
    }
    return pktveil_load_rules_text(run, std::string(pktveil_builtin_rules_json()));
}
