// The packet loop over real capture files: the queue bound, output order and bytes, interface
// descriptions in place, and a read error that leaves nothing written.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/run.h"
#include "base/run_context.h"
#include "pipeline/packet_loop.h"
#include "platform/capture.h"
#include "platform/engine_test_env.h"
#include "platform/session.h"
#include "rules/rules.h"

namespace {

// Runs the packet loop over capture files from the fixtures directory and judges it by its
// counters, its buffer peak and the file it wrote. The fixture class opens the input, sets up the
// session and, if asked, a writer, runs the loop and closes the writer. Only then do the tests
// read the output back, record by record, and compare it with the input or with expected lists.
// The run context is a member of the fixture, so its counters and loop state can still be
// inspected after the run.
std::string fixture(const char* name) { return std::string(PKTVEIL_FIXTURES_DIR) + "/" + name; }

struct record_summary {
    bool packet = false;
    std::uint32_t interface = 0;
    std::vector<std::uint8_t> bytes;
};

// Failure to open is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value; the caller then gets an empty list.
std::vector<record_summary> read_all(const std::string& path, int* read_err = nullptr) {
    std::vector<record_summary> out;
    int err = 0;
    std::string info;
    pktveil_reader_ptr reader = pktveil_reader_open(path.c_str(), err, info);
    EXPECT_TRUE(reader) << path << ": " << info;
    if (!reader) return out;
    // One record object is reused for every read, so its bytes are copied out before the next
    // call.
    pktveil_record_ptr rec = pktveil_record_new();
    std::int64_t offset = 0;
    while (pktveil_reader_read(*reader, *rec, err, info, offset)) {
        const auto bytes = pktveil_record_bytes(*rec);
        // Filled by position: the order has to match the members of record_summary.
        out.push_back({pktveil_record_is_packet(*rec), pktveil_record_interface_id(*rec), {bytes.begin(), bytes.end()}});
    }
    if (read_err != nullptr) *read_err = err;
    return out;
}

class LoopOverFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/pktveil-loop-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the output file has to go first. The path
        // stays empty when a test ran without a writer.
        if (!out_path_.empty()) ::unlink(out_path_.c_str());
        ::rmdir(dir_.c_str());
    }

    // Runs the loop over `input` into a writer of the input's own type (or none); returns its status.
    int run_loop(const char* input, bool with_writer) {
        run_.progress = false;
        // Slicing stays out of these tests: they compare the written bytes with the input's.
        run_.snaplen_enabled = false;
        run_.unsupported_payload_policy = PKTVEIL_POLICY_KEEP;
        run_.input_path = fixture(input);
        run_.session = std::make_unique<pktveil_platform_session>();
        int err = 0;
        std::string info;
        EXPECT_TRUE(pktveil_session_open_input(*run_.session, run_.input_path->c_str(), err, info));
        EXPECT_TRUE(pktveil_session_new_epan(*run_.session));
        EXPECT_TRUE(pktveil_session_new_dissection(*run_.session));
        pktveil_writer_ptr writer;
        if (with_writer) {
            // The writer takes its file type and compression from the open input, so the session
            // must be opened before this point.
            out_path_ = dir_ + "/out";
            pktveil_metadata_options opts;
            writer = pktveil_writer_open(out_path_.c_str(), run_.session->file_type,
                                         pktveil_reader_compression(*run_.session->reader), *run_.session->reader,
                                         &opts, err, info);
            EXPECT_TRUE(writer) << info;
        }
        // The loop only borrows the writer, and gets null when none was asked for.
        const int status = pktveil_process_packets(run_, writer.get());
        if (writer) {
            // Closing takes the writer over and comes before the return, so that tests read a
            // finished file.
            EXPECT_TRUE(pktveil_writer_close(std::move(writer), err, info)) << info;
        }
        return status;
    }

    pktveil_run_context run_;
    std::string dir_;
    std::string out_path_;
};

