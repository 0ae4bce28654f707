// Rules loader: broken documents and their fatal codes, section semantics, indexes and primed fields.
#include <gtest/gtest.h>

#include <string>

#include "platform/field_tree.h"
#include "rules_test_util.h"

namespace {

// A document with one rule set holding the given rules (JSON text of the array elements).
std::string doc_with_rules(const std::string& rules, const std::string& extra = "") {
    // A non-empty extra goes before rule_sets and must bring its own trailing comma. Empty rules
    // yield an empty array, which lets a test exercise the other sections alone.
    return "{" + extra + "\"rule_sets\":[{\"id\":\"s\",\"rules\":[" + rules + "]}]}";
}

// Builds one field_exact rule without escaping its arguments. The text in more lands inside the
// transform object right after kind, so it normally starts with a comma, as in
// ,"mask_character":"#". It can also close that object and go on at rule level, provided it opens
// another object for the final braces to close.
std::string exact_rule(const std::string& id, const std::string& field, const std::string& transform,
                       const std::string& more = "") {
    return "{\"id\":\"" + id + "\",\"match\":{\"kind\":\"field_exact\",\"value\":\"" + field +
           "\"},\"transform\":{\"kind\":\"" + transform + "\"" + more + "}}";
}

// Pairs a document with the one fatal diagnostic it must cause. Code and message are compared in
// full, so a change of wording in the loader has to be made here too.
struct broken_case {
    const char* name;
    // A std::string and not a C string, because one case carries a NUL byte in the middle.
    std::string text;
    const char* code;
    const char* message;
    const char* field;  // expected field member, null for JSON null
};

TEST(RulesLoader, BrokenDocumentsFailWithOneFatalDiagnostic) {
    // The embedded NUL case passes its length: 16 bytes of acceptable document, the NUL and 7
    // bytes of garbage make 24. Without the length the string would end at the NUL and the
    // document would load.
    const broken_case cases[] = {
        {"empty text", "", "RULES_PARSE_FAILED", "Failed to parse rules JSON file.", nullptr},
        {"not json", "rules: none", "RULES_PARSE_FAILED", "Failed to parse rules JSON file.", nullptr},
        // The counting pass does not see an unclosed container; the filling pass does.
        {"unterminated", "{\"rule_sets\":[", "RULES_PARSE_FAILED", "Failed to tokenize rules JSON file.",
         nullptr},
        {"mismatched brackets", "{\"rule_sets\":[}", "RULES_PARSE_FAILED",
         "Failed to tokenize rules JSON file.", nullptr},
        {"embedded NUL", std::string("{\"rule_sets\":[]}\0garbage", 24), "RULES_PARSE_FAILED",
         "Failed to parse rules JSON file.", nullptr},
        {"array root", "[]", "RULES_INVALID_ROOT", "Rules JSON root must be an object.", nullptr},
        {"string root", "\"rules\"", "RULES_INVALID_ROOT", "Rules JSON root must be an object.", nullptr},
        {"empty object", "{}", "RULES_MISSING_RULESETS", "Rules JSON is missing rule_sets.", nullptr},
        {"rule_sets not array", "{\"rule_sets\":{}}", "RULES_MISSING_RULESETS",
         "Rules JSON is missing rule_sets.", nullptr},
        {"rule set not object", "{\"rule_sets\":[1]}", "RULESET_INVALID_OBJECT",
         "rule_sets contains a non-object entry.", nullptr},
        {"rule not object", doc_with_rules("\"ip.src\""), "RULE_INVALID_OBJECT",
         "Rules JSON contains a non-object rule entry.", nullptr},
        {"no match", doc_with_rules("{\"id\":\"r\",\"transform\":{\"kind\":\"zero_fill\"}}"),
         "RULE_MISSING_FIELDS", "Enabled rule is missing match or transform.", nullptr},
        {"match not object", doc_with_rules("{\"match\":\"ip.src\",\"transform\":{\"kind\":\"zero_fill\"}}"),
         "RULE_MISSING_FIELDS", "Enabled rule is missing match or transform.", nullptr},
        {"no transform kind",
         doc_with_rules("{\"match\":{\"kind\":\"field_exact\",\"value\":\"ip.src\"},\"transform\":{}}"),
         "RULE_MISSING_FIELDS", "Enabled rule is missing match.kind, match.value, or transform.kind.",
         nullptr},
        {"numeric match value",
         doc_with_rules(
             "{\"match\":{\"kind\":\"field_exact\",\"value\":7},\"transform\":{\"kind\":\"zero_fill\"}}"),
         "RULE_MISSING_FIELDS", "Enabled rule is missing match.kind, match.value, or transform.kind.",
         nullptr},
        {"unknown match kind",
         doc_with_rules("{\"id\":\"r1\",\"match\":{\"kind\":\"field_regex\",\"value\":\"ip.*\"},"
                        "\"transform\":{\"kind\":\"zero_fill\"}}"),
         "RULE_UNSUPPORTED_MATCH_KIND", "Enabled rule uses an unsupported match.kind.", "r1"},
        {"unknown transform", doc_with_rules(exact_rule("r2", "ip.src", "encrypt_aes")),
         "RULE_UNSUPPORTED_TRANSFORM", "Enabled rule uses an unsupported transform.kind.", "r2"},
        {"transform case matters", doc_with_rules(exact_rule("r3", "ip.src", "Pseudonymize_IPv4")),
         "RULE_UNSUPPORTED_TRANSFORM", "Enabled rule uses an unsupported transform.kind.", "r3"},
        {"unknown transform without id",
         doc_with_rules(
             "{\"match\":{\"kind\":\"field_exact\",\"value\":\"ip.src\"},\"transform\":{\"kind\":\"x\"}}"),
         "RULE_UNSUPPORTED_TRANSFORM", "Enabled rule uses an unsupported transform.kind.", nullptr},
        {"policy class capital",
         doc_with_rules("{\"id\":\"r4\",\"policy_class\":\"Identity\",\"match\":{\"kind\":\"field_exact\","
                        "\"value\":\"ip.src\"},\"transform\":{\"kind\":\"pseudonymize_ipv4\"}}"),
         "RULE_POLICY_CLASS_INVALID",
         "Rule policy_class must be identity, secret, operational_label, or diagnostic_semantic.", "r4"},
        {"diagnostic semantic class",
         doc_with_rules(
             "{\"id\":\"r5\",\"policy_class\":\"diagnostic_semantic\",\"match\":{\"kind\":\"field_type\","
             "\"value\":\"FT_IPv4\"},\"transform\":{\"kind\":\"pseudonymize_ipv4\"}}"),
         "RULE_DIAGNOSTIC_SEMANTIC_FORBIDDEN",
         "Diagnostic-semantic fields cannot have enabled rewrite rules.", "r5"},
        {"protected field", doc_with_rules(exact_rule("r6", "snmp.name", "shape_preserving_text")),
         "RULE_DIAGNOSTIC_SEMANTIC_FORBIDDEN",
         "Diagnostic-semantic fields cannot have enabled rewrite rules.", "r6"},
        {"protected suffix", doc_with_rules(exact_rule("r7", "foo.status", "zero_fill")),
         "RULE_DIAGNOSTIC_SEMANTIC_FORBIDDEN",
         "Diagnostic-semantic fields cannot have enabled rewrite rules.", "r7"},
        {"protected timestamp", doc_with_rules(exact_rule("r8", "x.y.timestamp", "zero_fill")),
         "RULE_DIAGNOSTIC_SEMANTIC_FORBIDDEN",
         "Diagnostic-semantic fields cannot have enabled rewrite rules.", "r8"},
        {"sip map without header",
         "{\"sip_generated_header_map\":[{\"abbrev\":\"sip.from\"}],\"rule_sets\":[]}",
         "RULES_INVALID_SIP_GENERATED_HEADER_MAP",
         "sip_generated_header_map entries require abbrev and header_name.", nullptr},
        {"sip map entry not object", "{\"sip_generated_header_map\":[\"x\"],\"rule_sets\":[]}",
         "RULES_INVALID_SIP_GENERATED_HEADER_MAP",
         "sip_generated_header_map entries require abbrev and header_name.", nullptr},
        {"sip header rule incomplete",
         "{\"sip_header_rules\":[{\"name\":\"Via\",\"field\":\"sip.Via\"}],\"rule_sets\":[]}",
         "RULES_INVALID_SIP_HEADER_RULE", "sip_header_rules entries require name, field, and handler.",
         nullptr},
        {"sip header unknown handler",
         "{\"sip_header_rules\":[{\"name\":\"Via\",\"field\":\"sip.Via\",\"handler\":\"drop\"}],\"rule_"
         "sets\":[]}",
         "RULES_INVALID_SIP_HEADER_HANDLER", "sip_header_rules entry uses an unsupported handler.", nullptr},
        {"sip header colon name",
         "{\"sip_header_rules\":[{\"name\":\":\",\"field\":\"sip.x\",\"handler\":\"call_id\"}],\"rule_sets\":"
         "[]}",
         "RULES_INVALID_SIP_HEADER_RULE", "sip_header_rules entry has an invalid header name.", nullptr},
    };
    for (const broken_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Diagnostics, the fatal flag and the counters live in the run, so each case needs a new
        // one for the exact counts below.
        pktveil_rules_fixture f;
        EXPECT_FALSE(pktveil_load_rules_text(f.run, c.text));
        const auto diags = f.diagnostics();
        // A fatal assertion, because the next lines index the first element.
        ASSERT_EQ(diags.size(), 1u);
        EXPECT_EQ(diags[0].severity, "fatal");
        EXPECT_EQ(diags[0].code, c.code);
        EXPECT_EQ(diags[0].message, c.message);
        // The field carries the rule's id for checks made once kind and value are known, as with
        // "r1" for an unsupported match kind. A rule without a match reports none although it has
        // the id "r".
        if (c.field == nullptr) {
            EXPECT_FALSE(diags[0].field.has_value());
        } else {
            // An empty optional never equals a string, so this also fails when the field is
            // absent.
            EXPECT_EQ(diags[0].field, c.field);
        }
        // A refusal must show in the run context as well, in both the flag and the counter, and
        // not just in the return value.
        EXPECT_EQ(f.run.fatal_seen, 1);
        EXPECT_EQ(f.run.counters.diagnostics_fatal, 1u);
    }
}

// sip_content_length_update is covered only by the successful load and the empty diagnostics, as
// no switch is compared for it.
TEST(RulesLoader, EveryAdvancedHelperIsAccepted) {
    // Switched off, or one of the payload rewriters (all of them are built): accepted.
    pktveil_rules_fixture f;
    EXPECT_TRUE(
        pktveil_load_rules_text(f.run,
                                "{\"advanced_helpers\":{\"sip_payload_rewrites\":false,"
                                "\"rtp_silence_replacement\":true,\"diameter_unknown_vendor_rewrites\":true,"
                                "\"diameter_value_rewrites\":true,"
                                "\"sip_content_length_update\":true,\"sdp_inline_rewrites\":true,"
                                "\"generic_payload_rewrites\":true,\"force_generic_payload_rewrite\":true},"
                                "\"rule_sets\":[]}"));
    EXPECT_TRUE(f.run.rtp_silence_replacement);
    EXPECT_TRUE(f.run.sdp_inline_rewrites);
    EXPECT_TRUE(f.run.generic_payload_rewrites);
    EXPECT_TRUE(f.run.force_generic_payload_rewrite);
    EXPECT_TRUE(f.run.diameter_unknown_vendor_rewrites);
    EXPECT_TRUE(f.run.diameter_value_rewrites);
    // The document gives false here, while the second fixture gives true for the same key.
    // Together they show that the value is followed and not merely the presence of the key.
    EXPECT_FALSE(f.run.sip_payload_rewrites);
    EXPECT_TRUE(f.diagnostics().empty());
    // The SIP rewriters of this build.
    pktveil_rules_fixture sip;
    EXPECT_TRUE(pktveil_load_rules_text(
        sip.run,
        "{\"advanced_helpers\":{\"sip_payload_rewrites\":true,\"named_value_rewrites\":true,"
        "\"private_sip_vendor_rewrites\":true,\"tel_text_rewrites\":true,\"sip_header_restore\":true},"
        "\"rule_sets\":[]}"));
    EXPECT_TRUE(sip.run.sip_payload_rewrites && sip.run.named_value_rewrites && sip.run.private_sip_vendor_rewrites &&
                sip.run.tel_text_rewrites && sip.run.sip_header_restore);
    EXPECT_TRUE(sip.diagnostics().empty());
}

// An empty array is a valid rule_sets, whereas a missing one ends in RULES_MISSING_RULESETS.
TEST(RulesLoader, EmptyRuleSetsLoadsNothing) {
    pktveil_rules_fixture f;
    ASSERT_TRUE(pktveil_load_rules_text(f.run, "{\"rule_sets\":[]}"));
    EXPECT_EQ(f.run.rules_loaded, 0u);
    EXPECT_TRUE(f.run.rules->rules.empty());
    EXPECT_TRUE(f.run.rules->prime_fields.empty());
    // Without a failure_policy section the run stays fail-closed.
    EXPECT_EQ(f.run.fail_closed, 1);
}

TEST(RulesLoader, DisabledRuleIsNotChecked) {
    pktveil_rules_fixture f;
    // The first rule lacks match and transform and the second has an unsupported match kind.
    // Either would be fatal if enabled, so the flag has to be read before the rest of the rule.
    ASSERT_TRUE(pktveil_load_rules_text(
        f.run, doc_with_rules(
                   "{\"id\":\"off\",\"enabled\":false},{\"enabled\":false,\"match\":{\"kind\":\"nope\"}}")));
    EXPECT_EQ(f.run.rules_loaded, 0u);
    pktveil_rules_fixture g;
    // The same rule with the flag turned on fails, which shows that the flag made the difference
    // above.
    EXPECT_FALSE(pktveil_load_rules_text(g.run, doc_with_rules("{\"id\":\"off\",\"enabled\":true}")));
    EXPECT_EQ(g.diagnostics().at(0).code, "RULE_MISSING_FIELDS");
}

TEST(RulesLoader, FirstRuleWinsAndBothAreCounted) {
    pktveil_rules_fixture f;
    ASSERT_TRUE(
        pktveil_load_rules_text(f.run, doc_with_rules(exact_rule("first", "ip.src", "pseudonymize_ipv4") +
                                                      "," + exact_rule("second", "ip.src", "zero_fill"))));
    EXPECT_EQ(f.run.rules_loaded, 2u);
    ASSERT_EQ(f.run.rules->rules.size(), 2u);
    // Both rules stay in the list, but the lookup keeps the earlier one. A loader that let later
    // rules overwrite would return "second" with zero_fill here.
    const pktveil_rule* rule = pktveil_find_exact_rule(*f.run.rules, "ip.src");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->id, "first");
    EXPECT_EQ(rule->transform, PKTVEIL_TRANSFORM_PSEUDONYMIZE_IPV4);
    // One primed id for the field, however many rules name it.
    EXPECT_EQ(f.run.rules->prime_fields.size(), 1u);
    EXPECT_EQ(f.run.rules->prime_fields[0], pktveil_field_id("ip.src"));
}

