// URI, literal and token scanners over payload texts: what changes, what stays, same lengths.
#include "payload/scanners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mapping/literal_set.h"
#include "mapping/text_pseudonym.h"
#include "payload/payload_test_util.h"
#include "pipeline/edit_records.h"

namespace {

using scanner = std::function<void(pktveil_packet_context&, std::uint32_t, std::uint32_t)>;

// Runs `scan` over the whole of `text` (a bare text, not a frame) and returns the bytes after it.
std::string run_scan(pktveil_run_context& run, const std::string& text, const scanner& scan) {
    // The bare text becomes the packet's bytes, so offsets in the text equal offsets in the
    // packet. A failed length check does not stop the helper: the text is still returned.
    pktveil_test_packet p(run, pktveil_test_bytes(text));
    scan(p.pkt, 0, p.pkt.len);
    EXPECT_EQ(p.pkt.len, text.size());
    return p.text();
}

// Positions where two texts of equal length differ, as a mask string ('^' differs, ' ' equal).
std::string diff_mask(const std::string& a, const std::string& b) {
    // Positions beyond the end of b stay blank as if equal, so a difference in length does not
    // show here. For abcd and abXd only the third character is a caret.
    std::string m(a.size(), ' ');
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) m[i] = a[i] == b[i] ? ' ' : '^';
    return m;
}

// True when both texts have one length and [start, start + n) differs between them.
bool changed_at(const std::string& before, const std::string& after, std::size_t start, std::size_t n) {
    // One differing byte in the range is enough, so this proves that a value was touched, not that
    // each of its bytes changed. Start must not lie past the end, or substr throws.
    return before.size() == after.size() && before.substr(start, n) != after.substr(start, n);
}

const char* kField = "sip.payload.generic";

scanner uri_token() {
    return [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
        (void)pktveil_rewrite_uri_like_token(p, s, e, kField);
    };
}

TEST(UriScanner, UserHostAndParameters) {
    pktveil_run_context run;
    const std::string in = "sip:alice@example.test;transport=tcp;maddr=192.0.2.7;lr;user=phone;tag=a1b2c3";
    const std::string out = run_scan(run, in, uri_token());
    ASSERT_EQ(out.size(), in.size());
    EXPECT_TRUE(changed_at(in, out, 4, 5)) << out;  // alice
    // Asked after the scan, the lookup returns the mapping the scan stored, so the comparison at
    // offset 10 also fixes the family under which the scanner files hosts.
    const auto host = pktveil_lookup_or_create_text_mapping(run, "hostname:sip-line", "example.test");
    ASSERT_TRUE(host);
    EXPECT_EQ(out.substr(10, 12), *host);
    EXPECT_NE(out.find(";transport=tcp;maddr="), std::string::npos) << out;
    EXPECT_EQ(out.find("192.0.2.7"), std::string::npos) << out;  // maddr holds an IPv4 address
    EXPECT_NE(out.find(";lr;user=phone;tag="), std::string::npos) << out;
    EXPECT_EQ(out.find("a1b2c3"), std::string::npos) << out;
    // Not a URI: nothing changes and the scanner says so.
    pktveil_test_packet p(run, pktveil_test_bytes("http://example.test/"));
    EXPECT_FALSE(pktveil_rewrite_uri_like_token(p.pkt, 0, p.pkt.len, kField));
    EXPECT_EQ(p.text(), "http://example.test/");
}

TEST(UriScanner, HostForms) {
    pktveil_run_context run;
    struct row {
        std::string in;
        std::size_t host_start;
        std::size_t host_length;
    };
    const row rows[] = {
        {"sip:[2001:db8:1::7]:5060", 5, 13},    // bracketed IPv6 with a port
        {"sip:bob@192.0.2.1:5060", 8, 9},       // IPv4 with a port
        {"sip:proxy.example.test;lr", 4, 18},   // no user part: the host follows the scheme
        {"SIPS:carol@h.example.test", 11, 14},  // scheme in upper case
    };
    for (const row& r : rows) {
        const std::string out = run_scan(run, r.in, uri_token());
        EXPECT_TRUE(changed_at(r.in, out, r.host_start, r.host_length)) << r.in << " -> " << out;
        EXPECT_EQ(out.substr(0, 4), r.in.substr(0, 4));
        // What follows the host must be identical, for the first row the closing bracket and the
        // port, ]:5060.
        const std::string tail_in = r.in.substr(r.host_start + r.host_length);
        EXPECT_EQ(out.substr(r.host_start + r.host_length), tail_in) << out;
    }
}

