// XML and JSON bodies: the value mask, SIP XML bodies and IMPI values, JSON values by key, MCC/MNC
// pairs and query strings; malformed documents cost one pass.
#include "payload/xml_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "payload/generic.h"
#include "payload/payload_test_util.h"
#include "pipeline/scan_work.h"

namespace {

// Checks which parts of XML and JSON text are taken for values, and that those values are replaced
// without touching the markup or the length. The packets here are bare text without frame headers,
// so an offset in the string is also the offset in the packet. XML goes through the mask builder
// or the SIP body rewriter, JSON and query strings mostly through the generic text rewriter. The
// tests on malformed input compare the global scan step counter before and after a call, which
// bounds the work instead of the time.
constexpr const char* kField = "payload.generic";

// Marked bytes of the mask as the text itself, unmarked ones as '_'.
std::string masked(const std::string& xml) {
    const std::vector<std::uint8_t> b = pktveil_test_bytes(xml);
    // The mask has one byte for each input byte and starts at zero, so whatever the builder does
    // not mark counts as markup.
    std::vector<std::uint8_t> mask(b.size(), 0);
    pktveil_build_xml_value_mask(b, 0, static_cast<std::uint32_t>(b.size()), mask);
    std::string out(xml.size(), '_');
    for (std::size_t i = 0; i < xml.size(); ++i) {
        if (mask[i] != 0) out[i] = xml[i];
    }
    return out;
}

TEST(XmlMask, TextAndInterestingAttributeValuesOnly) {
    struct row {
        const char* xml;
        const char* mask;
    };
    // The same value "x.y" is marked under v but not under name or xsi:type, so the attribute name
    // decides as well as the content. For "<a>text</a>" the marks cover offsets 3 to 6, the text
    // between the tags.
    const row rows[] = {
        {"<a>text</a>", "___text____"},
        {"<a xmlns=\"urn:x.y\">t</a>", "___________________t____"},
        {"<a xsi:type=\"x.y\"/>", "___________________"},
        {"<a name=\"x.y\"/>", "_______________"},
        {"<a uri=\"sip:bob@h.test\"/>", "________sip:bob@h.test___"},
        {"<a v=\"1.2.3.4\"/>", "________________"},           // digits and dots: no letter
        {"<a v=\"12345678\"/>", "______12345678___"},          // but 8 digits in a row
        {"<a v='x.y' w=\"\"/>", "______x.y________"},
        {"<a v=\"x>y.z\"/>", "______x>y.z___"},               // ">" inside a quoted value
        {"<?xml version=\"1.0\"?><r/>", "_________________________"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.xml);
        EXPECT_EQ(masked(r.xml), r.mask);
    }
}

TEST(XmlMask, UnclosedDocumentsCostOnePass) {
    std::string xml;
    for (int i = 0; i < 20000; ++i) xml += "<e a=\"x.y";   // no quote, no tag ever closed
    const std::uint64_t before = pktveil_scan_steps();
    (void)masked(xml);
    // The input is 20,000 times 9 bytes, or 180,000, which allows fewer than 540,000 steps. A
    // search to the end of the text from each opening tag would take about 1.8 billion.
    EXPECT_LT(pktveil_scan_steps() - before, 3 * xml.size());
}

// A SIP message with the given header lines and body.
std::string sip_message(const std::string& headers, const std::string& body) {
    // Content-Length is computed from the body. Each line in headers must bring its own CRLF; an
    // empty string gives a message without a Content-Type.
    return "MESSAGE sip:bob@example.test SIP/2.0\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string rewrite_sip_xml(const std::string& message) {
    pktveil_run_context run;
    pktveil_test_packet p(run, pktveil_test_bytes(message));
    // The body starts four bytes after the start of the first blank-line sequence, CRLF CRLF. Each
    // call uses a new run, so no mapping carries over from one message to the next.
    const std::uint32_t header_end = static_cast<std::uint32_t>(message.find("\r\n\r\n") + 4);
    EXPECT_TRUE(pktveil_apply_sip_xml_body_rewrites(p.pkt, 0, header_end));
    return p.text();
}

TEST(SipXmlBody, DecidedByContentTypeOrDeclaration) {
    const std::string body = "<r><entity>alice@home.example.test</entity></r>";
    const std::string lower = sip_message("Content-Type: application/pidf+xml\r\n", body);
    EXPECT_EQ(rewrite_sip_xml(lower).find("home.example.test"), std::string::npos);
    const std::string upper = sip_message("Content-Type: APPLICATION/XML\r\n", body);
    // Nothing selects this body for rewriting: the type in upper case does not, and there is no
    // XML declaration. The whole message must come back unchanged, and the call still returns
    // true.
    EXPECT_EQ(rewrite_sip_xml(upper), upper);
    const std::string compact = sip_message("c: application/resource-lists+xml\r\n", body);
    EXPECT_EQ(rewrite_sip_xml(compact).find("home.example.test"), std::string::npos);
    // With no Content-Type the declaration alone decides, even behind two spaces and a line break.
    const std::string declared = sip_message("", "  \r\n<?xml version=\"1.0\"?>" + body);
    const std::string out = rewrite_sip_xml(declared);
    EXPECT_EQ(out.find("home.example.test"), std::string::npos);
    EXPECT_NE(out.find("<?xml version=\"1.0\"?><r><entity>"), std::string::npos) << out;
}

TEST(SipXmlBody, MarkupAndExcludedAttributesStay) {
    const std::string body =
        "<?xml version=\"1.0\"?><list xmlns=\"urn:ietf:params:xml:ns:resource-lists\" "
        "xmlns:cp=\"urn:cp.example\"><entry uri=\"sip:carol@pbx.example.test\" name=\"a.b\"/></list>";
    const std::string out = rewrite_sip_xml(sip_message("Content-Type: application/resource-lists+xml\r\n", body));
    // The namespace values contain colons and a dot, much like addresses, yet must stay: replacing
    // them would change what the elements mean to an XML reader.
    EXPECT_NE(out.find("xmlns=\"urn:ietf:params:xml:ns:resource-lists\" xmlns:cp=\"urn:cp.example\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<entry uri=\"sip:"), std::string::npos);
    EXPECT_EQ(out.find("carol@pbx.example.test"), std::string::npos);
    EXPECT_NE(out.find("name=\"a.b\"/></list>"), std::string::npos);
}

TEST(SipXmlBody, ImpiValues) {
    pktveil_run_context run;
    const std::string text = "<impi>user1@ims.example.test</impi><IMPIx>token-77x9</IMPIx><impi>";
    pktveil_test_packet p(run, pktveil_test_bytes(text));
    ASSERT_TRUE(pktveil_rewrite_sip_xml_impi_values(p.pkt, 0, p.pkt.len, "sip.payload.generic"));
    const std::string out = p.text();
    ASSERT_EQ(out.size(), text.size());
    const auto user = pktveil_lookup_or_create_text_mapping(run, "identifier:sip-line", "user1");
    const auto host = pktveil_lookup_or_create_text_mapping(run, "hostname:sip-line", "ims.example.test");
    ASSERT_TRUE(user && host);
    // The opening tag takes 6 bytes and the value 22, so the value ends at 28. User and host come
    // from separate mapping families and each keeps its length, which leaves the at sign in place.
    EXPECT_EQ(out.substr(6, 22), *user + "@" + *host);
    EXPECT_EQ(out.substr(28), text.substr(28));   // no at sign and no dot: nothing the generic rewriter takes
}

// Enters through the generic rewriter and not the JSON one, so the same helper also serves the
// HTTP request line in QueryStringParameters.
std::string rewrite_json(pktveil_run_context& run, const std::string& json) {
    pktveil_test_packet p(run, pktveil_test_bytes(json));
    EXPECT_TRUE(pktveil_rewrite_generic_text_fragments_in_range(p.pkt, 0, p.pkt.len, kField));
    EXPECT_EQ(p.pkt.len, json.size());
    return p.text();
}

TEST(JsonValues, MccAndMncOfOneObjectFormOnePlmn) {
    pktveil_run_context run;
    const std::string out = rewrite_json(run, R"({"plmnId":{"mcc":"001","x":1,"mnc":"01"},"o":{"mnc":"02"}})");
    pktveil_run_context fresh;
    // The expected value comes from a second, unused run. This works only as long as the PLMN
    // pseudonym depends on the digits and not on what a run has mapped before.
    const auto plmn = pktveil_lookup_or_create_plmn_mapping(fresh, "00101");
    ASSERT_TRUE(plmn);
    // "001" and "01" are joined to "00101", mapped as one number and split again after three
    // digits, although another key stands between them. The mnc in "o" has no mcc in its own
    // object and stays "02".
    EXPECT_EQ(out, R"({"plmnId":{"mcc":")" + plmn->substr(0, 3) + R"(","x":1,"mnc":")" + plmn->substr(3) +
                       R"("},"o":{"mnc":"02"}})");
}

