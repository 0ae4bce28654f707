// The packet loop's own pieces: the RADIUS attribute walk, tree queries on dissected packets and the
// frame numbers of a TCP reassembly.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pipeline/dissect_helpers.h"
#include "pipeline/packet_loop.h"
#include "platform/engine.h"
#include "platform/field_tree.h"

namespace {

// A RADIUS message at offset p of a packet: 20-byte header, then the given attribute bytes.
std::vector<std::uint8_t> radius_at(std::size_t p, const std::vector<std::uint8_t>& attrs, int declared = -1,
                                    std::size_t trailing = 0) {
    // The filler puts the message at offset p, so a walk that forgot to add p would report wrong
    // offsets. The first attribute's value always begins at p + 22: 20 bytes of header, then type
    // and length.
    std::vector<std::uint8_t> bytes(p, 0xee);
    // A negative declared length means the true one. Any other value goes into the header as
    // given, so a test can make it disagree with the bytes present. Trailing bytes are never
    // counted in it.
    const std::size_t length = declared >= 0 ? static_cast<std::size_t>(declared) : 20 + attrs.size();
    bytes.push_back(1);   // Access-Request
    bytes.push_back(7);   // identifier
    // The length is stored high byte first, as network order requires.
    bytes.push_back(static_cast<std::uint8_t>(length >> 8));
    bytes.push_back(static_cast<std::uint8_t>(length));
    bytes.insert(bytes.end(), 16, 0xab);   // authenticator
    bytes.insert(bytes.end(), attrs.begin(), attrs.end());
    bytes.insert(bytes.end(), trailing, 0);
    return bytes;
}

// One message for the walk: p is where the message starts within bytes, and expected holds value
// offsets counted from the start of bytes, not from the message.
struct radius_case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t p;
    std::vector<pktveil_radius_attribute> expected;
};

// Compares in order, so the same attributes in another sequence don't match. The size check comes
// first and keeps b[i] in range.
bool same(const std::vector<pktveil_radius_attribute>& a, const std::vector<pktveil_radius_attribute>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].value_start != b[i].value_start || a[i].value_length != b[i].value_length) {
            return false;
        }
    }
    return true;
}

TEST(RadiusAttributeWalk, TableOfMessages) {
    // The length byte of an attribute counts the type and length bytes too, so 7 stands for 2 plus
    // the five letters. An empty value therefore has length 2, the lowest that lets the walk move
    // on.
    const std::vector<std::uint8_t> user = {1, 7, 'a', 'l', 'i', 'c', 'e'};         // User-Name "alice"
    const std::vector<std::uint8_t> nas_ip = {4, 6, 192, 0, 2, 1};                  // NAS-IP-Address
    const std::vector<std::uint8_t> empty_user = {1, 2};                            // empty value
    std::vector<std::uint8_t> two = user;
    two.insert(two.end(), nas_ip.begin(), nas_ip.end());
    std::vector<std::uint8_t> bad_len = {1, 1, 'x', 'y'};                           // length below 2
    // The second attribute claims 40 bytes when only 4 remain, counting its own type and length.
    // The one before it must still be reported.
    std::vector<std::uint8_t> overrun = {4, 6, 192, 0, 2, 1, 31, 40, '1', '2'};     // second runs past the end
    std::vector<std::uint8_t> with_empty = empty_user;
    with_empty.insert(with_empty.end(), nas_ip.begin(), nas_ip.end());

    // In the first row the header fills 42 to 61, the first attribute starts at 62 and its value
    // at 64, 5 long; the next starts at 69, so its value is at 71. In the row declaring 20 + 7,
    // the second attribute is present in the bytes but outside the declared message, so it isn't
    // listed. The last two rows lack a full 20-byte header at p, and the walk must return nothing
    // without reading past the end.
    const std::vector<radius_case> cases = {
        {"two attributes at payload offset 42", radius_at(42, two), 42, {{1, 64, 5}, {4, 71, 4}}},
        {"attribute at offset 0", radius_at(0, nas_ip), 0, {{4, 22, 4}}},
        {"empty value still listed", radius_at(8, with_empty), 8, {{1, 30, 0}, {4, 32, 4}}},
        {"length byte below 2 ends the walk", radius_at(0, bad_len), 0, {}},
        {"attribute running past the message ends the walk", radius_at(0, overrun), 0, {{4, 22, 4}}},
        {"declared length under 20", radius_at(0, user, 19), 0, {}},
        {"declared length past the packet", radius_at(0, user, 200), 0, {}},
        {"message of only a header", radius_at(0, {}), 0, {}},
        {"declared length shorter than the bytes", radius_at(0, two, 20 + 7, 3), 0, {{1, 22, 5}}},
        {"one byte left before the end", radius_at(0, {4, 6, 192, 0, 2, 1, 9}), 0, {{4, 22, 4}}},
        {"payload offset beyond the bytes", radius_at(0, user), 500, {}},
        {"header cut short", std::vector<std::uint8_t>(30, 0), 20, {}},
    };
    for (const radius_case& c : cases) {
        // The comparison yields only true or false, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same(pktveil_walk_radius_attributes(c.bytes, c.p), c.expected));
    }
}

