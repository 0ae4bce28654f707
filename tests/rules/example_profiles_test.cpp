// The example rules profiles shipped in examples/rules: they load cleanly and keep the built-in profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/engine.h"
#include "rules_test_util.h"

namespace {

// Loads the built-in document and the mobile-core example into separate fixtures and checks that
// each built-in rule reappears in the example under the same key. It then looks up telecom fields
// in the example and compares positions in its list of primed fields. The example comes from the
// source directory, so the current directory does not matter.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string rule_key(const pktveil_rule& r) {
    // Mask character, identity group and policy class are not part of the key, so the example may
    // differ from the built-in rules there.
    return r.id.value_or("-") + "|" + r.match_value + "|" + std::to_string(r.transform);
}

TEST(ExampleProfiles, MobileCoreKeepsTheBuiltInRulesAndExplainsEachOwn) {
    pktveil_rules_fixture builtin;
    ASSERT_TRUE(pktveil_load_rules_text(builtin.run, std::string(pktveil_builtin_rules_json())));
    pktveil_rules_fixture mobile;
    const std::string text = read_file(PKTVEIL_SOURCE_DIR "/examples/rules/mobile-core.json");
    // read_file returns an empty string for a file it cannot open, so this separates a missing
    // example from a refused one.
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(pktveil_load_rules_text(mobile.run, text));
    EXPECT_TRUE(mobile.diagnostics().empty());

    std::set<std::string> keys;
    std::set<std::string> ids;
    for (const auto& r : mobile.run.rules->rules) {
        keys.insert(rule_key(*r));
        ASSERT_TRUE(r->id.has_value());
        // The loader accepts repeated ids, so uniqueness in the example is enforced here.
        EXPECT_TRUE(ids.insert(*r->id).second) << "duplicate id " << *r->id;
    }
    for (const auto& r : builtin.run.rules->rules) EXPECT_EQ(keys.count(rule_key(*r)), 1u) << rule_key(*r);

    // Each telecom transform is used, and an IMSI field is primed before any PLMN leaf, so that the MCC
    // leaf inside an IMSI finds the IMSI already rewritten.
    const pktveil_rules_state& s = *mobile.run.rules;
    for (const char* field : {"e212.imsi", "e164.msisdn", "gtpv2.mei", "e212.tai.mcc", "diameter.User-Name"}) {
        EXPECT_NE(pktveil_find_exact_rule(s, field), nullptr) << field;
    }
    EXPECT_EQ(pktveil_find_exact_rule(s, "e212.imsi")->transform, PKTVEIL_TRANSFORM_PSEUDONYMIZE_IMSI);
    EXPECT_EQ(pktveil_find_exact_rule(s, "e164.msisdn")->transform, PKTVEIL_TRANSFORM_PSEUDONYMIZE_MSISDN);
    EXPECT_EQ(pktveil_find_exact_rule(s, "gtpv2.mei")->transform, PKTVEIL_TRANSFORM_PSEUDONYMIZE_IMEI);
    EXPECT_EQ(pktveil_find_exact_rule(s, "e212.mcc")->transform, PKTVEIL_TRANSFORM_PSEUDONYMIZE_PLMN);
    const auto place = [&](const char* name) {
        const int id = pktveil_field_id(name);
        // An unprimed field gets the position one past the end, so a missing IMSI field fails the
        // comparisons below.
        return std::find(s.prime_fields.begin(), s.prime_fields.end(), id) - s.prime_fields.begin();
    };
    EXPECT_LT(place("e212.imsi"), place("e212.mcc"));
    EXPECT_LT(place("e212.assoc.imsi"), place("e212.mcc"));
}

}  // namespace
