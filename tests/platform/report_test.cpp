// Failure messages as they reach standard error, from real library failures and from error codes.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/engine.h"
#include "platform/engine_test_env.h"
#include "platform/pcapng_bytes.h"
#include "platform/report.h"

namespace {

namespace pb = pcapng_bytes;

// Returns what the action wrote to standard error. The capture works on the process's stream, not
// on a stream object of the test, so text printed inside the library is caught too. Captures can't
// be nested, so an action must not call this again.
std::string stderr_of(const std::function<void()>& action) {
    ::testing::internal::CaptureStderr();
    action();
    return ::testing::internal::GetCapturedStderr();
}

// The shared prefix keeps these files apart from those of other tests in the same temporary
// directory.
std::string temp_path(const std::string& name) { return ::testing::TempDir() + "pktveil_report_" + name; }

// The prefix and the final newline are each added only where the message lacks them, and a
// continuation line gets the newline but no prefix.
TEST(Report, CommandLineReporterPrefixesOnce) {
    EXPECT_EQ(stderr_of([] { pktveil_cmdarg_err("pktveil: missing input path."); }), "pktveil: missing input path.\n");
    EXPECT_EQ(stderr_of([] { pktveil_cmdarg_err("unknown option '%s'.", "-x"); }), "pktveil: unknown option '-x'.\n");
    EXPECT_EQ(stderr_of([] { pktveil_cmdarg_err_cont("  more"); }), "  more\n");
    EXPECT_EQ(stderr_of([] { pktveil_cmdarg_err("Invalid log level \"%s\".\n", "x"); }),
              "pktveil: Invalid log level \"x\".\n");
    EXPECT_EQ(stderr_of([] { pktveil_report_failure("Output path already exists: %s.", "o.pcapng"); }),
              "pktveil: Output path already exists: o.pcapng.\n");
}

// The codes come from real failed opens instead of being written into the test, so this covers the
// reader and the reporter together: a change in either one that alters the message shows up here.
TEST(Report, OpenFailuresFromTheReader) {
    const std::string text = temp_path("text.txt");
    // The file exists and can be read, so the open has to fail on its content and not on its path.
    ASSERT_TRUE(pb::write_file(text, std::vector<std::uint8_t>(64, 'x')));
    const std::string dir = ::testing::TempDir();
    const std::string missing = temp_path("missing.pcap");
    struct row {
        std::string path;
        std::string expected;
    };
    // One row each for a path that is no regular file, a file of no known format and a path that
    // was never created.
    const row rows[] = {
        {dir, "pktveil: The file \"" + dir + "\" is a \"special file\" or socket or other non-regular file.\n"},
        {text, "pktveil: The file \"" + text + "\" isn't a capture file in a format pktveil understands.\n"},
        {missing, "pktveil: The file \"" + missing + "\" doesn't exist.\n"},
    };
    for (const row& r : rows) {
        int err = 0;
        std::string info;
        // The open has to run first, since it fills the code and the detail text that the reporter
        // is then given.
        ASSERT_FALSE(pktveil_reader_open(r.path.c_str(), err, info));
        EXPECT_EQ(stderr_of([&] { pktveil_report_cfile_open_failure(r.path.c_str(), err, info); }), r.expected);
    }
    std::remove(text.c_str());
}

// Cuts a well-formed file inside its only packet and expects the failure on reading, not on
// opening.
TEST(Report, TruncatedInputReadsAsCutShort) {
    std::vector<std::uint8_t> file;
    pb::shb(file, {});
    pb::idb(file, 1, {});
    pb::epb(file, 0, 1, std::vector<std::uint8_t>(60, 0xab), {});
    // The blocks take 28, 20 and 92 bytes, 140 in all. Cutting 20 leaves 72 bytes of the packet
    // block, with its closing length and the last 16 of its 60 data bytes gone.
    file.resize(file.size() - 20);
    const std::string path = temp_path("cut.pcapng");
    ASSERT_TRUE(pb::write_file(path, file));
    int err = 0;
    std::string info;
    auto reader = pktveil_reader_open(path.c_str(), err, info);
    // The open succeeds because the section header and the interface description are still whole.
    ASSERT_TRUE(reader);
    auto rec = pktveil_record_new();
    std::int64_t offset = 0;
    // The body is empty because only the way the loop ends matters: a read returns false at the
    // end of the file as well as on failure, and err tells the two apart.
    while (pktveil_reader_read(*reader, *rec, err, info, offset)) {
    }
    EXPECT_EQ(err, -12);
    EXPECT_EQ(stderr_of([&] { pktveil_report_cfile_read_failure(path.c_str(), err, info); }),
              "pktveil: The file \"" + path + "\" appears to have been cut short in the middle of a packet.\n");
    std::remove(path.c_str());
}

// Gives the reporters fixed codes, which reaches messages that would be hard to provoke with real
// files, such as a full disk.
TEST(Report, MessagesByCode) {
    // Asked of the library at run time, so the expected "pcapng" in the texts does not depend on a
    // fixed type number.
    const int pcapng = pktveil_pcapng_file_type();
    // Each call is wrapped in a function without arguments, so reporters with different parameters
    // fit in one table; the name identifies the row when a check fails.
    struct row {
        const char* name;
        std::function<void()> report;
        std::string expected;
    };
    // Negative codes are the capture library's own and positive ones are errno values. A path of
    // "-" is named as standard input or standard output, depending on the direction. Where a
    // message shows the detail text, it follows in parentheses on a second line, and an empty one
    // reads "(no information supplied)". With a null input path the write message drops both the
    // frame number and the file name.
    const row rows[] = {
        {"open from stdin", [] { pktveil_report_cfile_open_failure("-", -3, ""); },
         "pktveil: The standard input isn't a capture file in a format pktveil understands.\n"},
        {"open damaged", [] { pktveil_report_cfile_open_failure("a.pcap", -13, ""); },
         "pktveil: The file \"a.pcap\" appears to be damaged or corrupt.\n(no information supplied)\n"},
        {"open unsupported", [] { pktveil_report_cfile_open_failure("a.pcap", -4, "odd record"); },
         "pktveil: The file \"a.pcap\" contains record data that pktveil doesn't support.\n(odd record)\n"},
        {"dump unwritable type", [pcapng] { pktveil_report_cfile_dump_open_failure("o", -7, "", pcapng); },
         "pktveil: pktveil doesn't support writing capture files in that format.\n"},
        {"dump pipe", [pcapng] { pktveil_report_cfile_dump_open_failure("-", -5, "", pcapng); },
         "pktveil: The standard output is a pipe, and \"pcapng\" capture files can't be written to a pipe.\n"},
        {"dump encap", [pcapng] { pktveil_report_cfile_dump_open_failure("o", -8, "", pcapng); },
         "pktveil: The capture file being read can't be written as a \"pcapng\" file.\n"},
        {"dump errno", [pcapng] { pktveil_report_cfile_dump_open_failure("/nope/o", ENOENT, "", pcapng); },
         "pktveil: The path to the file \"/nope/o\" doesn't exist.\n"},
        {"read internal", [] { pktveil_report_cfile_read_failure("i", -21, "x"); },
         "pktveil: An internal error occurred while reading the file \"i\".\n(x)\n"},
        {"write too large", [pcapng] { pktveil_report_cfile_write_failure("in", "out", -22, "", 7, pcapng); },
         "pktveil: Frame 7 of file \"in\" is larger than pktveil supports in a \"pcapng\" file.\n"},
        {"write no input", [pcapng] { pktveil_report_cfile_write_failure(nullptr, "out", -22, "", 7, pcapng); },
         "pktveil: Frame is larger than pktveil supports in a \"pcapng\" file.\n"},
        {"write no space", [pcapng] { pktveil_report_cfile_write_failure("in", "out", 28, "", 1, pcapng); },
         "pktveil: Not all the packets could be written to the file \"out\" because there is no space left on "
         "the file system.\n"},
        {"write rec type", [pcapng] { pktveil_report_cfile_write_failure("in", "-", -24, "why", 2, pcapng); },
         "pktveil: Record 2 of file \"in\" has a record type that can't be saved in a \"pcapng\" file.\n(why)\n"},
        {"close unknown", [] { pktveil_report_cfile_close_failure("o", -11, ""); },
         "pktveil: The file \"o\" couldn't be closed for some unknown reason.\n"},
        {"close internal", [] { pktveil_report_cfile_close_failure("o", -21, ""); },
         "pktveil: An internal error occurred closing the file \"o\".\n(no information supplied)\n"},
        {"file read", [] { pktveil_report_read_failure("f", EIO); },
         "pktveil: An error occurred while reading from the file \"f\": Input/output error.\n"},
        {"rename", [] { pktveil_report_rename_failure("a", "b", EACCES); },
         "pktveil: An error occurred while renaming the file \"a\" to \"b\": Permission denied.\n"},
    };
    for (const row& r : rows) EXPECT_EQ(stderr_of(r.report), r.expected) << r.name;
}

}  // namespace
