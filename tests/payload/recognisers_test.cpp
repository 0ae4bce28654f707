// Protocol recognisers on byte-array payloads and frames.
#include "payload/recognisers.h"

#include <gtest/gtest.h>

#include "payload/payload_test_util.h"

namespace {

std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Recognisers, HeaderEnd) {
    struct row {
        std::string text;
        std::uint32_t start;
        std::uint32_t expected;
    };
    const row rows[] = {
        {"INVITE x\n\nbody", 0, 10},     // LF LF: two bytes after the first LF
        {"A: b\r\n\r\nbody", 0, 8},      // CR LF CR LF
        {"A: b\r\n\r\nC\n\nDD", 8, 11},  // from a later start
        {"ab\n", 0, 0},                  // fewer than four bytes
        {"abcdef", 4, 0},                // start + 3 not below the length
        {"A: b\r\nC: d\r\n", 0, 0},      // no blank line
        {"ab\n\n", 0, 0},                // the blank line must leave i + 3 inside
    };
    for (const row& r : rows) {
        EXPECT_EQ(pktveil_find_text_header_end(span_of(r.text), r.start), r.expected) << r.text;
    }
}

TEST(Recognisers, TextSignature) {
    const std::string t = "xxSIP/2.0 200 OK";
    EXPECT_TRUE(pktveil_payload_has_text_signature(span_of(t), 0, 16, "SIP/2.0"));
    EXPECT_TRUE(pktveil_payload_has_text_signature(span_of(t), 2, 9, "SIP/2.0"));
    EXPECT_FALSE(pktveil_payload_has_text_signature(span_of(t), 2, 8, "SIP/2.0"));  // must lie wholly inside
    EXPECT_FALSE(pktveil_payload_has_text_signature(span_of(t), 3, 16, "SIP/2.0"));
    EXPECT_FALSE(pktveil_payload_has_text_signature(span_of(t), 0, 16, ""));
    EXPECT_FALSE(pktveil_payload_has_text_signature(span_of(t), 9, 9, "S"));
    EXPECT_FALSE(pktveil_payload_has_text_signature(span_of(t), 0, 99, "SIP"));  // range past the bytes
}

TEST(Recognisers, MarkerAtLineBoundary) {
    const std::vector<std::string> markers = {"INVITE sip:", "SIP/2.0 "};
    const pktveil_marker_index index = pktveil_build_marker_index(markers);
    struct row {
        std::string text;
        bool found;
        std::uint32_t offset;
    };
    const row rows[] = {
        {"INVITE sip:a@b SIP/2.0\r\n", true, 0},
        {"xINVITE sip:a@b", false, 0},                   // preceded by a letter
        {std::string("\0INVITE sip:a@b", 15), true, 1},  // preceded by a binary byte
        {"\x0bSIP/2.0 200", true, 1},                    // VT is no white space: a binary byte
        {" SIP/2.0 200", false, 0},                      // a blank is no boundary
        {"junk\r\nSIP/2.0 200 OK", true, 6},
        {"a\nSIP/2.0 1\nINVITE sip:x", true, 2},  // lowest offset wins
        {"", false, 0},
    };
    for (const row& r : rows) {
        std::uint32_t at = 99;
        EXPECT_EQ(pktveil_find_any_text_marker_offset(span_of(r.text), markers, &at), r.found) << r.text;
        if (r.found) {
            EXPECT_EQ(at, r.offset) << r.text;
        }
        // With the index built once, the same answer.
        at = 99;
        EXPECT_EQ(pktveil_find_indexed_text_marker_offset(span_of(r.text), markers, index, &at), r.found) << r.text;
        if (r.found) {
            EXPECT_EQ(at, r.offset) << r.text;
        }
    }
    // At equal offsets the earlier marker of the list wins; an empty marker never matches.
    const std::vector<std::string> overlapping = {"", "SIP", "SIP/2.0"};
    std::uint32_t at = 99;
    ASSERT_TRUE(pktveil_find_any_text_marker_offset(span_of(std::string("SIP/2.0")), overlapping, &at));
    EXPECT_EQ(at, 0u);
}

TEST(Recognisers, PacketLooksLikeSipBySignature) {
    pktveil_run_context run;
    pktveil_test_sip_lists(run);
    // A TCP segment starting inside a message body, the start line further in.
    pktveil_test_packet mid(
        run, pktveil_test_tcp_frame(5060, 40000, pktveil_test_bytes("=0\r\n\r\nSIP/2.0 200 OK\r\n")));
    EXPECT_TRUE(pktveil_packet_looks_like_sip(mid.pkt));
    pktveil_test_packet none(run,
                             pktveil_test_udp_frame(5060, 5060, pktveil_test_bytes("HTTP/1.1 200 OK\r\n")));
    EXPECT_FALSE(pktveil_packet_looks_like_sip(none.pkt));
    run.sip_payload_rewrites = false;
    EXPECT_FALSE(pktveil_packet_looks_like_sip(mid.pkt));
    // Needles over the whole packet, at a line boundary (here after the binary UDP header).
    run.sip_payload_rewrites = true;
    pktveil_test_packet req(
        run, pktveil_test_udp_frame(5060, 5060, pktveil_test_bytes("INVITE sip:bob@b.test SIP/2.0\r\n")));
    std::uint32_t at = 0;
    ASSERT_TRUE(pktveil_find_sip_payload_offset_anywhere(req.pkt, &at));
    EXPECT_EQ(at, 42u);
}

