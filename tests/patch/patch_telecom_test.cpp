// PLMN, IMSI, MSISDN and IMEI patchers on dissected GTPv2-C and ISUP packets and on text fields.
#include "patch/patch_telecom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_context.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_test_util.h"
#include "pipeline/edit_records.h"

namespace {

// 15 digits that begin with 26201, the PLMN that the location and Serving Network elements of the
// same packet carry. Being odd in number, they leave a filler nibble in the last byte.
constexpr const char* kImsi = "262011234567895";
constexpr const char* kMsisdn = "491711234567";
constexpr const char* kImei = "490154203237518";

// GTPv2-C Create Session Request (3GPP TS 29.274) carrying IMSI, MSISDN, MEI, ULI (TAI and ECGI of
// PLMN 262-01), Serving Network 262-01 and RAT type; `imsi_ie` replaces the IMSI IE's value.
std::string without_blanks(std::string_view hex) {
    // Blanks let a test set off the last byte of a hex value. They have to go before the length is
    // computed, since that is half the number of characters.
    std::string out;
    for (char c : hex) {
        if (c != ' ') out.push_back(c);
    }
    return out;
}

// TBCD stores the first digit of a pair in the low nibble, so "62 02 11" reads 26 20 11. The
// default ends in "f5": digit 5 with the filler F above it, 15 digits in 8 bytes.
std::vector<std::uint8_t> gtpv2_packet(std::string_view imsi_ie = "620211325476 98f5") {
    const std::string imsi = without_blanks(imsi_ie);
    char header[32];
    // Element type 1, a two-byte length and a zero byte. The default value gives "01000800"; the
    // two-byte value of the malformed test gives "01000200", so the element stays well framed.
    std::snprintf(header, sizeof header, "01%04x00", static_cast<unsigned>(imsi.size() / 2));
    std::string ies = header + imsi;
    ies += "4c000600" "947111325476";                              // MSISDN 491711234567
    ies += "4b000800" "94104502237315f8";                          // MEI 490154203237518
    // The length 0x0d is 13: one flag byte, 3 + 2 bytes of TAI and 3 + 4 of ECGI. "62f210" is PLMN
    // 262-01, where the F stands in for a third MNC digit.
    ies += "56000d00" "18" "62f210" "0001" "62f210" "00000001";   // ULI: TAI and ECGI
    ies += "53000300" "62f210";                                    // Serving Network
    ies += "52000100" "06";                                        // RAT type E-UTRAN
    const std::vector<std::uint8_t> body = pktveil_test_hex(ies);
    std::vector<std::uint8_t> gtp = {0x48, 0x20, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x00};
    // The length field leaves out the first four header bytes and counts the other eight, plus the
    // elements. The default elements take 63 bytes, so it is 71.
    const std::size_t length = 8 + body.size();
    gtp[2] = static_cast<std::uint8_t>(length >> 8);
    gtp[3] = static_cast<std::uint8_t>(length);
    gtp.insert(gtp.end(), body.begin(), body.end());
    return pktveil_test_udp_packet(2123, 2123, gtp);
}

// Used for the first dissection and for the one after patching. "e212.mcc" matches more than the
// Serving Network: the IMSI has such a leaf too.
const std::vector<const char*> kGtpFields = {"e212.imsi", "e164.msisdn", "gtpv2.mei", "e212.tai.mcc",
                                             "e212.ecgi.mcc", "e212.mcc"};

// A missing field gives an empty string, so a comparison with an expected identity fails instead
// of reading past the list.
std::string display(pktveil_test_dissector& d, const char* abbrev, std::size_t i = 0) {
    const auto fields = d.fields(abbrev);
    std::string out;
    if (i < fields.size()) {
        EXPECT_TRUE(pktveil_field_display_text(fields[i], &out)) << abbrev;
    }
    return out;
}

// Returns a copy, so a snapshot taken before patching keeps the old bytes.
std::vector<std::uint8_t> packet_bytes(const pktveil_packet_context& pkt) { return {pkt.data, pkt.data + pkt.len}; }

// Turns PLMN digits into the hex of their three-byte form, for example "26201" into "62f210".
std::string plmn_hex(const std::string& digits) {
    std::uint8_t b[3];
    EXPECT_TRUE(pktveil_encode_plmn_bytes(digits, b));
    return pktveil_hex_lower(b);
}

TEST(PatchTelecom, Gtpv2IdentitiesRewrittenInTheirEncodings) {
    pktveil_run_context run;
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(gtpv2_packet(), kGtpFields));
    // Confirms that the engine reads the hand-built packet as intended before the patch results
    // are judged.
    ASSERT_EQ(display(d, "e212.imsi"), kImsi);
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    const auto before = packet_bytes(pkt);
    const pktveil_field_view imsi = d.fields("e212.imsi").front();