TEST(UriScanner, TelephoneNumbersKeepTheirPlus) {
    pktveil_run_context run;
    for (const std::string in : {"tel:+14155550123", "sip:+14155550123@ims.example.test;user=phone"}) {
        const std::string out = run_scan(run, in, uri_token());
        const std::size_t plus = in.find('+');
        EXPECT_EQ(out[plus], '+') << out;
        EXPECT_NE(out.substr(plus + 1, 11), "14155550123") << out;
        // Each position must hold a digit again, so that the pseudonym still reads as a telephone
        // number. The cast to unsigned char keeps isdigit defined for bytes above 127.
        for (std::size_t i = plus + 1; i < plus + 12; ++i)
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(out[i])));
    }
    // The same number in both forms gets one pseudonym.
    const std::string a = run_scan(run, "tel:+14155550123", uri_token());
    // Both texts go through one run, whose stored mapping lets the numbers agree. The schemes
    // differ and one form has a host, yet the digits begin at 5 in both.
    const std::string b = run_scan(run, "sip:+14155550123@x.example.test", uri_token());
    EXPECT_EQ(a.substr(5, 11), b.substr(5, 11));
}

TEST(UriScanner, TokensInText) {
    pktveil_run_context run;
    const std::string in = "<sip:dave@one.example.test>, \"Eve\" <sips:eve@two.example.test>;tag=1";
    const std::string out =
        run_scan(run, in, [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
            (void)pktveil_rewrite_uri_tokens_in_range(p, s, e, kField);
        });
    EXPECT_EQ(out.find("dave"), std::string::npos);
    EXPECT_EQ(out.find("one.example"), std::string::npos);
    EXPECT_EQ(out.find("eve@"), std::string::npos);
    EXPECT_NE(out.find("\"Eve\" <sips:"), std::string::npos) << out;  // the display name is no URI
    // The mask search starts at the first closing bracket, offset 26, and must find its first
    // change at 41, the e of eve. Everything between, including the display name and the second
    // scheme, is thereby shown to be unchanged.
    EXPECT_EQ(diff_mask(in, out).find('^', in.find('>')), in.find("eve@"));
}

TEST(LiteralScanners, IpLiterals) {
    pktveil_run_context run;
    const scanner ip = [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
        (void)pktveil_rewrite_ip_literals_in_range(p, s, e, kField);
    };
    // The text mixes addresses with look-alikes: 2.0 has too few groups, 12:30:45 reads as a time
    // and 392 is a bare number. The three groups 10.1.2 are no full address either, but change
    // here behind an at sign.
    const std::string in =
        "c=IN IP4 192.0.2.33 [2001:db8::5] 2001:db8:1::7 ver 2.0 id@10.1.2 12:30:45 392 203.0.113.81:5060 \"x\"";
    const std::string out = run_scan(run, in, ip);
    // An address with its port (a Warning header's agent): the address changes, the port stays.
    EXPECT_EQ(out.find("203.0.113.81"), std::string::npos) << out;
    EXPECT_NE(out.find(":5060 \"x\""), std::string::npos) << out;
    EXPECT_EQ(out.find("192.0.2.33"), std::string::npos) << out;
    EXPECT_EQ(out.find("2001:db8::5"), std::string::npos) << out;
    EXPECT_EQ(out.find("2001:db8:1::7"), std::string::npos) << out;
    EXPECT_NE(out.find("ver 2.0 id@"), std::string::npos) << out;
    EXPECT_EQ(out.find("@10.1.2 "), std::string::npos) << out;  // after "@": a Call-ID host
    EXPECT_NE(out.find("12:30:45"), std::string::npos) << out;  // no address: stays
    // Same pseudonym as the address patchers give the binary address.
    const auto v4 = pktveil_lookup_or_create_ipv4_text_mapping(run, "ipv4", "192.0.2.33");
    ASSERT_TRUE(v4);
    EXPECT_NE(out.find(*v4), std::string::npos);
    // A run touching an already rewritten range stays.
    pktveil_test_packet p(run, pktveil_test_bytes("via 198.51.100.7 end"));
    // The mark covers only two bytes, the 8 and the dot at offsets 6 and 7, inside an address that
    // runs from 4 to 15. The address must stay whole, since replacing the other bytes would mix
    // two rewrites in one value.
    pktveil_mark_range_patched(p.pkt, 6, 2);
    (void)pktveil_rewrite_ip_literals_in_range(p.pkt, 0, p.pkt.len, kField);
    EXPECT_EQ(p.text(), "via 198.51.100.7 end");
}

