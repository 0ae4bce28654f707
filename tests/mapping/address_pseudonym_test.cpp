// Address pseudonyms: golden values from empty tables, consistency, class preservation, collisions.
#include "mapping/address_pseudonym.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/run_context.h"

namespace {

using v4 = std::array<std::uint8_t, 4>;
using v6 = std::array<std::uint8_t, 16>;
using mac = std::array<std::uint8_t, 6>;

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. A mistyped
// literal is therefore reported with its text while the test carries on.
v4 ip4(const char* text) {
    v4 a{};
    EXPECT_EQ(inet_pton(AF_INET, text, a.data()), 1) << text;
    return a;
}

v6 ip6(const char* text) {
    v6 a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}

// The formatter's return value is used as the text length. 16 bytes hold the longest address, 15
// characters, plus a terminator.
std::string text4(const v4& a) {
    char buf[16];
    return std::string(buf, pktveil_format_ipv4(a, buf));
}

// The returned pointer refers to the local buffer, and converting it to std::string copies the
// text before the buffer goes away. inet_ntop shortens runs of zero groups, so expected values
// must be written in that short form, such as fe80::2:2:2:2.
std::string text6(const v6& a) {
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
}

// %x stores into unsigned int, so the octets are read into a wider array first and narrowed
// afterwards.
mac mac_of(const char* text) {
    mac m{};
    unsigned v[6];
    EXPECT_EQ(std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6);
    for (int i = 0; i < 6; ++i) m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v[i]);
    return m;
}

// 18 bytes are six two-digit octets, five colons and a terminator.
std::string text_mac(const mac& m) {
    char buf[18];
    return std::string(buf, pktveil_format_mac(m, buf));
}

// Allocates through the caller's run, whose tables remember earlier addresses. Results therefore
// depend on which calls came before on the same run.
std::string anon4(pktveil_run_context& run, const char* text) {
    v4 out{};
    pktveil_allocate_ipv4(ip4(text), out, run);
    return text4(out);
}

std::string anon6(pktveil_run_context& run, const char* text) {
    v6 out{};
    pktveil_allocate_ipv6(ip6(text), out, run);
    return text6(out);
}

std::string anon_mac(pktveil_run_context& run, const char* text) {
    mac out{};
    pktveil_allocate_mac(mac_of(text), out, run);
    return text_mac(out);
}

struct golden {
    const char* original;
    const char* pseudonym;
};

// Each table runs in order against one run context with empty tables.
TEST(AddressPseudonym, Ipv4GoldenFromEmptyTables) {
    const golden cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"127.0.0.1", "127.0.0.1"},
        {"169.254.1.1", "169.254.1.1"},
        {"239.1.2.3", "239.1.2.3"},
        {"10.1.2.3", "10.4.9.2"},  // rotation of each octet within its width, first one-digit value
        {"10.1.2.4", "10.4.9.3"},  // same /24: the one-digit counter goes on
        {"10.1.2.5", "10.4.9.4"},
        {"10.1.2.255", "10.4.9.255"},      // special last octets are kept
        {"192.168.1.10", "192.168.4.11"},  // counter's first two-digit value equals the original
        {"172.20.5.200", "172.25.6.100"},
        {"100.100.50.1", "100.119.67.1"},
        {"198.41.0.4", "204.61.0.4"},  // DNS root: fixed /16, last two octets kept
        {"202.12.27.33", "204.61.27.33"},
        {"8.8.8.8", "7.7.5.2"},  // public: searched from g_str_hash("5|080808")
        {"8.8.4.4", "3.3.1.2"},
        {"203.0.113.5", "151.4.176.2"},
        {"10.1.2.3", "10.4.9.2"},  // already seen
    };
    // Declared outside the loop so that all rows share one set of tables.
    pktveil_run_context run;
    for (const golden& c : cases) EXPECT_EQ(anon4(run, c.original), c.pseudonym) << c.original;
}

