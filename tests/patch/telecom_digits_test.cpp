// Digit layouts of telecom identities: which nibbles carry the digits, and that only they change.
#include "patch/telecom_digits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/dissect_helpers.h"

namespace {

// The first member is a bit mask indexed by the type in the low three bits of a mobile identity's
// first octet: 0x09 has type 1 and matches bit 1, while the 0x33 row comes with bit 3.
constexpr pktveil_digit_hint kImsi = {1u << 1, 0};
constexpr pktveil_digit_hint kNumber = {0, 2};

TEST(TelecomDigits, LayoutTable) {
    struct row {
        const char* name;
        const char* hex;
        const char* expected;  // the engine's decoded digits; "" when the field has none
        pktveil_digit_hint hint;
        pktveil_digit_status status;
        const char* digits;
        const char* rewritten;  // bytes after writing 9s over every digit
    };
    // In the packed rows the low nibble is read first: 89 67 45 11 22 33 44 f5 gives
    // 987654112233445 with the high f as filler. A mobile identity keeps its first digit in the
    // high nibble of the first octet, so 01 becomes 91 and the low nibble stays.
    const row rows[] = {
        {"ascii", "303031303130", "001010", kImsi, pktveil_digit_status::found, "001010", "393939393939"},
        {"tbcd odd with filler", "89674511223344f5", "987654112233445", kImsi, pktveil_digit_status::found,
         "987654112233445", "99999999999999f9"},
        {"mobile identity odd", "0910200000000046", "001020000000064", kImsi, pktveil_digit_status::found,
         "001020000000064", "9999999999999999"},
        {"mobile identity even", "01102000000000f6", "00102000000006", kImsi, pktveil_digit_status::found,
         "00102000000006", "91999999999999f9"},
        {"imeisv mobile identity", "3375410904607703f0", "3571490400677300", {1u << 3, 0},
         pktveil_digit_status::found, "3571490400677300", "9399999999999999f9"},
        {"5gs imeisv mobile identity", "8566050704405003f1", "8665070400405301",
         {(1u << 2) | (1u << 3) | (1u << 5), 0}, pktveil_digit_status::found, "8665070400405301",
         "9599999999999999f9"},
        {"isup odd with 0 filler", "94032143658709", "4930123456789", kNumber, pktveil_digit_status::found,
         "4930123456789", "99999999999909"},
        {"address string behind one header octet", "91214365f7", "1234567", kNumber, pktveil_digit_status::found,
         "1234567", "91999999f9"},
        {"tbcd unguided", "2143658701", "", kNumber, pktveil_digit_status::found, "1234567810", "9999999999"},
        {"bad nibble", "21a3", "", kImsi, pktveil_digit_status::bad_nibble, "", nullptr},
        {"bad nibble even guided", "21a3", "123", kImsi, pktveil_digit_status::bad_nibble, "", nullptr},
        {"guided mismatch", "2143", "9999", kImsi, pktveil_digit_status::no_match, "", nullptr},
        {"only filler", "ffff", "", kImsi, pktveil_digit_status::no_match, "", nullptr},
    };
    for (const row& r : rows) {
        const std::vector<std::uint8_t> bytes = pktveil_test_hex(r.hex);
        pktveil_digit_layout layout;
        std::string digits;
        // Both outputs are new for each row, so a failing row also shows that digits stays empty.
        EXPECT_EQ(pktveil_find_digit_layout(bytes, r.expected, r.hint, &layout, &digits), r.status) << r.name;
        EXPECT_EQ(digits, r.digits) << r.name;
        if (r.rewritten == nullptr) continue;
        // The replacement has one character per decoded digit. What is not a 9 afterwards is
        // header, filler or the fixed high half of an ASCII digit.
        const auto after = pktveil_apply_digit_layout(bytes, layout, std::string(digits.size(), '9'));
        EXPECT_EQ(after, pktveil_test_hex(r.rewritten)) << r.name;
    }
}

TEST(TelecomDigits, Q763NumbersKeepHeaderAndFiller) {
    // Nature of address with the odd flag, numbering plan, then 13 digits: the last high nibble is filler
    // whatever it holds.
    const std::vector<std::uint8_t> odd = pktveil_test_hex("831094032143658759");
    pktveil_digit_layout layout;
    std::string digits;
    ASSERT_EQ(pktveil_find_q763_layout(odd, &layout, &digits), pktveil_digit_status::found);
    EXPECT_EQ(digits, "4930123456789");
    // The last octet 59 holds digit 9 low and filler 5 high, so writing 1s turns it into 51.
    EXPECT_EQ(pktveil_apply_digit_layout(odd, layout, "1111111111111"), pktveil_test_hex("831011111111111151"));
    const std::vector<std::uint8_t> even = pktveil_test_hex("0310940321");
    ASSERT_EQ(pktveil_find_q763_layout(even, &layout, &digits), pktveil_digit_status::found);
    // digits still held 13 characters from the first call, so the finder has to replace the
    // string, not append to it.
    EXPECT_EQ(digits, "493012");
    // Two header octets with nothing after them hold no digits, which counts as no match.
    EXPECT_EQ(pktveil_find_q763_layout(pktveil_test_hex("8310"), &layout, &digits), pktveil_digit_status::no_match);
    // Without the odd flag both nibbles of b4 are digits, so b is rejected and cannot pass as
    // filler.
    EXPECT_EQ(pktveil_find_q763_layout(pktveil_test_hex("0310b4"), &layout, &digits), pktveil_digit_status::bad_nibble);
}

}  // namespace