TEST(LiteralScanners, TelephoneAndE164) {
    pktveil_run_context run;
    const scanner e164 = [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
        (void)pktveil_rewrite_e164_literals_in_range(p, s, e, kField);
    };
    struct row {
        std::string in;
        std::size_t digits_at;  // where the changed digits start; npos: nothing changes
        std::size_t count;
    };
    // Offsets and counts leave out the plus sign or its escape: in the first row the plus is at 5
    // and the twelve digits start at 6, in the third the escape fills 1 to 3 and they start at 4.
    const row rows[] = {
        {"call +491711234567 now", 6, 12},
        {"a+491711234567b", std::string::npos, 0},  // "+" between letters
        {"x%2b491711234567", 4, 12},                // lower-case percent escape
        {"n=+12345 short", std::string::npos, 0},   // five digits are not enough
    };
    for (const row& r : rows) {
        const std::string out = run_scan(run, r.in, e164);
        if (r.digits_at == std::string::npos) {
            EXPECT_EQ(out, r.in);
        } else {
            EXPECT_NE(out.substr(r.digits_at, r.count), r.in.substr(r.digits_at, r.count)) << out;
            EXPECT_EQ(out.substr(0, r.digits_at), r.in.substr(0, r.digits_at));
        }
    }
    const std::string out =
        run_scan(run, "<tel:+4930123456>", [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
            (void)pktveil_rewrite_tel_number_literals_in_range(p, s, e, kField);
        });
    EXPECT_EQ(out.substr(0, 6), "<tel:+");
    EXPECT_NE(out.substr(6, 10), "4930123456");
}

TEST(LiteralScanners, UserAtHostAndHostNames) {
    pktveil_run_context run;
    const std::string in = "mail bob@host.example.test, x@localhost, www.3gpp.org 3gpp.org ims.3gpp.org";
    std::string out = run_scan(run, in, [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
        (void)pktveil_rewrite_at_host_literals_in_range(p, s, e, kField);
    });
    EXPECT_EQ(out.find("bob@"), std::string::npos) << out;
    EXPECT_EQ(out.find("host.example.test"), std::string::npos) << out;
    EXPECT_NE(out.find("x@localhost"), std::string::npos) << out;  // no dot in the host
    out = run_scan(run, "www.3gpp.org 3gpp.org ims.3gpp.org 2.0 10.0.0.1",
                   [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
                       (void)pktveil_rewrite_hostname_literals_in_range(p, s, e, kField);
                   });
    EXPECT_EQ(out.find("www.3gpp.org"), std::string::npos) << out;
    // The leading blank in the needle matters: 3gpp.org is also the end of the other two names,
    // and without the blank a leftover of those could satisfy the check.
    EXPECT_NE(out.find(" 3gpp.org "), std::string::npos) << out;  // the organisation's own domain
    EXPECT_EQ(out.find("ims.3gpp.org"), std::string::npos) << out;
    EXPECT_NE(out.find(" 2.0 10.0.0.1"), std::string::npos) << out;  // no letter with the dot / an address
    // The host name scanner files its names under hostname:scan, while the URI scanner uses
    // hostname:sip-line, so the lookup has to name the family that this scanner used.
    const auto host = pktveil_lookup_or_create_text_mapping(run, "hostname:scan", "www.3gpp.org");
    ASSERT_TRUE(host);
    EXPECT_EQ(out.substr(0, 12), *host);
}

