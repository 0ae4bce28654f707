// Known replacements from the run's mappings, and which values are worth searching for.
#include "mapping/known_replacements.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/text_pseudonym.h"

namespace {

// Checks the replacement list built from a run's mappings and the rules for which values enter it.
// The first test fills a run through text and address lookups, then builds the list loosely and
// strictly from that same state. The other two call the adding step and the viability rule
// directly, to pin down duplicates, lengths and limits per family. This helper finds an entry by
// its original bytes together with its text_match flag, so an address held as raw bytes does not
// pass for a text.
bool has_original(const std::vector<pktveil_known_replacement>& list, std::string_view text,
                  bool text_match) {
    for (const auto& e : list) {
        if (e.text_match == text_match &&
            std::string_view(reinterpret_cast<const char*>(e.original.data()), e.original.size()) == text) {
            return true;
        }
    }
    return false;
}

TEST(KnownReplacements, FromTextAndAddressMappings) {
    pktveil_run_context run;
    ASSERT_TRUE(pktveil_lookup_or_create_text_mapping(run, "hostname:dns.qry.name", "www.example.test"));
    ASSERT_TRUE(pktveil_lookup_or_create_text_mapping(run, "hostname:dns.qry.name", "a.test"));  // 6 chars
    ASSERT_TRUE(
        pktveil_lookup_or_create_text_mapping(run, "hostname:dhcp.option.hostname", "laptop"));  // no dot
    ASSERT_TRUE(pktveil_lookup_or_create_text_mapping(run, "sip-user:sip.from.user", "alice-01"));
    ASSERT_TRUE(pktveil_lookup_or_create_text_mapping(run, "text:x", "free text value"));
    const std::uint8_t v4[4] = {10, 20, 30, 40};
    // The pseudonym itself is not examined; the call is made to leave an address mapping in the
    // run.
    std::uint8_t anon[4];
    pktveil_allocate_ipv4(std::span<const std::uint8_t, 4>(v4), std::span<std::uint8_t, 4>(anon), run);

    const auto loose = pktveil_build_known_replacements(run, false);
    EXPECT_TRUE(has_original(loose, "www.example.test", true));
    EXPECT_TRUE(has_original(loose, "a.test", true));
    EXPECT_FALSE(has_original(loose, "laptop", true));
    // Free text stays out of the list although the viability rule accepts even a one-character
    // value for family "text".
    EXPECT_FALSE(has_original(loose, "free text value", true));
    EXPECT_TRUE(has_original(loose, "alice-01", true));
    EXPECT_TRUE(has_original(loose, std::string_view("\x0a\x14\x1e\x28", 4), false));
    // Longest first, so a search in list order meets a long value before a shorter one contained
    // in it.
    for (std::size_t i = 1; i < loose.size(); ++i) {
        EXPECT_GE(loose[i - 1].original.size(), loose[i].original.size());
    }
    for (const auto& e : loose) {
        // Equal lengths let a replacement overwrite the original without moving the bytes after
        // it.
        EXPECT_EQ(e.original.size(), e.replacement.size());
        EXPECT_NE(e.original, e.replacement);
    }
    // Built from the same run, so the missing sip-user value is due to the flag alone.
    const auto strict = pktveil_build_known_replacements(run, true);
    EXPECT_FALSE(has_original(strict, "alice-01", true));
    EXPECT_TRUE(has_original(strict, "www.example.test", true));
}

TEST(KnownReplacements, AddRefusesDuplicatesAndUnequalLengths) {
    std::vector<pktveil_known_replacement> list;
    // The key set remembers earlier additions across calls, so it has to accompany the same list
    // throughout.
    std::unordered_set<std::string> keys;
    pktveil_add_known_replacement(list, keys, "hostname", "www.a.test", "xyz.b.vxvx", "www.a.test",
                                  "xyz.b.vxvx", true);
    pktveil_add_known_replacement(list, keys, "hostname", "www.a.test", "xyz.b.vxvx", "www.a.test",
                                  "xyz.b.vxvx", true);
    // The same bytes without texts and with the last argument false make a second entry: the
    // duplicate check looks at more than original and replacement.
    pktveil_add_known_replacement(list, keys, "hostname", "www.a.test", "xyz.b.vxvx", std::nullopt,
                                  std::nullopt, false);
    // This call and the next two add nothing: lengths 3 and 4 differ, a value equals its
    // replacement, and a value is empty.
    pktveil_add_known_replacement(list, keys, "hostname", "abc", "abcd", std::nullopt, std::nullopt, true);
    pktveil_add_known_replacement(list, keys, "hostname", "same", "same", std::nullopt, std::nullopt, true);
    pktveil_add_known_replacement(list, keys, "hostname", "", "", std::nullopt, std::nullopt, true);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].host_like);
    EXPECT_TRUE(list[0].dotted);
    EXPECT_FALSE(list[1].dotted);  // no texts
    EXPECT_EQ(list[0].first_byte, 'w');
}

TEST(KnownReplacements, Viability) {
    struct row {
        const char* family;
        const char* value;
        bool viable;
    };
    // Several pairs sit on either side of a length limit: 7 and 6 characters for identifier:x, 3
    // and 2 for params, 5 and 4 for plmn. Other rows fail on content: Contact: has 8 characters,
    // enough for identifier:x, and laptop-1 is longer than a.test but has no dot.
    const row rows[] = {
        {"identifier:sip-line", "INVITE", false},
        {"identifier:sip-line", "alice77", true},
        {"identifier:x", "Contact:", false},
        {"identifier:x", "abcdefg", true},
        {"identifier:x", "abcdef", false},
        {"hostname:x", "a.test", true},
        {"hostname:x", "a.tst", false},
        {"hostname:x", "laptop-1", false},
        {"params", "abc", true},
        {"params", "ab", false},
        {"plmn", "26201", true},
        {"plmn", "2620", false},
        {"msisdn:x", "4912345", true},
        {"sip-user", "bob", false},
        {"text", "x", true},
        {"text", "", false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(pktveil_forced_text_candidate_is_viable(r.family, r.value), r.viable)
            << r.family << " " << r.value;
    }
}

}  // namespace
