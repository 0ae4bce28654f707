// Many byte strings searched at once: a bit filter over the first four (case-folded) bytes rejects
// almost every position with one shift and one bit test; the rest are checked against the patterns
// that share those four bytes.
#include <algorithm>
#include <array>
#include <cstring>

#include "audit/leak_audit.h"

namespace {

constexpr unsigned kFilterBits = 20;

constexpr std::array<std::uint8_t, 256> make_fold_table() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    return t;
}
constexpr std::array<std::uint8_t, 256> kFold = make_fold_table();

std::uint32_t slot_of(std::uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kFilterBits); }

std::uint32_t folded_key(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(kFold[p[0]]) << 24 | static_cast<std::uint32_t>(kFold[p[1]]) << 16 |
           static_cast<std::uint32_t>(kFold[p[2]]) << 8 | kFold[p[3]];
}

bool is_alnum(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A byte that may not touch a word (or host name) at its edges.
bool joins(std::uint8_t c, bool host) { return is_alnum(c) || (host && (c == '-' || c == '_')); }

// The ASCII character of the UTF-16 code unit at bytes[at], or 0 when it is none.
std::uint8_t unit_char(std::span<const std::uint8_t> b, std::size_t at, bool little_endian) {
    if (at + 1 >= b.size()) return 0;
    const std::uint8_t lo = little_endian ? b[at] : b[at + 1];
    const std::uint8_t hi = little_endian ? b[at + 1] : b[at];
    return hi == 0 ? lo : 0;
}

bool boundaries_hold(const pktveil_audit_pattern& p, std::span<const std::uint8_t> b, std::size_t at) {
    const std::size_t n = p.bytes.size();
    switch (p.boundary) {
        case pktveil_audit_boundary::none:
            return true;
        case pktveil_audit_boundary::word:
        case pktveil_audit_boundary::host: {
            const bool host = p.boundary == pktveil_audit_boundary::host;
            if (joins(p.bytes.front(), host) && at > 0 && joins(b[at - 1], host)) return false;
            if (joins(p.bytes.back(), host) && at + n < b.size() && joins(b[at + n], host)) return false;
            return true;
        }
        case pktveil_audit_boundary::token:
        case pktveil_audit_boundary::token_dot: {
            const bool dot = p.boundary == pktveil_audit_boundary::token_dot;
            const auto stops = [dot](std::uint8_t c) { return joins(c, true) || (dot && c == '.'); };
            if (at > 0 && stops(b[at - 1])) return false;
            if (at + n < b.size() && stops(b[at + n])) return false;
            return true;
        }
        case pktveil_audit_boundary::word16le:
        case pktveil_audit_boundary::word16be:
        case pktveil_audit_boundary::host16le:
        case pktveil_audit_boundary::host16be: {
            const bool le =
                p.boundary == pktveil_audit_boundary::word16le || p.boundary == pktveil_audit_boundary::host16le;
            const bool host =
                p.boundary == pktveil_audit_boundary::host16le || p.boundary == pktveil_audit_boundary::host16be;
            const std::uint8_t first = unit_char(p.bytes, 0, le);
            const std::uint8_t last = unit_char(p.bytes, n - 2, le);
            // The neighbouring code unit, and the neighbouring byte: text of the other byte order read
            // one byte off would otherwise slip past the unit test.
            if (joins(first, host) && at >= 2 && joins(unit_char(b, at - 2, le), host)) return false;
            if (joins(first, host) && at >= 1 && joins(b[at - 1], host)) return false;
            if (joins(last, host) && joins(unit_char(b, at + n, le), host)) return false;
            if (joins(last, host) && at + n < b.size() && joins(b[at + n], host)) return false;
            return true;
        }
    }
    return true;
}

// ASCII text in UTF-16 reads in both byte orders one byte apart ("00 c1 00 c2 ... 00 cn 00"). The
// order is the one whose units begin the run of alternating zero and non-zero bytes the match is in:
// true when that is big-endian for the reading that starts with the zero byte at `zero`.
bool big_endian_run(std::span<const std::uint8_t> b, std::size_t zero) {
    std::size_t k = zero;
    for (int steps = 0; k >= 2 && b[k - 1] != 0 && b[k - 1] < 0x80 && b[k - 2] == 0 && steps < 256; ++steps) k -= 2;
    return !(k >= 1 && b[k - 1] != 0 && b[k - 1] < 0x80);
}

// Of the two readings of one piece of UTF-16 text only one is reported.
bool reading_is_kept(const pktveil_audit_pattern& p, std::span<const std::uint8_t> b, std::size_t at) {
    const std::size_t n = p.bytes.size();
    if (p.encoding == pktveil_audit_encoding::utf16be) {
        const bool other_reading = at + n < b.size() && b[at + n] == 0;
        return !other_reading || big_endian_run(b, at);
    }
    if (p.encoding == pktveil_audit_encoding::utf16le) {
        const bool other_reading = at >= 1 && b[at - 1] == 0;
        return !other_reading || !big_endian_run(b, at - 1);
    }
    return true;
}

bool bytes_match(const pktveil_audit_pattern& p, const std::uint8_t* at) {
    const std::size_t n = p.bytes.size();
    if (!p.any_case) return std::memcmp(p.bytes.data(), at, n) == 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (kFold[p.bytes[i]] != kFold[at[i]]) return false;
    }
    return true;
}

}  // namespace

pktveil_audit_matcher pktveil_audit_matcher_build(std::vector<pktveil_audit_pattern> patterns) {
    pktveil_audit_matcher m;
    m.patterns = std::move(patterns);
    m.filter.assign((std::size_t{1} << kFilterBits) / 64, 0);
    m.by_key.reserve(m.patterns.size());
    for (std::size_t i = 0; i < m.patterns.size(); ++i) {
        const pktveil_audit_pattern& p = m.patterns[i];
        if (p.bytes.size() < 4) continue;
        const std::uint32_t key = folded_key(p.bytes.data());
        const std::uint32_t slot = slot_of(key);
        m.filter[slot / 64] |= std::uint64_t{1} << (slot % 64);
        m.by_key.emplace_back(key, static_cast<std::uint32_t>(i));
        m.max_length = std::max(m.max_length, p.bytes.size());
    }
    std::sort(m.by_key.begin(), m.by_key.end());
    return m;
}

void pktveil_audit_matcher_scan(const pktveil_audit_matcher& m, std::span<const std::uint8_t> bytes,
                                std::size_t from, std::size_t to,
                                const std::function<void(std::uint32_t, std::size_t)>& found) {
    if (m.by_key.empty() || bytes.size() < 4) return;
    to = std::min(to, bytes.size() - 3);
    if (from >= to) return;
    const std::uint8_t* data = bytes.data();
    std::uint32_t key = folded_key(data + from);
    for (std::size_t i = from;; ) {
        const std::uint32_t slot = slot_of(key);
        if ((m.filter[slot / 64] >> (slot % 64)) & 1u) {
            auto it = std::lower_bound(m.by_key.begin(), m.by_key.end(), std::make_pair(key, std::uint32_t{0}));
            for (; it != m.by_key.end() && it->first == key; ++it) {
                const pktveil_audit_pattern& p = m.patterns[it->second];
                if (i + p.bytes.size() > bytes.size()) continue;
                if (!reading_is_kept(p, bytes, i)) continue;
                if (bytes_match(p, data + i) && boundaries_hold(p, bytes, i)) found(it->second, i);
            }
        }
        if (++i >= to) break;
        key = (key << 8) | kFold[data[i + 3]];
    }
}