TEST(AddressPseudonym, Ipv6GoldenFromEmptyTables) {
    // Non-zero interface groups are renumbered and zero groups stay zero. In
    // 2001:db8:1234:5678::/64 the identifiers abcd and 5 become 2 and 3 in order of arrival. With
    // four non-zero groups the first address gets 2:2:2:2 and the next one steps only the last
    // group, giving 2:2:2:3. The DNS roots keep their identifiers, 2:30 and 35, and change only
    // the prefix.
    const golden cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"ff02::1:2", "ff02::1:2"},
        {"2001:db8:1234:5678::1", "2001:db8:3e85:94df::1"},  // identifier 1 kept
        {"2001:db8:1234:5678::abcd", "2001:db8:3e85:94df::2"},
        {"2001:db8:1234:5678::5", "2001:db8:3e85:94df::3"},
        {"fe80::1234:5678:9abc:def0", "fe80::2:2:2:2"},  // fe80::/64 cannot rotate and is kept
        {"fe80::1111:2222:3333:4444", "fe80::2:2:2:3"},
        {"fd12:3456:789a:1::10", "fda7:5191:a4eb:2::2"},
        {"2001:503:ba3e::2:30", "2001:db8:5eed:1::2:30"},  // DNS roots: fixed /48, /64 by table order
        {"2001:dc3::35", "2001:db8:5eed:d::35"},
        {"2001:db8:1234:5678::abcd", "2001:db8:3e85:94df::2"},
    };
    pktveil_run_context run;
    for (const golden& c : cases) EXPECT_EQ(anon6(run, c.original), c.pseudonym) << c.original;
}

TEST(AddressPseudonym, MacGoldenFromEmptyTables) {
    // Group addresses pass through unchanged, and the others keep their first three octets and get
    // a counter per OUI. For 00:1a:2b the first address takes 1. The second is itself number 2, so
    // it moves on to 3. The third then gets 4, which shows that a skipped value is not offered
    // again.
    const golden cases[] = {
        {"ff:ff:ff:ff:ff:ff", "ff:ff:ff:ff:ff:ff"},
        {"01:00:5e:00:00:01", "01:00:5e:00:00:01"},
        {"33:33:00:00:00:01", "33:33:00:00:00:01"},
        {"00:1a:2b:3c:4d:5e", "00:1a:2b:00:00:01"},
        {"00:1a:2b:00:00:02", "00:1a:2b:00:00:03"},  // counter value equal to the original is skipped
        {"00:1a:2b:99:99:99", "00:1a:2b:00:00:04"},
        {"02:00:00:aa:bb:cc", "02:00:00:00:00:01"},  // locally administered: OUI and bits kept
        {"00:1a:2b:3c:4d:5e", "00:1a:2b:00:00:01"},
    };
    pktveil_run_context run;
    for (const golden& c : cases) EXPECT_EQ(anon_mac(run, c.original), c.pseudonym) << c.original;
}

// With a null run there are no options to consult, so only the all-zero and all-ones addresses
// count as preserved. Loopback and multicast are kept by options of the run, as the next test
// shows.
TEST(AddressPseudonym, PreservationTestWithoutRun) {
    EXPECT_TRUE(pktveil_ipv4_is_preserved(ip4("0.0.0.0"), nullptr));
    EXPECT_TRUE(pktveil_ipv4_is_preserved(ip4("255.255.255.255"), nullptr));
    EXPECT_FALSE(pktveil_ipv4_is_preserved(ip4("127.0.0.1"), nullptr));
    EXPECT_FALSE(pktveil_ipv4_is_preserved(ip4("224.0.0.1"), nullptr));
}

struct policy_case {
    const char* name;
    // A pointer to member lets each row name the one option that it switches off.
    bool pktveil_run_context::*option;
    const char* original;
    bool (*accept)(const v4& pseudo);
};

