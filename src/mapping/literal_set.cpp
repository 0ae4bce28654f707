// Literal set: sorted four-byte heads with a 4,096-bit filter in front of them.
#include "mapping/literal_set.h"

#include <algorithm>
#include <cstring>

namespace {

// Finds which strings of a fixed list occur in a text. The build step sorts each string's first
// four bytes together with its index, and the search tests the text's four bytes at every offset
// against the filter, then the sorted heads, then the whole string. Both steps must derive head
// and filter bit the same way, or matches are lost.
constexpr std::size_t kHead = 4;

// Host byte order is fine, as heads are only compared with heads made here.
std::uint32_t head_of(const std::uint8_t* p) {
    std::uint32_t h = 0;
    std::memcpy(&h, p, kHead);
    return h;
}

std::uint32_t filter_bit(std::uint32_t head) { return (head * 0x9E3779B1u) >> 20; }  // 12 bits

}  // namespace

pktveil_literal_set pktveil_build_literal_set(std::vector<std::string> strings) {
    pktveil_literal_set set;
    set.strings = std::move(strings);
    set.heads.reserve(set.strings.size());
    for (std::uint32_t i = 0; i < set.strings.size(); ++i) {
        const std::string& s = set.strings[i];
        if (s.empty()) continue;
        if (s.size() < kHead) {
            set.short_ones.push_back(i);
            continue;
        }
        const std::uint32_t head = head_of(reinterpret_cast<const std::uint8_t*>(s.data()));
        // The index in the low half keeps strings that share a head adjacent and in list order.
        set.heads.push_back((std::uint64_t{head} << 32) | i);
        const std::uint32_t bit = filter_bit(head);
        set.filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    std::sort(set.heads.begin(), set.heads.end());
    return set;
}

void pktveil_literal_set_present(const pktveil_literal_set& set, std::span<const std::uint8_t> text,
                                 std::vector<std::uint32_t>& out) {
    out.clear();
    if (text.empty()) return;
    // Strings under four bytes have no head, so they are reported for any non-empty text without a
    // comparison.
    out.insert(out.end(), set.short_ones.begin(), set.short_ones.end());
    if (set.heads.empty() || text.size() < kHead) {
        std::sort(out.begin(), out.end());
        return;
    }
    bool unsorted = !out.empty();
    for (std::size_t i = 0; i + kHead <= text.size(); ++i) {
        const std::uint32_t head = head_of(text.data() + i);
        const std::uint32_t bit = filter_bit(head);
        // A clear bit proves no string has this head; a set one may be a collision.
        if ((set.filter[bit >> 6] & (std::uint64_t{1} << (bit & 63))) == 0) continue;
        auto it = std::lower_bound(set.heads.begin(), set.heads.end(), std::uint64_t{head} << 32);
        for (; it != set.heads.end() && (*it >> 32) == head; ++it) {
            const auto index = static_cast<std::uint32_t>(*it);
            const std::string& s = set.strings[index];
            // With "abcdef" and "abcd" listed, "zabcd" at offset 1 leaves 4 bytes: the first is
            // skipped before memcmp could overrun, the second matches.
            if (s.size() > text.size() - i || std::memcmp(s.data(), text.data() + i, s.size()) != 0) continue;
            // Equality counts too, so a string found twice in a row is also deduplicated below.
            unsorted = unsorted || (!out.empty() && out.back() >= index);
            out.push_back(index);
        }
    }
    if (unsorted) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
}