TEST(JsonValues, ByKey) {
    pktveil_run_context run;
    const std::string in =
        R"({"gpsi":"msisdn-49151234567","note":"msisdn-49151234567","supi":"imsi-001010123456789",)"
        R"("NfSetId":"set1.udm.example","dnn":"internet","hostUri":"sip:pcscf.example.test",)"
        R"("gpsis":["msisdn-49170000001"],"comment":"plain words","count":"12345"})";
    const std::string out = rewrite_json(run, in);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_NE(out.find(R"({"gpsi":"msisdn-)"), std::string::npos) << out;
    // One search covers both "gpsi" and "note", which hold the same number; the msisdn- prefix is
    // enough to have it replaced.
    EXPECT_EQ(out.find("49151234567"), std::string::npos) << out;         // under any key
    EXPECT_NE(out.find(R"("supi":"imsi-)"), std::string::npos);
    EXPECT_EQ(out.find("001010123456789"), std::string::npos);
    EXPECT_EQ(out.find("set1.udm.example"), std::string::npos);            // "nfsetid" in mixed case
    EXPECT_EQ(out.find("internet"), std::string::npos);                    // a plain word under "dnn"
    EXPECT_NE(out.find(R"("hostUri":"sip:)"), std::string::npos);          // "uri" before "host"
    EXPECT_EQ(out.find("pcscf.example.test"), std::string::npos);
    EXPECT_EQ(out.find("49170000001"), std::string::npos);                 // array of a keyed array
    EXPECT_NE(out.find(R"("comment":"plain words","count":"12345"})"), std::string::npos) << out;
    const auto dnn = pktveil_lookup_or_create_text_mapping(run, "dnn", "internet");
    ASSERT_TRUE(dnn);
    EXPECT_NE(out.find("\"dnn\":\"" + *dnn + "\""), std::string::npos);
}

TEST(JsonValues, QueryStringParameters) {
    pktveil_run_context run;
    const std::string in = "GET /x?imsi=001010123456789&dnn=ims&apn=internet.mnc001&other=abc HTTP/1.1\r\n";
    const std::string out = rewrite_json(run, in);
    EXPECT_EQ(out.find("001010123456789"), std::string::npos) << out;
    // The search includes the name and the ampersand because "ims" alone would also match the
    // start of the parameter name "imsi", which stays.
    EXPECT_EQ(out.find("dnn=ims&"), std::string::npos);
    EXPECT_EQ(out.find("internet.mnc001"), std::string::npos);
    EXPECT_NE(out.find("&other=abc HTTP/1.1"), std::string::npos);
}

TEST(JsonValues, MalformedDocumentsCostOnePass) {
    struct row {
        const char* name;
        std::string json;
    };
    std::string deep;
    // Each level adds 6 bytes and is never closed, so the one value to rewrite lies under 10,000
    // open objects and as many open arrays.
    for (int i = 0; i < 10000; ++i) deep += "{\"a\":[";
    deep += "\"host.example.test\"";
    std::string closes(30000, '}');
    // Each row aims at a different way to make a scanner start over: open levels, closes that
    // match nothing, a string that runs to the end, and 20,000 empty strings with a colon only
    // after the last.
    const row rows[] = {
        {"10,000 levels", deep},
        {"stray closes", closes + "{\"host\":\"a.b.test\"}" + closes},
        {"unterminated string", "{\"host\":\"a.b.test" + std::string(50000, 'x')},
        {"keys only", std::string(40000, '"') + ":"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pktveil_run_context run;
        pktveil_test_packet p(run, pktveil_test_bytes(r.json));
        const std::uint64_t before = pktveil_scan_steps();
        // Calls the JSON rewriter directly, so the counted steps are its own. Malformed input is
        // no error: the call returns true and the length stays.
        EXPECT_TRUE(pktveil_rewrite_json_strings(p.pkt, 0, p.pkt.len, kField));
        EXPECT_LT(pktveil_scan_steps() - before, 3 * r.json.size());
        EXPECT_EQ(p.pkt.len, r.json.size());
    }
}

}  // namespace