TEST(LiteralScanners, DigitsAtHostAndPrivateIdentities) {
    pktveil_run_context run;
    std::string out = run_scan(run, "x 12345@gw.example.test",
                               [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
                                   (void)pktveil_rewrite_digit_at_host_literals_in_range(p, s, e, kField);
                               });
    EXPECT_EQ(out.find("12345@"), std::string::npos) << out;
    EXPECT_EQ(out.find("gw.example.test"), std::string::npos) << out;
    // The private identity has fifteen digits before the at sign and a realm whose mnc and mcc
    // labels carry the operator's network codes, so both halves have to go.
    const std::string impi = "u=001010123456789@ims.mnc001.mcc001.3gppnetwork.org;";
    out = run_scan(run, impi, [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
        (void)pktveil_rewrite_3gpp_impi_literals_in_range(p, s, e, kField);
    });
    EXPECT_EQ(out.find("001010123456789"), std::string::npos) << out;
    EXPECT_EQ(out.find("mnc001.mcc001"), std::string::npos) << out;
}

TEST(LiteralScanners, NamedValues) {
    pktveil_run_context run;
    // The capital IP shows that the name is accepted in upper case. The dsl-location value is
    // split at semicolons into four fields that are treated differently: the first stays, the
    // second is a host, the third ends in one, and the fourth has a prefix before its value.
    const std::string in =
        "x;IP=192.0.2.44;EriBindingId=778899;saved-pvni=\"visited.example.test\";wip=192.0.2.45;"
        "dsl-location=\"l1;gw.example.test;4930123456#z@dsl.example.test;x:line-77\"";
    const std::string out =
        run_scan(run, in, [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
            (void)pktveil_rewrite_named_value_tokens_in_range(p, s, e, kField);
        });
    EXPECT_EQ(out.find("192.0.2.44"), std::string::npos) << out;
    EXPECT_NE(out.find("wip=192.0.2.45"), std::string::npos) << out;  // "ip=" inside a word
    EXPECT_EQ(out.find("778899"), std::string::npos) << out;
    EXPECT_EQ(out.find("visited.example.test"), std::string::npos) << out;
    EXPECT_NE(out.find("saved-pvni=\""), std::string::npos) << out;
    EXPECT_NE(out.find("dsl-location=\"l1;"), std::string::npos) << out;  // field 1 stays
    EXPECT_EQ(out.find("gw.example.test"), std::string::npos) << out;
    EXPECT_EQ(out.find("dsl.example.test"), std::string::npos) << out;
    EXPECT_NE(out.find(";x:"), std::string::npos) << out;  // the "x:" prefix of field 4 stays
    EXPECT_EQ(out.find("line-77"), std::string::npos) << out;
}

TEST(LiteralScanners, KnownOriginals) {
    pktveil_run_context run;
    // The scanner looks for originals the run already knows, so both mappings are made before the
    // scan. Nothing in the text itself marks abc123x as an identifier.
    const auto id = pktveil_lookup_or_create_text_mapping(run, "identifier:sip-line", "abc123x");
    const auto host = pktveil_lookup_or_create_text_mapping(run, "hostname:sip-line", "core.example.test");
    ASSERT_TRUE(id && host);
    const std::string in = "abc123x zabc123x abc123x- (abc123x) mail.core.example.test";
    const std::string out =
        run_scan(run, in, [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
            (void)pktveil_rewrite_exact_family_literals_in_range(p, s, e, kField, "identifier");
            (void)pktveil_rewrite_exact_family_literals_in_range(p, s, e, kField, "hostname:sip-line");
        });
    // The first call passed just identifier, yet it found an original stored as
    // identifier:sip-line, so a bare family name covers the families below it.
    EXPECT_EQ(out.substr(0, 7), *id);
    EXPECT_EQ(out.substr(8, 9), "zabc123x ");   // touched by a letter: stays
    EXPECT_EQ(out.substr(17, 9), "abc123x- ");  // touched by "-": stays
    // Brackets and blanks end a token, unlike a letter or a dash, so the occurrence at 27 gets the
    // same pseudonym as the one at 0.
    EXPECT_EQ(out.substr(27, 7), *id);
    EXPECT_EQ(out.substr(41), *host);  // host names count anywhere, here behind "mail."
}

