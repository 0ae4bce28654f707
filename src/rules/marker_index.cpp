/*
 * Groups marker strings by first byte with a counting sort: one pass counts, a running sum turns
 * counts into start offsets, and a last pass places the list positions.
 */
#include "rules/marker_index.h"

#include <algorithm>

void pktveil_fill_marker_index(std::span<const std::string> markers, pktveil_marker_index& index) {
    std::array<std::uint32_t, 257>& start = index.start;
    start.fill(0);
    for (const std::string& m : markers) {
        // Counting one slot up makes start[b] the first slot of byte b after the running sum. For
        // "ab", "b", "ac", start[97] is 0, start[98] is 2, start[99] is 3, and by_first becomes 0,
        // 2, 1.
        if (!m.empty()) ++start[static_cast<std::uint8_t>(m[0]) + 1];
    }
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    index.by_first.resize(start[256]);
    // The placing pass advances these copies, so start keeps its offsets.
    std::array<std::uint32_t, 256> next{};
    std::copy(start.begin(), start.begin() + 256, next.begin());
    for (std::size_t k = 0; k < markers.size(); ++k) {
        if (markers[k].empty()) continue;
        index.by_first[next[static_cast<std::uint8_t>(markers[k][0])]++] = static_cast<std::uint32_t>(k);
    }
    index.markers = markers.size();
}

pktveil_marker_index pktveil_build_marker_index(std::span<const std::string> markers) {
    pktveil_marker_index index;
    pktveil_fill_marker_index(markers, index);
    return index;
}
