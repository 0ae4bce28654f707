#pragma once
// A fixed list of byte strings indexed by their first four bytes, to learn which of them occur in a
// short text without comparing every string at every position: a pass costs one table probe per
// position of the text plus one comparison per string whose first four bytes are there, whatever the
// number of strings. Comparisons are exact (bytes, case included).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct pktveil_literal_set {
    std::vector<std::string> strings;     // in the caller's order; indexes refer to it
    std::vector<std::uint64_t> heads;     // (first four bytes << 32) | index, sorted
    std::vector<std::uint32_t> short_ones;  // strings under four bytes: always reported
    std::array<std::uint64_t, 64> filter{};  // one bit per hashed head present in `heads`
};

// Indexes `strings` (empty ones never occur).
[[nodiscard]] pktveil_literal_set pktveil_build_literal_set(std::vector<std::string> strings);

// Replaces `out` with the indexes, ascending and each once, of the strings that lie wholly inside
// `text` at least once (strings under four bytes are listed whenever the text is not empty: the caller
// searches for them itself).
void pktveil_literal_set_present(const pktveil_literal_set& set, std::span<const std::uint8_t> text,
                                 std::vector<std::uint32_t>& out);
