// Digit layouts of telecom identities: which nibbles or bytes of a field carry its digits.
#include "patch/telecom_digits.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kFiller = 0x0F;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint8_t nibble_at(std::span<const std::uint8_t> bytes, std::uint16_t place) {
    const std::uint8_t b = bytes[place / 2];
    return place % 2 == 0 ? static_cast<std::uint8_t>(b & 0x0F) : static_cast<std::uint8_t>(b >> 4);
}

// TBCD nibbles from `first` (a nibble place) to the end: digits and their places, fillers skipped.
pktveil_digit_status decode_nibbles(std::span<const std::uint8_t> bytes, std::uint16_t first, pktveil_digit_layout* out,
                                    std::string* digits) {
    out->ascii = false;
    out->nibbles.clear();
    digits->clear();
    for (std::uint16_t place = first; place < bytes.size() * 2; ++place) {
        const std::uint8_t n = nibble_at(bytes, place);
        if (n == kFiller) continue;
        if (n > 9) return pktveil_digit_status::bad_nibble;
        out->nibbles.push_back(place);
        digits->push_back(static_cast<char>('0' + n));
    }
    return digits->empty() ? pktveil_digit_status::no_match : pktveil_digit_status::found;
}

// Keeps the first expected.size() digits when the rest is one 0 filler in the last high nibble (the odd
// digit count of Q.763 numbers and global titles is padded with 0, not 0xF).
bool matches_expected(std::span<const std::uint8_t> bytes, std::string_view expected, pktveil_digit_layout* layout,
                      std::string* digits) {
    if (*digits == expected) return true;
    if (digits->size() != expected.size() + 1 || digits->back() != '0' ||
        std::string_view(*digits).substr(0, expected.size()) != expected ||
        layout->nibbles.back() != bytes.size() * 2 - 1) {
        return false;
    }
    layout->nibbles.pop_back();
    digits->pop_back();
    return true;
}

// The mobile identity's first octet: digit 1 in the high nibble, odd/even flag and type in the low one.
bool mobile_identity_header(std::span<const std::uint8_t> bytes, std::uint8_t types) {
    return !bytes.empty() && (types >> (bytes[0] & 0x07) & 1) != 0 && (bytes[0] & 0x07) != 0;
}

}  // namespace

pktveil_digit_status pktveil_find_digit_layout(std::span<const std::uint8_t> bytes, std::string_view expected,
                                               const pktveil_digit_hint& hint, pktveil_digit_layout* layout,
                                               std::string* digits) {
    if (bytes.empty() || bytes.size() > 0x7FFF) return pktveil_digit_status::no_match;
    const bool all_digits = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t c) { return is_digit(static_cast<char>(c)); });
    const bool guided = !expected.empty() && std::all_of(expected.begin(), expected.end(), is_digit);
    if (all_digits && (!guided || std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end()))) {
        layout->ascii = true;
        layout->nibbles.clear();
        digits->assign(bytes.begin(), bytes.end());
        return pktveil_digit_status::found;
    }

    // Candidate starts, most likely first: TBCD from the first byte, the mobile identity, then BCD
    // behind one or more header octets.
    std::vector<std::uint16_t> starts = {0};
    if (mobile_identity_header(bytes, hint.mobile_identity_types)) starts.push_back(1);
    for (std::size_t h = 1; h <= hint.max_header_octets && h < bytes.size(); ++h)
        starts.push_back(static_cast<std::uint16_t>(2 * h));

    pktveil_digit_status worst = pktveil_digit_status::no_match;
    for (const std::uint16_t first : starts) {
        const pktveil_digit_status s = decode_nibbles(bytes, first, layout, digits);
        if (s == pktveil_digit_status::bad_nibble) {
            worst = s;
            continue;
        }
        if (s != pktveil_digit_status::found) continue;
        if (!guided || matches_expected(bytes, expected, layout, digits)) return pktveil_digit_status::found;
    }
    layout->nibbles.clear();
    digits->clear();
    return worst;
}

pktveil_digit_status pktveil_find_q763_layout(std::span<const std::uint8_t> bytes, pktveil_digit_layout* layout,
                                              std::string* digits) {
    if (bytes.size() < 3 || bytes.size() > 0x7FFF) return pktveil_digit_status::no_match;
    // Q.763 3.9: the odd/even indicator is the top bit of the first octet.
    const bool odd = (bytes[0] & 0x80) != 0;
    std::vector<std::uint8_t> trimmed(bytes.begin(), bytes.end());
    if (odd) trimmed.back() |= 0xF0;  // the filler nibble, whatever it holds
    return decode_nibbles(trimmed, 4, layout, digits);
}

std::vector<std::uint8_t> pktveil_apply_digit_layout(std::span<const std::uint8_t> bytes,
                                                     const pktveil_digit_layout& layout, std::string_view digits) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    if (layout.ascii) {
        std::copy_n(digits.begin(), std::min(digits.size(), out.size()), out.begin());
        return out;
    }
    const std::size_t n = std::min(digits.size(), layout.nibbles.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t place = layout.nibbles[i];
        const auto d = static_cast<std::uint8_t>(digits[i] - '0');
        std::uint8_t& b = out[place / 2];
        b = place % 2 == 0 ? static_cast<std::uint8_t>((b & 0xF0) | d) : static_cast<std::uint8_t>((b & 0x0F) | d << 4);
    }
    return out;
}
