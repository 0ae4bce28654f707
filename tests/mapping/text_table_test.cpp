// The text tables: lookups through growth and through collisions, empty and long keys, insertion order,
// addresses that stay put.
#include "mapping/text_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every key in one probe run: each lookup walks past the others' stored hashes and compares keys.
struct same_hash {
    std::uint64_t operator()(std::string_view) const noexcept { return 7; }
};
// Two hashes only, so runs of both kinds interleave in the slots.
struct two_hashes {
    std::uint64_t operator()(std::string_view key) const noexcept { return key.size() % 2; }
};

std::string key_of(int i) { return "family|value-" + std::to_string(i); }

template <class Table>
void expect_all_found(const Table& table, int n) {
    for (int i = 0; i < n; ++i) {
        const auto* entry = table.find(key_of(i));
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(entry->first, key_of(i));
        EXPECT_EQ(entry->second, i);
    }
    EXPECT_EQ(table.find("family|value-"), nullptr);
    EXPECT_EQ(table.find(key_of(n)), nullptr);
    EXPECT_EQ(table.find(key_of(0) + "x"), nullptr);
}

TEST(TextTable, EmptyFindsNothing) {
    const pktveil_text_table<int> t;
    EXPECT_EQ(t.find(""), nullptr);
    EXPECT_EQ(t.find("a"), nullptr);
    EXPECT_TRUE(t.begin() == t.end());
    EXPECT_TRUE(t.empty());
}

TEST(TextTable, FindsEveryKeyThroughGrowthAndCollisions) {
    pktveil_text_table<int> hashed;
    pktveil_text_table<int, same_hash> colliding;
    pktveil_text_table<int, two_hashes> paired;
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(hashed.try_emplace(key_of(i), i).second) << i;
        ASSERT_TRUE(colliding.try_emplace(key_of(i), i).second) << i;
        ASSERT_TRUE(paired.try_emplace(key_of(i), i).second) << i;
        // Checked at every size, so that a lookup right after each growth is covered.
        if (i % 61 == 0 || (i & (i + 1)) == 0) {
            expect_all_found(hashed, i + 1);
            expect_all_found(colliding, i + 1);
            expect_all_found(paired, i + 1);
        }
    }
    expect_all_found(hashed, 600);
    expect_all_found(colliding, 600);
    expect_all_found(paired, 600);
    EXPECT_EQ(hashed.size(), 600u);
}

TEST(TextTable, KeepsTheFirstValueAndItsAddress) {
    pktveil_text_table<std::string> t;
    auto [first, inserted] = t.try_emplace("k", "one");
    ASSERT_TRUE(inserted);
    const auto [again, added] = t.try_emplace("k", "two");
    EXPECT_FALSE(added);
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->second, "one");
    // Entries and their key bytes stay where they are while the table grows (other tables point at them).
    const std::string_view key = first->first;
    for (int i = 0; i < 5000; ++i) t.try_emplace(key_of(i), std::to_string(i));
    EXPECT_EQ(t.find("k"), first);
    EXPECT_EQ(first->first.data(), key.data());
    EXPECT_EQ(first->first, "k");
}

TEST(TextTable, EmptyAndLongKeys) {
    pktveil_text_table<int> t;
    EXPECT_TRUE(t.try_emplace("", 1).second);
    EXPECT_FALSE(t.try_emplace(std::string_view(), 2).second);
    // Keys longer than an arena block, between short ones, and one that differs only in its last byte.
    const std::string long_a(100000, 'a');
    std::string long_b = long_a;
    long_b.back() = 'b';
    EXPECT_TRUE(t.try_emplace("x", 3).second);
    EXPECT_TRUE(t.try_emplace(long_a, 4).second);
    EXPECT_TRUE(t.try_emplace("y", 5).second);
    EXPECT_TRUE(t.try_emplace(long_b, 6).second);
    ASSERT_NE(t.find(""), nullptr);
    EXPECT_EQ(t.find("")->second, 1);
    EXPECT_EQ(t.find(long_a)->second, 4);
    EXPECT_EQ(t.find(long_b)->second, 6);
    EXPECT_EQ(t.find("x")->second, 3);
    EXPECT_EQ(t.find("y")->second, 5);
    EXPECT_EQ(t.find(long_a.substr(1)), nullptr);
    EXPECT_EQ(t.size(), 5u);
}

TEST(TextTable, KeysAreCopiedNotReferenced) {
    pktveil_text_table<int> t;
    std::string buffer = "abc";
    t.try_emplace(buffer, 1);
    buffer = "xyz";
    EXPECT_NE(t.find("abc"), nullptr);
    EXPECT_EQ(t.find("xyz"), nullptr);
}

TEST(TextTable, IteratesInInsertionOrder) {
    pktveil_text_table<int> t;
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back(std::to_string((i * 7919) % 1000));
    for (int i = 0; i < 300; ++i) t.try_emplace(keys[static_cast<std::size_t>(i)], i);
    t.try_emplace(keys[5], -1);  // present: no new entry, no move
    int expected = 0;
    for (const auto& [key, value] : t) {
        EXPECT_EQ(value, expected);
        EXPECT_EQ(key, keys[static_cast<std::size_t>(expected)]);
        ++expected;
    }
    EXPECT_EQ(expected, 300);
}

// A lookup by family and rest finds exactly the key joined at its first '|', through growth.
TEST(TextTable, FindsByPartsWithoutAJoinedKey) {
    pktveil_text_table<int, pktveil_family_key_hash> table;
    for (int i = 0; i < 500; ++i) table.try_emplace("family:" + std::to_string(i % 7) + "|value-" + std::to_string(i), i);
    table.try_emplace("ipv4|10.0.0.1|10.000.0.1", 1000);
    for (int i = 0; i < 500; ++i) {
        const auto* entry = table.find_parts("family:" + std::to_string(i % 7), "value-" + std::to_string(i));
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(entry->second, i);
        EXPECT_EQ(table.find_parts("family:" + std::to_string((i + 1) % 7), "value-" + std::to_string(i)), nullptr);
    }
    ASSERT_NE(table.find_parts("ipv4", "10.0.0.1|10.000.0.1"), nullptr);
    EXPECT_EQ(table.find_parts("ipv4", "10.0.0.1|10.000.0.1")->second, 1000);
    EXPECT_EQ(table.find_parts("ipv", "4|10.0.0.1|10.000.0.1"), nullptr);
    EXPECT_EQ(table.find_parts("ipv4", "10.0.0.1"), nullptr);
    EXPECT_NE(table.find("ipv4|10.0.0.1|10.000.0.1"), nullptr);  // the joined key finds it too
}

}  // namespace
