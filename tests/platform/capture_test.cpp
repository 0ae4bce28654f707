// Records, reader and writer round trips, and metadata stripping checked on the written bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/engine_test_env.h"
#include "platform/pcapng_bytes.h"

#include <wireshark.h>

#include <wiretap/wtap.h>

namespace {

namespace pb = pcapng_bytes;

// Block type numbers as they stand in the file, compared with the type that pb::walk reports. The
// first one has the bytes 0A 0D 0D 0A, which read the same in either byte order.
constexpr std::uint32_t k_shb = 0x0A0D0D0A;
constexpr std::uint32_t k_idb = 1;
constexpr std::uint32_t k_nrb = 4;
constexpr std::uint32_t k_epb = 6;
constexpr std::uint32_t k_dsb = 0x0A;

// The names carry no process id, so each caller needs a name of its own, and two runs sharing a
// temporary directory would overwrite each other's files.
std::string temp_path(const std::string& name) { return ::testing::TempDir() + "pktveil_capture_" + name; }

const std::vector<std::uint8_t> k_frame = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0x08, 0x00, 0x45, 0x00,
    0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00,
    0x00, 0x02, 0x30, 0x39, 0x30, 0x3a, 0x00, 0x08, 0x00, 0x00,
};
// The same packet without its 14 Ethernet bytes, 28 bytes long. It is built from k_frame at
// start-up and therefore has to stay below it.
const std::vector<std::uint8_t> k_raw_ip(k_frame.begin() + 14, k_frame.end());

// Every kind of metadata, a decryption-secrets block before the first interface, and a second
// interface in the middle of the file.
std::vector<std::uint8_t> rich_pcapng() {
    // The order of the blocks matters. Packets name their interface by its position in the file,
    // counted from 0, so the last packet's interface 1 has to be declared before it. Several tests
    // rely on the resulting sequence of interface, two packets, interface, packet.
    std::vector<std::uint8_t> out;
    pb::shb(out, {pb::text_option(1, "shb comment one"), pb::text_option(1, "shb comment two"),
                  pb::text_option(2, "capture hardware"), pb::text_option(3, "capture os"),
                  pb::text_option(4, "capture app")});
    pb::dsb(out, "CLIENT_RANDOM 00 11\n");
    pb::idb(out, 1,
            {pb::text_option(1, "idb comment"), pb::text_option(2, "eth0"), pb::text_option(3, "uplink port"),
             {4, {10, 0, 0, 1, 255, 255, 255, 0}}, {6, {0, 0x11, 0x22, 0x33, 0x44, 0x55}}, {9, {6}},
             {11, {0, 't', 'c', 'p'}}, pb::text_option(12, "idb os"), pb::text_option(15, "idb hardware")});
    const std::uint8_t ip[4] = {10, 0, 0, 1};
    pb::nrb(out, ip, "host.example");
    // Only this packet carries two comments and the flags option (code 2), so tests on repeated
    // comments and on flags look at the first packet block.
    pb::epb(out, 0, 1, k_frame,
            {pb::text_option(1, "packet comment one"), pb::text_option(1, "packet comment two"), {2, {1, 0, 0, 0}}});
    pb::epb(out, 0, 2, k_frame, {});
    // Link type 101 is raw IP, which is why the packet on this interface is k_raw_ip and not
    // k_frame.
    pb::idb(out, 101, {pb::text_option(2, "tun0"), {9, {6}}});
    pb::epb(out, 1, 3, k_raw_ip, {pb::text_option(1, "late comment")});
    return out;
}

