// Literal set: which strings occur in a text, against a plain search of every string.
#include "mapping/literal_set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// What the set reports: every string found in the text, and every one under four bytes for any text.
std::vector<std::uint32_t> occurring(const std::vector<std::string>& strings, const std::string& text) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < strings.size(); ++i) {
        const std::string& s = strings[i];
        if (!s.empty() && (text.find(s) != std::string::npos || (s.size() < 4 && !text.empty())))
            out.push_back(i);
    }
    return out;
}

std::vector<std::uint32_t> present(const pktveil_literal_set& set, const std::string& text) {
    std::vector<std::uint32_t> out = {99};  // replaced, not appended to
    pktveil_literal_set_present(
        set, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), out);
    return out;
}

}  // namespace

TEST(LiteralSet, ListsTheStringsOfTheTextOnceInIndexOrder) {
    const std::vector<std::string> strings = {
        "core.example.test", "example", "exam", "Example", "", "ple.t", "4930123456", "test", "ab",
    };
    const pktveil_literal_set set = pktveil_build_literal_set(strings);
    struct row {
        std::string text;
        std::vector<std::uint32_t> expected;
    };
    const row rows[] = {
        {"", {}},
        {"xy", {8}},                                      // shorter than a head: short strings only
        {"sip:core.example.test;x", {0, 1, 2, 5, 7, 8}},  // nested and overlapping, each once
        {"EXAMPLE example example", {1, 2, 8}},           // exact case only
        {"+4930123456", {6, 8}},
        {"tes", {8}},                                     // a string cut at the end of the text
        {"test", {7, 8}},                                 // one that ends exactly there
        {std::string("\0\0exam\0", 7), {2, 8}},
    };
    for (const row& r : rows) EXPECT_EQ(present(set, r.text), r.expected) << r.text;
}

TEST(LiteralSet, AgreesWithAPlainSearchOnRandomTexts) {
    std::mt19937 rng(7);
    const std::string alphabet = "abc.-1";
    const auto random_text = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    std::vector<std::string> strings;
    for (int i = 0; i < 300; ++i) strings.push_back(random_text(1 + rng() % 9));
    const pktveil_literal_set set = pktveil_build_literal_set(strings);
    for (int i = 0; i < 500; ++i) {
        const std::string text = random_text(rng() % 40);
        EXPECT_EQ(present(set, text), occurring(strings, text)) << text;
    }
}