TEST(RulesLoader, DuplicateIdsAreAccepted) {
    // Ids name rules in diagnostics; they are not keys, so a repeated id is no error.
    pktveil_rules_fixture f;
    ASSERT_TRUE(pktveil_load_rules_text(
        f.run, doc_with_rules(exact_rule("same", "ip.src", "pseudonymize_ipv4") + "," +
                              exact_rule("same", "ip.dst", "pseudonymize_ipv4"))));
    EXPECT_EQ(f.run.rules_loaded, 2u);
    // The second rule is found by its field although its id is already taken.
    EXPECT_EQ(pktveil_find_exact_rule(*f.run.rules, "ip.dst")->id, "same");
    EXPECT_TRUE(f.diagnostics().empty());
}

TEST(RulesLoader, LookupExactFirstThenAddressType) {
    pktveil_rules_fixture f;
    const std::string type_rule =
        "{\"id\":\"v4\",\"match\":{\"kind\":\"field_type\",\"value\":\"FT_IPv4\"},\"transform\":{\"kind\":"
        "\"pseudonymize_ipv4\"}},{\"id\":\"u32\",\"match\":{\"kind\":\"field_type\",\"value\":\"FT_UINT32\"},"
        "\"transform\":{\"kind\":\"pseudonymize_uint\"}}";
    ASSERT_TRUE(pktveil_load_rules_text(
        f.run, doc_with_rules(type_rule + "," + exact_rule("dst", "ip.dst", "zero_fill"))));
    const pktveil_rules_state& s = *f.run.rules;
    // The exact rule comes last in the document and still wins over the type rule for FT_IPv4, so
    // precedence follows the match kind and not the position.
    EXPECT_EQ(pktveil_find_rule(s, "ip.dst", PKTVEIL_FT_IPv4)->id, "dst");
    // No exact rule names ip.src, so the lookup falls back to the type.
    EXPECT_EQ(pktveil_find_rule(s, "ip.src", PKTVEIL_FT_IPv4)->id, "v4");
    // The fallback goes by the type passed in and not by the field's name: as FT_IPv6, the same
    // field finds nothing.
    EXPECT_EQ(pktveil_find_rule(s, "ip.src", PKTVEIL_FT_IPv6), nullptr);
    // A type rule for any other type is loaded and counted but never matches.
    EXPECT_EQ(pktveil_find_rule(s, "tcp.seq", PKTVEIL_FT_UINT32), nullptr);
    // The rule is in the type index and can be found by name. It is pktveil_find_rule that does
    // not consult the index for this type.
    EXPECT_NE(pktveil_find_type_rule(s, "FT_UINT32"), nullptr);
    EXPECT_EQ(f.run.rules_loaded, 3u);
    // Type rules are never refused as diagnostic-semantic and prime nothing.
    EXPECT_EQ(s.prime_fields.size(), 1u);
}

