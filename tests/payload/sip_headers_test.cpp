// SIP header value rewriters on header values.
#include "payload/sip_headers.h"

#include <gtest/gtest.h>

#include <functional>

#include "mapping/text_pseudonym.h"
#include "payload/payload_test_util.h"

namespace {

// At namespace scope so that the lambdas below can use it without a capture.
const char* kField = "sip.P-Charging-Vector";

using rewriter = std::function<void(pktveil_packet_context&, std::uint32_t, std::uint32_t)>;

// Runs one rewriter over a packet that holds only the text, from offset 0 to its end. The lambdas
// drop the rewriter's return value, so a test judges the resulting text, and the size check here
// applies to each of them.
std::string rewrite(pktveil_run_context& run, const std::string& text, const rewriter& fn) {
    pktveil_test_packet p(run, pktveil_test_bytes(text));
    fn(p.pkt, 0, p.pkt.len);
    EXPECT_EQ(p.text().size(), text.size());
    return p.text();
}

TEST(SipHeaderValues, ChargingVector) {
    pktveil_run_context run;
    const std::string in =
        "icid-value=\"AyRETXYZ07\";icid-generated-at=192.0.2.60;orig-ioi=Type 3 home1.example.test;"
        "term-ioi=\"visited.example.test\";transport=udp;lr";
    const std::string out = rewrite(run, in, [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
        (void)pktveil_rewrite_sip_param_value_header(p, s, e, kField);
    });
    EXPECT_EQ(out.find("AyRETXYZ07"), std::string::npos) << out;
    EXPECT_EQ(out.find("192.0.2.60"), std::string::npos) << out;
    EXPECT_NE(out.find("orig-ioi=Type 3 "), std::string::npos) << out;  // the type prefix stays
    EXPECT_EQ(out.find("home1.example.test"), std::string::npos) << out;
    EXPECT_EQ(out.find("visited.example.test"), std::string::npos) << out;
    EXPECT_NE(out.find(";transport=udp;lr"), std::string::npos) << out;
    // An icid-value of six letters is an identifier of six characters.
    const auto six = pktveil_lookup_or_create_text_mapping(run, "identifier:sip-line", "abcdef");
    const std::string v =
        rewrite(run, "icid-value=abcdef", [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
            (void)pktveil_rewrite_sip_param_value_header(p, s, e, kField);
        });
    EXPECT_EQ(v, "icid-value=" + *six);
}

TEST(SipHeaderValues, SessionIdentifiersAlwaysChange) {
    pktveil_run_context run;
    const rewriter sid = [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
        (void)pktveil_rewrite_sip_sid_params_in_range(p, s, e, kField);
    };
    // The value rtc is a plain word that stays as it is, alone here and as a list member in the
    // next case. There the members are judged one by one: a1b2c3d4 goes, while the comma, the
    // space, rtc and the closing quote remain.
    EXPECT_EQ(rewrite(run, "x;o-sid=rtc", sid), "x;o-sid=rtc");
    const std::string two = rewrite(run, "o-sid=\"a1b2c3d4, rtc\"", sid);
    EXPECT_EQ(two.find("a1b2c3d4"), std::string::npos) << two;
    EXPECT_NE(two.find(", rtc\""), std::string::npos) << two;
    // A pseudonym that equals its original is still replaced.
    pktveil_text_mapping_store(run, "identifier:sip-sid", "q9q9q9", "q9q9q9");
    const std::string forced = rewrite(run, "t-sid=q9q9q9", sid);
    EXPECT_NE(forced, "t-sid=q9q9q9");
    EXPECT_EQ(forced.substr(0, 6), "t-sid=");
}

TEST(SipHeaderValues, CallId) {
    pktveil_run_context run;
    const rewriter callid = [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
        (void)pktveil_rewrite_call_id_value(p, s, e, "sip.Call-ID");
    };
    struct row {
        std::string in;
        std::size_t at;  // position of "@", npos without
    };
    const row rows[] = {
        {"3c26f8a1b0@pbx.example.test", 10},
        {"a84b4c76e66710@192.0.2.4", 14},
        {"f81d4fae-7dec@192.0.2.15060", 13},  // quad glued to a port
        {"1234abcd5678efgh", std::string::npos},
    };
    for (const row& r : rows) {
        const std::string out = rewrite(run, r.in, callid);
        if (r.at != std::string::npos) {
            // The "@" must keep its offset, which holds only if the part before it keeps its own
            // length. Both sides are then compared separately, so changing just one of them is not
            // enough.
            EXPECT_EQ(out[r.at], '@') << out;
            EXPECT_NE(out.substr(0, r.at), r.in.substr(0, r.at)) << out;
            EXPECT_NE(out.substr(r.at + 1), r.in.substr(r.at + 1)) << out;
        } else {
            EXPECT_NE(out, r.in);
        }
    }
    const std::string glued = rewrite(run, "x@192.0.2.15060", callid);
    // Asked for after the rewrite, with the port digits already cut off, this must return the
    // pseudonym the rewriter used. Offset 2 skips "x@", and 11 is the length of 192.0.2.150.
    const auto quad = pktveil_lookup_or_create_ipv4_text_mapping(run, "ipv4:sip-line", "192.0.2.150");
    ASSERT_TRUE(quad);
    EXPECT_EQ(glued.substr(2, 11), *quad) << glued;
    // The last octet takes as many digits as still give a valid value: 150 fits and 1506 does not,
    // so the address is 11 characters long and 60 is left as the port. Zero means no split, as
    // when nothing follows the address or an octet is above 255.
    EXPECT_EQ(pktveil_split_glued_ipv4("192.0.2.15060"), 11u);
    EXPECT_EQ(pktveil_split_glued_ipv4("10.0.0.1"), 0u);  // no quad is left in front of a digit
    EXPECT_EQ(pktveil_split_glued_ipv4("300.1.1.15"), 0u);
}

TEST(SipHeaderValues, PrivateHeaders) {
    pktveil_run_context run;
    // Builds a "name: value" line and passes both ranges as offsets into it. For X-Vendor-Info the
    // name is 0 to 13 and the value starts at 15, past the colon and space. Only the value is
    // returned, and taken reports whether the rewriter handled the header.
    const auto private_header = [&](const std::string& name, const std::string& value, bool* taken) {
        const std::string line = name + ": " + value;
        pktveil_test_packet p(run, pktveil_test_bytes(line));
        (void)pktveil_rewrite_private_sip_header_value(p.pkt, 0, static_cast<std::uint32_t>(name.size()),
                                                       static_cast<std::uint32_t>(name.size() + 2), p.pkt.len,
                                                       "sip.payload.generic", taken);
        return p.text().substr(name.size() + 2);
    };
    bool taken = false;
    std::string out = private_header("X-Vendor-Info", "gw.example.test", &taken);
    EXPECT_FALSE(taken);
    EXPECT_EQ(out, "gw.example.test");  // not taken: the caller rewrites it generically
    out = private_header("P-Terminal-IP", "192.0.2.99", &taken);
    EXPECT_TRUE(taken);
    EXPECT_EQ(out.find("192.0.2.99"), std::string::npos);
    // An empty name gives an empty name range. The flag is still true from the call before, so
    // this passes only if the rewriter writes false itself.
    out = private_header("", "x", &taken);
    EXPECT_FALSE(taken);
    // The odd capitals check that the name is recognised whatever its case.
    out = private_header("X-Subscriber-MsIsDn", "tel:4915112345678", &taken);
    EXPECT_TRUE(taken);
    EXPECT_EQ(out.find("4915112345678"), std::string::npos) << out;
}

TEST(SipHeaderValues, GenericValue) {
    pktveil_run_context run;
    const std::string in =
        "<sip:pbx.example.test;lr>, gw7@edge.example.test; ip=192.0.2.77 host2.example.test";
    const std::string out = rewrite(run, in, [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
        (void)pktveil_rewrite_generic_sip_value_range(p, s, e, "sip.payload.generic");
    });
    // The list mixes a URI host, a user and host pair, a parameter value and a bare host name,
    // since a generic value has no grammar that says where an identifier may stand.
    for (const char* original :
         {"pbx.example.test", "gw7@", "edge.example.test", "192.0.2.77", "host2.example.test"}) {
        EXPECT_EQ(out.find(original), std::string::npos) << original << " in " << out;
    }
    EXPECT_NE(out.find(";lr>, "), std::string::npos) << out;
    // A Warning's agent and free text: the addresses change, port numbers stay as they do elsewhere.
    const std::string warning = "392 203.0.113.81:5060 \"pid=7 req_src_ip=198.51.100.70 req_src_port=5060 x=9\"";
    const std::string w = rewrite(run, warning, [](pktveil_packet_context& p, std::uint32_t s, std::uint32_t e) {
        (void)pktveil_rewrite_generic_sip_value_range(p, s, e, "sip.Warning");
    });
    EXPECT_EQ(w.find("203.0.113.81"), std::string::npos) << w;
    EXPECT_EQ(w.find("198.51.100.70"), std::string::npos) << w;
    // The port is checked in both forms, after a colon and as a parameter value, because the
    // digits next to a replaced address must survive.
    EXPECT_NE(w.find(":5060 \""), std::string::npos) << w;
    EXPECT_NE(w.find(" req_src_port=5060 "), std::string::npos) << w;
    EXPECT_TRUE(pktveil_sip_param_name_is_safe_literal("Expires"));
    EXPECT_FALSE(pktveil_sip_param_name_is_safe_literal("tag"));
}

}  // namespace
