// Same-length text and byte fallbacks: one pseudonym per original, stable per value, exhaustion
// reported instead of a pseudonym handed out twice.
#include "mapping/fallback_pseudonym.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/run_context.h"
#include "mapping/pseudonym_key.h"
#include "mapping/text_pseudonym.h"

namespace {

std::string classes(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out.push_back(c >= '0' && c <= '9' ? '9' : c >= 'a' && c <= 'z' ? 'a' : c >= 'A' && c <= 'Z' ? 'A' : c);
    }
    return out;
}

TEST(UniqueTextFallback, OriginalsSharingMaterialGetDistinctPseudonymsOfTheirShape) {
    pktveil_run_context run;
    // The generator copies the material's classes, so every "Ab-N" gives "Zz-9" first.
    std::set<std::string> seen;
    for (int i = 0; i < 300; ++i) {
        char value[8];
        std::snprintf(value, sizeof value, "%c%c-%d", 'A' + i / 26 % 26, 'a' + i % 26, i % 10);
        const auto out = pktveil_unique_same_length_text_fallback(run, "sip-user", value, "Zz-9-longer");
        ASSERT_TRUE(out.has_value()) << value;
        EXPECT_NE(*out, value);
        EXPECT_EQ(classes(*out), classes(value)) << value << " -> " << *out;
        EXPECT_TRUE(seen.insert(*out).second) << value << " -> " << *out;
        // Met again, with any material, the value keeps its pseudonym.
        EXPECT_EQ(pktveil_unique_same_length_text_fallback(run, "sip-user", value, "other"), *out);
    }
    // The first value's pseudonym is the generator's own: unkeyed outputs without collisions are unchanged.
    pktveil_run_context fresh;
    EXPECT_EQ(pktveil_unique_same_length_text_fallback(fresh, "sip-user", "Ab-1", "Zz-9-longer"),
              pktveil_generate_same_length_text_fallback("Ab-1", "Zz-9-longer"));
    // Nothing to replace: the value comes back as it is, and no pseudonym is used up.
    EXPECT_EQ(pktveil_unique_same_length_text_fallback(fresh, "sip-user", "--", "xyz"), "--");
    EXPECT_FALSE(pktveil_unique_same_length_text_fallback(fresh, "sip-user", "", "xyz").has_value());
}

TEST(UniqueTextFallback, NeverTakesAPseudonymOfAnotherOriginalAndReportsExhaustion) {
    pktveil_run_context run;
    // Nine of the ten one-digit values stand for other originals of the family already.
    for (char d = '1'; d <= '9'; ++d) {
        ASSERT_TRUE(pktveil_text_anon_is_unique(run, "identifier:x", std::string("orig-") + d, std::string(1, d)));
    }
    EXPECT_EQ(pktveil_unique_same_length_text_fallback(run, "identifier:x", "5", "77"), "0");
    EXPECT_EQ(run.fatal_seen, 0);
    EXPECT_FALSE(pktveil_unique_same_length_text_fallback(run, "identifier:x", "6", "77").has_value());
    EXPECT_EQ(run.fatal_seen, 1);
    ASSERT_EQ(run.exhausted_reports.size(), 1u);
    EXPECT_EQ(*run.exhausted_reports.begin(),
              "No unused identifier:x pseudonym is left for same-length texts of length 1; the run stops rather "
              "than give two originals one pseudonym.");
}

std::vector<std::uint8_t> two_bytes(unsigned v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Fallbacks of 5,000 two-byte originals: a keystream per call alone gives some 190 shared pseudonyms.
std::vector<std::vector<std::uint8_t>> fallbacks_of_many(pktveil_run_context& run) {
    std::vector<std::vector<std::uint8_t>> outs;
    std::set<std::vector<std::uint8_t>> seen;
    for (unsigned v = 0; v < 5000; ++v) {
        const std::vector<std::uint8_t> original = two_bytes(v * 13);
        const auto out = pktveil_unique_binary_fallback(run, "x.field", original);
        EXPECT_TRUE(out.has_value());
        if (!out) return outs;
        EXPECT_EQ(out->size(), 2u);
        EXPECT_NE(*out, original);
        EXPECT_TRUE(seen.insert(*out).second) << v;
        EXPECT_EQ(pktveil_unique_binary_fallback(run, "x.field", original), out);  // stable per value
        outs.push_back(*out);
    }
    EXPECT_EQ(run.fatal_seen, 0);
    return outs;
}

struct key_file {
    std::string path;
    explicit key_file(const std::string& secret) {
        char tmpl[] = "/tmp/pktveil-fallback-key-XXXXXX";
        const int fd = mkstemp(tmpl);
        path = tmpl;
        EXPECT_EQ(write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
        close(fd);
    }
    ~key_file() { std::remove(path.c_str()); }
};

TEST(UniqueBinaryFallback, InjectiveAndStableUnkeyedAndKeyed) {
    pktveil_run_context plain;
    const auto unkeyed = fallbacks_of_many(plain);
    // The first fallback is the counter-started keystream (counter 1): 0x5B, then 0x5B + 0x3B.
    ASSERT_FALSE(unkeyed.empty());
    EXPECT_EQ(unkeyed[0], (std::vector<std::uint8_t>{0x5B, 0x96}));

    const key_file key("fallback-test-secret-0123456789abcdef");
    std::vector<std::vector<std::uint8_t>> keyed[2];
    for (auto& outs : keyed) {
        pktveil_run_context run;
        std::string error;
        ASSERT_TRUE(pktveil_pseudonym_key_load(run, key.path, error)) << error;
        outs = fallbacks_of_many(run);
    }
    EXPECT_EQ(keyed[0], keyed[1]);  // same key, same pseudonyms
    EXPECT_NE(keyed[0], unkeyed);
}

TEST(UniqueBinaryFallback, ReportsExhaustionInsteadOfReuse) {
    pktveil_run_context run;
    // Every one-byte value but 0x42 stands for another original of the key.
    for (unsigned b = 0; b < 256; ++b) {
        if (b != 0x42) run.text_tables->fallback_owners.try_emplace("x.field|" + std::string(1, static_cast<char>(b)), "?");
    }
    EXPECT_EQ(pktveil_unique_binary_fallback(run, "x.field", std::vector<std::uint8_t>{0x07}),
              (std::vector<std::uint8_t>{0x42}));
    EXPECT_FALSE(pktveil_unique_binary_fallback(run, "x.field", std::vector<std::uint8_t>{0x08}).has_value());
    EXPECT_EQ(run.fatal_seen, 1);
    ASSERT_EQ(run.exhausted_reports.size(), 1u);
    EXPECT_NE(run.exhausted_reports.begin()->find("No unused x.field pseudonym is left for byte strings of length 1"),
              std::string::npos);
}

}  // namespace