TEST(AddressPseudonym, Ipv4ClassesLeaveTheirRangeWhenPreservationIsOff) {
    const policy_case cases[] = {
        {"loopback", &pktveil_run_context::ipv4_preserve_loopback_class, "127.0.0.1",
         [](const v4& p) { return p[0] != 127; }},
        {"link-local", &pktveil_run_context::ipv4_preserve_link_local_class, "169.254.1.1",
         [](const v4& p) { return !(p[0] == 169 && p[1] == 254); }},
        {"multicast", &pktveil_run_context::ipv4_preserve_multicast_class, "239.1.2.3",
         [](const v4& p) { return p[0] < 224; }},
        {"rfc1918", &pktveil_run_context::ipv4_preserve_rfc1918_class, "10.1.2.3",
         [](const v4& p) { return p[0] != 10; }},
    };
    for (const policy_case& c : cases) {
        // A fresh run for each row keeps the other options at their defaults and the tables empty,
        // so a result depends on the one option cleared.
        pktveil_run_context run;
        run.*c.option = false;
        v4 out{};
        pktveil_allocate_ipv4(ip4(c.original), out, run);
        EXPECT_TRUE(c.accept(out)) << c.name << ": " << text4(out);
        EXPECT_NE(out, ip4(c.original)) << c.name;
    }
}

// Maps an octet to a width class: 7 gives 0, 42 gives 1 and 200 gives 2. Callers only compare two
// results for equality.
int dec_width(unsigned x) { return x <= 9 ? 0 : (x <= 99 ? 1 : 2); }

// Every private class keeps its range, one /24 keeps one pseudonym /24, and each octet keeps its
// number of decimal digits.
TEST(AddressPseudonym, Ipv4ClassAndSubnetPreserved) {
    struct range_case {
        const char* net;  // a /24, last octet appended below
        bool (*in_class)(const v4&);
    };
    const range_case cases[] = {
        {"10.200.33", [](const v4& p) { return p[0] == 10; }},
        {"172.31.250", [](const v4& p) { return p[0] == 172 && p[1] >= 16 && p[1] <= 31; }},
        {"192.168.77", [](const v4& p) { return p[0] == 192 && p[1] == 168; }},
        {"100.64.9", [](const v4& p) { return p[0] == 100 && p[1] >= 64 && p[1] <= 99; }},
        {"100.127.200", [](const v4& p) { return p[0] == 100 && p[1] >= 100 && p[1] <= 127; }},
        {"93.184.216",
         [](const v4& p) {
             return p[0] != 10 && p[0] != 127 && p[0] < 224 && !(p[0] == 192 && p[1] == 168);
         }},
    };
    // The run is shared by all ranges, while the set and the prefix start afresh for each /24.
    // Reuse is thus checked within a /24, not across them.
    pktveil_run_context run;
    for (const range_case& c : cases) {
        std::set<v4> seen;
        std::array<std::uint8_t, 3> prefix{};
        // Steps of 7 give 37 last octets from 0 to 252, covering one, two and three digits: 0 and
        // 7, 14 to 98, 105 to 252.
        for (unsigned last = 0; last <= 255; last += 7) {
            const std::string text = std::string(c.net) + "." + std::to_string(last);
            const v4 orig = ip4(text.c_str());
            v4 out{};
            pktveil_allocate_ipv4(orig, out, run);
            EXPECT_TRUE(c.in_class(out)) << text << " -> " << text4(out);
            // The first address sets the reference prefix that every later address of this /24
            // must match.
            if (last == 0) prefix = {out[0], out[1], out[2]};
            EXPECT_EQ((std::array<std::uint8_t, 3>{out[0], out[1], out[2]}), prefix) << text;
            // The /24 as a whole must change, even though the class check above may pin its
            // leading octets.
            EXPECT_NE((std::array<std::uint8_t, 3>{out[0], out[1], out[2]}),
                      (std::array<std::uint8_t, 3>{orig[0], orig[1], orig[2]}))
                << text;
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(dec_width(out[i]), dec_width(orig[i])) << text << " octet " << i;
            // insert reports false for a value already in the set, which would mean that two
            // originals share one pseudonym.
            EXPECT_TRUE(seen.insert(out).second) << text << " reuses " << text4(out);
        }
    }
}