TEST(RulesLoader, MaskCharacterAndIdentityGroup) {
    pktveil_rules_fixture f;
    ASSERT_TRUE(pktveil_load_rules_text(
        f.run,
        doc_with_rules(exact_rule("a", "http.host", "masked_text", ",\"mask_character\":\"\"") + "," +
                       exact_rule("b", "http.user_agent", "masked_text", ",\"mask_character\":\"#*\"") + "," +
                       exact_rule("c", "http.server", "zero_fill", ",\"mask_character\":\"#\"") + "," +
                       exact_rule("d", "ntp.refid", "pseudonymize_bytes", ",\"identity_group\":\"refid\""))));
    const pktveil_rules_state& s = *f.run.rules;
    // An empty mask_character leaves the default 'x'.
    EXPECT_EQ(pktveil_find_exact_rule(s, "http.host")->mask_character, 'x');
    // Only the first character of "#*" is used.
    EXPECT_EQ(pktveil_find_exact_rule(s, "http.user_agent")->mask_character, '#');
    // The mask character is read for masked_text only, so under zero_fill the given '#' is ignored
    // and the default stays.
    EXPECT_EQ(pktveil_find_exact_rule(s, "http.server")->mask_character, 'x');
    EXPECT_EQ(pktveil_find_exact_rule(s, "ntp.refid")->identity_group, "refid");
    // An absent group stays unset instead of becoming an empty string.
    EXPECT_FALSE(pktveil_find_exact_rule(s, "http.host")->identity_group.has_value());
}

