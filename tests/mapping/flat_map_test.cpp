// The flat address tables: lookups through growth, no replacement of stored values, full iteration.
#include "mapping/flat_map.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>

#include "mapping/address_pseudonym.h"

namespace {

using u32_map = pktveil_flat_map<std::uint32_t, std::uint32_t, pktveil_int_key_hash>;

// Key 0 is looked up as well as 7, so a map with no entries must not take a zeroed slot for a
// stored key.
TEST(FlatMap, EmptyFindsNothing) {
    const u32_map m;
    EXPECT_EQ(m.find(0), nullptr);
    EXPECT_EQ(m.find(7), nullptr);
    EXPECT_TRUE(m.begin() == m.end());
}

TEST(FlatMap, KeepsEveryKeyThroughGrowth) {
    u32_map m;
    // Keys that differ only in their high bytes, and zero, stress a weak identity hash.
    for (std::uint32_t i = 0; i < 4096; ++i) {
        // The largest key is 4095 << 20 = 0xFFF00000, which still fits 32 bits, so no two values
        // of i share a key and each insertion must report a new entry.
        const auto [v, inserted] = m.try_emplace(i << 20, i + 1);
        ASSERT_TRUE(inserted);
        EXPECT_EQ(*v, i + 1);
    }
    ASSERT_EQ(m.size(), 4096u);
    for (std::uint32_t i = 0; i < 4096; ++i) {
        const std::uint32_t* v = m.find(i << 20);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, i + 1);
    }
    // Stored keys are multiples of 0x100000, so neither 0x10000 nor 1 was ever inserted.
    EXPECT_EQ(m.find(0x10000u), nullptr);
    EXPECT_EQ(m.find(1), nullptr);
}

TEST(FlatMap, EmplaceKeepsTheFirstValue) {
    u32_map m;
    EXPECT_TRUE(m.emplace(42, 1).second);
    const auto [v, inserted] = m.emplace(42, 2);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(*v, 1u);
    EXPECT_EQ(m.size(), 1u);
}

TEST(FlatMap, IteratesEveryEntryOnce) {
    pktveil_flat_map<std::array<std::uint8_t, 16>, int, pktveil_bytes_key_hash> m;
    for (int i = 0; i < 300; ++i) {
        std::array<std::uint8_t, 16> k{};
        // One byte cannot tell 300 keys apart: i = 0 and i = 256 both give k[15] = 0, and only
        // k[0], 0 against 1, separates them.
        k[15] = static_cast<std::uint8_t>(i);
        k[0] = static_cast<std::uint8_t>(i >> 8);
        m.try_emplace(k, i);
    }
    std::set<int> seen;
    for (const auto& [key, value] : m) {
        // Value 299 goes with a last byte of 43 (299 - 256).
        EXPECT_EQ(key[15], static_cast<std::uint8_t>(value));
        EXPECT_TRUE(seen.insert(value).second);
    }
    EXPECT_EQ(seen.size(), 300u);
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m.begin() == m.end());
}

}  // namespace