// The packet loop's handling of metadata, reduced to what this module offers.
void copy_capture(const std::string& in, const std::string& out, const pktveil_metadata_options& opts) {
    int err = 0;
    std::string info;
    auto reader = pktveil_reader_open(in.c_str(), err, info);
    ASSERT_TRUE(reader) << err << " " << info;
    const int type = pktveil_reader_file_type(*reader);
    ASSERT_TRUE(pktveil_can_write_file_type(type));
    auto writer = pktveil_writer_open(out.c_str(), type, pktveil_reader_compression(*reader), *reader, &opts, err, info);
    ASSERT_TRUE(writer) << err << " " << info;
    // Writes the interfaces already known when the file was opened, before any packet can refer to
    // them.
    ASSERT_TRUE(pktveil_process_new_idbs_for_wtap(&opts, *reader, writer.get(), err, info));
    auto rec = pktveil_record_new();
    std::int64_t offset = 0;
    // The read returns false both at the end of the file and on an error. The check of err after
    // the loop tells the two apart.
    while (pktveil_reader_read(*reader, *rec, err, info, offset)) {
        // Reading a packet may pass further interface blocks. They have to be written before that
        // packet: the read that yields the third packet of rich_pcapng() also meets the second
        // interface, and writing the packet first would refer to an interface the output has not
        // declared.
        ASSERT_TRUE(pktveil_process_new_idbs_for_wtap(&opts, *reader, writer.get(), err, info)) << info;
        if (pktveil_record_is_packet(*rec)) pktveil_record_ensure_block(*rec);
        if (!opts.preserve_comments) pktveil_record_strip_comments(*rec);
        ASSERT_TRUE(pktveil_writer_write(*writer, *rec, err, info)) << err << " " << info;
    }
    EXPECT_EQ(err, 0) << info;
    // Closed explicitly, so that errors in finishing the file are reported and the output is
    // complete before anyone reads it back.
    ASSERT_TRUE(pktveil_writer_close(std::move(writer), err, info)) << err << " " << info;
}

// Keeps file order, so index 0 is the first block of that type. The result is empty when there is
// none, so callers check the size before indexing.
std::vector<pb::block> blocks_of_type(const std::vector<pb::block>& all, std::uint32_t type) {
    std::vector<pb::block> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const pb::block& b) { return b.type == type; });
    return out;
}

// Counts instances instead of testing for presence, because an option such as a comment may occur
// several times in one block.
int count_code(const pb::block& b, std::uint16_t code) {
    return static_cast<int>(std::count(b.option_codes.begin(), b.option_codes.end(), code));
}

// Runs the whole round trip for one policy: write the rich file, copy it under the policy, and
// parse the bytes of the result without going through the library's reader again. The name becomes
// part of both file names. EXPECT_TRUE is used because ASSERT cannot leave a function that returns
// a value.
std::vector<pb::block> anonymized_blocks(const std::string& name, const pktveil_metadata_options& opts) {
    const std::string in = temp_path(name + ".in.pcapng");
    const std::string out = temp_path(name + ".out.pcapng");
    EXPECT_TRUE(pb::write_file(in, rich_pcapng()));
    copy_capture(in, out, opts);
    auto blocks = pb::walk(pb::read_file(out));
    std::remove(in.c_str());
    std::remove(out.c_str());
    return blocks;
}

TEST(CaptureMetadata, DefaultPolicyStripsEverythingSensitive) {
    const auto blocks = anonymized_blocks("default", {});
    ASSERT_FALSE(blocks.empty());
    // The input holds one block of each of these two kinds, so an empty result means the copy
    // dropped it.
    EXPECT_TRUE(blocks_of_type(blocks, k_nrb).empty());
    EXPECT_TRUE(blocks_of_type(blocks, k_dsb).empty());

    const auto shbs = blocks_of_type(blocks, k_shb);
    ASSERT_EQ(shbs.size(), 1u);
    for (std::uint16_t code : {1, 2, 3, 4}) EXPECT_EQ(count_code(shbs[0], code), 0) << "shb option " << code;

    const auto idbs = blocks_of_type(blocks, k_idb);
    ASSERT_EQ(idbs.size(), 2u);
    for (const auto& idb : idbs) {
        // Code 9 is left out of the list and checked on its own below, as the one option that must
        // survive. The first interface of the input sets 1, 2, 3, 4, 6, 11, 12 and 15, so those
        // are real removals.
        for (std::uint16_t code : {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 15})
            EXPECT_EQ(count_code(idb, code), 0) << "idb option " << code;
        EXPECT_EQ(count_code(idb, 9), 1);   // timestamp resolution stays
    }

    const auto epbs = blocks_of_type(blocks, k_epb);
    ASSERT_EQ(epbs.size(), 3u);
    for (const auto& epb : epbs) EXPECT_EQ(count_code(epb, 1), 0);
    // The first packet is the only one written with flags. Its count of 1 shows that stripping
    // comments does not drop the packet's other options.
    EXPECT_EQ(count_code(epbs[0], 2), 1);   // packet flags are not metadata

    // The mid-file interface stays between the packets read before and after it.
    std::vector<std::uint32_t> order;
    // Only interface and packet blocks are collected, so the comparison depends on their relative
    // order and not on what else the writer puts in the file.
    for (const auto& b : blocks)
        if (b.type == k_idb || b.type == k_epb) order.push_back(b.type);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{k_idb, k_epb, k_epb, k_idb, k_epb}));
}