// A family's list grows by merging the entries added since it was built; it must equal the list a run
// holding the same mappings builds at once, also after a store replaced a pseudonym.
TEST(LiteralScanners, KnownOriginalListGrowsLikeAFreshBuild) {
    // The second batch adds a string longer than those before it, and alpha-1234, a prefix of the
    // known alpha-12345, so merged entries must land among the older ones. The text:z entry in the
    // third batch belongs to another family and must not show up.
    const std::vector<std::pair<std::string, std::string>> batches[] = {
        {{"identifier:sip-line", "zeta-9999"}, {"identifier:x", "alpha-12345"}, {"identifier:sip-line", "ab1"}},
        {{"identifier:x", "beta-777"}, {"identifier:y", "omega-0000000"}, {"identifier:sip-line", "alpha-1234"}},
        {{"identifier:y", "gamma-55"}, {"text:z", "not-searched"}},
    };
    // Copying into a vector keeps the order, so the comparisons check order as well as content.
    // The copy also stays as it was when the list grows later.
    const auto strings = [](pktveil_run_context& run) {
        const auto set = pktveil_known_family_literals(run, "identifier");
        return std::vector<std::string>(set->strings.begin(), set->strings.end());
    };
    // One run lives through the loop and is asked for its list after each batch, so from the
    // second round on it extends a list already built. The fresh run gets all batches up to b
    // before it is first asked.
    pktveil_run_context grown;
    for (std::size_t b = 0; b < std::size(batches); ++b) {
        pktveil_run_context fresh;
        for (std::size_t k = 0; k <= b; ++k) {
            for (const auto& [family, value] : batches[k]) {
                ASSERT_TRUE(pktveil_lookup_or_create_text_mapping(fresh, family, value)) << value;
                if (k == b) {
                    ASSERT_TRUE(pktveil_lookup_or_create_text_mapping(grown, family, value)) << value;
                }
            }
        }
        EXPECT_EQ(strings(grown), strings(fresh)) << "after batch " << b;
    }
    const std::vector<std::string> before = strings(grown);
    EXPECT_EQ(before.front(), "omega-0000000");   // longest first
    // A pseudonym of another length takes the original out of the list.
    pktveil_text_mapping_store(grown, "identifier:x", "beta-777", "short");
    std::vector<std::string> expected = before;
    // The name came in with the second batch, so find succeeds, as erase needs an element and not
    // the end iterator. The new pseudonym has 5 characters against 8, so it cannot take the
    // original's place at equal length.
    expected.erase(std::find(expected.begin(), expected.end(), "beta-777"));
    EXPECT_EQ(strings(grown), expected);
}

TEST(TokenScanner, ShapesUnderSipLabel) {
    pktveil_run_context run;
    // The words differ in shape: a host, an address, a long digit run, a version number, a
    // protocol word, an opaque value, a URI and a two-letter word. The version, the protocol word
    // and the two letters must stay.
    const std::string in =
        "gw1.example.test 10.20.30.40 12345678901 v=0.5 user=phone id=abcdef;x sip:z@q.example.test ab";
    const std::string out =
        run_scan(run, in, [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
            (void)pktveil_rewrite_token_range(p, s, e, "sip-line");
        });
    EXPECT_EQ(out.find("gw1.example.test"), std::string::npos) << out;
    EXPECT_EQ(out.find("10.20.30.40"), std::string::npos) << out;
    EXPECT_EQ(out.find("12345678901"), std::string::npos) << out;
    EXPECT_NE(out.find(" v=0.5 user=phone id="), std::string::npos) << out;
    EXPECT_EQ(out.find("abcdef"), std::string::npos) << out;
    EXPECT_EQ(out.find("q.example.test"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 3), " ab");
    // Positions already rewritten are skipped, and a mask keeps the scanner to its bytes.
    pktveil_test_packet p(run, pktveil_test_bytes("host.example.test other.example.test"));
    pktveil_mark_range_patched(p.pkt, 0, 17);
    // The mask has one byte per packet position, where 1 leaves the position open to the scanner.
    // Bytes 0 to 16 are barred by the mark and 18 to 23 by the mask, so just example.test from 24
    // on may change, although it is only part of a host name.
    std::vector<std::uint8_t> mask(p.pkt.len, 1);
    for (std::size_t i = 18; i < 24; ++i) mask[i] = 0;
    (void)pktveil_rewrite_token_range(p.pkt, 0, p.pkt.len, "payload-scan", mask);
    EXPECT_EQ(p.text().substr(0, 24), "host.example.test other.");
    EXPECT_NE(p.text().substr(24), "example.test");
}