TEST(RulesLoader, UnknownFieldsAreNotPrimed) {
    pktveil_rules_fixture f;
    // The last argument of exact_rule closes the transform object, sets optional on the rule
    // itself and opens a dummy object for the remaining braces. Without optional the unregistered
    // field would make this fail-closed load fail.
    ASSERT_TRUE(pktveil_load_rules_text(
        f.run, doc_with_rules(
                   exact_rule("ghost", "no.such.field", "zero_fill", "},\"optional\":true,\"x\":{"),
                   "\"prime_fields\":[\"also.not.a.field\",42,null,\"eth.src\",\"eth.src\",\"ip.src\"],")));
    EXPECT_EQ(f.run.rules_loaded, 1u);
    // The rule stays in the exact index even though its field is unknown; it just contributes no
    // primed id.
    EXPECT_NE(pktveil_find_exact_rule(*f.run.rules, "no.such.field"), nullptr);
    // Of the six prime_fields entries two ids remain. The unknown name, the number and the null
    // are skipped without failing the load, the repeated eth.src counts once, and the order of
    // first appearance is kept.
    const std::vector<int> expected = {pktveil_field_id("eth.src"), pktveil_field_id("ip.src")};
    EXPECT_EQ(f.run.rules->prime_fields, expected);
}

// A misspelt field_exact name would leave the values it was meant to cover in place: every such rule is
// reported, and a fail-closed load fails unless the rule is optional.
TEST(RulesLoader, UnregisteredExactFieldsAreReported) {
    // Holds a document, whether it loads, and the complete list of diagnostic codes in the order
    // they are reported.
    struct unknown_case {
        const char* name;
        std::string text;
        bool loads;
        std::vector<std::string> codes;
    };
    const std::string typo = exact_rule("dns-name", "dns.qry.nam", "shape_preserving_hostname");
    // Spelled out in full because optional belongs to the rule, while exact_rule adds its extra
    // text inside the transform.
    const std::string optional =
        "{\"id\":\"opt\",\"optional\":true,\"match\":{\"kind\":\"field_exact\",\"value\":\"no.such\"},"
        "\"transform\":{\"kind\":\"zero_fill\"}}";
    // In the fail-closed case two unknown names give two warnings and then a single fatal. The
    // loader therefore goes through all rules before it fails, and one run shows each misspelt
    // name. A disabled rule and an unknown type name such as FT_NOPE give no finding.
    const unknown_case cases[] = {
        {"fail-closed", doc_with_rules(typo + "," + exact_rule("b", "also.missing", "zero_fill")), false,
         {"RULE_FIELD_UNKNOWN", "RULE_FIELD_UNKNOWN", "RULES_UNKNOWN_FIELDS"}},
        {"optional", doc_with_rules(optional), true, {"RULE_FIELD_UNKNOWN"}},
        {"best effort", doc_with_rules(typo, "\"failure_policy\":{\"mode\":\"best_effort\"},"), true,
         {"RULE_FIELD_UNKNOWN"}},
        {"disabled", doc_with_rules("{\"enabled\":false,\"match\":{\"kind\":\"field_exact\",\"value\":\"x.y\"}}"),
         true, {}},
        {"field_type", doc_with_rules("{\"match\":{\"kind\":\"field_type\",\"value\":\"FT_NOPE\"},"
                                      "\"transform\":{\"kind\":\"zero_fill\"}}"),
         true, {}},
    };
    for (const unknown_case& c : cases) {
        SCOPED_TRACE(c.name);
        pktveil_rules_fixture f;
        EXPECT_EQ(pktveil_load_rules_text(f.run, c.text), c.loads);
        std::vector<std::string> codes;
        for (const pktveil_test_diagnostic& d : f.diagnostics()) {
            codes.push_back(d.code);
            if (d.code == "RULE_FIELD_UNKNOWN") {
                EXPECT_EQ(d.severity, "warning");
                EXPECT_TRUE(d.field.has_value());
            }
        }
        // Comparing whole vectors pins the order as well: the warnings come before the fatal that
        // sums them up.
        EXPECT_EQ(codes, c.codes);
    }
    pktveil_rules_fixture f;
    ASSERT_FALSE(pktveil_load_rules_text(f.run, doc_with_rules(typo)));
    const auto diags = f.diagnostics();
    ASSERT_EQ(diags.size(), 2u);
    // The diagnostic's field holds the rule's id, and the unmatched field name appears only in the
    // message.
    EXPECT_EQ(diags[0].field, "dns-name");
    EXPECT_EQ(diags[0].message,
              "Rule matches field_exact \"dns.qry.nam\", a field the dissection engine does not register.");
    EXPECT_EQ(diags[1].severity, "fatal");
}