TEST(CaptureMetadata, EachPreserveFlagKeepsItsOwnKind) {
    struct row {
        const char* name;
        pktveil_metadata_options opts;
        std::uint32_t block_type;
        std::uint16_t code;
        int expected;   // instances in the first block of that type
    };
    // Each option set turns on a single flag. A count above zero can then be credited to that
    // flag, and the rows expecting 0 show that it does not keep a neighbouring kind as well.
    pktveil_metadata_options comments;
    comments.preserve_comments = true;
    pktveil_metadata_options app;
    app.preserve_application_metadata = true;
    pktveil_metadata_options iface;
    iface.preserve_interface_metadata = true;
    pktveil_metadata_options addr;
    addr.preserve_address_info = true;
    pktveil_metadata_options secrets;
    secrets.preserve_decryption_secrets = true;
    // With only comments preserved, the section block keeps both its comments (code 1, expected 2)
    // but loses the hardware text (code 2, expected 0). With only application metadata preserved
    // the two results swap: hardware 1, comments 0.
    const row rows[] = {
        {"shb_comments", comments, k_shb, 1, 2}, {"idb_comment", comments, k_idb, 1, 1},
        {"epb_comments", comments, k_epb, 1, 2}, {"shb_hw_kept_with_comments", comments, k_shb, 2, 0},
        {"shb_hardware", app, k_shb, 2, 1},       {"shb_os", app, k_shb, 3, 1},
        {"shb_app", app, k_shb, 4, 1},            {"shb_comment_with_app", app, k_shb, 1, 0},
        {"idb_name", iface, k_idb, 2, 1},         {"idb_filter", iface, k_idb, 11, 1},
        {"idb_name_with_addr", addr, k_idb, 2, 0},
    };
    for (const row& r : rows) {
        // Every row makes a full copy of its own, and r.name keeps the file names distinct.
        const auto blocks = anonymized_blocks(r.name, r.opts);
        const auto of_type = blocks_of_type(blocks, r.block_type);
        ASSERT_FALSE(of_type.empty()) << r.name;
        // Index 0 picks the eth0 interface and the packet with two comments. The later blocks of
        // these types carry other options and would give other counts.
        EXPECT_EQ(count_code(of_type[0], r.code), r.expected) << r.name;
    }
    EXPECT_EQ(blocks_of_type(anonymized_blocks("dsb_kept", secrets), k_dsb).size(), 1u);
    pktveil_metadata_options names;
    names.preserve_name_resolution = true;
    // This library release writes name records only from address lists installed on a writer, which
    // the tool never installs: even a preserving policy writes none.
    EXPECT_TRUE(blocks_of_type(anonymized_blocks("nrb_kept", names), k_nrb).empty());
}