TEST(OpaqueScanners, ParameterValuesByName) {
    pktveil_run_context run;
    struct row {
        const char* name;
        std::string value;
        bool changes;
    };
    // Name and value both matter: the dotted numbers 0.5 and 12.5 stay, while a dotted host name
    // under ob changes, as does the opaque tag value.
    const row rows[] = {
        {"transport", "tcp", false},
        {"method", "INVITE", false},
        {"expires", "3600", false},
        {"maddr", "192.0.2.9", true},
        {"tag", "as5f3c", true},
        {"received", "10.9.8.7", true},
        {"phone-context", "ims.example.test", true},
        {"q", "0.5", false},
        {"x", "12.5", false},
        {"ob", "proxy.example.test", true},
    };
    for (const row& r : rows) {
        pktveil_test_packet p(run, pktveil_test_bytes(r.value));
        (void)pktveil_rewrite_uri_param_value(p.pkt, 0, p.pkt.len, kField, r.name);
        EXPECT_EQ(p.text() != r.value, r.changes) << r.name << "=" << r.value << " -> " << p.text();
    }
    // Opaque values and the host behind "://".
    const std::string out = run_scan(run, "<http://cdf.example.test:8080/x>",
                                     [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
                                         (void)pktveil_rewrite_host_inside_uri_value(p, s, e, kField);
                                     });
    EXPECT_EQ(out.substr(0, 8), "<http://");
    EXPECT_NE(out.substr(8, 16), "cdf.example.test");
    EXPECT_EQ(out.substr(24), ":8080/x>");
}

TEST(Scanners, BytesAlreadyRewrittenStay) {
    pktveil_run_context run;
    pktveil_test_packet p(run, pktveil_test_bytes("user@gw.example.test"));
    // Two marks that meet at 12 cover the host from 5 to 19 without a gap, as if two earlier edits
    // had written it.
    pktveil_mark_range_patched(p.pkt, 5, 7);
    pktveil_mark_range_patched(p.pkt, 12, 8);
    (void)pktveil_payload_replace(p.pkt, 5, 20, kField, "hostname:sip-line", false);
    EXPECT_EQ(p.text(), "user@gw.example.test");
    (void)pktveil_payload_replace(p.pkt, 0, 4, kField, "identifier:sip-line", false);
    EXPECT_NE(p.text().substr(0, 4), "user");
    // User and host took their pseudonyms apart: the whole value, "@" and quotes the only bytes left
    // unwritten, is not taken again (a pseudonym of the pseudonyms).
    const std::string written = p.text();
    // The opening quote moves each offset up by one: the user is at 1 to 4, the at sign at 5 and
    // the host at 6 to 20. The marks below leave just the quotes and the at sign uncovered.
    pktveil_test_packet q(run, pktveil_test_bytes("\"" + written + "\""));
    pktveil_mark_range_patched(q.pkt, 1, 4);
    pktveil_mark_range_patched(q.pkt, 6, 15);
    (void)pktveil_payload_replace(q.pkt, 0, q.pkt.len, kField, "identifier:sip-line", false);
    EXPECT_EQ(q.text(), "\"" + written + "\"");
    // Bytes outside ASCII left between written parts are text of a name: the value is taken.
    pktveil_test_packet r(run, pktveil_test_bytes("ab \xc3\xa9 cd"));
    // The two marks leave uncovered the blanks at 2 and 5 and, at 3 and 4, the two bytes of one
    // UTF-8 letter. Punctuation in such a gap, as in the case before, does not reopen a value, but
    // this letter does.
    pktveil_mark_range_patched(r.pkt, 0, 2);
    pktveil_mark_range_patched(r.pkt, 6, 2);
    (void)pktveil_payload_replace(r.pkt, 0, r.pkt.len, kField, "identifier:sip-line", false);
    EXPECT_EQ(r.text().find("\xc3\xa9"), std::string::npos) << r.text();
}

}  // namespace