// Many public /24s of one-digit octets: each gets a /24 no other received, until the small space of
// such prefixes runs out and the fixed fallback takes over.
TEST(AddressPseudonym, Ipv4PublicPrefixesNeverShared) {
    // The loops make 9 x 5 x 4 = 180 different /24s. One-digit prefixes with a first octet from 1
    // to 9 number 9 x 10 x 10 = 900.
    pktveil_run_context run;
    std::set<std::array<std::uint8_t, 3>> handed_out;
    for (unsigned a = 1; a <= 9; ++a) {
        for (unsigned b = 0; b <= 9; b += 2) {
            for (unsigned c = 0; c <= 9; c += 3) {
                // The casts are required because brace initialization rejects narrowing from
                // unsigned to an octet.
                const v4 orig{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                              static_cast<std::uint8_t>(c), 50};
                v4 out{};
                pktveil_allocate_ipv4(orig, out, run);
                const std::array<std::uint8_t, 3> prefix{out[0], out[1], out[2]};
                EXPECT_TRUE(handed_out.insert(prefix).second) << text4(orig) << " -> " << text4(out);
                EXPECT_LE(out[0], 9);
                EXPECT_GE(out[0], 1);
                EXPECT_LE(out[1], 9);
                EXPECT_LE(out[2], 9);
                EXPECT_NE(prefix, (std::array<std::uint8_t, 3>{orig[0], orig[1], orig[2]}));
            }
        }
    }
}

// A searched prefix never lands in the DNS roots' /16, so a root met later keeps a /24 of its own.
TEST(AddressPseudonym, Ipv4RootBlockReserved) {
    pktveil_run_context run;
    for (unsigned a = 200; a <= 210; ++a) {
        for (unsigned b = 100; b <= 160; b += 3) {
            const v4 orig{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), 123, 45};
            v4 out{};
            pktveil_allocate_ipv4(orig, out, run);
            EXPECT_FALSE(out[0] == 204 && out[1] == 61) << text4(orig) << " -> " << text4(out);
        }
    }
}

TEST(AddressPseudonym, Ipv4LastOctetWidthClassNeverReused) {
    pktveil_run_context run;
    // With special cases on, some last octets are kept as they are, as 255 is in the golden table,
    // and would not draw on the pool under test.
    run.ipv4_preserve_last_octet_special_cases = false;
    std::set<std::string> first_pass;
    for (unsigned last = 2; last <= 9; ++last)
        first_pass.insert(anon4(run, ("10.9.9." + std::to_string(last)).c_str()));
    EXPECT_EQ(first_pass.size(), 8u);  // all eight values 2-9 handed out once
    // The values 2-9 are gone: without special cases 0 and 1 take the further one-digit originals,
    // never a value handed out already.
    EXPECT_TRUE(first_pass.insert(anon4(run, "10.9.9.0")).second);
    EXPECT_TRUE(first_pass.insert(anon4(run, "10.9.9.1")).second);
    // Without special cases 255 is a three-digit value like any other, and 254/255 are never produced.
    const v4 out = ip4(anon4(run, "10.9.9.255").c_str());
    EXPECT_GE(out[3], 100);
    EXPECT_LE(out[3], 253);
}

TEST(AddressPseudonym, Ipv4ConflictsStepTheLastOctet) {
    pktveil_run_context run;
    run.address_tables->ipv4_text_conflicts = [](const pktveil_run_context&, std::string_view cand,
                                                 std::string_view) {
        return cand == "10.4.9.2" || cand == "10.4.9.3";
    };
    EXPECT_EQ(anon4(run, "10.1.2.3"), "10.4.9.4");
    EXPECT_EQ(anon4(run, "10.1.2.7"), "10.4.9.5");  // the counter continues after the stepped value
}