// The tokenizer alone would take these and read something else than what the author wrote.
TEST(RulesLoader, TextThatIsNotOneJsonDocumentIsRefused) {
    // This text loads when it stands alone, as the last check of the test shows, so the cases
    // derived from it fail because of what was added.
    const std::string good = doc_with_rules(exact_rule("a", "ip.src", "pseudonymize_ipv4"));
    // Each case has one defect, for example a trailing comma, a second document or the leading
    // zero in 01. In the last one C++ turns \t into a real tab byte, which JSON does not allow
    // unescaped within a string.
    const std::string cases[] = {
        good + ",",
        good + good,
        good + " x",
        doc_with_rules(exact_rule("a", "ip.src", "pseudonymize_ipv4") + ","),
        "{\"rule_sets\":[],}",
        "{\"rule_sets\":[] \"x\":1}",
        "{\"rule_sets\":[],\"x\":}",
        "{\"rule_sets\":[01]}",
        "{\"rule_sets\":[],\"x\":\"tab\there\"}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        pktveil_rules_fixture f;
        EXPECT_FALSE(pktveil_load_rules_text(f.run, text));
        const auto diags = f.diagnostics();
        ASSERT_EQ(diags.size(), 1u);
        EXPECT_EQ(diags[0].code, "RULES_PARSE_FAILED");
    }
    pktveil_rules_fixture f;
    // Whitespace before and after the document is allowed, so the check for trailing text must
    // skip spaces, tabs, carriage returns and newlines.
    EXPECT_TRUE(pktveil_load_rules_text(f.run, " \n" + good + "\r\n\t "));
}

