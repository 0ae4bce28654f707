// Dissection of a whole input: provider accessors, frame data between packets, priming after every
// reset, reassembly across records, and packet comments surviving the engine's block handling.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/engine_test_env.h"
#include "platform/pcapng_bytes.h"
#include "platform/session.h"

#include <wireshark.h>

#include <epan/proto.h>
#include <wiretap/wtap.h>

namespace {

namespace pb = pcapng_bytes;

// Ethernet / IPv4 / TCP 40000 -> 80 with the given sequence number and payload (checksums zero).
std::vector<std::uint8_t> tcp_frame(std::uint32_t seq, const std::string& payload) {
    // Destination address, source address, then type 0x0800 for IPv4.
    std::vector<std::uint8_t> f = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0x08, 0x00};
    // Two headers of 20 bytes without options, plus the payload: the 28 bytes of k_part1 give 68,
    // and 82 with the Ethernet header.
    const auto ip_len = static_cast<std::uint16_t>(20 + 20 + payload.size());
    const std::vector<std::uint8_t> ip = {0x45, 0x00, static_cast<std::uint8_t>(ip_len >> 8),
                                          static_cast<std::uint8_t>(ip_len), 0x00, 0x01, 0x40, 0x00, 0x40, 0x06,
                                          0x00, 0x00, 192, 168, 7, 1, 192, 168, 7, 2};
    f.insert(f.end(), ip.begin(), ip.end());
    // Network byte order, unlike the little-endian blocks around it: 0x9c40 is port 40000 and
    // 0x0050 is port 80. The 0x50 stands for a header of five words, and 0x18 sets PSH and ACK.
    const std::vector<std::uint8_t> tcp = {0x9c, 0x40, 0x00, 0x50,
                                           static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                                           static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                           0, 0, 0, 1, 0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0};
    f.insert(f.end(), tcp.begin(), tcp.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The split falls inside the name of the Host header, so neither segment holds it whole and
// http.host can come only from the reassembled request.
const std::string k_part1 = "GET /index.html HTTP/1.1\r\nHo";
const std::string k_part2 = "st: www.example.test\r\n\r\n";

std::string write_input(const std::string& name) {
    std::vector<std::uint8_t> file;
    pb::shb(file, {});
    // Option 2 names the interface; option 9 with value 6 sets microsecond timestamps, so the two
    // packets lie at 1.0 and 1.5 seconds.
    pb::idb(file, 1, {pb::text_option(2, "eth-test0"), {9, {6}}});
    pb::epb(file, 0, 1000000, tcp_frame(1000, k_part1),
            {pb::text_option(1, "first comment"), pb::text_option(1, "second comment")});
    // The sequence number goes on exactly where the first payload ends, 1000 + 28 = 1028; a gap
    // would keep the two parts from being joined.
    pb::epb(file, 0, 1500000, tcp_frame(1000 + static_cast<std::uint32_t>(k_part1.size()), k_part2), {});
    const std::string path = ::testing::TempDir() + "pktveil_session_" + name + ".pcapng";
    EXPECT_TRUE(pb::write_file(path, file));
    return path;
}

// The array belongs to the tree of the current frame, so it must not be used after a reset. It may
// be null when the frame lacks the field.
GPtrArray* finfos(pktveil_platform_session& s, const char* abbrev) {
    return proto_get_finfo_ptr_array(pktveil_session_tree(s), pktveil_field_id(abbrev));
}

// Reports a missing field as "<absent>", which keeps it distinct from a field that is present with
// an empty text.
std::string first_value(pktveil_platform_session& s, const char* abbrev) {
    GPtrArray* all = finfos(s, abbrev);
    if (all == nullptr || all->len == 0) return "<absent>";
    auto* fi = static_cast<field_info*>(g_ptr_array_index(all, 0));
    // With a null allocator the text belongs to the caller, so it is copied into the string and
    // then released with g_free.
    char* text = fvalue_to_string_repr(nullptr, &fi->value, FTREPR_DISPLAY, BASE_NONE);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

// Runs both packets through one session and checks what has to last between them: the primed list,
// the time of the previous frame and the first half of the HTTP request.
TEST(Session, DissectsInputInOrderWithFrameDataAndComments) {
    const std::string path = write_input("order");
    pktveil_platform_session s;
    int err = 0;
    std::string info;
    ASSERT_TRUE(pktveil_session_open_input(s, path.c_str(), err, info)) << info;
    EXPECT_EQ(s.file_type, pktveil_pcapng_file_type());
    ASSERT_TRUE(pktveil_session_new_epan(s));
    ASSERT_TRUE(pktveil_session_new_dissection(s));

    const char* const names[] = {"ip.src",   "frame.comment", "frame.interface_name", "frame.time_delta",
                                 "http.host", "tcp.segments", "frame.cap_len"};
    std::vector<int> ids;
    for (const char* n : names) {
        ids.push_back(pktveil_field_id(n));
        ASSERT_TRUE(pktveil_field_id_registered(ids.back())) << n;
        pktveil_mark_field_referenced(ids.back());
    }
    // Primed once, before the first packet. The second frame finds its fields only if the session
    // restores the marks after the reset.
    pktveil_session_prime(s, ids);

    auto rec = pktveil_record_new();
    std::int64_t offset = 0;
    std::uint32_t cum_bytes = 0;
    std::uint32_t frame = 0;
    std::vector<std::string> hosts;
    // The body runs once: frame 1 reads and dissects frame 2 inside the block further down, and
    // the next read here meets the end of the file.
    while (pktveil_reader_read(*s.reader, *rec, err, info, offset)) {
        ASSERT_TRUE(pktveil_process_new_idbs_for_wtap(nullptr, *s.reader, nullptr, err, info));
        ++frame;
        ASSERT_TRUE(pktveil_session_dissect(s, *rec, frame, offset, cum_bytes));
        ASSERT_NE(pktveil_session_tree(s), nullptr);
        ASSERT_NE(pktveil_session_frame_tvb(s), nullptr);
        EXPECT_EQ(first_value(s, "ip.src"), "192.168.7.1") << frame;   // primed again after each reset
        EXPECT_EQ(first_value(s, "frame.interface_name"), "eth-test0");
        GPtrArray* comments = finfos(s, "frame.comment");
        ASSERT_NE(comments, nullptr);
        EXPECT_EQ(comments->len, 2u);
        // Still "<absent>" for frame 1, as the header line is not complete yet. This has to be
        // read before the reset takes the tree away.
        hosts.push_back(first_value(s, "http.host"));
        pktveil_session_reset(s);
        EXPECT_EQ(pktveil_session_tree(s), nullptr);
        pktveil_session_after_dissect(s, cum_bytes);

        // The block is back in the record with its comments, owned by it alone.
        if (frame == 1) {
            wtap_block* block = pktveil_record_block(*rec);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(wtap_block_count_option(block, OPT_COMMENT), 2u);
            // The copy is taken before the next read, which reuses the same record. Its two
            // comments must still be there although the second packet has none.
            auto copy = pktveil_record_copy(*rec);   // a buffered copy outlives the next read
            ASSERT_TRUE(pktveil_reader_read(*s.reader, *rec, err, info, offset));
            EXPECT_EQ(wtap_block_count_option(pktveil_record_block(*copy), OPT_COMMENT), 2u);
            ++frame;
            ASSERT_TRUE(pktveil_session_dissect(s, *rec, frame, offset, cum_bytes));
            // 1.5 - 1.0 seconds, shown with nine decimals.
            EXPECT_EQ(first_value(s, "frame.time_delta"), "0.500000000");   // needs the previous frame
            EXPECT_NE(finfos(s, "tcp.segments"), nullptr);
            hosts.push_back(first_value(s, "http.host"));
            pktveil_session_reset(s);
            pktveil_session_after_dissect(s, cum_bytes);
        }
    }
    // A zero code means that the loop stopped at the end of the input and not on a read error.
    EXPECT_EQ(err, 0) << info;
    EXPECT_EQ(frame, 2u);
    EXPECT_EQ(hosts, (std::vector<std::string>{"<absent>", "www.example.test"}));
    // The running total counts whole frames, Ethernet header included: 82 + 78 = 160.
    EXPECT_EQ(cum_bytes, tcp_frame(0, k_part1).size() + tcp_frame(0, k_part2).size());
    // The record and the dissection are released while the reader is still open, and the file is
    // removed last.
    rec.reset();
    s.dissection.reset();
    s.reader.reset();
    std::remove(path.c_str());
}

// First calls the session functions with nothing opened, then gives up a frame halfway.
TEST(Session, ResetIsSafeWithoutDissectionAndFreesAHeldFrame) {
    pktveil_platform_session s;
    // With no frame held, both calls must simply return, so that cleanup code can run them
    // whatever state the session reached.
    pktveil_session_reset(s);
    std::uint32_t cum = 0;
    pktveil_session_after_dissect(s, cum);
    EXPECT_FALSE(pktveil_session_new_dissection(s));   // needs the engine session first
    auto rec = pktveil_record_new();
    // Without a dissection the call has to report failure instead of working on the empty record.
    EXPECT_FALSE(pktveil_session_dissect(s, *rec, 1, 0, 0));

    // A session freed in the middle of a frame (a failing run) gives the block back and leaks nothing.
    const std::string path = write_input("abandon");
    int err = 0;
    std::string info;
    ASSERT_TRUE(pktveil_session_open_input(s, path.c_str(), err, info));
    ASSERT_TRUE(pktveil_session_new_epan(s));
    ASSERT_TRUE(pktveil_session_new_dissection(s));
    std::int64_t offset = 0;
    ASSERT_TRUE(pktveil_reader_read(*s.reader, *rec, err, info, offset));
    // No reset follows, so at this point the dissection still holds the frame and the block of its
    // record.
    ASSERT_TRUE(pktveil_session_dissect(s, *rec, 1, offset, 0));
    // Freeing has to do the part of the reset that returns the block; the checks after it find the
    // block in the record with both comments.
    pktveil_session_free_dissection(s);
    ASSERT_NE(pktveil_record_block(*rec), nullptr);
    EXPECT_EQ(wtap_block_count_option(pktveil_record_block(*rec), OPT_COMMENT), 2u);
    rec.reset();
    s.reader.reset();
    std::remove(path.c_str());
}

}  // namespace
