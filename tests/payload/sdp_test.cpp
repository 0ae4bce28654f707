// SDP rewriting: what each line kind changes and keeps, consistently and at the same length.
#include "payload/sdp.h"

#include <gtest/gtest.h>

#include <string>

#include "mapping/text_pseudonym.h"
#include "payload/payload_test_util.h"

namespace {

// Rewrites a whole SDP body and returns it.
std::string rewrite_body(pktveil_run_context& run, const std::string& sdp) {
    // The packet holds nothing but the SDP bytes, so the range from 0 to its length is the whole
    // body. Mappings belong to the caller's run, so a second call with the same run must agree
    // with the first.
    pktveil_test_packet p(run, pktveil_test_bytes(sdp));
    // EXPECT and not ASSERT, because GoogleTest's fatal checks need a function that returns void.
    EXPECT_TRUE(pktveil_rewrite_sdp_body_lines_in_range(p.pkt, 0, p.pkt.len));
    EXPECT_EQ(p.pkt.len, sdp.size());
    return p.text();
}

// Returns the first match of the prefix up to, but without, its CRLF, or an empty string when the
// prefix is absent. The search is not tied to a line start, so the prefix must not occur earlier
// inside another line.
std::string line_of(const std::string& body, const std::string& prefix) {
    const std::size_t at = body.find(prefix);
    return at == std::string::npos ? "" : body.substr(at, body.find("\r\n", at) - at);
}

TEST(Sdp, OriginAndConnectionLines) {
    pktveil_run_context run;
    const std::string in =
        "v=0\r\no=alice 1589356486 1589356361 IN IP4 192.168.1.20\r\ns=-\r\n"
        "c=IN IP4 192.168.1.20\r\nc=IN IP4 224.2.1.1/127\r\nc=IN IP6 2001:db8::7\r\nm=audio 5004 RTP/AVP 0\r\n";
    const std::string out = rewrite_body(run, in);
    const std::string origin = line_of(out, "o=");
    EXPECT_EQ(origin.size(), line_of(in, "o=").size());
    EXPECT_EQ(origin.find("alice"), std::string::npos) << origin;             // the username is a SIP user
    // Read back from the run, where the rewrite must have stored it under the key for SIP users.
    // The pointer is dereferenced next, so a missing entry has to stop the test here.
    const std::string* user = pktveil_text_mapping_find(run, "sip-user:sip-line", "alice");
    ASSERT_NE(user, nullptr);
    // Eight characters: "o=", five for a pseudonym as long as alice, and the space.
    EXPECT_EQ(origin.substr(0, 8), "o=" + *user + " ");
    EXPECT_EQ(origin.find("1589356486"), std::string::npos) << origin;        // session id and version go
    EXPECT_EQ(origin.find("1589356361"), std::string::npos) << origin;
    EXPECT_NE(origin.find(" IN IP4 "), std::string::npos);
    EXPECT_EQ(out.find("192.168.1.20"), std::string::npos) << out;
    EXPECT_NE(out.find("c=IN IP4 224.2.1.1/127\r\n"), std::string::npos);   // a TTL suffix: no literal
    EXPECT_EQ(out.find("2001:db8::7"), std::string::npos);
    EXPECT_NE(out.find("\r\nm=audio 5004 RTP/AVP 0\r\n"), std::string::npos);
    // The 1 in the prefix keeps the search off the multicast line, whose address starts with 2,
    // and it matches only if the replacement address begins with 1 too. The lookup runs after the
    // rewrite, so it must return the mapping the rewrite already made.
    EXPECT_EQ(line_of(out, "c=IN IP4 1"), "c=IN IP4 " + *pktveil_lookup_or_create_ipv4_text_mapping(
                                                            run, "ipv4:sdp-owner", "192.168.1.20"));
}

TEST(Sdp, AttributesByName) {
    pktveil_run_context run;
    struct row {
        const char* line;
        bool changes;
    };
    const row rows[] = {
        {"a=sendrecv", false},
        {"a=rtcp-mux", false},
        {"a=rtpmap:0 PCMU/8000", false},
        {"a=fmtp:101 0-15", false},
        {"a=ptime:20", false},
        {"a=rtcp-fb:96 nack pli", false},
        {"a=rtcp:9 IN IP4 0.0.0.0", false},
        {"a=extmap:2 urn:3gpp:video-orientation", false},
        {"a=des:qos mandatory local sendrecv", false},
        {"a=group:BUNDLE audio video", false},
        {"a=setup:actpass", false},
        {"a=ice-ufrag:F7gI", true},
        {"a=ice-pwd:x9cml/YzichV2+XlhiMu8g", true},
        {"a=mid:sdparta_0", true},
        {"a=msid:stream-a1 track-b2", true},
        {"a=tool:mycompany-softphone", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        const std::string in = std::string(r.line) + "\r\n";
        const std::string out = rewrite_body(run, in);
        // One comparison checks both directions: a row marked false must come back byte for byte,
        // a row marked true must differ somewhere.
        EXPECT_EQ(out != in, r.changes) << out;
    }
    // "ice-ufrag:F7gI": the name stays, the value changes.
    EXPECT_EQ(rewrite_body(run, "a=ice-ufrag:F7gI\r\n").substr(0, 12), "a=ice-ufrag:");
}

TEST(Sdp, FingerprintKeepsHashCaseAndSeparators) {
    pktveil_run_context run;
    const std::string fp =
        "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3B:E0:27:C6:6D:81:80:D5:42:C3:13:09";
    const std::string in = "a=fingerprint:sha-256 " + fp + "\r\n";
    const std::string out = rewrite_body(run, in);
    ASSERT_EQ(out.size(), in.size());
    // The prefix takes 22 characters, 14 for "a=fingerprint:" and 8 for "sha-256 ", so the 95
    // characters of hex pairs and colons start at offset 22.
    EXPECT_EQ(out.substr(0, 22), "a=fingerprint:sha-256 ");
    const std::string rewritten = out.substr(22, fp.size());
    EXPECT_NE(rewritten, fp);
    for (std::size_t i = 0; i < fp.size(); ++i) {
        if (fp[i] == ':') {
            EXPECT_EQ(rewritten[i], ':');
        } else {
            // Digits and A to F pass; a lowercase a to f is a hex digit but fails the second test.
            // The casts are needed because the ctype functions are undefined for negative char
            // values.
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(rewritten[i])) &&
                        !std::islower(static_cast<unsigned char>(rewritten[i])))
                << rewritten;
        }
    }
    EXPECT_EQ(rewrite_body(run, in), out);   // the same fingerprint elsewhere in the run
}

