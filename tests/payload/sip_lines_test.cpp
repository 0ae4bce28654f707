// SIP message rewriting on whole packets: what each kind of line gets, several messages, bodies,
// continuation segments, SIP over TCP followed flow by flow, header-name restoration, predicates.
#include "payload/sip_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "payload/payload_test_util.h"
#include "payload/sip_generated.h"
#include "pipeline/packet_loop.h"

namespace {

// Feeds hand-written SIP messages, wrapped in UDP or TCP frames, to the payload rewriter and reads
// the resulting bytes back as text. A test first fills a run context with voip_run, then rewrites,
// then checks that original fragments are gone, that protocol text still stands and that the
// length is unchanged. The run is the shared state: it holds the rules, the pseudonym mappings and
// the held-back TCP segments, so expected pseudonyms are looked up in the same run after the
// rewrite. Segmented flows also need hold_back after each segment, because a later segment may
// complete a value begun in an earlier one.
void add_rule(pktveil_run_context& run, const char* name, pktveil_sip_header_handler handler) {
    // The key is the normalized header name, while the rule itself keeps the name as spelled, with
    // "sip." in front of it for the field name. try_emplace leaves an existing entry alone, so
    // adding a name a second time keeps the first rule and its handler.
    run.rules->sip_header_rules.try_emplace(
        pktveil_normalize_sip_header_name(name),
        pktveil_sip_header_rule{name, std::string("sip.") + name, handler});
}

// The run of a VoIP rules document: SIP lists, header rules, restore marker.
void voip_run(pktveil_run_context& run) {
    pktveil_test_sip_lists(run);
    run.rules->sip_header_restore_markers = {"SIP/2.0"};
    // Headers whose values have the same shape share a handler. A header left out here, such as
    // X-Route-Info in LineKinds, has no rule of its own, and that test relies on this.
    for (const char* h : {"From", "To", "P-Asserted-Identity"})
        add_rule(run, h, PKTVEIL_SIP_HANDLER_IDENTITY_URI);
    for (const char* h : {"Contact", "Route", "Record-Route"})
        add_rule(run, h, PKTVEIL_SIP_HANDLER_URI_ROUTE_LIKE);
    add_rule(run, "Call-ID", PKTVEIL_SIP_HANDLER_CALL_ID);
    add_rule(run, "User-Agent", PKTVEIL_SIP_HANDLER_PRODUCT_TEXT);
    add_rule(run, "Authorization", PKTVEIL_SIP_HANDLER_AUTH_HEADER);
    add_rule(run, "History-Info", PKTVEIL_SIP_HANDLER_HISTORY_INFO);
    add_rule(run, "P-Charging-Vector", PKTVEIL_SIP_HANDLER_PARAM_ASSIGNMENTS);
}

// Several tests share this message, and its repetitions matter: pc33.atlanta.example.com stands in
// Via, Call-ID and Contact, while From has the shorter atlanta.example.com.
// TcpFlowTheEngineDoesNotReassemble finds its cut points by searching for "e66710" and
// "pc33.atlanta", so a change to the Call-ID moves the segment borders.
const std::string kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP "
    "pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport;ttl=16;received=192.0.2.101\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: \"Alice Liddell\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com>\r\n"
    "User-Agent: Example Phone 1.2.3\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 95\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 198.51.100.33\r\n"
    "c=IN IP4 198.51.100.33\r\n"
    "m=audio 49170 RTP/AVP 0\r\n";

// The search is case-sensitive, hence both "Alice" and "alice". Host names are listed by a single
// label, so a name of which only some labels were replaced still fails the test.
constexpr const char* kOriginals[] = {"biloxi",         "atlanta",       "776asdhds",    "192.0.2.101",
                                      "Alice",          "alice",         "Liddell",      "1928301774",
                                      "a84b4c76e66710", "Example Phone", "198.51.100.33"};

// Returns the payload after the rewrite. The offset 42 is 14 bytes of Ethernet, 20 of IPv4 without
// options and 8 of UDP. The packet lives only for this call, but the mappings stay in the run, so
// the caller can look up afterwards which pseudonyms were used.
std::string rewrite_udp(pktveil_run_context& run, const std::string& payload, bool is_sip = true) {
    pktveil_test_packet p(run, pktveil_test_udp_frame(5060, 5060, pktveil_test_bytes(payload)));
    // The flag is set by hand for the rewriter to act on; BodyAndNonSipPayloads passes false to
    // show that the same call then leaves an SDP body alone.
    p.pkt.is_sip = is_sip ? 1 : 0;
    EXPECT_TRUE(pktveil_apply_sip_payload_token_rewrites(p.pkt));
    // Rewrites are made in place, so each pseudonym must fill exactly the bytes of the value it
    // replaces.
    EXPECT_EQ(p.pkt.len, 42 + payload.size());
    return p.text().substr(42);
}

TEST(SipLines, RequestKeepsItsStructure) {
    pktveil_run_context run;
    voip_run(run);
    const std::string out = rewrite_udp(run, kInvite);
    ASSERT_EQ(out.size(), kInvite.size());
    for (const char* original : kOriginals)
        EXPECT_EQ(out.find(original), std::string::npos) << original << "\n" << out;
    // Methods, header names, parameters that carry protocol meaning, SDP keywords stay.
    for (const char* kept :
         {"INVITE sip:", " SIP/2.0\r\nVia: SIP/2.0/UDP ",
          ";rport;ttl=16;received=", "\r\nMax-Forwards: 70\r\n", "\r\nTo: ", "\r\nFrom: \"",
          ";tag=", "\r\nCall-ID: ", "\r\nCSeq: 314159 INVITE\r\n",
          "\r\nContent-Length: 95\r\n\r\nv=0\r\no=", " IN IP4 ", "\r\nm=audio 49170 RTP/AVP 0\r\n"}) {
        EXPECT_NE(out.find(kept), std::string::npos) << kept << "\n" << out;
    }
    // The branch keeps its length and takes the branch family's marker.
    const std::size_t branch = out.find(";branch=") + 8;
    // The 8 is the length of ";branch=", so the comparison starts at the first byte of the value,
    // where "z9hG4b" stood before the rewrite.
    EXPECT_EQ(out.substr(branch, 6), "branch");
    // One host, one pseudonym, wherever it stands.
    const auto host = pktveil_lookup_or_create_text_mapping(run, "hostname:sip-line", "atlanta.example.com");
    ASSERT_TRUE(host);
    // The lookup goes through the same "hostname:sip-line" family as the rewriter. If the From
    // line had been mapped under another family, the lookup would yield a different pseudonym and
    // this search would fail.
    EXPECT_NE(out.find("@" + *host + ">;tag="), std::string::npos) << out;
}

TEST(SipLines, TwoMessagesInOnePayload) {
    pktveil_run_context run;
    voip_run(run);
    // The second request follows the SDP of the first with no separator, and its names occur
    // nowhere in kInvite, so a hit in the loop below can only come from the second message.
    const std::string second =
        "BYE sip:carol@chicago.example.com SIP/2.0\r\nFrom: <sip:dave@denver.example.com>;tag=88\r\n"
        "Call-ID: zz9911@denver.example.com\r\nContent-Length: 0\r\n\r\n";
    const std::string out = rewrite_udp(run, kInvite + second);
    for (const char* original : {"carol", "chicago", "dave", "denver", "zz9911"}) {
        EXPECT_EQ(out.find(original), std::string::npos) << original << "\n" << out;
    }
    // The CRLF before BYE is the end of the last SDP line, so this also shows that the border
    // between the two messages has not moved.
    EXPECT_NE(out.find("\r\nBYE sip:"), std::string::npos);
}

TEST(SipLines, LineKinds) {
    pktveil_run_context run;
    voip_run(run);
    const std::string message =
        "SIP/2.0 200 OK\r\n"
        "To: sip:erin@eugene.example.com\r\n"  // a bare URI: taken as a request URI
        "X-Route-Info: first.example.com,\r\n"
        "  second.example.com\r\n"  // folded: the generic rewriter
        "Authorization: Digest username=\"frank\", realm=\"fresno.example.com\", nonce=\"84a4cc6f\", "
        "uri=\"sip:fresno.example.com\", response=\"7587245234b3434cc3412213e5f113a5432\"\r\n"
        "History-Info: \"Grace\" <sip:grace@gary.example.com>;index=1\r\n"
        "P-Charging-Vector: "
        "icid-value=1234bc9876e;icid-generated-at=192.0.2.10;orig-ioi=home1.example.net\r\n"
        "Content-Length: 0\r\n\r\n";
    const std::string out = rewrite_udp(run, message);
    for (const char* original : {"erin", "eugene", "first.example", "second.example", "frank", "fresno",
                                 "Grace", "grace", "gary", "1234bc9876e", "192.0.2.10", "home1"}) {
        // "Grace" and "grace" are separate checks: one is the display name, the other the user
        // part of the URI on the same History-Info line.
        EXPECT_EQ(out.find(original), std::string::npos) << original << "\n" << out;
    }
    // Names and separators stay; values of parameters with no protocol meaning (nonce, index) are
    // opaque to the header-block sweep and take identifier pseudonyms.
    for (const char* kept :
         {"SIP/2.0 200 OK\r\n", "Digest username=\"", "\", nonce=\"", ">;index=", "\r\n  "}) {
        EXPECT_NE(out.find(kept), std::string::npos) << kept << "\n" << out;
    }
}

TEST(SipLines, SubscriberNumbersTakeTheTelecomPseudonyms) {
    pktveil_run_context run;
    voip_run(run);
    // A 15-digit number the telecom patchers met as an MSISDN stays one.
    const auto long_msisdn = pktveil_lookup_or_create_msisdn_mapping(run, "491711234567890");
    ASSERT_TRUE(long_msisdn);
    // This IMSI has 15 digits, as has 491711234567890 below, so length alone can't tell the two
    // kinds apart. The MSISDN mapping made above, before the rewrite, is what settles the second
    // number; without it the check on long_msisdn would have nothing to rest on.
    const std::string imsi = "001010123456789";
    const std::string realm = "@ims.mnc001.mcc001.3gppnetwork.org";
    const std::string message =
        "REGISTER sip:ims.mnc001.mcc001.3gppnetwork.org SIP/2.0\r\n"
        "From: <sip:" + imsi + realm + ">;tag=77\r\n"
        "To: <sip:+491711234567" + realm + ">\r\n"
        "P-Asserted-Identity: <tel:+491711234567>, <sip:491711234567890" + realm + ">\r\n"
        "Authorization: Digest username=\"" + imsi + realm + "\", realm=\"ims.example.test\", "
        "nonce=\"84a4cc6f\"\r\n"
        "Content-Length: 0\r\n\r\n";
    const std::string out = rewrite_udp(run, message);
    ASSERT_EQ(out.size(), message.size());
    const auto imsi_pseudonym = pktveil_lookup_or_create_imsi_mapping(run, imsi);
    // The key is the digits without the plus sign. In the message the plus stays in front of the
    // pseudonym, which is why the check below adds it back.
    const auto msisdn_pseudonym = pktveil_lookup_or_create_msisdn_mapping(run, "491711234567");
    ASSERT_TRUE(imsi_pseudonym && msisdn_pseudonym);
    // Every occurrence of a number carries the pseudonym the telecom identities give it.
    const auto count = [&](const std::string& s) {
        std::size_t n = 0;
        // The search resumes one byte after each hit, so overlapping matches are counted too.
        for (std::size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(imsi), 0u) << out;
    EXPECT_EQ(count("<sip:" + *imsi_pseudonym + "@"), 1u) << out;
    EXPECT_EQ(count("username=\"" + *imsi_pseudonym + "@"), 1u) << out;
    // The two hits are the sip: URI in To and the tel: URI in P-Asserted-Identity; both URI
    // schemes must lead to the same MSISDN pseudonym.
    EXPECT_EQ(count("+" + *msisdn_pseudonym), 2u) << out;
    EXPECT_EQ(count("<sip:" + *long_msisdn + "@"), 1u) << out;
    // The network labels occur five times in the message: in the request URI, From, To,
    // P-Asserted-Identity and the Digest user name.
    EXPECT_EQ(count("mnc001.mcc001"), 0u) << out;
}

TEST(SipLines, ViaForms) {
    pktveil_run_context run;
    voip_run(run);
    // The first Via holds two hops parted by a comma without a space, one with a bracketed IPv6
    // address and one with IPv4. The second uses "v", the compact name of Via, which must be
    // handled like the long form.
    const std::string message =
        "OPTIONS sip:x@h.example.com SIP/2.0\r\n"
        "Via: SIP/2.0/TCP [2001:db8:1::7]:5060;branch=z9hG4bKx1,SIP/2.0/UDP "
        "192.0.2.1:5060;rport=5061;maddr=192.0.2.2\r\n"
        "v: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKcompact\r\n"
        "Content-Length: 0\r\n\r\n";
    const std::string out = rewrite_udp(run, message);
    for (const char* original :
         {"2001:db8:1::7", "192.0.2.1:", "192.0.2.2", "proxy.example", "z9hG4bKx1", "compact"}) {
        EXPECT_EQ(out.find(original), std::string::npos) << original << "\n" << out;
    }
    // Only the address between the brackets changes; the closing bracket and the port after it
    // stay.
    EXPECT_NE(out.find("]:5060;branch="), std::string::npos) << out;
    // Here rport carries a value, unlike in kInvite. The port number stays while the address in
    // the maddr parameter right after it is replaced.
    EXPECT_NE(out.find(";rport=5061;maddr="), std::string::npos) << out;
}

TEST(SipLines, BodyAndNonSipPayloads) {
    pktveil_run_context run;
    voip_run(run);
    const std::string message =
        "MESSAGE sip:h@h.example.com SIP/2.0\r\nContent-Length: 60\r\n\r\n"
        "reach me at id@192.0.2.15060 or urn:gsma:imei:35209900-176148-1\r\n";
    const std::string out = rewrite_udp(run, message);
    EXPECT_EQ(out.find("192.0.2.150"), std::string::npos) << out;
    EXPECT_EQ(out.find("35209900-176148-1"), std::string::npos) << out;
    EXPECT_NE(out.find("urn:gsma:imei:"), std::string::npos) << out;
    // H.248/M3UA packets, and a bare SDP body outside SIP, stay as they are.
    pktveil_test_packet m3ua(run, pktveil_test_udp_frame(5060, 5060, pktveil_test_bytes(kInvite)));
    m3ua.pkt.is_sip = 1;
    // Both flags are set, and the result must equal the input byte for byte, so this flag takes
    // precedence over is_sip. The call still returns true: leaving a packet alone is not a
    // failure.
    m3ua.pkt.is_h248_m3ua_bctp = 1;
    ASSERT_TRUE(pktveil_apply_sip_payload_token_rewrites(m3ua.pkt));
    EXPECT_EQ(m3ua.text().substr(42), kInvite);
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 198.51.100.7\r\nc=IN IP4 198.51.100.7\r\n";
    EXPECT_EQ(rewrite_udp(run, sdp, false), sdp);
}

TEST(SipLines, ContinuationSegment) {
    pktveil_run_context run;
    voip_run(run);
    // The tail of a message whose start lay in an earlier segment, then a new request.
    const std::string payload =
        "ser@bad.example.com>;tag=77aa\r\nContact: <sip:tom@10.1.2.3>\r\nContent-Length: 0\r\n\r\n"
        "BYE sip:tom@10.1.2.3 SIP/2.0\r\nFrom: <sip:ann@x.example.com>;tag=5\r\nContent-Length: 0\r\n\r\n";
    // The payload starts at 54 here: 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP without
    // options.
    pktveil_test_packet p(run, pktveil_test_tcp_frame(5060, 40000, pktveil_test_bytes(payload)));
    ASSERT_TRUE(pktveil_apply_sip_payload_token_rewrites(p.pkt));
    const std::string out = p.text().substr(54);
    // "bad.example" and "77aa" belong to a header line whose name and opening bracket are not in
    // this segment, so they must be found without knowing which header they came from.
    for (const char* original : {"bad.example", "77aa", "tom@", "10.1.2.3", "ann@"}) {
        EXPECT_EQ(out.find(original), std::string::npos) << original << "\n" << out;
    }
}

// A TCP segment held back as the packet loop holds it.
void hold_back(pktveil_run_context& run, pktveil_test_packet& p) {
    auto bp = std::make_unique<pktveil_buffered_packet>();
    bp->packet_number = p.pkt.packet_number;
    // The record is copied after the rewrite, so it holds the bytes as rewritten so far, while
    // original_bytes carries the bytes as read. The copy is needed because the test packet is
    // destroyed at the end of each loop turn, and later segments still have to reach this one
    // through the run.
    bp->rec = pktveil_record_copy(*p.rec);
    bp->original_bytes = p.pkt.original_bytes;
    bp->original_len = p.pkt.original_len;
    bp->modified = p.pkt.modified;
    run.loop->buffered_packets.push_back(std::move(bp));
}

std::string held_payload(pktveil_run_context& run, std::uint32_t frame) {
    // The result of the lookup is dereferenced unchecked, so the frame must be one that hold_back
    // has stored. Read the payload only after the last segment has gone through, since a later one
    // can still change bytes held here.
    const std::span<std::uint8_t> b = pktveil_record_bytes(*pktveil_find_buffered_packet(run, frame)->rec);
    return std::string(reinterpret_cast<const char*>(b.data()) + 54, b.size() - 54);
}

TEST(SipLines, TcpFlowTheEngineDoesNotReassemble) {
    pktveil_run_context run;
    voip_run(run);
    // One INVITE cut into three segments, two of them inside values (the Call-ID and a host name).
    const std::size_t cut1 = kInvite.find("e66710") + 2;
    const std::size_t cut2 = kInvite.find("pc33.atlanta", cut1) + 6;
    const std::string parts[] = {kInvite.substr(0, cut1), kInvite.substr(cut1, cut2 - cut1),
                                 kInvite.substr(cut2)};
    std::uint32_t seq = 1000;
    for (std::uint32_t i = 0; i < 3; ++i) {
        pktveil_test_packet p(run, pktveil_test_tcp_frame(40000, 6060, pktveil_test_bytes(parts[i]), seq),
                              i + 1);
        ASSERT_TRUE(pktveil_apply_sip_payload_token_rewrites(p.pkt));
        hold_back(run, p);
        // Each sequence number is the previous one plus the payload length, so the segments join
        // without gap or overlap.
        seq += static_cast<std::uint32_t>(parts[i].size());
    }
    const std::string out = held_payload(run, 1) + held_payload(run, 2) + held_payload(run, 3);
    ASSERT_EQ(out.size(), kInvite.size());
    for (const char* original : kOriginals)
        EXPECT_EQ(out.find(original), std::string::npos) << original << "\n" << out;
    // The Call-ID cut in two reads as the pseudonyms of its whole parts, not of the pieces.
    const std::string* local = pktveil_text_mapping_find(run, "identifier:sip-line", "a84b4c76e66710");
    const std::string* host = pktveil_text_mapping_find(run, "hostname:sip-line", "pc33.atlanta.example.com");
    // Both values must already be mapped in whole by the rewrite. Had the pieces been mapped one
    // by one, the whole Call-ID part would have no entry and the pointer would be null.
    ASSERT_TRUE(local != nullptr && host != nullptr);
    EXPECT_NE(out.find("Call-ID: " + *local + "@" + *host + "\r\n"), std::string::npos) << out;
}

TEST(SipLines, FollowedFlowRewritesEachMessageOnce) {
    pktveil_run_context run;
    voip_run(run);
    // A whole message in one segment of a flow the engine does not reassemble: the flow rewrites it,
    // and no later pass takes its pseudonyms for originals.
    pktveil_test_packet p(run, pktveil_test_tcp_frame(40000, 6060, pktveil_test_bytes(kInvite), 5000));
    ASSERT_TRUE(pktveil_apply_sip_payload_token_rewrites(p.pkt));
    const std::string out = p.text().substr(54);
    ASSERT_EQ(out.size(), kInvite.size());
    for (const char* original : kOriginals)
        EXPECT_EQ(out.find(original), std::string::npos) << original << "\n" << out;
    const std::string* host = pktveil_text_mapping_find(run, "hostname:sip-line", "atlanta.example.com");
    const std::string* tag = pktveil_text_mapping_find(run, "identifier:sip-line", "1928301774");
    ASSERT_TRUE(host != nullptr && tag != nullptr);
    // The loop above can't notice a second pass, since the originals are gone either way. This
    // exact text can: a pseudonym mapped once more would no longer equal the one stored for the
    // original.
    EXPECT_NE(out.find("@" + *host + ">;tag=" + *tag + "\r\n"), std::string::npos) << out;
}

TEST(SipLines, OneTagOnePseudonymInsideAndOutsideUris) {
    pktveil_run_context run;
    voip_run(run);
    add_rule(run, "Record-Route", PKTVEIL_SIP_HANDLER_URI_ROUTE_LIKE);
    // The tag stands once as ftag inside a URI and once as a header parameter after the closing
    // bracket. The Call-ID starts with a number that shares its first eight digits, 41302823, but
    // is a different value.
    const std::string message =
        "SUBSCRIBE sip:192.0.2.7 SIP/2.0\r\n"
        "Record-Route: <sip:mo@192.0.2.9;lr;ftag=4130282331>\r\n"
        "From: <tel:0598765432100>;tag=4130282331\r\n"
        "Call-ID: 4130282328_46852536@192.0.2.7\r\n"
        "Content-Length: 0\r\n\r\n";
    const std::string out = rewrite_udp(run, message);
    ASSERT_EQ(out.size(), message.size());
    const std::size_t ftag = out.find(";ftag=") + 6;
    const std::size_t tag = out.find(">;tag=") + 6;
    EXPECT_EQ(out.find("4130282331"), std::string::npos) << out;
    // Both offsets skip a six-byte prefix, and 10 is the length of the tag, so the two whole
    // pseudonyms are compared.
    EXPECT_EQ(out.substr(ftag, 10), out.substr(tag, 10)) << out;
}

TEST(SipHeaderNames, RestoredFromTheBytesAsRead) {
    pktveil_run_context run;
    voip_run(run);
    const std::string message = "SIP/2.0 180 Ringing\r\nCall-ID: 1\r\nContent-Length: 0\r\n\r\n";
    pktveil_test_packet p(run, pktveil_test_udp_frame(5060, 5060, pktveil_test_bytes(message)));
    // A scanner took a header name for a value.
    std::memcpy(p.pkt.data + 42 + 21, "Xall-QQ", 7);
    const std::string long_name(41, 'A');
    ASSERT_TRUE(pktveil_restore_sip_header_names_from_original(p.pkt));
    EXPECT_EQ(p.text().substr(42), message);
    // Names of other lengths, and names longer than 40 bytes, are never restored.
    const std::string with_long = "SIP/2.0 180 Ringing\r\n" + long_name + ": 1\r\n\r\n";
    pktveil_test_packet q(run, pktveil_test_udp_frame(5060, 5060, pktveil_test_bytes(with_long)));
    // The name is 41 bytes long, one over the limit. The damaged first byte must still be there
    // after the call, which nevertheless returns true.
    q.pkt.data[42 + 21] = 'B';
    ASSERT_TRUE(pktveil_restore_sip_header_names_from_original(q.pkt));
    EXPECT_EQ(q.pkt.data[42 + 21], 'B');
}

TEST(SipFieldPredicates, OwnedAndSafeFields) {
    struct row {
        const char* abbrev;
        bool packet_level;
        bool safe_direct;
    };
    // No row is true in both columns: a field is left to the packet-level rewrite, may be replaced
    // directly, or is neither. "sip" counts by itself but "sipx.from" does not, so the protocol
    // name has to match as a whole and not merely as leading letters.
    const row rows[] = {
        {"sip.from.host", false, true},
        {"sip.P-Charging-Vector", true, false},
        {"dns.qry.name", false, false},
        {"sip.to.display.info", false, true},
        {"sdp.owner.address", false, false},
        {"sdp.media", true, false},
        {"sip", true, false},
        {"sipx.from", false, false},
        {"", false, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(pktveil_field_uses_packet_level_sip_rewrite(r.abbrev), r.packet_level) << r.abbrev;
        EXPECT_EQ(pktveil_field_is_safe_direct_sip_text(r.abbrev), r.safe_direct) << r.abbrev;
    }
}

}  // namespace
