#pragma once
// Where the digits of a subscriber or equipment identity sit in the bytes of a field: ASCII digits, TBCD
// (3GPP TS 29.002), BCD behind header octets (ITU-T Q.763 numbers, MAP address strings, SCCP global
// titles, with a 0 or 0xF filler), or the mobile identity of 3GPP TS 24.008 10.5.1.4 whose first low
// nibble is the identity type. Only the digit nibbles are ever rewritten: headers, type nibbles and
// fillers keep their bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The identity a layout is looked for: the mobile-identity types it may carry (bit n for type n: 1 IMSI,
// 2 IMEI, 3 IMEISV) and how many header octets may precede BCD digits.
struct pktveil_digit_hint {
    std::uint8_t mobile_identity_types = 0;
    std::size_t max_header_octets = 0;
};

struct pktveil_digit_layout {
    bool ascii = false;                  // the bytes are the digits
    std::vector<std::uint16_t> nibbles;  // otherwise: 2 * byte + (0 low, 1 high) of each digit, in order
};

enum class pktveil_digit_status {
    found,
    bad_nibble,  // a nibble 0xA-0xE where a digit belongs
    no_match,    // no encoding gives the expected digits (or none decodes)
};

// Finds the layout of `bytes`. With `expected` digits (the engine's decoded value of the field), the
// layout must yield exactly them, a trailing 0 filler nibble in the last high nibble allowed; without,
// the first of ASCII, TBCD from byte 0 and the hinted mobile identity that decodes is taken.
[[nodiscard]] pktveil_digit_status pktveil_find_digit_layout(std::span<const std::uint8_t> bytes,
                                                             std::string_view expected, const pktveil_digit_hint& hint,
                                                             pktveil_digit_layout* layout, std::string* digits);

// An ITU-T Q.763 number (ISUP, and INAP/CAMEL numbers in that format): two header octets, the first
// with the odd-digit-count flag in its top bit, then BCD digits whose last high nibble is filler when the
// count is odd.
[[nodiscard]] pktveil_digit_status pktveil_find_q763_layout(std::span<const std::uint8_t> bytes,
                                                            pktveil_digit_layout* layout, std::string* digits);

// A copy of `bytes` with `digits` (as many as the layout holds) written at the layout's places.
[[nodiscard]] std::vector<std::uint8_t> pktveil_apply_digit_layout(std::span<const std::uint8_t> bytes,
                                                                   const pktveil_digit_layout& layout,
                                                                   std::string_view digits);