TEST(Sdp, CandidateAndSsrc) {
    pktveil_run_context run;
    const std::string cand =
        "a=candidate:842163049 1 udp 1677729535 203.0.113.9 46154 typ srflx raddr 10.1.2.3 rport 46154 "
        "generation 0 ufrag EsAw network-cost 999\r\n";
    const std::string out = rewrite_body(run, cand);
    ASSERT_EQ(out.size(), cand.size());
    // The foundation, both addresses and the ufrag value must go, while component, transport,
    // priority, ports and extension names stay. The patterns for what stays include the spaces
    // around them, so a damaged separator fails too.
    EXPECT_EQ(out.find("842163049"), std::string::npos) << out;
    EXPECT_EQ(out.find("203.0.113.9"), std::string::npos);
    EXPECT_EQ(out.find("10.1.2.3"), std::string::npos);
    EXPECT_EQ(out.find("EsAw"), std::string::npos);
    EXPECT_NE(out.find(" 1 udp 1677729535 "), std::string::npos);
    EXPECT_NE(out.find(" 46154 typ srflx raddr "), std::string::npos);
    EXPECT_NE(out.find(" rport 46154 generation 0 ufrag "), std::string::npos);
    EXPECT_NE(out.find(" network-cost 999\r\n"), std::string::npos);

    const std::string host = "a=candidate:1 1 UDP 2130706431 192.0.2.55 5000 typ host\r\n";
    const std::string host_out = rewrite_body(run, host);
    EXPECT_EQ(host_out.find("192.0.2.55"), std::string::npos);
    EXPECT_NE(host_out.find(" 1 UDP 2130706431 "), std::string::npos);
    EXPECT_NE(host_out.find(" 5000 typ host\r\n"), std::string::npos);

    const std::string ssrc = "a=ssrc:3735928559 cname:user7@host.example.test\r\n";
    const std::string ssrc_out = rewrite_body(run, ssrc);
    EXPECT_EQ(ssrc_out.find("3735928559"), std::string::npos) << ssrc_out;
    EXPECT_NE(ssrc_out.find(" cname:"), std::string::npos);
    EXPECT_EQ(ssrc_out.find("user7@host.example.test"), std::string::npos);
}

TEST(Sdp, InlineAddressesOutsideOriginAndConnectionLines) {
    pktveil_run_context run;
    const std::string in =
        "o=- 1 1 IN IP4 192.0.2.1\r\nc=IN IP4 192.0.2.2\r\nalt: IN IP4 192.0.2.3, IN IP6 2001:db8::9;x\r\n";
    // Built by hand because rewrite_body runs the line pass, which changes origin and connection
    // lines. The pass called here must leave those two kinds alone and rewrite addresses on the
    // other lines.
    pktveil_test_packet p(run, pktveil_test_bytes(in));
    ASSERT_TRUE(pktveil_rewrite_sdp_inline_ip_literals_in_range(p.pkt, 0, p.pkt.len, "packet.sdp-fragment"));
    const std::string out = p.text();
    EXPECT_NE(out.find("192.0.2.1\r\n"), std::string::npos);
    EXPECT_NE(out.find("192.0.2.2\r\n"), std::string::npos);
    EXPECT_EQ(out.find("192.0.2.3"), std::string::npos) << out;
    EXPECT_EQ(out.find("2001:db8::9"), std::string::npos) << out;
    EXPECT_NE(out.find(";x\r\n"), std::string::npos);
}

}  // namespace
