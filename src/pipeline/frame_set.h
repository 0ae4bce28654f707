#pragma once
// Per-file collections of frame numbers.
//
// Set of frame numbers as a bitmap: one bit per frame up to the highest member, so that per-file sets
// touched by most packets stay a few hundred kilobytes for a million packets (a hash set needs ~40
// bytes per member).

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

struct pktveil_frame_set {
    std::vector<std::uint64_t> words;
    std::size_t count = 0;

    // Adds n; true when it was not there yet.
    bool insert(std::uint32_t n) {
        const std::size_t w = n / 64;
        if (w >= words.size()) words.resize(w + 1 + w / 2, 0);
        const std::uint64_t bit = std::uint64_t{1} << (n % 64);
        if ((words[w] & bit) != 0) return false;
        words[w] |= bit;
        ++count;
        return true;
    }
    // True when n is a member.
    [[nodiscard]] bool contains(std::uint32_t n) const {
        const std::size_t w = n / 64;
        return w < words.size() && (words[w] & (std::uint64_t{1} << (n % 64))) != 0;
    }
    [[nodiscard]] bool empty() const { return count == 0; }
    [[nodiscard]] std::size_t size() const { return count; }
    // Empties the set; the storage is kept for the next file.
    void clear() {
        std::fill(words.begin(), words.end(), 0);
        count = 0;
    }
};

// Frame numbers in the order they were added, kept as runs of consecutive numbers: the frames modified
// in a file mostly follow one another, so a million of them take a few runs rather than four bytes each.
struct pktveil_frame_list {
    struct run {
        std::uint32_t first;
        std::uint32_t count;
    };
    std::vector<run> runs;
    std::size_t count = 0;

    void push_back(std::uint32_t n) {
        if (!runs.empty()) {
            run& last = runs.back();
            if (std::uint64_t{last.first} + last.count == n && last.count < UINT32_MAX) {
                ++last.count;
                ++count;
                return;
            }
        }
        runs.push_back({n, 1});
        ++count;
    }
    [[nodiscard]] bool empty() const { return count == 0; }
    [[nodiscard]] std::size_t size() const { return count; }
    void clear() {
        runs.clear();
        count = 0;
    }
    // Calls fn with every number, in the order they were added.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const run& r : runs) {
            for (std::uint32_t i = 0; i < r.count; ++i) fn(r.first + i);
        }
    }
};