// The rules' needle index stands for the list only while it was built from it: a list set or changed
// without its index is searched as it now is, not through a stale index.
TEST(Recognisers, SipNeedleSearchFollowsTheList) {
    pktveil_run_context run;
    pktveil_test_sip_lists(run);
    pktveil_rules_state& rules = *run.rules;
    const std::string text = "xx\nBYE sip:a@b SIP/2.0\r\n";
    const std::span<const std::uint8_t> bytes = span_of(text);
    struct row {
        std::vector<std::string> needles;
        bool index_built;
        bool found;
    };
    const row rows[] = {
        {{"INVITE sip:", "BYE sip:"}, true, true},
        {{"INVITE sip:", "BYE sip:"}, false, true},  // no index: the list is indexed by the search
        {{"INVITE sip:"}, true, false},
        {{}, true, false},
    };
    for (const row& r : rows) {
        rules.sip_payload_needles = r.needles;
        if (r.index_built) rules.sip_payload_needle_index = pktveil_build_marker_index(r.needles);
        std::uint32_t at = 0;
        EXPECT_EQ(pktveil_find_sip_needle_offset(run, bytes, &at), r.found) << r.needles.size();
        if (r.found) {
            EXPECT_EQ(at, 3u);
        }
        rules.sip_payload_needle_index = {};
    }
    // A list grown since its index was built is searched in full.
    rules.sip_payload_needles = {"INVITE sip:", "BYE sip:"};
    rules.sip_payload_needle_index = pktveil_build_marker_index(std::vector<std::string>{"INVITE sip:"});
    std::uint32_t at = 0;
    EXPECT_TRUE(pktveil_find_sip_needle_offset(run, bytes, &at));
    EXPECT_EQ(at, 3u);
}