// An HTTP request split over two TCP segments, then a lone segment of another connection.
std::vector<std::uint8_t> tcp_segment(std::uint16_t sport, std::uint32_t seq, const std::string& payload) {
    std::vector<std::uint8_t> f = pktveil_test_hex("02005e10000202005e1000010800");
    // The IP total length covers both 20-byte headers and the payload but not the 14 Ethernet
    // bytes already in f.
    const std::size_t total = 20 + 20 + payload.size();
    const std::vector<std::uint8_t> ip = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                          0, 1, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 10, 198, 51, 100, 20};
    f.insert(f.end(), ip.begin(), ip.end());
    // The sequence number is written high byte first, and 0x50 gives a header of five 32-bit
    // words, 20 bytes, so the payload starts directly after it. The source port is a parameter
    // because it tells connections apart.
    const std::vector<std::uint8_t> tcp = {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport), 0, 80,
                                           static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                                           static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                           0, 0, 0, 1, 0x50, 0x18, 0x01, 0xf6, 0, 0, 0, 0};
    f.insert(f.end(), tcp.begin(), tcp.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Holds one dissector for the whole test, so successive calls to dissect see the same TCP stream
// and frames are numbered from 1. The returned tree belongs to that dissector and must not be
// freed by the test.
class LoopTreeQueries : public ::testing::Test {
protected:
    void SetUp() override {
        d_ = pktveil_scratch_dissector_new(pktveil_link_type::ethernet);
        ASSERT_TRUE(d_);
        for (const char* name : pktveil_loop_tree_field_names()) {
            const int id = pktveil_field_id(name);
            // Names the engine doesn't know are skipped, so the list may contain some that aren't
            // registered.
            if (pktveil_field_id_registered(id)) ids_.push_back(id);
        }
    }
    const epan_dissect* dissect(const std::vector<std::uint8_t>& bytes) {
        EXPECT_TRUE(pktveil_scratch_dissect(*d_, bytes, ids_));
        return pktveil_scratch_dissection(*d_);
    }
    pktveil_scratch_dissector_ptr d_;
    std::vector<int> ids_;
};

TEST_F(LoopTreeQueries, TreeHasField) {
    const epan_dissect* edt = dissect(pktveil_test_hex(k_dns_query_hex));
    EXPECT_TRUE(pktveil_tree_has_field(edt, "udp"));
    EXPECT_FALSE(pktveil_tree_has_field(edt, "tcp"));
    // A name that isn't a field at all gives false, the same answer as a field that is merely
    // absent from the packet.
    EXPECT_FALSE(pktveil_tree_has_field(edt, "no.such.field"));
    EXPECT_TRUE(pktveil_tree_has_field(edt, "frame.protocols"));
}

TEST_F(LoopTreeQueries, ReassemblyFrameNumbers) {
    // The text breaks off inside the Host line, so the first segment alone can't complete the
    // request and its tree has no tcp.segments.
    const std::string first = "GET /index.html HTTP/1.1\r\nHost: www.exa";
    const std::string second = "mple.test\r\nAccept: */*\r\n\r\n";
    const epan_dissect* edt = dissect(tcp_segment(41000, 1000, first));
    EXPECT_FALSE(pktveil_tree_has_field(edt, "tcp.segments"));
    // Without a reassembly the result is just the frame number passed in.
    EXPECT_EQ(pktveil_collect_frame_numbers_for_abbrev(edt, 1), (std::vector<std::uint32_t>{1}));
    // The first part is 39 bytes long, so this segment starts at 1039, exactly where the first
    // ended. A gap in the sequence would keep the two from being joined.
    edt = dissect(tcp_segment(41000, 1000 + static_cast<std::uint32_t>(first.size()), second));
    ASSERT_TRUE(pktveil_tree_has_field(edt, "tcp.segments"));
    EXPECT_TRUE(pktveil_tree_has_field(edt, "http"));
    EXPECT_EQ(pktveil_collect_frame_numbers_for_abbrev(edt, 2), (std::vector<std::uint32_t>{1, 2}));
    // The current frame is added once, and frame number 0 never.
    EXPECT_EQ(pktveil_collect_frame_numbers_for_abbrev(edt, 0), (std::vector<std::uint32_t>{1, 2}));
    // Frame 9 took no part in the reassembly but is passed as the current frame, so it is added
    // after the contributing frames.
    EXPECT_EQ(pktveil_collect_frame_numbers_for_abbrev(edt, 9), (std::vector<std::uint32_t>{1, 2, 9}));
}

}  // namespace