TEST_F(LoopOverFiles, HoldsAtMost513AndWritesEveryPacketInOrder) {
    ASSERT_EQ(run_loop("many.pcap", true), PKTVEIL_STATUS_OK);
    // 700 packets are more than the buffer holds, so writing has to start before the input ends.
    // The peak is one above the limit, 512 + 1 = 513, and the buffer must be empty afterwards.
    EXPECT_EQ(run_.loop->max_buffered_seen, PKTVEIL_MAX_BUFFERED_PACKETS + 1);
    EXPECT_TRUE(run_.loop->buffered_packets.empty());
    EXPECT_EQ(run_.counters.packets_seen, 700u);
    EXPECT_EQ(run_.counters.packets_written, 700u);
    EXPECT_EQ(run_.packet_count, 700u);
    const auto in = read_all(fixture("many.pcap"));
    const auto out = read_all(out_path_);
    ASSERT_EQ(in.size(), out.size());
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(in[i].bytes, out[i].bytes) << "frame " << i + 1;
}

TEST_F(LoopOverFiles, InterfacesAndOtherRecordsKeepTheirPlaces) {
    ASSERT_EQ(run_loop("two_interfaces.pcapng", true), PKTVEIL_STATUS_OK);
    const auto out = read_all(out_path_);
    std::vector<std::uint32_t> interfaces;
    std::vector<bool> kinds;
    for (const record_summary& r : out) {
        kinds.push_back(r.packet);
        if (r.packet) interfaces.push_back(r.interface);
    }
    // Eight records come back, the sixth of them not a packet. The list below therefore has seven
    // entries, and its sixth belongs to the seventh record.
    EXPECT_EQ(kinds, (std::vector<bool>{true, true, true, true, true, false, true, true}));
    EXPECT_EQ(interfaces, (std::vector<std::uint32_t>{0, 0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(run_.counters.packets_seen, 7u);   // the journal record is no packet
    EXPECT_EQ(run_.counters.packets_written, 7u);
}

// 11 packets are far below the buffer limit, so all are still held when the read fails; the zero
// shows that they are dropped and not flushed.
TEST_F(LoopOverFiles, ReadErrorWritesNoHeldBackPacket) {
    EXPECT_EQ(run_loop("truncated.pcap", true), PKTVEIL_STATUS_INPUT_INCOMPLETE);
    EXPECT_EQ(run_.counters.packets_seen, 11u);
    EXPECT_EQ(run_.counters.packets_written, 0u);
}

// With no output there is no order to keep, so the buffer peak stays at 0, yet all 12 packets are
// still dissected.
TEST_F(LoopOverFiles, WithoutWriterNothingIsHeld) {
    ASSERT_EQ(run_loop("mixed.pcap", false), PKTVEIL_STATUS_OK);
    EXPECT_EQ(run_.counters.packets_seen, 12u);
    EXPECT_EQ(run_.counters.packets_written, 0u);
    EXPECT_EQ(run_.loop->max_buffered_seen, 0u);
    EXPECT_EQ(run_.counters.packets_with_tree, 12u);
}

TEST_F(LoopOverFiles, PerFileResetEmptiesTheWorkingState) {
    ASSERT_EQ(run_loop("mixed.pcap", true), PKTVEIL_STATUS_OK);
    // Planted by hand so that the reset has something to clear, whatever the run itself left
    // behind.
    run_.loop->modified_frames.push_back(3);
    run_.loop->modified_frame_set.insert(3);
    run_.loop->structured_protocol_frames.insert(4);
    run_.fatal_seen = 1;
    pktveil_reset_per_file_state(run_);
    EXPECT_FALSE(run_.session);
    EXPECT_EQ(run_.packet_count, 0u);
    EXPECT_EQ(run_.cum_bytes, 0u);
    EXPECT_EQ(run_.counters.packets_seen, 0u);
    EXPECT_EQ(run_.fatal_seen, 0);
    EXPECT_TRUE(run_.loop->modified_frames.empty());
    EXPECT_TRUE(run_.loop->modified_frame_set.empty());
    EXPECT_TRUE(run_.loop->structured_protocol_frames.empty());
}

}  // namespace
