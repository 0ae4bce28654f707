/*
 * Checks two containers of frame numbers: a list that keeps insertion order while storing
 * consecutive numbers as runs, and a set that reports whether an insert was new.
 */
#include "pipeline/frame_set.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::uint32_t> listed(const pktveil_frame_list& list) {
    std::vector<std::uint32_t> out;
    list.for_each([&](std::uint32_t n) { out.push_back(n); });
    return out;
}

// The list keeps the order of first changes, including late writes into earlier frames and gaps.
TEST(FrameList, KeepsInsertionOrderAcrossRunsAndGaps) {
    pktveil_frame_list list;
    EXPECT_TRUE(list.empty());
    // A run grows only when the next number is one higher. The step from 4294967295 to 0 would
    // look consecutive in wrapping 32-bit arithmetic, yet it must open a new run. The final 1 is a
    // repeat, and the list keeps it.
    const std::vector<std::uint32_t> added = {1, 2, 3, 7, 8, 5, 6, 9, 4294967294u, 4294967295u, 0, 1};
    for (std::uint32_t n : added) list.push_back(n);
    EXPECT_EQ(list.size(), added.size());
    EXPECT_EQ(listed(list), added);
    EXPECT_EQ(list.runs.size(), 6u);   // 1-3, 7-8, 5-6, 9, the two highest, 0-1
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(listed(list).empty());
}

TEST(FrameList, AMillionConsecutiveFramesTakeOneRun) {
    pktveil_frame_list list;
    for (std::uint32_t n = 1; n <= 1000000; ++n) list.push_back(n);
    EXPECT_EQ(list.size(), 1000000u);
    EXPECT_EQ(list.runs.size(), 1u);
}

TEST(FrameSet, MembershipAndClear) {
    pktveil_frame_set set;
    EXPECT_TRUE(set.insert(70));
    EXPECT_FALSE(set.insert(70));
    EXPECT_TRUE(set.insert(0));
    EXPECT_TRUE(set.contains(70));
    EXPECT_FALSE(set.contains(69));
    // This number lies far above the highest one inserted, so the lookup must answer false for
    // frames beyond anything stored.
    EXPECT_FALSE(set.contains(100000));
    EXPECT_EQ(set.size(), 2u);
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains(70));
}

}  // namespace
