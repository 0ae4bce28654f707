#pragma once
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