    // IMSI first, as the profile orders them: the MCC leaf inside it must not be read as a PLMN.
    EXPECT_TRUE(pktveil_patch_imsi_field(pkt, imsi));
    EXPECT_TRUE(pktveil_patch_msisdn_field(pkt, d.fields("e164.msisdn").front()));
    EXPECT_TRUE(pktveil_patch_imei_field(pkt, d.fields("gtpv2.mei").front()));
    EXPECT_TRUE(pktveil_patch_plmn_field(pkt, d.fields("e212.tai.mcc").front()));
    EXPECT_TRUE(pktveil_patch_plmn_field(pkt, d.fields("e212.ecgi.mcc").front()));
    int plmn_leaves = 0;
    // The list also holds the leaf inside the IMSI. That one has to be refused, because writing a
    // PLMN there would damage the IMSI pseudonym.
    for (const pktveil_field_view& f : d.fields("e212.mcc")) plmn_leaves += pktveil_patch_plmn_field(pkt, f) ? 1 : 0;
    EXPECT_EQ(plmn_leaves, 1);  // the Serving Network; the IMSI's MCC leaf is already rewritten
    // IMSI, MSISDN, MEI, the PLMNs of TAI and ECGI, and the Serving Network make six.
    EXPECT_EQ(run.counters.fields_modified, 6u);
    EXPECT_EQ(run.counters.diagnostics_fatal, 0u);
    EXPECT_EQ(pkt.len, before.size());

    // These lookups come after the patches and return the pseudonyms the run already holds for the
    // same digits.
    const std::string imsi_pseudonym = *pktveil_lookup_or_create_imsi_mapping(run, kImsi);
    const std::string msisdn_pseudonym = *pktveil_lookup_or_create_msisdn_mapping(run, kMsisdn);
    const std::string plmn_pseudonym = *pktveil_lookup_or_create_plmn_mapping(run, "26201");
    // The IMSI keeps 8 bytes and its filler nibble.
    EXPECT_EQ(pkt.data[imsi.start + 7] >> 4, 0x0F);
    const pktveil_field_view tai_before = d.fields("e212.tai.mcc").front();
    // The TAI starts with the three PLMN bytes, followed by the two-byte TAC, 0x0001.
    EXPECT_EQ(pktveil_hex_lower({pkt.data + tai_before.start, 3}), plmn_hex(plmn_pseudonym));
    EXPECT_EQ(pkt.data[tai_before.start + 3], 0x00);  // the TAC stays
    EXPECT_EQ(pkt.data[tai_before.start + 4], 0x01);
    // Nothing of the original identities is left in the packet, in TBCD or as text.
    const std::vector<std::uint8_t> after = packet_bytes(pkt);
    const std::string hex = pktveil_hex_lower(after);
    // The strings stop before the last byte of the IMSI and MEI, which mixes a digit with the
    // filler. "62f210" occurred three times, so one PLMN left behind is enough to fail.
    for (const char* gone : {"620211325476", "947111325476", "94104502237315", "62f210"}) {
        EXPECT_EQ(hex.find(gone), std::string::npos) << gone;
    }

    // The engine reads the pseudonyms back from the rewritten bytes (the packet context is done with).
    ASSERT_TRUE(d.dissect(after, kGtpFields));
    EXPECT_EQ(display(d, "e212.imsi"), imsi_pseudonym);
    EXPECT_EQ(display(d, "e164.msisdn"), msisdn_pseudonym);
    const std::string mei = display(d, "gtpv2.mei");
    EXPECT_EQ(mei.size(), std::string(kImei).size());
    EXPECT_NE(mei, kImei);
    std::uint64_t mcc = 0;
    ASSERT_TRUE(pktveil_field_uint_value(d.fields("e212.ecgi.mcc").front(), &mcc));
    // The engine gives the MCC as a number, and to_string writes no leading zeros. That works
    // because the pseudonym of 26201 starts with 7, as PlmnTextForms checks.
    EXPECT_EQ(std::to_string(mcc), plmn_pseudonym.substr(0, 3));
}

