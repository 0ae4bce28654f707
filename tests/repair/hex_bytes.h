/*
 * Turns hex text into packet bytes, pairing digits high nibble first and skipping spaces, newlines
 * and colons, even between two digits of a pair.
 */
#pragma once
// Packets written as hex strings in test tables.

#include <cstdint>
#include <string_view>
#include <vector>

inline std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        // Whatever is left is taken as 'A' to 'F', so callers must pass hex digits only.
        return static_cast<std::uint8_t>(c - 'A' + 10);
    };
    std::vector<std::uint8_t> out;
    std::uint8_t high = 0;
    bool have_high = false;
    for (const char c : hex) {
        if (c == ' ' || c == '\n' || c == ':') continue;
        if (!have_high) {
            high = nibble(c);
            have_high = true;
        } else {
            out.push_back(static_cast<std::uint8_t>((high << 4) | nibble(c)));
            have_high = false;
        }
    }
    return out;
}