// Rows of the interface table on a block built in memory. This library release knows no interface
// address options (its reader drops them), so those never reach a writer whatever the policy.
TEST(CaptureMetadata, InterfaceBlockRowsInMemory) {
    struct row {
        const char* name;
        pktveil_metadata_options opts;
        std::vector<unsigned> kept;
        std::vector<unsigned> removed;
    };
    pktveil_metadata_options addr;
    addr.preserve_address_info = true;
    pktveil_metadata_options iface;
    iface.preserve_interface_metadata = true;
    pktveil_metadata_options comments;
    comments.preserve_comments = true;
    // The lists name only the options a row makes a statement about. An option in neither list,
    // such as OPT_IDB_FCSLEN in the "addresses" row, is not checked there.
    const row rows[] = {
        {"default", {}, {OPT_IDB_TSRESOL, OPT_IDB_FCSLEN}, {OPT_COMMENT, OPT_IDB_NAME, OPT_IDB_OS}},
        {"addresses", addr, {OPT_IDB_TSRESOL}, {OPT_COMMENT, OPT_IDB_NAME, OPT_IDB_OS}},
        {"interface", iface, {OPT_IDB_NAME, OPT_IDB_OS}, {OPT_COMMENT}},
        {"comments", comments, {OPT_COMMENT}, {OPT_IDB_NAME, OPT_IDB_OS}},
    };
    for (const row& r : rows) {
        // A new block for each row, because the sanitizer edits the block in place and a removed
        // option would be missing for the next row.
        wtap_block_t idb = wtap_block_create(WTAP_BLOCK_IF_ID_AND_INFO);
        ASSERT_EQ(wtap_block_add_string_option(idb, OPT_COMMENT, "one", 3), WTAP_OPTTYPE_SUCCESS);
        // The second comment makes the removal prove that it takes every instance and not just the
        // first.
        ASSERT_EQ(wtap_block_add_string_option(idb, OPT_COMMENT, "two", 3), WTAP_OPTTYPE_SUCCESS);
        ASSERT_EQ(wtap_block_add_string_option(idb, OPT_IDB_NAME, "eth0", 4), WTAP_OPTTYPE_SUCCESS);
        ASSERT_EQ(wtap_block_add_string_option(idb, OPT_IDB_OS, "os", 2), WTAP_OPTTYPE_SUCCESS);
        ASSERT_EQ(wtap_block_add_uint8_option(idb, OPT_IDB_TSRESOL, 6), WTAP_OPTTYPE_SUCCESS);
        ASSERT_EQ(wtap_block_add_uint8_option(idb, OPT_IDB_FCSLEN, 4), WTAP_OPTTYPE_SUCCESS);
        pktveil_sanitize_idb_block_metadata(r.opts, idb);
        for (unsigned code : r.kept) EXPECT_GT(wtap_block_count_option(idb, code), 0u) << r.name << " " << code;
        // The loop above accepts any count over zero, which a single surviving comment would
        // satisfy. Here both have to be present.
        if (r.opts.preserve_comments) {
            EXPECT_EQ(wtap_block_count_option(idb, OPT_COMMENT), 2u);
        }
        for (unsigned code : r.removed) EXPECT_EQ(wtap_block_count_option(idb, code), 0u) << r.name << " " << code;
        wtap_block_unref(idb);
    }
}

// There is nothing to compare: the test passes when the three calls return.
TEST(CaptureMetadata, RemoveAllInstancesToleratesNullBlock) {
    pktveil_remove_all_block_option_instances(nullptr, 1);
    pktveil_sanitize_idb_block_metadata({}, nullptr);
    pktveil_sanitize_dump_params_metadata(nullptr, nullptr);
}

