// The example rules profiles shipped in examples/rules: they load cleanly and keep the built-in profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/engine.h"
#include "rules_test_util.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string rule_key(const pktveil_rule& r) {
    return r.id.value_or("-") + "|" + r.match_value + "|" + std::to_string(r.transform);
}

TEST(ExampleProfiles, MobileCoreKeepsTheBuiltInRulesAndExplainsEachOwn) {
    pktveil_rules_fixture builtin;
    ASSERT_TRUE(pktveil_load_rules_text(builtin.run, std::string(pktveil_builtin_rules_json())));
    pktveil_rules_fixture mobile;
    const std::string text = read_file(PKTVEIL_SOURCE_DIR "/examples/rules/mobile-core.json");
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(pktveil_load_rules_text(mobile.run, text));
    EXPECT_TRUE(mobile.diagnostics().empty());

    std::set<std::string> keys;
    std::set<std::string> ids;
    for (const auto& r : mobile.run.rules->rules) {
        keys.insert(rule_key(*r));
        ASSERT_TRUE(r->id.has_value());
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
        return std::find(s.prime_fields.begin(), s.prime_fields.end(), id) - s.prime_fields.begin();
    };
    EXPECT_LT(place("e212.imsi"), place("e212.mcc"));
    EXPECT_LT(place("e212.assoc.imsi"), place("e212.mcc"));
}

struct loaded_profile {
    const char* name;
    pktveil_rules_fixture fx;
};

// The full profile is the union of the other two, and the three never disagree: a rule id names one
// field and transform in every profile, a field gets one transform in every profile, and every switch
// of mobile-core or voip is on in full, with the payload text passes.
TEST(ExampleProfiles, FullIsTheUnionAndNoProfileContradictsAnother) {
    std::vector<std::unique_ptr<loaded_profile>> profiles;
    for (const char* name : {"mobile-core", "voip", "full"}) {
        auto p = std::make_unique<loaded_profile>();
        p->name = name;
        const std::string text = read_file(std::string(PKTVEIL_SOURCE_DIR "/examples/rules/") + name + ".json");
        ASSERT_FALSE(text.empty()) << name;
        ASSERT_TRUE(pktveil_load_rules_text(p->fx.run, text)) << name;
        EXPECT_TRUE(p->fx.diagnostics().empty()) << name;
        profiles.push_back(std::move(p));
    }
    const pktveil_run_context& mobile = profiles[0]->fx.run;
    const pktveil_run_context& voip = profiles[1]->fx.run;
    const pktveil_run_context& full = profiles[2]->fx.run;

    std::map<std::string, std::string> by_id;     // id -> match and transform
    std::map<std::string, int> by_field;          // match value -> transform
    for (const auto& p : profiles) {
        std::set<std::string> ids;
        for (const auto& r : p->fx.run.rules->rules) {
            ASSERT_TRUE(r->id.has_value()) << p->name;
            EXPECT_TRUE(ids.insert(*r->id).second) << p->name << ": duplicate id " << *r->id;
            const std::string what = r->match_value + "|" + std::to_string(r->transform);
            const auto [id_at, new_id] = by_id.emplace(*r->id, what);
            EXPECT_TRUE(new_id || id_at->second == what) << p->name << ": rule " << *r->id << " is " << what
                                                         << " here, " << id_at->second << " elsewhere";
            const auto [field_at, new_field] = by_field.emplace(r->match_value, r->transform);
            EXPECT_TRUE(new_field || field_at->second == r->transform)
                << p->name << ": " << r->match_value << " has two transforms";
        }
    }
    std::set<std::string> full_keys;
    for (const auto& r : full.rules->rules) full_keys.insert(rule_key(*r));
    for (const pktveil_run_context* other : {&mobile, &voip}) {
        for (const auto& r : other->rules->rules) EXPECT_EQ(full_keys.count(rule_key(*r)), 1u) << rule_key(*r);
        for (const auto& [name, rule] : other->rules->sip_header_rules) {
            EXPECT_EQ(full.rules->sip_header_rules.count(name), 1u) << name;
        }
        for (const auto& field : other->rules->diameter_hostname_text_fields) {
            EXPECT_EQ(full.rules->diameter_hostname_text_fields.count(field), 1u) << field;
        }
        for (const auto& needle : other->rules->sip_payload_needles) {
            EXPECT_NE(std::find(full.rules->sip_payload_needles.begin(), full.rules->sip_payload_needles.end(), needle),
                      full.rules->sip_payload_needles.end())
                << needle;
        }
    }
    for (const auto flag : {&pktveil_run_context::sip_payload_rewrites, &pktveil_run_context::diameter_value_rewrites,
                            &pktveil_run_context::diameter_unknown_vendor_rewrites,
                            &pktveil_run_context::named_value_rewrites,
                            &pktveil_run_context::private_sip_vendor_rewrites, &pktveil_run_context::tel_text_rewrites,
                            &pktveil_run_context::sip_header_restore}) {
        EXPECT_EQ(full.*flag, mobile.*flag || voip.*flag);
    }
    EXPECT_TRUE(full.generic_payload_rewrites);
    EXPECT_TRUE(full.force_generic_payload_rewrite);
    EXPECT_TRUE(full.sdp_inline_rewrites);
}

}  // namespace
