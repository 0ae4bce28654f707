// Text and host-name pseudonyms: shape, consistency, uniqueness and family rules.
#include "mapping/text_pseudonym.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/mapping_registry.h"

namespace {

// Checks text pseudonyms from the bare generators up to the full lookup with its tables. Generator
// tests pass a counter or key directly and need little or no state, while mapping tests go through
// map() on a pktveil_run_context, whose counters and stored pairs make the order of calls matter.
// Character classes are the common measure: expect_same_shape compares original and pseudonym
// position by position, except where a family uses a fixed template or its own rule. Further
// tables cover family names, the recognizers for addresses and host names, and IP addresses
// written as text.
enum class cls { digit, upper, lower, other };

// The ranges are ASCII, so a byte above 0x7F counts as other whether char is signed or not.
// expect_same_shape would therefore demand that such bytes stay unchanged, which is why the test
// with a name in another script does its own checks.
cls class_of(char c) {
    if (c >= '0' && c <= '9') return cls::digit;
    if (c >= 'A' && c <= 'Z') return cls::upper;
    if (c >= 'a' && c <= 'z') return cls::lower;
    return cls::other;
}

// Same length, same class at every position, non-alphanumerics unchanged.
void expect_same_shape(const std::string& original, const std::string& pseudonym) {
    // The assertion guards the indexing of pseudonym below. It leaves just this helper on failure;
    // the calling test goes on.
    ASSERT_EQ(original.size(), pseudonym.size()) << original << " -> " << pseudonym;
    for (std::size_t i = 0; i < original.size(); ++i) {
        EXPECT_EQ(class_of(original[i]), class_of(pseudonym[i]))
            << original << " -> " << pseudonym << " at " << i;
        // Equal classes are not enough here, since a dot and a hyphen are both other. The
        // separator itself has to match.
        if (class_of(original[i]) == cls::other) {
            EXPECT_EQ(original[i], pseudonym[i]);
        }
    }
}

// Runs the full lookup and turns a null result into "<null>", so that a refusal can be compared
// and printed like a value. Calls on the same run build on each other through its tables and
// counters.
std::string map(pktveil_run_context& run, std::string_view family, std::string_view value,
                const pktveil_text_options& opts = {}) {
    auto out = pktveil_lookup_or_create_text_mapping(run, family, value, opts);
    return out ? *out : std::string("<null>");
}

TEST(TextShape, DigitRuleFollowsSplitMix64) {
    // Counter 1 of a fresh run: the digit stream every counter-seeded digit generator starts with.
    EXPECT_EQ(pktveil_generate_text_replacement("text", "00000000000", 1, {}), "69156853009");
    // The SplitMix64 mixing step consists of shifts, xors and multiplications, all of which leave
    // zero at zero. A stream has to advance its state before mixing to get past that value.
    EXPECT_EQ(pktveil_splitmix64_mix(0), 0u);
}

TEST(TextShape, GenerationKeepsClassesAndOptions) {
    struct row {
        const char* value;
        pktveil_text_options opts;
        const char* expect;  // null: only the shape is checked
    };
    // The second option writes 0 at every position, separators included, so a1-B2 becomes 00000. A
    // mask character replaces letters and digits but leaves separators: ab-12 becomes xx-xx.
    const row rows[] = {
        {"Alice_Smith-42", {}, nullptr},      {"user@EXAMPLE.org", {}, nullptr},
        {"a1-B2", {false, true, 0}, "00000"}, {"ab-12", {false, false, 'x'}, "xx-xx"},
        {"ab-12", {true, false, 0}, nullptr},
    };
    for (const row& r : rows) {
        const std::string out = pktveil_generate_text_replacement("text", r.value, 7, r.opts);
        if (r.expect != nullptr) {
            EXPECT_EQ(out, r.expect);
        } else {
            expect_same_shape(r.value, out);
        }
        // The shape check would accept other letters in place of ab, so the rule that digits_only
        // leaves letters alone needs a check of its own.
        if (r.opts.digits_only) {
            EXPECT_EQ(out.substr(0, 3), "ab-");
        }
    }
}

TEST(TextShape, NameInAnotherScriptIsReplacedByteForByte) {
    // The 20 bytes are a quote, 16 bytes of two-byte sequences, a space, Z and a quote. The space
    // is therefore at size - 3 and the Z at size - 2.
    const std::string name = "\"\xd0\x90\xd0\xbd\xd1\x82\xd0\xbe\xd0\xbd\xd0\xb8\xd0\xbd\xd0\xb0 Z\"";
    const std::string out = pktveil_generate_text_replacement("sip-display", name, 11, {});
    ASSERT_EQ(out.size(), name.size());
    EXPECT_EQ(out.front(), '"');
    EXPECT_EQ(out.substr(out.size() - 3, 1), " ");
    EXPECT_TRUE(out[out.size() - 2] >= 'A' && out[out.size() - 2] <= 'Z') << out;
    EXPECT_EQ(out.back(), '"');
    // Covers indexes 1 to 16. Each non-ASCII byte turns into one lower-case letter, so the byte
    // length holds although the number of characters doubles.
    for (std::size_t k = 1; k + 3 < out.size(); ++k) EXPECT_TRUE(out[k] >= 'a' && out[k] <= 'z') << out;
}

TEST(TextShape, TextNeverTurnsIntoAnAddress) {
    // A value that looks like digits and three dots but is no dotted quad must not come out as one.
    for (std::uint64_t seed = 1; seed < 50; ++seed) {
        const std::string out = pktveil_generate_text_replacement("text", "1234.5.6.7", seed, {});
        EXPECT_FALSE(pktveil_text_is_ipv4_literal(out)) << out;
    }
    // A real dotted quad keeps its digits (the IP-literal mappings handle those).
    const std::string quad = pktveil_generate_text_replacement("text", "10.1.2.3", 3, {});
    EXPECT_TRUE(pktveil_text_is_ipv4_literal(quad));
}

TEST(TextShape, SipBranchPrefix) {
    const std::string out =
        pktveil_generate_text_replacement("identifier:sip-branch", "z9hG4bK-776asdhds", 5, {});
    // The cookie z9hG4bK that opens a SIP branch is not carried over by character class; the
    // result starts with the word branch instead. The rest fills up to the 17 characters of the
    // original.
    EXPECT_EQ(out.substr(0, 6), "branch");
    EXPECT_EQ(out.size(), 17u);
}

TEST(TextMapping, HostNamesShareSuffixLabels) {
    pktveil_run_context run;
    const std::string a = map(run, "hostname:dns.qry.name", "www.example.com");
    const std::string b = map(run, "hostname:http.host", "mail.example.com");
    expect_same_shape("www.example.com", a);
    expect_same_shape("mail.example.com", b);
    // Compares everything from the first dot on. The lookups use two different hostname families,
    // so example and com have to be mapped label by label in a table that both share.
    EXPECT_EQ(a.substr(a.find('.')), b.substr(b.find('.')));
    EXPECT_NE(a.substr(0, 3), "www");
    // Consistent on the second call, also in another family of the same base.
    EXPECT_EQ(map(run, "hostname:dns.qry.name", "www.example.com"), a);
    EXPECT_EQ(map(run, "hostname:tls.handshake.extensions_server_name", "www.example.com"), a);
}

TEST(TextMapping, GoldenPseudonymsFromEmptyTables) {
    pktveil_run_context run;
    struct row {
        const char* family;
        const char* value;
        const char* expect;
    };
    // All rows share one run, so their order is part of the expectation: example became mxsatme in
    // the first row and keeps that name in later ones. Letters are chosen by position, and a
    // separator uses up a position: subscriber0042 gives isunneekfi9052, while corp.local gives
    // isun.eekfi, with the dot in place of the fifth letter. Display names and SIP URIs use
    // numbered templates instead and may change length.
    const row rows[] = {
        {"hostname:dns.qry.name", "www.example.com", "isu.mxsatme.vxv"},
        {"hostname:dns.qry.name", "mail.example.com", "zrlb.mxsatme.vxv"},
        {"hostname:http.host", "Intranet-7.corp.example.com", "Olffmvah-5.cjdb.mxsatme.vxv"},
        {"hostname:dhcp.option.hostname", "alice-laptop", "isunn-ekfirb"},
        {"text:dhcp.option.domain_name", "corp.local", "isun.eekfi"},
        {"identifier:x", "subscriber0042", "isunneekfi9052"},
        {"text", "Hello World", "Psunn Xkfir"},
        {"sip-display:sip.from.display.info", "\"Alice\"", "\"Anon Caller 1\""},
        {"sip-display:sip.to.display.info", "Bob", "Anon Caller 1"},
        {"sdp-address:sdp.owner.address", "media.example.net", "hxmba.mxsatme.xnt"},
        {"sip-uriish:sip.Diversion", "<sip:+4912345@carrier.example;user=phone>",
         "<sip:anon-uri-user-1@anon-uri-1.invalid;user=phone>"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(map(run, r.family, r.value), r.expect) << r.family << " " << r.value;
    }
}

TEST(TextMapping, SdpAddressQuadIsMappedAsHostName) {
    pktveil_run_context run;
    const std::string out = map(run, "sdp-address:sdp.owner.address", "192.0.2.7");
    ASSERT_EQ(out.size(), 9u);
    // The leading digit turns into a letter, so expect_same_shape does not apply here. Length and
    // the place of the first dot are still kept.
    EXPECT_TRUE(out[0] >= 'a' && out[0] <= 'z') << out;
    EXPECT_EQ(out[3], '.');
    EXPECT_FALSE(pktveil_text_is_ipv4_literal(out));
}

TEST(TextMapping, ExistingPseudonymIsReturnedUnchanged) {
    pktveil_run_context run;
    const std::string a = map(run, "hostname:dns.qry.name", "files.example.org");
    // The pseudonym comes back through a different family of the same base, so recognizing it
    // cannot depend on the exact family name.
    EXPECT_EQ(map(run, "hostname:dns.a", a), a);
}

TEST(TextMapping, PseudonymNeverEqualsAnotherOriginal) {
    // First see which pseudonym a fresh run hands out, then make it an original value of the capture.
    std::string first;
    {
        pktveil_run_context run;
        // Counters start afresh with each run, so the blocks below would get this same pseudonym
        // again if nothing stood in its way.
        first = map(run, "identifier:x", "ABCD1234");
    }
    {
        pktveil_run_context run;
        // The text has to be registered before the lookup, because candidates are compared with
        // the known originals at the time they are chosen.
        pktveil_known_text_add(pktveil_known_texts_settled(run.text_tables->known_raw_texts), first);
        const std::string out = map(run, "identifier:x", "ABCD1234");
        EXPECT_NE(out, first);
        expect_same_shape("ABCD1234", out);
    }
    {
        pktveil_run_context run;
        // Takes the four characters from index 2, a piece from the middle. A candidate must be
        // refused if it contains the literal anywhere, not just if it equals it.
        run.text_tables->forbidden_literals.push_back(first.substr(2, 4));
        const std::string out = map(run, "identifier:x", "ABCD1234");
        EXPECT_EQ(out.find(first.substr(2, 4)), std::string::npos);
    }
    {
        // An original value mapped earlier is never handed out as a pseudonym of another value.
        pktveil_run_context run;
        // Mapping the text under identifier:y makes it an original. The other family must respect
        // that too, so the check reaches beyond a single family.
        EXPECT_NE(map(run, "identifier:y", first), "<null>");
        EXPECT_NE(map(run, "identifier:x", "ABCD1234"), first);
    }
}

// The test of a stored pseudonym is remembered only while nothing it reads changes: once the
// pseudonym turns up as an original of its own, it fails again.
TEST(TextMapping, StoredPseudonymTestFollowsTheTables) {
    pktveil_run_context run;
    const std::string p = map(run, "identifier:x", "ABCD1234");
    // The pointer leads into the table and is used again after another value has been added, so
    // stored texts must stay at their address when the table grows.
    const std::string* stored = pktveil_text_mapping_find(run, "identifier:x", "ABCD1234");
    ASSERT_TRUE(stored != nullptr);
    EXPECT_TRUE(pktveil_stored_text_anon_is_unique(run, "identifier:x", "ABCD1234", *stored));
    // The repeated call may be answered from the remembered result and has to agree with the
    // first.
    EXPECT_TRUE(pktveil_stored_text_anon_is_unique(run, "identifier:x", "ABCD1234", *stored));
    // This lookup makes p an original in its own right. The remembered result is out of date from
    // here on, and the next check must notice it.
    EXPECT_NE(map(run, "identifier:y", p), "<null>");
    EXPECT_FALSE(pktveil_stored_text_anon_is_unique(run, "identifier:x", "ABCD1234", *stored));
    EXPECT_FALSE(pktveil_text_anon_is_unique(run, "identifier:x", "ABCD1234", p));
}

// The ready pseudonym of a repeat is exactly what the full lookup returns, and there is none where the
// full lookup would not simply return the stored one: identity families with mappings of their own, a
// stored pseudonym of another length or equal to the value (both replaced), nothing stored yet.
TEST(TextMapping, ReadyPseudonymAgreesWithTheFullLookup) {
    struct row {
        const char* family;
        const char* value;
        const char* stored;  // put in the table first; null: the value is mapped once by the full lookup
        bool ready;
    };
    const row rows[] = {
        {"hostname:dns.qry.name", "files.example.org", nullptr, true},
        {"hostlabel", "files", nullptr, true},
        {"identifier:x", "ABCD1234", nullptr, true},
        {"sip-display:sip.from.display.info", "\"Alice\"", nullptr, false},  // "Anon Caller 1": longer
        {"sdp-address", "10.1.2.3", nullptr, true},
        {"hostname:dns.qry.name", "www.example.org", "abcd.example.org", false},  // another length
        {"hostname:dns.qry.name", "www.example.org", "www.example.org", false},  // equal to the value
        {"identifier:x", "ABCD1234", "WXYZ9876", true},
        {"identifier:x", "ABCD", "", false},
        {"msisdn:e164", "4915112345678", nullptr, false},
        {"imsi", "262011234567890", nullptr, false},
        {"plmn:gtpv2.plmn", "26201", nullptr, false},
        {"plmn:gtpv2.plmn", "26201", "39456", false},  // stored, but a 5-digit value has its own mapping
        {"plmn:x", "abcde", "fghij", false},
        {"odd|family", "value-1", "other-1", true},  // a '|' in the family: found through the joined key
        {"odd|family", "value-1", nullptr, true},
    };
    for (const row& r : rows) {
        pktveil_run_context run;
        if (r.stored != nullptr) {
            pktveil_text_mapping_store(run, r.family, r.value, r.stored);
        } else {
            // Rows expected not to be ready must get there through their family or length, not
            // because the mapping failed and left nothing behind.
            ASSERT_NE(map(run, r.family, r.value), "<null>") << r.family << " " << r.value;
        }
        // Has to come before the full lookup, which may replace an unsuitable stored pseudonym and
        // so change the answer.
        const std::string* ready = pktveil_text_mapping_ready(run, r.family, r.value);
        // Copied at once, because the pointer refers to the table that the next call may modify.
        const std::string ready_text = ready != nullptr ? *ready : std::string();
        const std::string full = map(run, r.family, r.value);
        EXPECT_EQ(ready != nullptr, r.ready) << r.family << " " << r.value;
        if (ready != nullptr) {
            EXPECT_EQ(ready_text, full) << r.family << " " << r.value;
            if (r.stored != nullptr) {
                EXPECT_EQ(ready_text, r.stored);
            }
        }
    }
    pktveil_run_context empty;
    EXPECT_EQ(pktveil_text_mapping_ready(empty, "hostname:dns.qry.name", "files.example.org"), nullptr);
}

TEST(TextMapping, CountersAdvancePerNewValue) {
    pktveil_run_context run;
    map(run, "text:z", "value-one");
    map(run, "text:z", "value-one");
    map(run, "text:z", "value-two");
    // The two new values took counters 1 and 2 and the repeat took none, so the next one is 3.
    EXPECT_EQ(pktveil_next_counter(run, "text:z"), 3u);
}

TEST(TextMapping, UnmappableLabelGivesNull) {
    pktveil_run_context run;
    // A label of separators only has no pseudonym other than itself.
    EXPECT_EQ(map(run, "hostname:x", "host.--.example"), "<null>");
    // Subscriber identities go to their own mappings: an IMSI of 4 digits has none.
    EXPECT_EQ(map(run, "imsi:x", "2620"), "<null>");
}

TEST(TextFallbacks, ShortValues) {
    pktveil_run_context run;
    struct row {
        const char* value;
        pktveil_text_options opts;
        const char* expect;  // null: no candidate
    };
    // In the rows without options a letter moves 13 places and a digit one, both wrapping round:
    // Z9 gives M0. A result equal to the value is no candidate, which is why "-" and "00" under
    // the zero option give none. With digits_only and a mask together, the letter is masked and
    // the digit still moves, so a1 gives *2.
    const row rows[] = {
        {"a", {}, "n"},
        {"Z9", {}, "M0"},
        {"-", {}, nullptr},
        {"a-", {}, "n-"},
        {"00", {false, true, 0}, nullptr},
        {"a1", {false, true, 0}, "00"},
        {"a1", {false, false, '*'}, "**"},
        {"a1", {true, false, '*'}, "*2"},
    };
    for (const row& r : rows) {
        auto out = pktveil_generate_short_text_fallback_candidate(run, "text", r.value, r.opts);
        if (r.expect == nullptr) {
            EXPECT_FALSE(out.has_value()) << r.value;
        } else {
            ASSERT_TRUE(out.has_value()) << r.value;
            EXPECT_EQ(*out, r.expect);
        }
    }
}

TEST(TextFallbacks, SameLength) {
    struct row {
        const char* value;
        const char* key;
        const char* expect;
    };
    // Each position takes the key character at the same index, fitted to the class of the
    // original. For abc-12 with XyZ987 the hyphen stays and uses up the 9, which gives xyz-87. A
    // shorter key starts over: the eleventh letter of SHORTZNAMES is the s of short again. Where
    // the key would reproduce the value, the character moves on by one, as a to b and 9 to 0.
    const row rows[] = {
        {"abc-12", "XyZ987", "xyz-87"},
        {"ABCDEFGHIJK", "short.name", "SHORTZNAMES"},
        {"a", "a", "b"},
        {"9", "9", "0"},
        {"--", "", "--"},
    };
    for (const row& r : rows) {
        auto out = pktveil_generate_same_length_text_fallback(r.value, r.key);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, r.expect) << r.value;
    }
    // An empty value has no character that could be replaced, so the result is null rather than an
    // empty string.
    EXPECT_FALSE(pktveil_generate_same_length_text_fallback("", "k").has_value());
}

TEST(TextFallbacks, UniqueCandidateHasLengthAndDiffers) {
    pktveil_run_context run;
    // 16 is the length of host.example.com (4 + 1 + 7 + 1 + 3), which the candidate has to keep.
    auto out = pktveil_generate_unique_text_candidate(run, "hostname:x", "host.example.com", 16,
                                                      "host.example.com", {});
    ASSERT_TRUE(out.has_value());
    expect_same_shape("host.example.com", *out);
    EXPECT_NE(*out, "host.example.com");
}

TEST(TextStructured, Generators) {
    // Brackets and parameters are kept and the scheme is written in lower case, while user and
    // host become templates carrying the counter. A URI without a user gets the host template
    // alone. Other schemes, or a scheme without its colon, give null.
    EXPECT_EQ(*pktveil_generate_structured_sip_uri_replacement("<SIP:alice@example.com;tag=1>", 3),
              "<sip:anon-uri-user-3@anon-uri-3.invalid;tag=1>");
    EXPECT_EQ(*pktveil_generate_structured_sip_uri_replacement("sips:gw.example.com", 9),
              "sips:anon-uri-9.invalid");
    EXPECT_FALSE(pktveil_generate_structured_sip_uri_replacement("tel:+1234", 1).has_value());
    EXPECT_FALSE(pktveil_generate_structured_sip_uri_replacement("sip", 1).has_value());
    const std::string phone = *pktveil_generate_structured_sdp_phone_replacement("+49 (0) 123-45", 1);
    expect_same_shape("+49 (0) 123-45", phone);
    // The plus sign uses up no digit, so the country code takes the first two digits of the
    // stream, 69. This differs from the text generator, where separators count as positions.
    EXPECT_EQ(phone.substr(1, 2), "69");
    const std::string ctx =
        *pktveil_generate_structured_diameter_service_context_replacement("32251@3gpp.org", 2);
    // The part from the @ on is kept as it is, including the 3 in 3gpp, so digits are replaced in
    // front of the @ alone.
    EXPECT_EQ(ctx.substr(5), "@3gpp.org");
}

TEST(TextFamilies, Classification) {
    struct row {
        const char* family;
        bool labelwise;
        const char* type;
        const char* transform;
        const char* base;
    };
    // A family matches by its whole name or by the part before the colon, so hostnames is plain
    // text although it begins with hostname. The columns are independent: hostlabel is not split
    // into labels, yet it shares the hostname base, which lets a single label agree with the same
    // label inside a host name. An empty base means that nothing is shared.
    const row rows[] = {
        {"hostname", true, "hostname", "shape_preserving_hostname", "hostname"},
        {"hostname:dns.qry.name", true, "hostname", "shape_preserving_hostname", "hostname"},
        {"hostlabel", false, "text", "shape_preserving_text", "hostname"},
        {"sip-to-host:x", true, "text", "shape_preserving_hostname", "hostname"},
        {"callid-host", false, "text", "shape_preserving_text", "hostname"},
        {"ipv4:sip-line", false, "ipv4", "pseudonymize_ipv4", "ipv4"},
        {"msisdn", false, "msisdn", "pseudonymize_msisdn", "msisdn"},
        {"teid:gtp", false, "text", "pseudonymize_uint", ""},
        {"dnn:gtpv2.apn", false, "hostname", "shape_preserving_text", "dnn"},
        {"params", false, "text", "shape_preserving_text", ""},
        {"hostnames", false, "text", "shape_preserving_text", ""},
        {"", false, "text", "shape_preserving_text", ""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(pktveil_is_labelwise_hostname_family(r.family), r.labelwise) << r.family;
        EXPECT_STREQ(pktveil_map_type_for_family(r.family), r.type) << r.family;
        EXPECT_STREQ(pktveil_transform_name_for_family(r.family, false), r.transform) << r.family;
        EXPECT_EQ(pktveil_text_family_shared_base(r.family), r.base) << r.family;
    }
    // With the second argument set, even the plain text family reports the MSISDN transform.
    EXPECT_STREQ(pktveil_transform_name_for_family("text", true), "pseudonymize_msisdn");
}

TEST(TextFamilies, Selection) {
    struct row {
        const char* abbrev;
        std::uint32_t length;
        const char* group;
        int transform;
        pktveil_family_flags flags;
        const char* expect;
    };
    const pktveil_family_flags none{};
    const pktveil_family_flags host{true, false, false, 0};
    const pktveil_family_flags ident{false, true, false, 0};
    // A given group wins over the rest and is used without a suffix. Next come rules for
    // particular field names: gtpv2.apn becomes dnn although the host flag is set.
    // Subscription-Id-Data is told apart by length, with 13 giving msisdn, 15 imsi and 14
    // identifier. The flags decide for other names, as the x.id rows show: the same transform
    // number gives identifier with the flag and text without it.
    const row rows[] = {
        {"dns.qry.name", 0, "", 8, host, "hostname:dns.qry.name"},
        {"dns.qry.name", 0, "dnsnames", 8, host, "dnsnames"},
        {"kerberos.realm", 0, "", 7, none, "kerberos-identity"},
        {"diameter.Subscription-Id-Data", 13, "", 7, none, "msisdn:diameter.Subscription-Id-Data"},
        {"diameter.Subscription-Id-Data", 15, "", 7, none, "imsi:diameter.Subscription-Id-Data"},
        {"diameter.Subscription-Id-Data", 14, "", 7, none, "identifier:diameter.Subscription-Id-Data"},
        {"sip.from.host", 0, "", 7, none, "sip-from-host:sip.from.host"},
        {"sip.pai.host", 0, "", 7, none, "sip-host:sip.pai.host"},
        {"sip.auth.realm", 0, "", 7, none, "sip-host:sip.auth.realm"},
        {"sip.auth.nonce", 0, "", 7, none, "sip-auth:sip.auth.nonce"},
        {"sip.Method", 0, "", 7, none, "text:sip.Method"},
        {"gtpv2.apn", 0, "", 8, host, "dnn:gtpv2.apn"},
        {"diameter.Origin-Host", 0, "", 7, none, "diameter-host:diameter.Origin-Host"},
        {"diameter.User-Name", 0, "", 11, ident, "diameter-identifier:diameter.User-Name"},
        {"diameter.User-Name", 0, "", 7, none, "diameter-identity:diameter.User-Name"},
        {"http.user_agent", 0, "", 9, {false, false, false, 'x'}, "masked:http.user_agent"},
        {"x.id", 0, "", 11, ident, "identifier:x.id"},
        {"x.id", 0, "", 11, none, "text:x.id"},
        {"x.id", 0, "", 7, {false, false, true, 0}, "zero:x.id"},
        {nullptr, 0, "", 7, host, "hostname"},
        {nullptr, 0, "grp", 7, host, "grp"},
    };
    for (const row& r : rows) {
        // A null abbreviation is a valid input to the function but must not be written to the
        // message stream, hence the substitute text.
        EXPECT_EQ(pktveil_select_text_family_for(r.abbrev, r.length, r.group, r.transform, r.flags), r.expect)
            << (r.abbrev ? r.abbrev : "(none)");
    }
}

TEST(TextRecognizers, Table) {
    EXPECT_TRUE(pktveil_text_is_ipv4_literal("1.2.3.4"));
    // The recognizer looks at the form of the number groups, not their range. Code that needs a
    // usable address has to check for values above 255 itself, as the IPv4 text mapping does.
    EXPECT_TRUE(pktveil_text_is_ipv4_literal("999.2.3.4"));
    EXPECT_FALSE(pktveil_text_is_ipv4_literal("1.2.3"));
    EXPECT_TRUE(pktveil_text_is_ipv6_literal("fe80::1"));
    // Two groups without a double colon cannot make up the eight groups of an IPv6 address.
    EXPECT_FALSE(pktveil_text_is_ipv6_literal("fe80:1"));
    EXPECT_TRUE(pktveil_text_looks_like_hostname_literal("a.b"));
    // An empty first label rules the text out, and so does a name made of numbers alone in the
    // next line.
    EXPECT_FALSE(pktveil_text_looks_like_hostname_literal(".a.b"));
    EXPECT_FALSE(pktveil_text_looks_like_hostname_literal("1.2"));
    EXPECT_TRUE(pktveil_span_should_use_digit_only_identifier("+49-123"));
    EXPECT_FALSE(pktveil_span_should_use_digit_only_identifier("a1"));
}

}  // namespace

namespace {

TEST(TextIpLiterals, Ipv4KeepsOctetWidths) {
    pktveil_run_context run;
    // The groups are read as decimal despite their leading zeros: 010 is ten here, not octal
    // eight.
    const std::uint8_t orig[4] = {10, 1, 2, 3};
    std::uint8_t anon[4];
    {
        // The expected address comes from the binary allocator in a run of its own, so the run
        // under test still starts empty and must arrive at the same result by itself.
        pktveil_run_context probe;
        pktveil_allocate_ipv4(std::span<const std::uint8_t, 4>(orig), std::span<std::uint8_t, 4>(anon),
                              probe);
    }
    char expect[32];
    // Every group of the original has three digits, so each new octet is padded to three as well;
    // 7 would be written 007.
    std::snprintf(expect, sizeof expect, "%03u.%03u.%03u.%03u", anon[0], anon[1], anon[2], anon[3]);
    const std::string out = map(run, "hostname:http.host", "010.001.002.003");
    EXPECT_EQ(out, expect);
    // Same text again, and from another family of base ipv4, gives the same pseudonym.
    EXPECT_EQ(map(run, "hostname:http.host", "010.001.002.003"), out);
    auto direct = pktveil_lookup_or_create_ipv4_text_mapping(run, "ipv4:sip-line", "010.001.002.003");
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, out);
    // Numbers above 255 are no address.
    EXPECT_FALSE(pktveil_lookup_or_create_ipv4_text_mapping(run, "ipv4", "300.1.1.1").has_value());
}

TEST(TextIpLiterals, Ipv6KeepsLayout) {
    pktveil_run_context run;
    const std::string text = "2001:DB8:1234:5678::1";
    auto out = pktveil_lookup_or_create_ipv6_text_mapping(run, "ipv6:sip-line", text);
    ASSERT_TRUE(out.has_value());
    // The loop below indexes the result by positions of the original, so equal length has to be
    // certain first.
    ASSERT_EQ(out->size(), text.size());
    EXPECT_EQ(out->find("::"), text.find("::"));
    for (std::size_t i = 0; i < text.size(); ++i) {
        EXPECT_EQ(text[i] == ':', (*out)[i] == ':') << *out;
        const char c = (*out)[i];
        // Only the group that had an upper-case letter ("DB8") is written in upper case.
        if (i >= 5 && i < 8) {
            // Indexes 5 to 7 are the group DB8. The checks exclude letters of the wrong case and
            // not digits, since a new group may consist of digits alone.
            EXPECT_FALSE(c >= 'a' && c <= 'f') << *out;
        } else {
            EXPECT_FALSE(c >= 'A' && c <= 'F') << *out;
        }
    }
    // Another family of base ipv6 must return the very same text, including the case of its
    // letters.
    EXPECT_EQ(pktveil_lookup_or_create_ipv6_text_mapping(run, "ipv6:x", text), out);
    // Loopback is kept; the layout handles a leading "::".
    auto loop = pktveil_lookup_or_create_ipv6_text_mapping(run, "ipv6:x", "::1");
    ASSERT_TRUE(loop.has_value());
    EXPECT_EQ(*loop, "::1");
    // Three groups without a double colon, as in a time of day, are refused instead of being
    // padded to an address.
    EXPECT_FALSE(pktveil_lookup_or_create_ipv6_text_mapping(run, "ipv6:x", "12:34:56").has_value());
}

}  // namespace
