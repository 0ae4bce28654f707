#pragma once
// Marker strings grouped by their first byte, for searches that test further only the bytes that begin
// some marker, and at such a byte only the markers it begins (most bytes of a packet begin none, and a
// byte begins a few of dozens). Built once per list: the rules' SIP needles are indexed when loaded
// instead of at every search of every packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct pktveil_marker_index {
    // Markers beginning with byte b: by_first[start[b]] up to by_first[start[b + 1]], ascending.
    std::array<std::uint32_t, 257> start{};
    std::vector<std::uint32_t> by_first;
    std::size_t markers = 0;  // length of the list indexed (empty markers included, never listed)
};

// Replaces `index` with the index of `markers` (its storage reused).
void pktveil_fill_marker_index(std::span<const std::string> markers, pktveil_marker_index& index);

[[nodiscard]] pktveil_marker_index pktveil_build_marker_index(std::span<const std::string> markers);