TEST(PatchTelecom, MalformedIdentitiesAreReportedAndLeftWhole) {
    struct row {
        const char* name;
        const char* imsi_ie;
    };
    // The first value puts A where the last digit belongs. The second is well-formed TBCD for 1, 2
    // and 3 with a filler, but too short for an IMSI.
    const row rows[] = {
        {"TBCD nibble A-E", "620211325476 98fa"},
        {"three digits", "21f3"},
    };
    for (const row& r : rows) {
        // Each row has its own run, so the count of one fatal diagnostic belongs to that row
        // alone.
        pktveil_run_context run;
        pktveil_test_dissector d;
        ASSERT_TRUE(d.dissect(gtpv2_packet(r.imsi_ie), kGtpFields)) << r.name;
        const auto fields = d.fields("e212.imsi");
        ASSERT_FALSE(fields.empty()) << r.name;
        pktveil_packet_context pkt;
        d.context(pkt, &run);
        const auto before = packet_bytes(pkt);
        EXPECT_FALSE(pktveil_patch_imsi_field(pkt, fields.front())) << r.name;
        EXPECT_EQ(run.counters.diagnostics_fatal, 1u) << r.name;
        EXPECT_EQ(packet_bytes(pkt), before) << r.name;
    }
}

// A UDP packet carrying `text`; a synthetic field of `abbrev` over it.
struct text_case {
    // The patchers take just the packet context, yet their counts arrive in this run. The context
    // refers to it, so a text_case has to stay where it was built.
    pktveil_run_context run;
    pktveil_test_dissector d;
    pktveil_packet_context pkt;
    pktveil_field_view field;
    int start = 0;

    text_case(const char* abbrev, pktveil_field_type type, const std::vector<std::uint8_t>& value) {
        // The brackets put a foreign byte on each side of the value, so the field neither starts
        // nor ends with the UDP payload.
        std::vector<std::uint8_t> payload = {'<'};
        payload.insert(payload.end(), value.begin(), value.end());
        payload.push_back('>');
        const auto packet = pktveil_test_udp_packet(40000, 40001, payload);
        EXPECT_TRUE(d.dissect(packet, {"udp"}));
        d.context(pkt, &run);
        // Counted from the end of the packet, where one byte is the closing bracket. For "26201"
        // the packet has 49 bytes and the field starts at 49 - 5 - 1 = 43.
        start = static_cast<int>(packet.size() - value.size() - 1);
        field = pktveil_field_view_synthetic(d.dissection(), abbrev, type, start, static_cast<int>(value.size()));
    }
    // Reads the live packet bytes, so after a patch it shows the new value.
    std::string text() const { return pktveil_test_bytes_text(pkt, field.start, field.length); }
};

TEST(PatchTelecom, PlmnTextForms) {
    {
        text_case c("diameter.3GPP-SGSN-MCC-MNC", PKTVEIL_FT_STRING, pktveil_test_ascii("26201"));
        ASSERT_TRUE(pktveil_patch_plmn_field(c.pkt, c.field));
        EXPECT_EQ(c.text(), *pktveil_lookup_or_create_plmn_mapping(c.run, "26201"));
        // The pseudonym's first digit is 7 where the original had 2.
        EXPECT_EQ(c.text()[0], '7');
    }
    {
        // Six hex digits hold the 3 identity bytes and come back as six lower-case hex digits.
        text_case c("diameter.3GPP-SGSN-MCC-MNC", PKTVEIL_FT_STRING, pktveil_test_ascii("62F210"));
        ASSERT_TRUE(pktveil_patch_plmn_field(c.pkt, c.field));
        // The input has an upper-case F and the output is lower case. The mapping is keyed by the
        // digits "26201", so text and binary forms of one PLMN agree.
        EXPECT_EQ(c.text(), plmn_hex(*pktveil_lookup_or_create_plmn_mapping(c.run, "26201")));
    }
    {
        // Six decimal digits are a PLMN with a three-digit MNC, as 3GPP writes MCC-MNC text.
        text_case c("diameter.3GPP-SGSN-MCC-MNC", PKTVEIL_FT_STRING, pktveil_test_ascii("310150"));
        ASSERT_TRUE(pktveil_patch_plmn_field(c.pkt, c.field));
        EXPECT_EQ(c.text(), *pktveil_lookup_or_create_plmn_mapping(c.run, "310150"));
    }
    // Four digits are too few, "26x01" has a letter among five characters, and "2a2f10" is valid
    // hex whose first MCC digit would be A.
    for (const char* bad : {"2620", "26x01", "2a2f10"}) {
        text_case c("diameter.3GPP-SGSN-MCC-MNC", PKTVEIL_FT_STRING, pktveil_test_ascii(bad));
        EXPECT_FALSE(pktveil_patch_plmn_field(c.pkt, c.field)) << bad;
        EXPECT_EQ(c.run.counters.diagnostics_fatal, 1u) << bad;
        EXPECT_EQ(c.text(), bad);
    }
    // A PLMN identity cut short.
    text_case cut("diameter.Visited-PLMN-Id", PKTVEIL_FT_BYTES, {0x62, 0xF2});
    EXPECT_FALSE(pktveil_patch_plmn_field(cut.pkt, cut.field));
    EXPECT_EQ(cut.run.counters.diagnostics_fatal, 1u);
}