TEST(RulesLoader, PolicySections) {
    pktveil_rules_fixture f;
    // Set before the load, because the loader has to combine the document's false with a value
    // that is already true.
    f.run.coverage_scan = true;  // from the command line
    const std::string extra =
        "\"failure_policy\":{\"mode\":\"best_effort\"},"
        "\"metadata_policy\":{\"preserve_comments\":true,\"preserve_interface_metadata\":true,"
        "\"preserve_optional_interface_metadata\":false,\"preserve_address_info\":\"yes\"},"
        "\"diagnostics_policy\":{\"coverage_scan\":false,\"debug_spans\":true},"
        "\"transform_policy\":{\"ipv4\":{\"preserve_subnet_shape\":false},\"ipv6\":{\"preserve_ula_class\":"
        "false}},"
        "\"validation_policy\":{\"enabled\":true},";
    // The rules array is empty, so every change checked below comes from the policy sections.
    ASSERT_TRUE(pktveil_load_rules_text(f.run, doc_with_rules("", extra)));
    EXPECT_EQ(f.run.fail_closed, 0);
    EXPECT_TRUE(f.run.preserve_comments);
    // The document gives true under this name and false under
    // preserve_optional_interface_metadata, and the switch must end up false.
    EXPECT_FALSE(f.run.preserve_interface_metadata);
    EXPECT_FALSE(f.run.preserve_address_info);  // not a boolean: unchanged
    EXPECT_TRUE(f.run.coverage_scan);           // the file cannot switch off the command line
    EXPECT_TRUE(f.run.debug_spans);
    EXPECT_FALSE(f.run.ipv4_preserve_subnet_shape);
    // A section changes just the keys it names: preserve_subnet_shape is turned off above, while
    // this one is not mentioned and keeps its default.
    EXPECT_TRUE(f.run.ipv4_preserve_rfc1918_class);
    EXPECT_FALSE(f.run.ipv6_preserve_ula_class);
    EXPECT_TRUE(f.run.validate_output);
}

