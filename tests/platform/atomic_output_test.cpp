// Outputs are complete or absent: temporaries next to the destination, renamed only by the commit,
// rolled back together when any step fails, removed when discarded.

#include "platform/atomic_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/engine_test_env.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory of its own, removed afterwards.
struct scratch {
    // The process id and the test name together keep parallel runs and neighbouring tests apart.
    // The name comes from current_test_info(), which is set only while a test runs, so a scratch
    // has to be created inside a test body.
    fs::path dir = fs::path(::testing::TempDir()) / ("pktveil_atomic_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    scratch() {
        // Clears what an interrupted run with the same process id may have left, since names()
        // would list it. A directory that does not exist is no error here.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~scratch() { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // Directory order is unspecified, so the names are sorted to compare with a literal list. Dot
    // files are listed too, which is how a forgotten temporary shows up.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// fails when the file is missing.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary object, destroyed at the end of the statement, so the text is flushed
// and the file closed before the caller goes on. Existing content is truncated.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// EXPECT_NE records a failure but does not leave the function, so the result can still be null and
// callers have to check before using it.
pktveil_output* begin(pktveil_output_set& set, const std::string& path) {
    int err = 0;
    pktveil_output* out = pktveil_output_begin(set, path, "tmp", &err);
    EXPECT_NE(out, nullptr) << std::strerror(err);
    return out;
}

// Begins `path` in `set` and writes `text` to its temporary.
pktveil_output* begin_with(pktveil_output_set& set, const std::string& path, const char* text) {
    pktveil_output* out = begin(set, path);
    if (out != nullptr) std::fputs(text, pktveil_output_stream(*out));
    return out;
}

TEST(AtomicOutput, NothingReachesTheDestinationBeforeTheCommit) {
    scratch s;
    put(s.path("kept.txt"), "earlier");
    ::chmod(s.path("kept.txt").c_str(), 0640);
    {
        pktveil_output_set set;
        pktveil_output* fresh = begin_with(set, s.path("new.txt"), "new text");
        ASSERT_NE(fresh, nullptr);
        ASSERT_NE(begin_with(set, s.path("kept.txt"), "replacement"), nullptr);
        // The counter takes no set, so it covers the whole process. Two outputs have been begun
        // here, hence two temporaries.
        EXPECT_EQ(pktveil_output_pending_temporaries(), 2);
        EXPECT_EQ(slurp(s.path("kept.txt")), "earlier");
        EXPECT_FALSE(fs::exists(s.path("new.txt")));
        const std::string temp = pktveil_output_temp_path(*fresh);
        EXPECT_EQ(fs::path(temp).parent_path(), s.dir);   // same directory: the rename stays on one file system
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        // The expected prefix is a dot, the destination's name, the tag "tmp" given by begin(),
        // and a dash.
        EXPECT_EQ(fs::path(temp).filename().string().rfind(".new.txt.tmp-", 0), 0u);
        ASSERT_TRUE(pktveil_output_commit_all(set));
    }
    // Checked after the set is destroyed: the exact list shows that no temporary is left and that
    // the destructor did not take committed files away.
    EXPECT_EQ(s.names(), (std::vector<std::string>{"kept.txt", "new.txt"}));
    EXPECT_EQ(slurp(s.path("new.txt")), "new text");
    EXPECT_EQ(slurp(s.path("kept.txt")), "replacement");
    struct stat st {};
    ASSERT_EQ(::stat(s.path("kept.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);   // a replaced file keeps its mode
    EXPECT_EQ(pktveil_output_pending_temporaries(), 0);
}

TEST(AtomicOutput, DiscardLeavesEarlierFilesAndNoTemporary) {
    scratch s;
    put(s.path("a.txt"), "earlier");
    {
        pktveil_output_set set;
        // One destination exists and the other does not, so the discard is checked for both a
        // replacement and a new file.
        begin_with(set, s.path("a.txt"), "half");
        begin_with(set, s.path("b.txt"), "half");
        // The set's destructor discards what was not committed.
    }
    EXPECT_EQ(s.names(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(slurp(s.path("a.txt")), "earlier");
    EXPECT_EQ(pktveil_output_pending_temporaries(), 0);
}

TEST(AtomicOutput, AFailedRenameUndoesTheOnesBefore) {
    scratch s;
    put(s.path("first.txt"), "earlier first");
    pktveil_output_set set;
    begin_with(set, s.path("first.txt"), "new first");
    begin_with(set, s.path("second.txt"), "new second");
    begin_with(set, s.path("third.txt"), "new third");
    // Has to come after the third begin, because beginning an output on an existing directory is
    // refused with EISDIR. Created now, the obstacle is met only by the rename.
    fs::create_directory(s.path("third.txt"));   // a file cannot be renamed over a directory
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pktveil_output_commit_all(set));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("An error occurred while renaming the file"), std::string::npos) << err;
    EXPECT_NE(err.find("third.txt\": Is a directory."), std::string::npos) << err;
    // first.txt has its earlier text back, second.txt had no earlier file and so is gone again,
    // and third.txt is the directory made above. No temporary of the three remains.
    EXPECT_EQ(s.names(), (std::vector<std::string>{"first.txt", "third.txt"}));
    EXPECT_EQ(slurp(s.path("first.txt")), "earlier first");
}

TEST(AtomicOutput, AWriteErrorStopsEveryRename) {
    // Writes to this device fail as if the disk were full. It is not present on every platform, so
    // the test is skipped where it cannot be written.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    scratch s;
    pktveil_output_set set;
    begin_with(set, s.path("fine.txt"), "fine");
    // A device is written in place; its full buffer fails at the flush.
    pktveil_output* device = begin_with(set, "/dev/full", "lost");
    ASSERT_NE(device, nullptr);
    // The temporary path is the device itself, so there is nothing to rename for this output.
    EXPECT_EQ(pktveil_output_temp_path(*device), "/dev/full");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pktveil_output_commit_all(set));
    // The stream may have met the error while buffering already, which keeps no error number.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                  "pktveil: An error occurred while writing to the file \"/dev/full\": ", 0),
              0u);
    // fine.txt was written without error, yet neither it nor its temporary may remain once another
    // output of the set has failed.
    EXPECT_TRUE(s.names().empty());
}

TEST(AtomicOutput, LinksAreReplacedAtTheirTargetAndDirectoriesRefused) {
    scratch s;
    put(s.path("target.txt"), "earlier");
    fs::create_symlink(s.path("target.txt"), s.path("link.txt"));
    pktveil_output_set set;
    begin_with(set, s.path("link.txt"), "through the link");
    ASSERT_TRUE(pktveil_output_commit_all(set));
    // is_symlink looks at the link itself. A rename onto the link's own path would have replaced
    // it with a regular file and left target.txt at "earlier".
    EXPECT_TRUE(fs::is_symlink(s.path("link.txt")));
    EXPECT_EQ(slurp(s.path("target.txt")), "through the link");

    int err = 0;
    // The set is used again after its commit. A refused output gives null and puts an errno value
    // in err.
    EXPECT_EQ(pktveil_output_begin(set, s.dir.string(), "tmp", &err), nullptr);
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(pktveil_output_begin(set, s.path("no/such/dir.txt"), "tmp", &err), nullptr);
    EXPECT_EQ(err, ENOENT);
}

TEST(AtomicOutput, IdentityNamesOneFileWhateverTheSpelling) {
    scratch s;
    put(s.path("a.txt"), "x");
    fs::create_symlink(s.path("a.txt"), s.path("l.txt"));
    fs::create_directory(s.path("d"));
    EXPECT_EQ(pktveil_output_identity(s.path("a.txt")), pktveil_output_identity(s.path("l.txt")));
    // The directory d was created above so that "d/.." can be resolved on the file system.
    EXPECT_EQ(pktveil_output_identity(s.path("d/../a.txt")), pktveil_output_identity(s.path("a.txt")));
    // Files yet to be written: the same name in the same directory.
    EXPECT_EQ(pktveil_output_identity(s.path("d/new.txt")), pktveil_output_identity(s.path("./d/new.txt")));
    // The file name alone is not enough: new.txt in d and new.txt in the scratch directory are
    // different files.
    EXPECT_NE(pktveil_output_identity(s.path("d/new.txt")), pktveil_output_identity(s.path("new.txt")));
}

}  // namespace
