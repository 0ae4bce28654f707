// PLMN, IMSI, MSISDN and byte-string pseudonyms and the TBCD / PLMN identity codecs.
#include "mapping/telecom_pseudonym.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "mapping/text_pseudonym.h"

namespace {

// Checks that PLMNs, IMSIs, MSISDNs and byte strings get repeatable, distinct pseudonyms, and that
// the codecs for their digits round-trip. The mapping tests call the lookup-or-create functions on
// a pktveil_run_context, which carries the counters and tables, so a result can depend on what
// that run has mapped before. Tests with fixed expected values therefore start from a fresh run.
// An IMSI takes its network prefix from the PLMN mapping, and some tests enter through the text
// mapping as well to show that both routes agree. A failed lookup is turned into "<null>" so that
// it can be compared like any other result.
std::string str(const std::optional<std::string>& s) { return s ? *s : std::string("<null>"); }

// Pads with leading zeros to at least width digits but does not cut a longer number, so callers
// reduce n first. For example, digits_of(42, 5) gives 00042. The buffer holds the 20 digits of the
// largest 64-bit value and widths up to 31.
std::string digits_of(unsigned long long n, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llu", width, n);
    return buf;
}

TEST(TelecomMapping, GoldenPseudonymsFromEmptyTables) {
    struct row {
        const char* kind;
        const char* original;
        const char* expect;
    };
    // Counter 1 of every family, nothing else known: the digit stream of seed 1 is 6915685300...
    const row rows[] = {
        {"plmn", "26201", "76915"},
        {"plmn", "262010", "769156"},
        {"msisdn", "49171234567", "69156853009"},
        {"imsi", "262010123456789", "769156915685300"},  // sixth digit 0: 5-digit PLMN 26201
        {"imsi", "262011123456789", "769156691568530"},  // else the 6-digit PLMN 262011
        {"plmn", "262", "<null>"},
        {"plmn", "2620", "<null>"},
        {"plmn", "2620a", "<null>"},
        {"imsi", "2620", "<null>"},
        {"imsi", "26201x123", "<null>"},
        {"msisdn", "", "<null>"},
    };
    for (const row& r : rows) {
        // The run is created inside the loop so that each row draws counter 1 and meets no network
        // known from an earlier row; with a shared run the expected strings would depend on row
        // order.
        pktveil_run_context run;
        const std::string kind = r.kind;
        std::optional<std::string> got;
        if (kind == "plmn") got = pktveil_lookup_or_create_plmn_mapping(run, r.original);
        if (kind == "imsi") got = pktveil_lookup_or_create_imsi_mapping(run, r.original);
        if (kind == "msisdn") got = pktveil_lookup_or_create_msisdn_mapping(run, r.original);
        EXPECT_EQ(str(got), r.expect) << r.kind << " " << r.original;
    }
}

TEST(TelecomMapping, SubscribersOfOneNetworkShareThePseudonymNetwork) {
    pktveil_run_context run;
    const std::string a = str(pktveil_lookup_or_create_imsi_mapping(run, "262011000000001"));
    const std::string b = str(pktveil_lookup_or_create_imsi_mapping(run, "262011999999999"));
    // The sizes must be settled before the prefixes are compared: two failed lookups would both
    // read "<null>", whose first six characters are equal.
    ASSERT_EQ(a.size(), 15u);
    ASSERT_EQ(b.size(), 15u);
    EXPECT_EQ(a.substr(0, 6), b.substr(0, 6));
    EXPECT_EQ(a[0], '7');
    // The prefixes are equal by now, so the difference has to come from the nine subscriber
    // digits.
    EXPECT_NE(a, b);
    // The network 262011 is now known with 6 digits: its IMSIs keep 6 prefix digits even when the
    // sixth digit is 0 (262010...), and a 5-digit PLMN seen first keeps them at 5.
    pktveil_run_context run2;
    const std::string plmn6 = str(pktveil_lookup_or_create_plmn_mapping(run2, "310150"));
    // With nothing known, the sixth digit 0 would split this IMSI after 31015. The lookup just
    // above stored 310150 as a network, and that takes precedence over the digit rule.
    const std::string c = str(pktveil_lookup_or_create_imsi_mapping(run2, "310150123456789"));
    EXPECT_EQ(c.substr(0, 6), plmn6);
    const std::string plmn5 = str(pktveil_lookup_or_create_plmn_mapping(run2, "26201"));
    // The opposite case: the sixth digit 1 alone would select 262011, but 26201 is already stored,
    // so the prefix stays at five digits.
    const std::string d = str(pktveil_lookup_or_create_imsi_mapping(run2, "262011123456789"));
    EXPECT_EQ(d.substr(0, 5), plmn5);
    // The same IMSI maps alike through the text mapping of any "imsi" family.
    EXPECT_EQ(str(pktveil_lookup_or_create_text_mapping(run, "imsi:diameter.User-Name", "262011000000001")), a);
    EXPECT_EQ(str(pktveil_lookup_or_create_imsi_mapping(run, "262011000000001")), a);
}

TEST(TelecomMapping, PseudonymsAreReturnedUnchanged) {
    pktveil_run_context run;
    const std::string imsi = str(pktveil_lookup_or_create_imsi_mapping(run, "001010000000001"));
    // Feeding a pseudonym back in must not map it a second time, otherwise a value that has
    // already been replaced would change again on a later pass.
    EXPECT_EQ(str(pktveil_lookup_or_create_imsi_mapping(run, imsi)), imsi);
    const std::string msisdn = str(pktveil_lookup_or_create_msisdn_mapping(run, "4915112345678"));
    EXPECT_EQ(str(pktveil_lookup_or_create_msisdn_mapping(run, msisdn)), msisdn);
    EXPECT_EQ(str(pktveil_lookup_or_create_text_mapping(run, "msisdn:e164.msisdn", msisdn)), msisdn);
}

TEST(TelecomMapping, NoTwoOriginalsShareAPseudonym) {
    pktveil_run_context run;
    std::set<std::string> originals;
    std::set<std::string> seen;
    for (unsigned long long i = 0; i < 3000; ++i) {
        // The product reaches at most 2999 * 7919 = 23,749,081, far below the modulus, so the 3000
        // IMSIs are distinct.
        const std::string imsi = "00101" + digits_of(i * 7919 % 10000000000ULL, 10);
        // These products do pass the modulus, but 104729 shares no factor with 10,000,000, so the
        // remainders cannot repeat within 3000 steps. A repeated original would get its old
        // pseudonym and look like a collision.
        const std::string msisdn = "4917" + digits_of(i * 104729 % 10000000ULL, 7);
        // Both lookups run while the list is built, before the loop body checks the first pair.
        for (const auto& [original, pseudonym] :
             {std::pair{imsi, pktveil_lookup_or_create_imsi_mapping(run, imsi)},
              std::pair{msisdn, pktveil_lookup_or_create_msisdn_mapping(run, msisdn)}}) {
            ASSERT_TRUE(pseudonym) << original;
            EXPECT_EQ(pseudonym->size(), original.size());
            EXPECT_TRUE(seen.insert(*pseudonym).second) << original << " -> " << *pseudonym;
            originals.insert(original);
        }
    }
    // Compared after the loop because a pseudonym handed out early must also differ from originals
    // that turn up later.
    for (const std::string& p : seen) EXPECT_EQ(originals.count(p), 0u) << p;
}

TEST(TelecomMapping, ExhaustedPlmnSpaceGivesNullNeverADuplicate) {
    // "7" and four digits hold 10,000 five-digit PLMNs: past that no pseudonym may be reused.
    pktveil_run_context run;
    std::set<std::string> seen;
    int nulls = 0;
    for (int i = 0; i < 12000; ++i) {
        // The originals run from 00000 to 11999 and so start with 0 or 1. None of them can
        // coincide with a pseudonym, which starts with 7.
        const auto p = pktveil_lookup_or_create_plmn_mapping(run, digits_of(static_cast<unsigned>(i), 5));
        if (!p) {
            ++nulls;
            continue;
        }
        EXPECT_EQ((*p)[0], '7');
        EXPECT_TRUE(seen.insert(*p).second) << *p;
    }
    // These are bounds rather than exact counts. 12,000 distinct originals against at most 10,000
    // pseudonyms leave at least 2,000 without one, and more if the search gives up before the last
    // free value.
    EXPECT_LE(seen.size(), 10000u);
    EXPECT_GE(nulls, 2000);
    // The run fails with one diagnostic naming the family.
    EXPECT_EQ(run.fatal_seen, 1);
    // At least 2,000 lookups failed, yet one report is expected. The assertion also protects the
    // begin() below from an empty container.
    ASSERT_EQ(run.exhausted_reports.size(), 1u);
    EXPECT_NE(run.exhausted_reports.begin()->find("No unused plmn pseudonym"), std::string::npos);
}

TEST(TelecomCodec, TbcdTable) {
    struct row {
        std::vector<std::uint8_t> bytes;
        const char* digits;  // null: decoding fails
    };
    // Each byte holds two digits with the low half first: 0x21 reads as 1, 2. A high half of F
    // ends an odd count, so 0xF3 adds just the 3. Halves of A or E are refused.
    const row rows[] = {
        {{0x21, 0xF3}, "123"},
        {{0x21, 0x43}, "1234"},
        {{0x89, 0x67, 0x45, 0x11, 0x22, 0x33, 0x44, 0xF5}, "987654112233445"},
        {{0x21, 0xFF, 0xFF}, "12"},  // unused bytes are filler
        {{0x2A}, nullptr},
        {{0xE1}, nullptr},
        {{0xFF}, nullptr},  // nothing but filler
        {{}, nullptr},
    };
    for (const row& r : rows) {
        std::string digits;
        const bool ok = pktveil_decode_tbcd_digits(r.bytes, &digits);
        EXPECT_EQ(ok, r.digits != nullptr);
        if (!ok) continue;
        EXPECT_EQ(digits, r.digits);
        // The buffer gets the size of the input, not the smallest size that fits, so that encoding
        // has to restore trailing filler: "12" in three bytes gives 21 FF FF.
        std::vector<std::uint8_t> back(r.bytes.size());
        ASSERT_TRUE(pktveil_encode_tbcd_digits(digits, back));
        EXPECT_EQ(back, r.bytes) << r.digits;
    }
    std::vector<std::uint8_t> one(1);
    EXPECT_FALSE(pktveil_encode_tbcd_digits("123", one));  // needs 2 bytes
    EXPECT_FALSE(pktveil_encode_tbcd_digits("1a", one));
    EXPECT_FALSE(pktveil_encode_tbcd_digits("", one));
}

TEST(TelecomCodec, PlmnIdentityTable) {
    struct row {
        std::vector<std::uint8_t> bytes;
        const char* digits;  // null: decoding fails
    };
    // The third network digit sits in the high half of the second byte. 62 02 10 reads 2, 6, 2,
    // then 0 and 1 from the last byte, then the 0 from the middle one: 262010. An F there means a
    // five-digit PLMN; an F in the last byte is refused.
    const row rows[] = {
        {{0x62, 0xF2, 0x10}, "26201"},  {{0x62, 0x02, 0x10}, "262010"}, {{0x00, 0xF1, 0x10}, "00101"},
        {{0x89, 0x47, 0x56}, "987654"}, {{0x6A, 0xF2, 0x10}, nullptr},  {{0x62, 0xE2, 0x10}, nullptr},
        {{0x62, 0xF2, 0x1F}, nullptr},  {{0x62, 0xF2}, nullptr},
    };
    for (const row& r : rows) {
        std::string digits;
        const bool ok = pktveil_decode_plmn_bytes(r.bytes, &digits);
        EXPECT_EQ(ok, r.digits != nullptr);
        if (!ok) continue;
        EXPECT_EQ(digits, r.digits);
        std::uint8_t back[3];
        ASSERT_TRUE(pktveil_encode_plmn_bytes(digits, back));
        EXPECT_EQ(std::vector<std::uint8_t>(back, back + 3), r.bytes);
    }
    std::uint8_t out[3];
    // Four digits fit neither form. The next value has a valid length of six and is refused for
    // its letter.
    EXPECT_FALSE(pktveil_encode_plmn_bytes("2620", out));
    EXPECT_FALSE(pktveil_encode_plmn_bytes("2620x1", out));
}

TEST(TelecomMapping, BytePseudonymsDependOnFamilyAndValueOnly) {
    pktveil_run_context a;
    pktveil_run_context b;
    const std::vector<std::uint8_t> v = {0x01, 0x02, 0x03, 0x04};
    std::vector<std::uint8_t> other;
    // Run b maps another value first, so its state differs from that of run a. Equal results
    // afterwards show that the order of lookups has no influence, unlike the counter-based digit
    // pseudonyms above.
    ASSERT_TRUE(pktveil_lookup_or_create_bytes_mapping(b, "identifier-bytes", std::vector<std::uint8_t>{9, 9}, &other));
    std::vector<std::uint8_t> pa;
    std::vector<std::uint8_t> pb;
    ASSERT_TRUE(pktveil_lookup_or_create_bytes_mapping(a, "identifier-bytes", v, &pa));
    ASSERT_TRUE(pktveil_lookup_or_create_bytes_mapping(b, "identifier-bytes", v, &pb));
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(pa.size(), v.size());
    EXPECT_NE(pa, v);
    // One-byte values in families of their own: the all-zero candidate is skipped whatever the
    // sequence gives.
    for (int i = 0; i < 256; ++i) {
        std::vector<std::uint8_t> out;
        const std::string family = "tiny:" + std::to_string(i);
        ASSERT_TRUE(pktveil_lookup_or_create_bytes_mapping(a, family, std::vector<std::uint8_t>{0}, &out));
        EXPECT_NE(out[0], 0);
    }
}

}  // namespace