TEST(Recognisers, SipHeaderBlock) {
    pktveil_run_context run;
    pktveil_test_sip_lists(run);
    struct row {
        std::string text;
        bool expected;
    };
    const row rows[] = {
        {"INVITE sip:a@b.test SIP/2.0\r\nVia: x\r\n\r\n", true},
        {"xx INVITE junk\r\nCall-ID: 1\r\n\r\n", true},  // a header line before the blank line
        {"xx INVITE junk\r\nX-Other: 1\r\n\r\n", false},
        {"INVITE sip:a@b.test SIP/2.0\r\nVia: x\r\n", false},  // no blank line
        {"\r\nVia: x\r\n\r\n", false},                         // empty first line
        {"ab", false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(pktveil_range_looks_like_sip_message(run, span_of(r.text), 0,
                                                       static_cast<std::uint32_t>(r.text.size())),
                  r.expected)
            << r.text;
    }
    run.rules->sip_line_prefixes.clear();
    EXPECT_FALSE(pktveil_range_looks_like_sip_message(run, span_of(rows[0].text), 0,
                                                      static_cast<std::uint32_t>(rows[0].text.size())));
}

TEST(Recognisers, SipMessageStart) {
    pktveil_run_context run;
    struct row {
        bool prefixes;
        std::string text;
        bool found;
        std::uint32_t offset;
    };
    const row rows[] = {
        {false, "\x01\x02INVITE sip:a@b.test SIP/2.0\r\n", true, 2},   // the method before "SIP/2.0"
        {false, "INVITE sip:a@b.test SIP/2.0\r\n", true, 0},           // a start line at the start itself
        {false, "body\r\nINVITE sip:a@b.test SIP/2.0\r\n", false, 0},  // only the first line without prefixes
        {true, "body\r\nINVITE sip:a@b.test SIP/2.0\r\n", true, 6},    // a line prefix at a later line
        {true, "Via: SIP/2.0/UDP h\r\n", true, 0},                     // a prefix at the start
        {true, "no sip here\r\nat all\r\n", false, 0},
    };
    for (const row& r : rows) {
        if (r.prefixes) {
            pktveil_test_sip_lists(run);
        } else {
            run.rules->sip_line_prefixes.clear();
        }
        std::uint32_t at = 99;
        EXPECT_EQ(pktveil_select_sip_rewrite_start(run, span_of(r.text), 0,
                                                   static_cast<std::uint32_t>(r.text.size()), &at),
                  r.found)
            << r.text;
        if (r.found) {
            EXPECT_EQ(at, r.offset) << r.text;
        }
    }
}

TEST(Recognisers, Radius) {
    pktveil_run_context run;
    const std::vector<std::uint8_t> body(20, 0);
    EXPECT_TRUE(pktveil_packet_looks_like_radius(
        pktveil_test_packet(run, pktveil_test_udp_frame(1645, 40000, body)).pkt));
    EXPECT_TRUE(pktveil_packet_looks_like_radius(
        pktveil_test_packet(run, pktveil_test_udp_frame(40000, 1813, body)).pkt));
    EXPECT_FALSE(pktveil_packet_looks_like_radius(
        pktveil_test_packet(run, pktveil_test_tcp_frame(1812, 40000, body)).pkt));
    EXPECT_FALSE(pktveil_packet_looks_like_radius(
        pktveil_test_packet(run, pktveil_test_udp_frame(40000, 53, body)).pkt));
    // A frame cut inside the UDP header.
    std::vector<std::uint8_t> cut = pktveil_test_udp_frame(1812, 1812, body);
    cut.resize(14 + 20 + 3);
    EXPECT_FALSE(pktveil_packet_looks_like_radius(pktveil_test_packet(run, cut).pkt));
}

std::vector<std::uint8_t> diameter_header(std::uint32_t length, std::size_t size) {
    std::vector<std::uint8_t> d(size, 0);
    d[0] = 1;
    d[1] = static_cast<std::uint8_t>(length >> 16);
    d[2] = static_cast<std::uint8_t>(length >> 8);
    d[3] = static_cast<std::uint8_t>(length);
    return d;
}

TEST(Recognisers, Diameter) {
    pktveil_run_context run;
    const auto looks = [&](const std::vector<std::uint8_t>& frame) {
        return pktveil_packet_looks_like_diameter(pktveil_test_packet(run, frame).pkt);
    };
    EXPECT_TRUE(looks(pktveil_test_tcp_frame(40000, 3868, {})));
    EXPECT_FALSE(looks(pktveil_test_tcp_frame(40000, 40001, diameter_header(19, 20))));
    EXPECT_TRUE(looks(pktveil_test_tcp_frame(40000, 40001, diameter_header(20, 20))));
    EXPECT_FALSE(looks(pktveil_test_tcp_frame(40000, 40001, diameter_header(21, 20))));  // does not fit
    EXPECT_FALSE(looks(pktveil_test_tcp_frame(40000, 40001, diameter_header(20, 19))));
    EXPECT_TRUE(looks(pktveil_test_udp_frame(40000, 40001, diameter_header(32, 40))));
    EXPECT_TRUE(looks(pktveil_test_sctp_frame(3868, 40000, {})));
    EXPECT_TRUE(
        looks(pktveil_test_sctp_frame(2905, 2905, pktveil_test_sctp_data_chunk(diameter_header(20, 20)))));
    // A SACK chunk first, then the DATA chunk.
    std::vector<std::uint8_t> chunks = {3, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<std::uint8_t> data = pktveil_test_sctp_data_chunk(diameter_header(24, 24));
    chunks.insert(chunks.end(), data.begin(), data.end());
    EXPECT_TRUE(looks(pktveil_test_sctp_frame(2905, 2905, chunks)));
    // Not Diameter: user data that is no Diameter header, a chunk length below 4, a short DATA chunk, a
    // chunk running past the packet.
    EXPECT_FALSE(looks(
        pktveil_test_sctp_frame(2905, 2905, pktveil_test_sctp_data_chunk(std::vector<std::uint8_t>(20, 2)))));
    EXPECT_FALSE(looks(pktveil_test_sctp_frame(2905, 2905, {0, 3, 0, 2, 0, 0, 0, 0})));
    EXPECT_FALSE(looks(pktveil_test_sctp_frame(2905, 2905, {0, 3, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_FALSE(looks(pktveil_test_sctp_frame(2905, 2905, {0, 3, 0, 200, 0, 0, 0, 0})));
    EXPECT_FALSE(looks(pktveil_test_ipv4_frame(1, {8, 0, 0, 0}, diameter_header(20, 20))));
}

TEST(Recognisers, SctpUpperLayer) {
    pktveil_run_context run;
    pktveil_test_packet sctp(run,
                             pktveil_test_sctp_frame(2905, 2905, pktveil_test_sctp_data_chunk({1, 2, 3, 4})));
    EXPECT_FALSE(pktveil_packet_has_sctp_upper_layer_payload(sctp.pkt));
    sctp.pkt.has_upper_layer = 1;
    EXPECT_TRUE(pktveil_packet_has_sctp_upper_layer_payload(sctp.pkt));
    pktveil_test_packet udp(run, pktveil_test_udp_frame(5060, 5060, {1, 2}));
    udp.pkt.has_upper_layer = 1;
    EXPECT_FALSE(pktveil_packet_has_sctp_upper_layer_payload(udp.pkt));
}

}  // namespace