TEST(RulesLoader, FailClosedUnlessBestEffort) {
    // Only the exact string best_effort turns fail-closed off. Other capitals or a number leave it
    // on, and the document still loads. The strings carry their own JSON quotes so that the last
    // entry can be a bare number.
    for (const char* mode : {"\"fail_closed\"", "\"Best_Effort\"", "1"}) {
        pktveil_rules_fixture f;
        ASSERT_TRUE(pktveil_load_rules_text(
            f.run, doc_with_rules("", std::string("\"failure_policy\":{\"mode\":") + mode + "},")));
        EXPECT_EQ(f.run.fail_closed, 1) << mode;
    }
}

TEST(RulesLoader, SipAndDiameterLists) {
    pktveil_rules_fixture f;
    // The lists mix valid entries with duplicates, empty strings and a number, since each list has
    // its own way of treating them.
    const std::string extra =
        "\"sip_payload_signatures\":[\"SIP/2.0\",\"SIP/2.0\",1,\"a\\\\b\"],"
        "\"sip_line_prefixes\":[\"Via:\"],"
        "\"sip_payload_needles\":[\"INVITE sip:\",\"\",\"SIP/2.0 \",\"INFO sip:\"],"
        "\"diameter_safe_direct_text_fields\":[\"diameter.Host\",\"\",\"diameter.Host\"],"
        "\"sip_generated_header_map\":[{\"abbrev\":\"sip.from.user\",\"header_name\":\"From\"},"
        "{\"abbrev\":\"sip.from.user\",\"header_name\":\"Ignored\"}],"
        "\"sip_header_rules\":[{\"name\":\"  Via:: \",\"field\":\"sip.Via\",\"handler\":\"uri_route_like\"},"
        "{\"name\":\"VIA\",\"field\":\"later\",\"handler\":\"call_id\"}],";
    ASSERT_TRUE(pktveil_load_rules_text(f.run, doc_with_rules("", extra)));
    const pktveil_rules_state& s = *f.run.rules;
    // List elements are taken as written, escapes included; duplicates kept.
    const std::vector<std::string> signatures = {"SIP/2.0", "SIP/2.0", "a\\\\b"};
    // The number is dropped and both backslashes of the JSON text remain, so no escape was
    // decoded.
    EXPECT_EQ(s.sip_payload_signatures, signatures);
    EXPECT_EQ(s.sip_line_prefixes, std::vector<std::string>{"Via:"});
    // The needles are indexed by first byte as they are loaded; the empty one is never listed.
    const pktveil_marker_index& needles = s.sip_payload_needle_index;
    // The count includes the empty needle, which keeps its position. The needles are numbered 0
    // for INVITE, 1 for the empty one, 2 for SIP/2.0 and 3 for INFO.
    EXPECT_EQ(needles.markers, 4u);
    // start holds offsets into by_first, and the needles for one byte run up to the offset of the
    // next byte. For 'I' that range lists needles 0 and 3 in document order.
    EXPECT_EQ(std::vector<std::uint32_t>(needles.by_first.begin() + needles.start['I'],
                                         needles.by_first.begin() + needles.start['I' + 1]),
              (std::vector<std::uint32_t>{0, 3}));
    EXPECT_EQ(needles.start['S' + 1] - needles.start['S'], 1u);
    // Two needles under 'I' and one under 'S' make 3, one less than the marker count because the
    // empty needle has no first byte.
    EXPECT_EQ(needles.by_first.size(), 3u);
    // Unlike the signature list, this one drops the empty name and merges the repeated one,
    // leaving a single entry of three.
    EXPECT_EQ(s.diameter_safe_direct_text_fields.size(), 1u);
    // When an abbrev is repeated the first header name is kept.
    EXPECT_EQ(s.sip_generated_header_map.at("sip.from.user"), "From");
    // "  Via:: " and "VIA" both normalize to "via", so the second rule meets a taken key and is
    // ignored.
    ASSERT_EQ(s.sip_header_rules.size(), 1u);
    const pktveil_sip_header_rule& via = s.sip_header_rules.at("via");
    // Only the key is normalized; the rule keeps the name as it was written.
    EXPECT_EQ(via.name, "  Via:: ");
    EXPECT_EQ(via.field, "sip.Via");
    EXPECT_EQ(via.handler, PKTVEIL_SIP_HANDLER_URI_ROUTE_LIKE);
}

