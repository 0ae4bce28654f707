#pragma once
// ASCII classes and bounded text tests over packet bytes, shared by the payload recognisers and
// rewriters. Classes follow the ASCII classification whatever the locale; every test takes the end of
// the range it may read and never looks past it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

inline bool pktveil_ascii_is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
inline bool pktveil_ascii_is_alpha(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool pktveil_ascii_is_alnum(std::uint8_t c) {
    return pktveil_ascii_is_digit(c) || pktveil_ascii_is_alpha(c);
}
inline bool pktveil_ascii_is_hex(std::uint8_t c) {
    return pktveil_ascii_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// GLib's space class: blank, TAB, LF, FF and CR (VT is not white space).
inline bool pktveil_ascii_is_space(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool pktveil_ascii_is_printable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }
inline std::uint8_t pktveil_ascii_lower(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
}

// The bytes [start, end) of `b` as text (empty when the range does not lie in `b`).
inline std::string_view pktveil_bytes_text(std::span<const std::uint8_t> b, std::size_t start,
                                           std::size_t end) {
    if (start > end || end > b.size()) return {};
    return {reinterpret_cast<const char*>(b.data()) + start, end - start};
}

// True when `literal` lies wholly in [at, end) of `b` with equal bytes.
inline bool pktveil_bytes_have_at(std::span<const std::uint8_t> b, std::size_t at, std::size_t end,
                                  std::string_view literal) {
    if (end > b.size() || at > end || end - at < literal.size()) return false;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (b[at + i] != static_cast<std::uint8_t>(literal[i])) return false;
    }
    return true;
}

// Same, comparing ASCII letters case-insensitively.
inline bool pktveil_bytes_have_at_ci(std::span<const std::uint8_t> b, std::size_t at, std::size_t end,
                                     std::string_view literal) {
    if (end > b.size() || at > end || end - at < literal.size()) return false;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (pktveil_ascii_lower(b[at + i]) != pktveil_ascii_lower(static_cast<std::uint8_t>(literal[i])))
            return false;
    }
    return true;
}

// ASCII case-insensitive equality of two texts.
inline bool pktveil_text_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (pktveil_ascii_lower(static_cast<std::uint8_t>(a[i])) !=
            pktveil_ascii_lower(static_cast<std::uint8_t>(b[i])))
            return false;
    }
    return true;
}

// First position >= from where `literal` lies wholly in [from, end), or `end` when none.
inline std::size_t pktveil_bytes_find(std::span<const std::uint8_t> b, std::size_t from, std::size_t end,
                                      std::string_view literal) {
    if (end > b.size() || literal.empty() || from >= end || end - from < literal.size()) return end;
    // memchr finds the candidates for the first byte; the rest is compared only there.
    const std::uint8_t* const base = b.data();
    const std::uint8_t* p = base + from;
    const std::uint8_t* const last = base + (end - literal.size());  // last possible start
    while (p <= last) {
        const void* hit = std::memchr(p, static_cast<unsigned char>(literal[0]), static_cast<std::size_t>(last - p) + 1);
        if (hit == nullptr) return end;
        p = static_cast<const std::uint8_t*>(hit);
        if (std::memcmp(p + 1, literal.data() + 1, literal.size() - 1) == 0) return static_cast<std::size_t>(p - base);
        ++p;
    }
    return end;
}

// True when the range begins, case-insensitively, with "sip:", "sips:" or "tel:".
inline bool pktveil_bytes_start_uri_scheme(std::span<const std::uint8_t> b, std::size_t at, std::size_t end) {
    return pktveil_bytes_have_at_ci(b, at, end, "sip:") || pktveil_bytes_have_at_ci(b, at, end, "sips:") ||
           pktveil_bytes_have_at_ci(b, at, end, "tel:");
}