TEST(PatchTelecom, ImsiInsideText) {
    {
        text_case c("diameter.User-Name", PKTVEIL_FT_STRING,
                    pktveil_test_ascii("001011234567895@ims.mnc001.mcc001.3gppnetwork.org"));
        ASSERT_TRUE(pktveil_patch_imsi_field(c.pkt, c.field));
        const std::string out = c.text();
        // The 15 digits before the '@' get the same pseudonym as a bare IMSI, so a subscriber can
        // be matched between text and binary fields.
        EXPECT_EQ(out.substr(0, 15), *pktveil_lookup_or_create_imsi_mapping(c.run, "001011234567895"));
        EXPECT_EQ(out[15], '@');
        // The realm repeats the network code, so replacing just the digits would still show the
        // home network.
        EXPECT_EQ(out.find("mnc001"), std::string::npos);
    }
    {
        text_case c("diameter.Public-Identity", PKTVEIL_FT_STRING,
                    pktveil_test_ascii("sip:001011234567895@ims.mnc001.mcc001.3gppnetwork.org"));
        ASSERT_TRUE(pktveil_patch_imsi_field(c.pkt, c.field));
        EXPECT_EQ(c.text().substr(0, 4), "sip:");
        // The scheme takes four characters, so the IMSI is at 4 to 18.
        EXPECT_EQ(c.text().substr(4, 15), *pktveil_lookup_or_create_imsi_mapping(c.run, "001011234567895"));
    }
    {
        // A user name that is no IMSI still leaves, as text of its shape.
        text_case c("diameter.User-Name", PKTVEIL_FT_STRING, pktveil_test_ascii("alice@example.org"));
        ASSERT_TRUE(pktveil_patch_imsi_field(c.pkt, c.field));
        EXPECT_NE(c.text(), "alice@example.org");
        EXPECT_EQ(c.text().size(), 17u);
        // Unlike a damaged binary IMSI, a user name without one is no error.
        EXPECT_EQ(c.run.counters.diagnostics_fatal, 0u);
    }
    {
        text_case c("diameter.Subscription-Id-Data", PKTVEIL_FT_STRING, pktveil_test_ascii("+4917012345678"));
        ASSERT_TRUE(pktveil_patch_msisdn_field(c.pkt, c.field));
        // The plus sign stays in the text and is not part of the mapping key, so the number agrees
        // with its TBCD form.
        EXPECT_EQ(c.text(), "+" + *pktveil_lookup_or_create_msisdn_mapping(c.run, "4917012345678"));
    }
}

TEST(PatchTelecom, IsupNumbersKeepTheirHeaderOctets) {
    pktveil_run_context run;
    pktveil_test_dissector d;
    ASSERT_TRUE(d.dissect(pktveil_test_hex(k_isup_iam_hex), {"isup.called", "isup.calling"}));
    // 13 digits fill six octets and half of a seventh, which is why the filler is looked for at
    // offset 6 below.
    ASSERT_EQ(display(d, "isup.called"), "4930123456789");
    pktveil_packet_context pkt;
    d.context(pkt, &run);
    const pktveil_field_view called = d.fields("isup.called").front();
    const auto before = packet_bytes(pkt);
    ASSERT_TRUE(pktveil_patch_msisdn_field(pkt, called));
    ASSERT_TRUE(pktveil_patch_msisdn_field(pkt, d.fields("isup.calling").front()));
    // Nature of address (odd flag set) and numbering plan stay; the filler nibble too.
    EXPECT_EQ(pkt.data[called.start - 2], before[static_cast<std::size_t>(called.start - 2)]);
    EXPECT_EQ(pkt.data[called.start - 1], before[static_cast<std::size_t>(called.start - 1)]);
    // ISUP fills the unused nibble with 0, where the GTP identities above use F.
    EXPECT_EQ(pkt.data[called.start + 6] >> 4, 0);
    ASSERT_TRUE(d.dissect(packet_bytes(pkt), {"isup.called", "isup.calling"}));
    EXPECT_EQ(display(d, "isup.called"), *pktveil_lookup_or_create_msisdn_mapping(run, "4930123456789"));
    EXPECT_EQ(display(d, "isup.calling"), *pktveil_lookup_or_create_msisdn_mapping(run, "4917012345678"));
}

}  // namespace