TEST(CaptureRecord, CopyIsDeepAndCaplenIsBounded) {
    const std::string in = temp_path("record.pcapng");
    ASSERT_TRUE(pb::write_file(in, rich_pcapng()));
    int err = 0;
    std::string info;
    auto reader = pktveil_reader_open(in.c_str(), err, info);
    ASSERT_TRUE(reader);
    // Deliberately smaller than the 42-byte frame, so the first read cannot fit without growing
    // the buffer.
    auto rec = pktveil_record_new(16);   // the reader grows the buffer as needed
    std::int64_t offset = 0;
    ASSERT_TRUE(pktveil_reader_read(*reader, *rec, err, info, offset));
    ASSERT_TRUE(pktveil_record_is_packet(*rec));
    // The section, secrets, interface and name blocks stand before the first packet, so its offset
    // cannot be 0.
    EXPECT_GT(offset, 0);
    EXPECT_EQ(pktveil_record_caplen(*rec), k_frame.size());
    EXPECT_EQ(pktveil_record_wire_len(*rec), k_frame.size());
    ASSERT_TRUE(std::equal(k_frame.begin(), k_frame.end(), pktveil_record_bytes(*rec).begin()));
    ASSERT_NE(pktveil_record_block(*rec), nullptr);

    // Done before the copy, so that the source is already marked as modified and the copy has a
    // mark to take over.
    pktveil_record_strip_comments(*rec);
    auto copy = pktveil_record_copy(*rec);
    EXPECT_EQ(pktveil_record_block(*copy), pktveil_record_block(*rec));   // shared by reference
    EXPECT_TRUE(pktveil_record_block_modified(*copy));
    // The copy's first byte becomes 0xee while the source keeps 0x00. The packet bytes are
    // separate although the block is shared.
    pktveil_record_bytes(*copy)[0] = 0xee;
    EXPECT_EQ(pktveil_record_bytes(*rec)[0], k_frame[0]);

    EXPECT_TRUE(pktveil_record_set_caplen(*copy, 20));
    EXPECT_EQ(pktveil_record_bytes(*copy).size(), 20u);
    // Shortening changes only the captured length, 42 to 20. The wire length still tells how long
    // the packet was.
    EXPECT_EQ(pktveil_record_wire_len(*copy), k_frame.size());
    // A length of 2^30 is far beyond the buffer and is refused.
    EXPECT_FALSE(pktveil_record_set_caplen(*copy, 1u << 30));

    // Reading on releases the first record's block while the copy still holds it.
    ASSERT_TRUE(pktveil_reader_read(*reader, *rec, err, info, offset));
    EXPECT_NE(pktveil_record_block(*copy), nullptr);
    // The source goes first, so the copy has to hold its own reference to the block until it is
    // released in turn.
    rec.reset();
    copy.reset();
    std::remove(in.c_str());
}

// A held-back packet reuses the record of one already written: the copy must equal a fresh one, whatever
// the reused record held (another packet, a cut length, a buffer of another size), and drop its old block.
TEST(CaptureRecord, CopyIntoAReusedRecordEqualsAFreshCopy) {
    const std::string in = temp_path("record_reuse.pcapng");
    ASSERT_TRUE(pb::write_file(in, rich_pcapng()));
    int err = 0;
    std::string info;
    auto reader = pktveil_reader_open(in.c_str(), err, info);
    ASSERT_TRUE(reader);
    auto rec = pktveil_record_new();
    std::int64_t offset = 0;
    ASSERT_TRUE(pktveil_reader_read(*reader, *rec, err, info, offset));
    ASSERT_TRUE(pktveil_record_is_packet(*rec));

    auto same_size = pktveil_record_copy(*rec);      // same buffer size: reused in place
    auto other_size = pktveil_record_new(16);         // another size: reallocated
    for (auto* reused : {same_size.get(), other_size.get()}) {
        // Flips a byte so that content left over from before shows up. In same_size the first byte
        // turns from 0x00 to 0xff, and the comparison with k_frame would fail if the bytes were
        // not copied again.
        pktveil_record_bytes(*reused)[0] ^= 0xff;
        (void)pktveil_record_set_caplen(*reused, 10);
        pktveil_record_copy_into(*reused, *rec);
        // The reused record was cut to 10 bytes just before, so a length of 42 shows that the copy
        // restores it.
        EXPECT_EQ(pktveil_record_caplen(*reused), k_frame.size());
        // Fetched only after the copy, because a reallocated buffer would leave an earlier view
        // pointing at freed memory.
        const auto bytes = pktveil_record_bytes(*reused);
        ASSERT_EQ(bytes.size(), k_frame.size());
        EXPECT_TRUE(std::equal(k_frame.begin(), k_frame.end(), bytes.begin()));
        EXPECT_EQ(pktveil_record_block(*reused), pktveil_record_block(*rec));
        // Changes byte 1 of the copy from 0x11 to 0xee. The source has to stay at 0x11, which also
        // keeps it usable for the next turn of the loop.
        bytes[1] ^= 0xff;   // still a deep copy
        EXPECT_EQ(pktveil_record_bytes(*rec)[1], k_frame[1]);
    }
    rec.reset();
    same_size.reset();
    other_size.reset();
    std::remove(in.c_str());
}