TEST(RulesLoader, NormalizeSipHeaderName) {
    // Outer whitespace goes first, then the colon that is now last, and the letters become lower
    // case.
    EXPECT_EQ(pktveil_normalize_sip_header_name(" \tP-Asserted-Identity:\r\n"), "p-asserted-identity");
    // All trailing colons are removed, not just one.
    EXPECT_EQ(pktveil_normalize_sip_header_name("Via::"), "via");
    // A name of colons alone becomes empty, which the loader refuses as an invalid header name.
    EXPECT_EQ(pktveil_normalize_sip_header_name(":"), "");
    // Whitespace is trimmed before the colons and not again afterwards, so the space in front of
    // the colon survives. Such a name gets a different key from "To:".
    EXPECT_EQ(pktveil_normalize_sip_header_name("To :"), "to ");
}

TEST(RulesLoader, TransformNamesRoundTrip) {
    // The loop relies on the kinds running from 0 to PKTVEIL_TRANSFORM_LAST without gaps. A new
    // kind needs a name that maps back to it, and the last value has to move along.
    for (int kind = 0; kind <= PKTVEIL_TRANSFORM_LAST; ++kind) {
        const char* name = pktveil_transform_kind_name(kind);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(pktveil_transform_kind_from_name(name), static_cast<pktveil_transform_kind>(kind));
    }
    // Values on either side of the range give null, so a caller with an unchecked number must test
    // the result.
    EXPECT_EQ(pktveil_transform_kind_name(PKTVEIL_TRANSFORM_LAST + 1), nullptr);
    EXPECT_EQ(pktveil_transform_kind_name(-1), nullptr);
}

TEST(RulesLoader, EarlierSectionsStayAppliedAfterAFailure) {
    pktveil_rules_fixture f;
    // The bare 7 is not an object and is fatal, but it is reached after failure_policy,
    // prime_fields and the first rule have been handled.
    EXPECT_FALSE(pktveil_load_rules_text(
        f.run,
        "{\"failure_policy\":{\"mode\":\"best_effort\"},\"prime_fields\":[\"ip.src\"],"
        "\"rule_sets\":[{\"rules\":[" +
            exact_rule("ok", "eth.src", "pseudonymize_mac") + ",7]}]}"));
    // Nothing is rolled back: a run context after a failed load is partly changed and must not be
    // taken for its former state.
    EXPECT_EQ(f.run.fail_closed, 0);
    EXPECT_EQ(f.run.rules_loaded, 1u);
    // One id comes from the prime_fields list, ip.src, and one from the rule that loaded before
    // the failure, eth.src.
    EXPECT_EQ(f.run.rules->prime_fields.size(), 2u);
}

}  // namespace