// Two neighbours from one /24 must now land in different /24s. The first octet still stays 10,
// because preserving the private class is a separate option that remains on.
TEST(AddressPseudonym, Ipv4SubnetShapeOff) {
    pktveil_run_context run;
    run.ipv4_preserve_subnet_shape = false;
    v4 a{}, b{};
    pktveil_allocate_ipv4(ip4("10.1.2.3"), a, run);
    pktveil_allocate_ipv4(ip4("10.1.2.4"), b, run);
    EXPECT_EQ(a[0], 10);
    EXPECT_EQ(b[0], 10);
    EXPECT_NE((std::array<std::uint8_t, 3>{a[0], a[1], a[2]}),
              (std::array<std::uint8_t, 3>{b[0], b[1], b[2]}));
}

TEST(AddressPseudonym, Ipv6ClassesAndPrefixGrouping) {
    struct class_case {
        const char* prefix;
        bool (*in_class)(const v6&);
    };
    // A unique local address may come out under either half of fc00::/7. The link-local row has a
    // non-zero fourth group, unlike fe80::/64 in the golden table, which cannot rotate. Global
    // addresses must all land in the documentation prefix 2001:db8::/32.
    const class_case cases[] = {
        {"fd00:1:2:3", [](const v6& p) { return p[0] == 0xfc || p[0] == 0xfd; }},
        {"fe80:0:0:77", [](const v6& p) { return p[0] == 0xfe && p[1] == 0x80; }},
        {"2a00:1450:4001:81c",
         [](const v6& p) { return p[0] == 0x20 && p[1] == 0x01 && p[2] == 0x0d && p[3] == 0xb8; }},
    };
    pktveil_run_context run;
    for (const class_case& c : cases) {
        std::set<v6> seen;
        v6 first{};
        // The decimal digits are parsed as hexadecimal, so 11 becomes identifier 0x11. The 13
        // identifiers are still distinct, which is all the loop needs.
        for (unsigned iid = 2; iid < 40; iid += 3) {
            const std::string text = std::string(c.prefix) + "::" + std::to_string(iid);
            const v6 orig = ip6(text.c_str());
            v6 out{};
            pktveil_allocate_ipv6(orig, out, run);
            EXPECT_TRUE(c.in_class(out)) << text << " -> " << text6(out);
            EXPECT_NE(out, orig) << text;
            // Taken before the comparison below, so the first round compares the prefix with
            // itself and later rounds compare against it.
            if (iid == 2) first = out;
            // The first 8 bytes are the /64 prefix, which must be the same for every identifier in
            // the row.
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + 8, first.begin())) << text;
            EXPECT_TRUE(seen.insert(out).second) << text;
            // Walks the four 16-bit interface groups. A group must be zero in the pseudonym
            // exactly when it is zero in the original, which keeps the shape of the written
            // address.
            for (int g = 8; g < 16; g += 2)
                EXPECT_EQ(orig[g] == 0 && orig[g + 1] == 0, out[g] == 0 && out[g + 1] == 0);
        }
    }
}

// Two global /64s that differ only in their leading groups rotate onto one prefix; the second one
// searches for another so the two keep separate pseudonyms.
TEST(AddressPseudonym, Ipv6RotationCollisionSearches) {
    // Both prefixes end in 4001:81c, and the leading two groups that tell them apart are replaced
    // by 2001:db8. The identifier 200e is the same too, so one shared prefix with separate
    // numbering could give both addresses the same pseudonym.
    pktveil_run_context run;
    const std::string a = anon6(run, "2a00:1450:4001:81c::200e");
    const std::string b = anon6(run, "2607:f8b0:4001:81c::200e");
    EXPECT_NE(a, b);
    // Nine characters cover "2001:db8:" with its closing colon, so a longer second group such as
    // db80 would not match.
    EXPECT_EQ(a.substr(0, 9), "2001:db8:");
    EXPECT_EQ(b.substr(0, 9), "2001:db8:");
}

