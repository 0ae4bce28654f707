// Loader robustness: mangled documents must end in success without findings or in exactly one fatal
// diagnostic, never in a crash, a hang or a sanitizer report.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "rules_test_util.h"

namespace {

// The loader's contract on any input; returns whether the document was accepted. Besides the
// warnings about field_exact names the engine does not register, an accepted document has no
// findings and a refused one exactly one fatal diagnostic, the last.
bool expect_clean_outcome(const std::string& text) {
    pktveil_rules_fixture f;
    const bool ok = pktveil_load_rules_text(f.run, text);
    auto diags = f.diagnostics();
    std::erase_if(diags, [](const auto& d) { return d.code == "RULE_FIELD_UNKNOWN" && d.severity == "warning"; });
    if (ok) {
        EXPECT_TRUE(diags.empty());
        EXPECT_EQ(f.run.rules_loaded, f.run.rules->rules.size());
    } else {
        EXPECT_EQ(diags.size(), 1u);
        if (!diags.empty()) {
            EXPECT_EQ(diags[0].severity, "fatal");
        }
        EXPECT_EQ(f.run.fatal_seen, 1);
    }
    return ok;
}

std::string nested(char open, char close, int depth, const std::string& inner = "") {
    return std::string(static_cast<std::size_t>(depth), open) + inner +
           std::string(static_cast<std::size_t>(depth), close);
}

TEST(RulesFuzz, MangledDocuments) {
    const std::string deep_array = nested('[', ']', 200000);
    std::string deep_object;
    for (int i = 0; i < 50000; ++i) deep_object += "{\"a\":";
    deep_object += "1" + std::string(50000, '}');
    const std::string cases[] = {
        // Names without values: the tokenizer accepts them, lookups must not read past the tokens.
        "{\"a\"}",
        "{\"rule_sets\"}",
        "{\"rule_sets\":[{\"rules\":[{\"match\"}]}]}",
        "{\"rule_sets\":[{\"rules\":[{\"enabled\":}]}]}",
        "{\"advanced_helpers\":{\"sip_payload_rewrites\"},\"rule_sets\":[]}",
        "{\"rule_sets\":[{\"rules\"}]}",
        // Very deep nesting, before and inside the sections the loader walks.
        deep_array,
        "{\"x\":" + deep_array + ",\"rule_sets\":[]}",
        "{\"rule_sets\":[" + deep_array + "]}",
        "{\"rule_sets\":[{\"rules\":" + deep_array + "}]}",
        "{\"prime_fields\":" + deep_array + ",\"rule_sets\":[]}",
        deep_object,
        // Duplicate keys of different kinds: the first member of the wanted kind is used.
        "{\"rule_sets\":{},\"rule_sets\":[]}",
        "{\"rule_sets\":[],\"rule_sets\":7}",
        // Escapes the decoder has to handle.
        "{\"rule_sets\":[{\"rules\":[{\"id\":\"\\ud800\",\"match\":{\"kind\":\"field_exact\",\"value\":"
        "\"ip.src\\u0000x\"},\"transform\":{\"kind\":\"zero_fill\"}}]}]}",
        "{\"rule_sets\":[{\"rules\":[{\"match\":{\"kind\":\"field_\\u0065xact\",\"value\":\"\\\"\"},"
        "\"transform\":{\"kind\":\"zero_fill\"}}]}]}",
        "{\"prime_fields\":[\"\\u0000\",\"\\\\\",\"" + std::string(100000, 'p') + "\"],\"rule_sets\":[]}",
        // Trailing garbage and odd primitives.
        "{\"rule_sets\":[]}{}",
        "{\"rule_sets\":[]} []",
        "{\"rule_sets\":[1e999,-0,null,true]}",
        "{\"rule_sets\":[{\"rules\":[null]}]}",
        "\xef\xbb\xbf{\"rule_sets\":[]}",
        std::string("{\"rule_sets\":[]}\0", 17),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        expect_clean_outcome(text);
    }
}

TEST(RulesFuzz, NestingDepthLimit) {
    // 256 levels in all (the root object is one) are read; one more is refused before tokenizing.
    pktveil_rules_fixture ok;
    EXPECT_TRUE(pktveil_load_rules_text(
        ok.run, "{\"x\":" + nested('[', ']', 254, "[\"]]]\"]") + ",\"rule_sets\":[]}"));
    pktveil_rules_fixture deep;
    EXPECT_FALSE(pktveil_load_rules_text(deep.run, "{\"x\":" + nested('[', ']', 256) + ",\"rule_sets\":[]}"));
    ASSERT_EQ(deep.diagnostics().size(), 1u);
    EXPECT_EQ(deep.diagnostics()[0].code, "RULES_PARSE_FAILED");
}

// Deterministic mutations of valid documents: byte flips, cuts, duplicated and structural insertions.
TEST(RulesFuzz, RandomMutationsOfValidDocuments) {
    const std::string seeds[] = {
        std::string(pktveil_builtin_rules_json()),
        "{\"failure_policy\":{\"mode\":\"best_effort\"},\"metadata_policy\":{\"preserve_comments\":true},"
        "\"advanced_helpers\":{\"rtp_silence_replacement\":true},\"prime_fields\":[\"ip.src\",\"sip.Call-"
        "ID\"],"
        "\"sip_payload_needles\":[\"INVITE\"],\"diameter_hostname_text_fields\":[\"diameter.Origin-Host\"],"
        "\"sip_generated_header_map\":[{\"abbrev\":\"sip.to.user\",\"header_name\":\"To\"}],"
        "\"sip_header_rules\":[{\"name\":\"From\",\"field\":\"sip.from.addr\",\"handler\":\"identity_uri\"}],"
        "\"rule_sets\":[{\"rules\":[{\"id\":\"m\",\"match\":{\"kind\":\"field_exact\",\"value\":\"http."
        "host\"},"
        "\"transform\":{\"kind\":\"masked_text\",\"mask_character\":\"*\"}}]}]}",
    };
    const char structural[] = "{}[]\":,\\ tfn0-u";
    std::mt19937 rng(20261215);
    int accepted = 0;
    for (int iteration = 0; iteration < 1500; ++iteration) {
        std::string text = seeds[static_cast<std::size_t>(iteration) % 2];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t pos = rng() % text.size();
            switch (rng() % 5) {
                case 0:
                    text[pos] = static_cast<char>(rng() % 256);
                    break;
                case 1:
                    text.erase(pos, 1 + rng() % 64);
                    break;
                case 2:
                    text.resize(pos);
                    break;
                case 3:
                    text.insert(pos, 1, structural[rng() % (sizeof structural - 1)]);
                    break;
                default:
                    text.insert(pos, text.substr(rng() % text.size(), 1 + rng() % 200));
                    break;
            }
        }
        SCOPED_TRACE(iteration);
        accepted += expect_clean_outcome(text) ? 1 : 0;
        if (HasFatalFailure()) return;
    }
    // The mutations must exercise both outcomes, or the loop tests nothing.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 1500);
}

}  // namespace
