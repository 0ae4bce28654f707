// Keyed pseudonyms and injectivity: key files, keyed addresses and texts, no shared pseudonyms at
// a million addresses, exhaustion reported instead of reuse.
#include "mapping/pseudonym_key.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "pipeline/edit_records.h"

namespace {

using v4 = std::array<std::uint8_t, 4>;
using v6 = std::array<std::uint8_t, 16>;

// A scratch directory with key files of chosen content and mode.
struct key_dir {
    std::string path;
    key_dir() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array and not a string literal. The result points into this local array and is copied
        // into path before the array goes away.
        char tmpl[] = "/tmp/pktveil-key-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the directory with all the key files in it. A copied key_dir would delete the
    // directory while the other copy still uses it, so the helpers take it by reference.
    ~key_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string write(const std::string& name, const std::string& content, mode_t mode) const {
        const std::string file = path + "/" + name;
        std::FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        // A file made by fopen gets its mode from the process's umask. Setting it explicitly gives
        // exactly the bits under test, such as 0640 or 0604, wherever the tests run.
        chmod(file.c_str(), mode);
        return file;
    }
};

// Both secrets are longer than the required 32 bytes and differ only in their last byte. Tests
// that expect different results for them therefore also show that the bytes beyond the 32nd count.
const std::string kSecretA = "0123456789abcdef0123456789ABCDEF-secret-a";
const std::string kSecretB = "0123456789abcdef0123456789ABCDEF-secret-b";

// Each call writes the same file "k", so loading a second secret from the same directory
// overwrites the first. The loader must have taken the bytes by the time it returns. A failed
// ASSERT leaves only this helper, not the test that called it.
void load_key(pktveil_run_context& run, const key_dir& dir, const std::string& secret) {
    std::string error;
    ASSERT_TRUE(pktveil_pseudonym_key_load(run, dir.write("k", secret, 0600), error)) << error;
}

// The octets are in network order, so element 0 is the leftmost number of the text. Unparsable
// text fails the test but still returns an array.
v4 ip4(const char* text) {
    v4 a{};
    EXPECT_EQ(inet_pton(AF_INET, text, a.data()), 1) << text;
    return a;
}

// Gives only the pseudonym. Whether the allocation ran out of values has to be read from the run
// afterwards, as the exhaustion test does through fatal_seen.
v4 anon4(pktveil_run_context& run, const v4& in) {
    v4 out{};
    pktveil_allocate_ipv4(in, out, run);
    return out;
}

v6 anon6(pktveil_run_context& run, const char* text) {
    v6 in{};
    EXPECT_EQ(inet_pton(AF_INET6, text, in.data()), 1) << text;
    v6 out{};
    pktveil_allocate_ipv6(in, out, run);
    return out;
}

// Number of decimal digits of an octet: 9 gives 1, 99 gives 2 and 100 gives 3.
int width(unsigned octet) { return octet < 10 ? 1 : (octet < 100 ? 2 : 3); }

TEST(PseudonymKey, KeyFilesAreCheckedBeforeUse) {
    key_dir dir;
    struct row {
        const char* name;
        std::string content;
        mode_t mode;
        const char* error_part;
    } rows[] = {
        {"short", std::string(31, 'k'), 0600, "fewer than 32 bytes"},
        {"group", kSecretA, 0640, "group or others"},
        {"world", kSecretA, 0604, "group or others"},
    };
    // Each row breaks one rule only: 31 bytes with a correct mode, or a good key readable by the
    // group or by others. A fresh context per row shows that the refused key was not kept.
    for (const row& r : rows) {
        pktveil_run_context run;
        std::string error;
        EXPECT_FALSE(pktveil_pseudonym_key_load(run, dir.write(r.name, r.content, r.mode), error)) << r.name;
        EXPECT_NE(error.find(r.error_part), std::string::npos) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << "the key's bytes never appear: " << error;
        EXPECT_FALSE(pktveil_pseudonym_keyed(run));
    }
    // One context goes through two failed loads and then a good one, so a failure must not block a
    // later success. The good key has exactly 32 bytes, one more than the refused one, which fixes
    // the limit as inclusive.
    pktveil_run_context run;
    std::string error;
    EXPECT_FALSE(pktveil_pseudonym_key_load(run, dir.path + "/missing", error));
    EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
    EXPECT_FALSE(pktveil_pseudonym_key_load(run, dir.path, error));  // a directory
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_TRUE(pktveil_pseudonym_key_load(run, dir.write("ok", std::string(32, 'k'), 0600), error)) << error;
    EXPECT_TRUE(pktveil_pseudonym_keyed(run));
}

TEST(PseudonymKey, SeedIsUnkeyedValueWithoutKeyAndPerFamilyWithOne) {
    pktveil_run_context plain;
    // Without a key the number passed in comes back untouched, so unkeyed runs keep the values
    // they compute themselves.
    EXPECT_EQ(pktveil_keyed_seed(plain, "ipv4", "abc", 42U), 42U);
    key_dir dir;
    pktveil_run_context keyed;
    load_key(keyed, dir, kSecretA);
    const std::uint64_t a = pktveil_keyed_seed(keyed, "ipv4", "abc", 42U);
    EXPECT_NE(a, 42U);
    EXPECT_EQ(a, pktveil_keyed_seed(keyed, "ipv4", "abc", 7U));  // the unkeyed value plays no part
    // Family and text both enter the seed: changing either one alone, "ipv4" to "ipv6" or "abc" to
    // "abd", must change the result.
    EXPECT_NE(a, pktveil_keyed_seed(keyed, "ipv6", "abc", 42U));
    EXPECT_NE(a, pktveil_keyed_seed(keyed, "ipv4", "abd", 42U));
}

// The key changes the pseudonyms while class, digit counts and /24 grouping hold; the same key gives
// the same pseudonyms in a fresh run.
TEST(PseudonymKey, KeyChangesAddressesButKeepsTheirShape) {
    key_dir dir;
    pktveil_run_context plain, key_a, key_a_again, key_b;
    load_key(key_a, dir, kSecretA);
    load_key(key_a_again, dir, kSecretA);
    load_key(key_b, dir, kSecretB);
    const char* originals[] = {"10.120.130.140", "10.120.130.141", "172.20.150.200", "192.168.100.123",
                               "100.100.150.170", "8.8.8.8", "8.8.8.9", "93.184.216.34", "93.184.216.35",
                               "151.101.129.140", "203.110.120.130"};
    std::unordered_set<std::uint32_t> seen;
    for (const char* text : originals) {
        const v4 in = ip4(text);
        const v4 p = anon4(plain, in), a = anon4(key_a, in), b = anon4(key_b, in);
        EXPECT_EQ(a, anon4(key_a_again, in)) << text;
        if (in[1] >= 100) {  // wide octets leave room for the keys to differ
            EXPECT_NE(a, p) << text;
            EXPECT_NE(a, b) << text;
        }
        for (int i = 0; i < 4; ++i) EXPECT_EQ(width(a[i]), width(in[i])) << text << " octet " << i;
        EXPECT_NE(a, in);
        // Packs the four octets into one number for the set. A failed insert means that two of the
        // listed originals got the same pseudonym under key A.
        EXPECT_TRUE(seen.insert((std::uint32_t{a[0]} << 24) | (a[1] << 16) | (a[2] << 8) | a[3]).second);
    }
    // Class ranges hold.
    EXPECT_EQ(anon4(key_a, ip4("10.120.130.140"))[0], 10);
    const v4 c172 = anon4(key_a, ip4("172.20.150.200"));
    EXPECT_TRUE(c172[0] == 172 && c172[1] >= 16 && c172[1] <= 31);
    const v4 c192 = anon4(key_a, ip4("192.168.100.123"));
    EXPECT_TRUE(c192[0] == 192 && c192[1] == 168);
    const v4 c100 = anon4(key_a, ip4("100.100.150.170"));
    EXPECT_TRUE(c100[0] == 100 && c100[1] >= 100 && c100[1] <= 127);
    // One /24 stays one /24.
    const v4 x = anon4(key_a, ip4("93.184.216.34")), y = anon4(key_a, ip4("93.184.216.35"));
    EXPECT_TRUE(x[0] == y[0] && x[1] == y[1] && x[2] == y[2]);
    // Keyed, two private /24s no longer move by one shared shift.
    const v4 p1 = anon4(key_a, ip4("10.120.130.5")), p2 = anon4(key_a, ip4("10.121.131.5"));
    // The originals differ by 1 in the second octet and by 1 in the third. A shift common to both
    // networks would keep both differences at 1, so that combination must not appear.
    EXPECT_FALSE(p2[1] - p1[1] == 1 && p2[2] - p1[2] == 1);
}

TEST(PseudonymKey, KeyChangesIpv6MacAndTextsButKeepsTheirShape) {
    key_dir dir;
    pktveil_run_context plain, keyed, keyed_again;
    load_key(keyed, dir, kSecretA);
    load_key(keyed_again, dir, kSecretA);
    const v6 p = anon6(plain, "2a00:1450:4001:81c::200e");
    const v6 k = anon6(keyed, "2a00:1450:4001:81c::200e");
    EXPECT_NE(p, k);
    EXPECT_EQ(k, anon6(keyed_again, "2a00:1450:4001:81c::200e"));
    EXPECT_EQ(k[0], 0x20);
    EXPECT_EQ(k[2], 0x0d);  // 2001:db8::/32
    const v6 k2 = anon6(keyed, "2a00:1450:4001:81c::1234");
    EXPECT_TRUE(std::equal(k.begin(), k.begin() + 8, k2.begin()));  // one /64 stays one /64
    // Adjacent /64s no longer stay adjacent.
    const v6 n1 = anon6(keyed, "2a00:1450:4001:1000::5"), n2 = anon6(keyed, "2a00:1450:4001:1001::5");
    // Bytes 6 and 7 are the last group of the /64 prefix, 0x1000 and 0x1001 in the originals.
    // Their distance of 1 must be gone in either direction, hence the absolute value.
    EXPECT_NE(std::abs((n2[6] << 8 | n2[7]) - (n1[6] << 8 | n1[7])), 1);

    std::array<std::uint8_t, 6> mac_in{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, mp{}, mk{};
    pktveil_allocate_mac(mac_in, mp, plain);
    pktveil_allocate_mac(mac_in, mk, keyed);
    EXPECT_NE(mp, mk);
    EXPECT_TRUE(mk[0] == 0x00 && mk[1] == 0x1a && mk[2] == 0x2b);  // the OUI stays

    const std::string host = "mail42.example.com";
    const auto tp = pktveil_lookup_or_create_text_mapping(plain, "hostname", host);
    const auto tk = pktveil_lookup_or_create_text_mapping(keyed, "hostname", host);
    ASSERT_TRUE(tp && tk);
    EXPECT_NE(*tp, *tk);
    EXPECT_EQ(*tk, *pktveil_lookup_or_create_text_mapping(keyed_again, "hostname", host));
    // Has to stop the test on failure, because the loop below indexes the pseudonym with the
    // positions of the original.
    ASSERT_EQ(tk->size(), host.size());
    for (std::size_t i = 0; i < host.size(); ++i) {
        // Compares position by position: in "mail42.example.com" digits stand at 4 and 5 and dots
        // at 6 and 14, and the pseudonym must have them in the same places. The cast is needed
        // because isdigit is undefined for negative char values.
        EXPECT_EQ(std::isdigit(static_cast<unsigned char>((*tk)[i])) != 0,
                  std::isdigit(static_cast<unsigned char>(host[i])) != 0);
        EXPECT_EQ((*tk)[i] == '.', host[i] == '.');
    }
}

// Telecom identities: unkeyed they keep their golden pseudonyms; the key changes them all while the
// shape holds (length, digits, the "7" of a pseudonym network, an IMSI under its network's pseudonym);
// the same key gives the same values in a fresh run.
TEST(PseudonymKey, KeyChangesTelecomIdentitiesButKeepsTheirShape) {
    key_dir dir;
    struct mapped {
        std::string plmn, imsi, msisdn, imei, bytes;
    };
    // Maps one identity of each kind in a fixed order, the network before the IMSI that begins
    // with its five digits, 26201. A missing result turns into "<null>", so it shows up as a
    // failed comparison instead of an access to an empty optional.
    const auto map_all = [](pktveil_run_context& run) {
        mapped m;
        m.plmn = pktveil_lookup_or_create_plmn_mapping(run, "26201").value_or("<null>");
        m.imsi = pktveil_lookup_or_create_imsi_mapping(run, "262010123456789").value_or("<null>");
        m.msisdn = pktveil_lookup_or_create_msisdn_mapping(run, "49171234567").value_or("<null>");
        m.imei = pktveil_lookup_or_create_text_mapping(run, "imei", "35693803564380").value_or("<null>");
        std::vector<std::uint8_t> out;
        // On failure m.bytes stays empty, which the size check below catches: five bytes must give
        // ten hex digits.
        if (pktveil_lookup_or_create_bytes_mapping(run, "identifier-bytes",
                                                   std::vector<std::uint8_t>{0x80, 0x00, 0x1f, 0x88, 0x04}, &out)) {
            m.bytes = pktveil_hex_lower(out);
        }
        return m;
    };
    pktveil_run_context plain, key_a, key_a_again, key_b;
    load_key(key_a, dir, kSecretA);
    load_key(key_a_again, dir, kSecretA);
    load_key(key_b, dir, kSecretB);
    const mapped p = map_all(plain), a = map_all(key_a), a2 = map_all(key_a_again), b = map_all(key_b);
    // The golden unkeyed values of the telecom mapping tests.
    EXPECT_EQ(p.plmn, "76915");
    // Begins with 76915, the pseudonym of the network 26201, so the prefix rule checked below for
    // keyed runs holds without a key as well.
    EXPECT_EQ(p.imsi, "769156915685300");
    EXPECT_EQ(p.msisdn, "69156853009");
    const auto all_digits = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    for (const mapped* k : {&a, &b}) {
        EXPECT_NE(k->plmn, p.plmn);
        EXPECT_NE(k->imsi, p.imsi);
        EXPECT_NE(k->msisdn, p.msisdn);
        EXPECT_NE(k->imei, p.imei);
        EXPECT_NE(k->bytes, p.bytes);
        // Must stop the test if it fails, since the next line reads the first character.
        ASSERT_EQ(k->plmn.size(), 5u);
        EXPECT_EQ(k->plmn[0], '7');
        EXPECT_EQ(k->imsi.size(), 15u);
        EXPECT_EQ(k->imsi.substr(0, 5), k->plmn);  // the IMSI stays under its network's pseudonym
        EXPECT_EQ(k->msisdn.size(), 11u);
        EXPECT_EQ(k->imei.size(), 14u);
        EXPECT_EQ(k->bytes.size(), 10u);
        EXPECT_TRUE(all_digits(k->plmn) && all_digits(k->imsi) && all_digits(k->msisdn) && all_digits(k->imei));
    }
    EXPECT_NE(a.imsi, b.imsi);
    EXPECT_NE(a.msisdn, b.msisdn);
    EXPECT_NE(a.bytes, b.bytes);
    for (const auto& [x, y] : {std::pair{a.plmn, a2.plmn}, std::pair{a.imsi, a2.imsi}, std::pair{a.msisdn, a2.msisdn},
                               std::pair{a.imei, a2.imei}, std::pair{a.bytes, a2.bytes}}) {
        EXPECT_EQ(x, y);
    }
}

// Keyed, telecom identities and byte strings stay injective to the last value of a class (the draws
// are per original, the sweep behind them finds the values left), then the run fails naming the family.
TEST(PseudonymKey, KeyedTelecomClassesStayInjectiveToExhaustion) {
    key_dir dir;
    pktveil_run_context run;
    load_key(run, dir, kSecretA);
    std::unordered_set<std::string> msisdns;
    // There are 100 two-digit originals and only 100 two-digit numbers, so the class is filled to
    // its end. The last originals find nearly all values taken, and a mapping must still come back
    // for each.
    for (int i = 0; i < 100; ++i) {
        const std::string original = {static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10)};
        const auto p = pktveil_lookup_or_create_msisdn_mapping(run, original);
        ASSERT_TRUE(p) << original;
        // An original may come back as itself; such a result is left out of the set of pseudonyms
        // handed out.
        if (*p != original) {
            EXPECT_TRUE(msisdns.insert(*p).second) << original << " -> " << *p;
        }
    }
    std::unordered_set<std::string> bytes;
    for (int i = 0; i < 256; ++i) {
        std::vector<std::uint8_t> out;
        const std::vector<std::uint8_t> in{static_cast<std::uint8_t>(i)};
        ASSERT_TRUE(pktveil_lookup_or_create_bytes_mapping(run, "tiny", in, &out)) << i;
        if (out != in) {
            EXPECT_TRUE(bytes.insert(pktveil_hex_lower(out)).second) << i;
        }
    }
    // Using up the last value of both small classes is not yet an error. The run fails only when
    // one more value is needed than the class holds, as happens with the networks below.
    EXPECT_EQ(run.fatal_seen, 0);
    // "7" and four digits hold 10,000 five-digit networks: 12,000 originals cannot all have one.
    std::unordered_set<std::string> plmns;
    int nulls = 0;
    for (int i = 0; i < 12000; ++i) {
        char original[8];
        // Gives "00000" to "11999". All start with 0 or 1 while the pseudonyms start with 7, so no
        // original can equal its pseudonym and the full 10,000 are available.
        std::snprintf(original, sizeof original, "%05d", i);
        const auto p = pktveil_lookup_or_create_plmn_mapping(run, original);
        if (!p) {
            ++nulls;
            continue;
        }
        EXPECT_TRUE(plmns.insert(*p).second) << *p;
    }
    // 12,000 originals less 10,000 possible pseudonyms. The exact number shows that no value was
    // given up early: each one was handed out before the lookups began to fail.
    EXPECT_EQ(nulls, 2000);
    // All 2,000 failed lookups belong to one family and are reported once, so the counter and the
    // set of reports both stay at one.
    EXPECT_EQ(run.fatal_seen, 1);
    ASSERT_EQ(run.exhausted_reports.size(), 1u);
    EXPECT_NE(run.exhausted_reports.begin()->find("No unused plmn pseudonym"), std::string::npos);
}

// A million distinct addresses, unkeyed and keyed: no pseudonym is handed out twice.
TEST(PseudonymKey, MillionAddressesNeverSharePseudonyms) {
    key_dir dir;
    for (const bool with_key : {false, true}) {
        pktveil_run_context run;
        if (with_key) load_key(run, dir, kSecretA);
        std::unordered_set<std::uint32_t> originals, pseudonyms;
        originals.reserve(1100000);
        pseudonyms.reserve(1100000);
        // A fixed start value makes the sequence the same in each pass and each run, so a
        // collision can be reproduced. The addresses are taken from the upper 32 bits, as the low
        // bits of such a generator repeat after short periods.
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        std::size_t distinct = 0;
        while (distinct < 1000000) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            std::uint32_t a = static_cast<std::uint32_t>(x >> 32);
            if (distinct % 4 == 0) a = 0x0a000000U | (a & 0x00ffffffU);  // a share of 10/8
            const v4 in{static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                        static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
            // A repeated address would rightly get its earlier pseudonym and look like a collision
            // below, so it is skipped. Skipped addresses do not raise distinct, so the loop still
            // ends with a full million checked.
            if (pktveil_ipv4_is_preserved(in, &run) || !originals.insert(a).second) continue;
            ++distinct;
            const v4 out = anon4(run, in);
            const std::uint32_t o = (std::uint32_t{out[0]} << 24) | (out[1] << 16) | (out[2] << 8) | out[3];
            // Stops at the first collision, which could otherwise be followed by a very long list
            // of messages.
            ASSERT_TRUE(pseudonyms.insert(o).second) << "key " << with_key << ": two originals share " << o;
        }
        EXPECT_EQ(run.fatal_seen, 0);
    }
}

TEST(PseudonymKey, FullSubnetsAndInterfaceIdsStayDistinct) {
    pktveil_run_context run;
    run.ipv4_preserve_last_octet_special_cases = false;
    std::unordered_set<std::uint32_t> seen;
    // All 256 last octets of one /24 must give 256 different last octets, which uses each possible
    // value exactly once. Comparing only out[3] is stricter than comparing whole addresses.
    for (unsigned last = 0; last <= 255; ++last) {
        const v4 out = anon4(run, v4{10, 9, 9, static_cast<std::uint8_t>(last)});
        EXPECT_TRUE(seen.insert(out[3]).second) << "last octet " << last;
    }
    std::unordered_set<std::string> six;
    for (unsigned iid = 2; iid <= 15; ++iid) {
        char text[64];
        std::snprintf(text, sizeof text, "2a00:1450:4001:81c::%x", iid);
        const v6 out = anon6(run, text);
        // The 16 bytes are turned into a string because the standard library has no hash for
        // std::array.
        EXPECT_TRUE(six.insert(std::string(out.begin(), out.end())).second) << text;
    }
    EXPECT_EQ(run.fatal_seen, 0);
}

// With subnet shape off every address needs a /24 of its own: 192.168.z with one-digit z has nine
// besides the original's, so a tenth address fails the run instead of sharing a pseudonym.
TEST(PseudonymKey, ExhaustedClassFailsTheRun) {
    pktveil_run_context run;
    run.ipv4_preserve_subnet_shape = false;
    // The addresses .2 to .10 are nine and take the nine other one-digit networks, 0 to 9 without
    // the original's 1. The run must still be without error after them.
    for (unsigned last = 2; last <= 10; ++last) anon4(run, v4{192, 168, 1, static_cast<std::uint8_t>(last)});
    EXPECT_EQ(run.fatal_seen, 0);
    // The tenth address finds no network left. Its result is ignored, because the failure is read
    // from the run: one fatal diagnostic.
    anon4(run, v4{192, 168, 1, 11});
    EXPECT_EQ(run.fatal_seen, 1);
    EXPECT_EQ(run.counters.diagnostics_fatal, 1u);
}

}  // namespace