// /64s whose last two prefix groups are zero can only map to 2001:db8::/64; they then share one
// interface numbering so that different originals never meet on one pseudonym.
TEST(AddressPseudonym, Ipv6SharedPrefixSharesNumbering) {
    // One counter serves three original prefixes, giving 2, 3, 4 and 5 in order of arrival.
    // 2a00:1450::5 may keep identifier 5 because its prefix changed, so the whole address still
    // differs. The repeated last address returns its stored ::3 and does not take 6.
    pktveil_run_context run;
    EXPECT_EQ(anon6(run, "2a00:1450::200e"), "2001:db8::2");
    EXPECT_EQ(anon6(run, "2606:4700::200e"), "2001:db8::3");
    EXPECT_EQ(anon6(run, "2001:db8::10"), "2001:db8::4");
    EXPECT_EQ(anon6(run, "2a00:1450::5"), "2001:db8::5");
    EXPECT_EQ(anon6(run, "2606:4700::200e"), "2001:db8::3");
}

// Only a change is required here. Where the new address falls is left open.
TEST(AddressPseudonym, Ipv6MulticastWithPreservationOff) {
    pktveil_run_context run;
    run.ipv6_preserve_multicast_class = false;
    EXPECT_NE(anon6(run, "ff02::1:2"), "ff02::1:2");
}

// The second OUI starts again at 1 although the first has already used that value, and the first
// then goes on to 2. The final call repeats the first address and must find its stored pseudonym.
TEST(AddressPseudonym, MacOuiCounterIsPerOui) {
    pktveil_run_context run;
    EXPECT_EQ(anon_mac(run, "00:11:22:33:44:55"), "00:11:22:00:00:01");
    EXPECT_EQ(anon_mac(run, "00:aa:bb:33:44:55"), "00:aa:bb:00:00:01");
    EXPECT_EQ(anon_mac(run, "00:11:22:33:44:56"), "00:11:22:00:00:02");
    EXPECT_EQ(anon_mac(run, "00:11:22:33:44:55"), "00:11:22:00:00:01");
}

TEST(AddressPseudonym, ParseIpv4Literal) {
    struct parse_case {
        const char* text;
        bool ok;
        v4 octets;
    };
    // Octets are decimal even with leading zeros: 010 is 10, not octal 8, and any number of zeros
    // may come first. The limit is on the value, so 256 fails. The 20-digit octet exceeds 64 bits,
    // so a parser that checked the range only after summing could wrap around. Exactly four octets
    // must use up the whole text, which rules out a trailing dot, a leading space or a stray
    // letter.
    const parse_case cases[] = {
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"010.000.0255.9", true, {10, 0, 255, 9}},
        {"0000000000001.2.3.4", true, {1, 2, 3, 4}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"256.1.1.1", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.", false, {}},
        {"1..3.4", false, {}},
        {" 1.2.3.4", false, {}},
        {"1.2.3.4x", false, {}},
        {"", false, {}},
        {"99999999999999999999.1.1.1", false, {}},
    };
    for (const parse_case& c : cases) {
        // Prefilled with 9s so that a parse which reports success without writing the octets is
        // noticed. After a failure the contents are not checked, so callers should not rely on
        // them.
        v4 out{9, 9, 9, 9};
        EXPECT_EQ(pktveil_parse_ipv4_literal(c.text, std::strlen(c.text), out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.octets) << c.text;
        }
    }
    v4 out{};
    EXPECT_TRUE(pktveil_parse_ipv4_literal("1.2.3.45", 7, out));  // length bounds the text
    EXPECT_EQ(out, (v4{1, 2, 3, 4}));
}

}  // namespace