TEST(CaptureReader, OpenFailuresCarryTheirCodes) {
    const std::string text = temp_path("not_a_capture.txt");
    // Sixty-four letters x match no capture format, so the file opens but is not recognized.
    ASSERT_TRUE(pb::write_file(text, std::vector<std::uint8_t>(64, 'x')));
    struct row {
        std::string path;
        int expected;
    };
    // Positive codes are errno values and negative ones are the capture library's own, so a caller
    // has to look at the sign before turning a code into text.
    const row rows[] = {
        {temp_path("missing.pcapng"), ENOENT},
        {text, -3},                      // unknown format
        {::testing::TempDir(), -1},      // not a regular file
    };
    for (const row& r : rows) {
        int err = 0;
        std::string info;
        EXPECT_FALSE(pktveil_reader_open(r.path.c_str(), err, info)) << r.path;
        EXPECT_EQ(err, r.expected) << r.path;
    }
    std::remove(text.c_str());
}

TEST(CaptureWriter, PcapCarriesNoInterfaceBlocks) {
    // pcap: global header, one record.
    std::vector<std::uint8_t> pcap;
    // The global header takes 24 bytes: the magic number for microsecond time stamps, version 2.4,
    // two zero fields, a snapshot length of 65535 and link type 1 for Ethernet.
    pb::put32(pcap, 0xa1b2c3d4);
    pb::put16(pcap, 2);
    pb::put16(pcap, 4);
    pb::put32(pcap, 0);
    pb::put32(pcap, 0);
    pb::put32(pcap, 65535);
    pb::put32(pcap, 1);
    // The record header: one second, zero microseconds, then the captured and the original length,
    // both 42 because the frame is not cut.
    pb::put32(pcap, 1);
    pb::put32(pcap, 0);
    pb::put32(pcap, static_cast<std::uint32_t>(k_frame.size()));
    pb::put32(pcap, static_cast<std::uint32_t>(k_frame.size()));
    pcap.insert(pcap.end(), k_frame.begin(), k_frame.end());
    const std::string in = temp_path("plain.pcap");
    const std::string out = temp_path("plain.out.pcap");
    ASSERT_TRUE(pb::write_file(in, pcap));

    int err = 0;
    std::string info;
    auto reader = pktveil_reader_open(in.c_str(), err, info);
    ASSERT_TRUE(reader);
    const int type = pktveil_reader_file_type(*reader);
    // The type is found from the content, and the number behind it is compared by name because it
    // is assigned by the library.
    EXPECT_STREQ(pktveil_file_type_name(type), "pcap");
    EXPECT_NE(type, pktveil_pcapng_file_type());
    EXPECT_STREQ(pktveil_file_type_name(pktveil_pcapng_file_type()), "pcapng");
    pktveil_metadata_options opts;
    auto writer = pktveil_writer_open(out.c_str(), type, pktveil_reader_compression(*reader), *reader, &opts, err, info);
    ASSERT_TRUE(writer) << info;
    EXPECT_FALSE(pktveil_writer_supports_idbs(*writer));
    reader.reset();   // nothing of the writer depends on the reader after opening
    // No packet was written, so this also covers closing a file that holds nothing but its header.
    ASSERT_TRUE(pktveil_writer_close(std::move(writer), err, info));
    std::remove(in.c_str());
    std::remove(out.c_str());
}

}  // namespace
