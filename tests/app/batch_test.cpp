/*
 * Checks the helpers behind batch mode against fixed tables and a real directory tree under /tmp.
 * Name rules come first: which names count as captures, which directories are entered and where
 * each output goes. The collection tests then build files in a scratch directory, gather them and
 * compare inputs and outputs with those same rules. The last two tests cover what a child process
 * is given: its full argument list and the rules file chosen for it.
 */
#include "app/batch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/run_context.h"

namespace {

namespace fs = std::filesystem;

// A trailing .pcap, .pcapng or .cap is dropped before -anon.pcapng is added; any other ending in
// the table, upper-case .PCAP included, stays in the name. An input without a directory gets a
// leading "./".
TEST(batch, default_output_paths) {
    struct path_case {
        const char* input;
        const char* output;
    };
    // One ending is removed at most, so d.pcap.pcapng keeps its .pcap. The bare name .pcap is all
    // ending, which leaves an empty stem and gives ./-anon.pcapng.
    const path_case cases[] = {
        {"dir/a.pcap", "dir/a-anon.pcapng"},
        {"trace.erf", "./trace.erf-anon.pcapng"},
        {"x.PCAP", "./x.PCAP-anon.pcapng"},
        {"/abs/b.pcapng", "/abs/b-anon.pcapng"},
        {"c.cap", "./c-anon.pcapng"},
        {"d.pcap.pcapng", "./d.pcap-anon.pcapng"},
        {"e.ntar", "./e.ntar-anon.pcapng"},
        {".pcap", "./-anon.pcapng"},
    };
    for (const path_case& c : cases) {
        std::optional<std::string> out = pktveil_batch_output_path_for_input(c.input);
        // Stops the test before the dereference below, which needs a value.
        ASSERT_TRUE(out.has_value()) << c.input;
        EXPECT_EQ(*out, c.output) << c.input;
    }
}

// The ending must be lower case and stand last, so A.PCAP and a.pcap.gz are refused. "-anon"
// disqualifies a name even when more letters follow, as in x-anonymous.pcap; this keeps a second
// batch run from taking earlier outputs as inputs.
TEST(batch, capture_names) {
    struct name_case {
        const char* name;
        bool capture;
    };
    const name_case cases[] = {
        {"a.pcap", true},           {"a.pcapng", true},      {"a.cap", true},
        {"a-anon.pcapng", false},   {"x-anonymous.pcap", false}, {"A.PCAP", false},
        {"notes.txt", false},       {"a.pcap.gz", false},    {"a.pcapng.bak", false},
    };
    for (const name_case& c : cases) {
        EXPECT_EQ(pktveil_is_batch_capture_name("/tmp", c.name), c.capture) << c.name;
    }
    EXPECT_TRUE(pktveil_is_batch_subdirectory_name("sub"));
    // Directories follow the same "-anon" exclusion as files.
    EXPECT_FALSE(pktveil_is_batch_subdirectory_name("old-anon"));
    EXPECT_FALSE(pktveil_is_batch_subdirectory_name("."));
    EXPECT_FALSE(pktveil_is_batch_subdirectory_name(".."));
    // Order is by byte, not by locale: 'B' (0x42) sorts before 'a' (0x61), and a prefix sorts
    // before the longer string.
    EXPECT_LT(pktveil_compare_strings("B", "a"), 0);
    EXPECT_LT(pktveil_compare_strings("a", "a.pcap"), 0);
    // The bytes must compare as unsigned. 0xc3 is above 'z' (0x7a), but read as a signed char it
    // would be negative and sort first.
    EXPECT_GT(pktveil_compare_strings("\xc3\xa9", "z"), 0);
}

// A scratch directory removed at the end of the test.
struct scratch_dir {
    fs::path path;
    scratch_dir() {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pktveil-batch-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~scratch_dir() {
        std::error_code ec;
        // A test may have taken all permissions from "locked", and remove_all could not list it
        // then. Where there is no such directory the error lands in ec and is ignored; the
        // error_code overloads also keep the destructor from throwing.
        fs::permissions(path / "locked", fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
    // Creates missing parent directories first, then writes one byte, replacing any earlier
    // content.
    void touch(const std::string& relative) const {
        fs::create_directories((path / relative).parent_path());
        std::ofstream(path / relative) << "x";
    }
};

// Returns the inputs relative to root, in collection order, and on the way checks that each output
// path is the one the naming helper derives from its input.
std::vector<std::string> inputs_of(const std::vector<pktveil_batch_file>& files, const fs::path& root) {
    std::vector<std::string> names;
    for (const pktveil_batch_file& f : files) {
        names.push_back(fs::path(f.input_path).lexically_relative(root).string());
        EXPECT_EQ(*pktveil_batch_output_path_for_input(f.input_path), f.output_path);
    }
    return names;
}

// Files and subdirectories are sorted together by name, and a subdirectory is expanded at its own
// place in that order.
TEST(batch, collection_sorted_depth_first) {
    scratch_dir dir;
    for (const char* name : {"z.pcap", "a.pcap", "a-anon.pcapng", "notes.txt", "A.PCAP", "sub/x.pcap",
                             "sub/deeper/y.cap", "old-anon/skip.pcap", "b.pcapng"}) {
        dir.touch(name);
    }
    // A directory with a capture's name must not be collected as a file.
    fs::create_directories(dir.path / "dir.pcap");

    std::vector<pktveil_batch_file> flat;
    ASSERT_TRUE(pktveil_collect_batch_files_in_dir(dir.path.string(), false, &flat));
    EXPECT_EQ(inputs_of(flat, dir.path), (std::vector<std::string>{"a.pcap", "b.pcapng", "z.pcap"}));

    std::vector<pktveil_batch_file> deep;
    ASSERT_TRUE(pktveil_collect_batch_files_in_dir(dir.path.string(), true, &deep));
    // "sub" falls between b.pcapng and z.pcap, and within it "deeper" comes before x.pcap.
    // old-anon is not entered, although skip.pcap alone would qualify.
    EXPECT_EQ(inputs_of(deep, dir.path),
              (std::vector<std::string>{"a.pcap", "b.pcapng", "sub/deeper/y.cap", "sub/x.pcap", "z.pcap"}));
    EXPECT_EQ(deep[0].output_path, (dir.path / "a-anon.pcapng").string());

    // An empty directory path and a null result vector are both reported as failure.
    EXPECT_FALSE(pktveil_collect_batch_files_in_dir("", false, &deep));
    EXPECT_FALSE(pktveil_collect_batch_files_in_dir(dir.path.string(), false, nullptr));
}

TEST(batch, unreadable_subdirectory_fails_collection) {
    // Root reads directories whatever their mode bits say, so the failure under test would not
    // occur.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "directory permissions do not bind root";
    }
    scratch_dir dir;
    dir.touch("a.pcap");
    dir.touch("locked/b.pcap");
    dir.touch("m/c.pcap");
    fs::permissions(dir.path / "locked", fs::perms::none);
    std::vector<pktveil_batch_file> files;
    EXPECT_FALSE(pktveil_collect_batch_files_in_dir(dir.path.string(), true, &files));
    // The rest is still collected.
    EXPECT_EQ(inputs_of(files, dir.path), (std::vector<std::string>{"a.pcap", "m/c.pcap"}));
    files.clear();
    // Without recursion "locked" is never opened, so the same tree now succeeds.
    EXPECT_TRUE(pktveil_collect_batch_files_in_dir(dir.path.string(), false, &files));
}

// Whole vectors are compared, so the order of the options is part of what is checked.
TEST(batch, child_arguments) {
    const pktveil_batch_file file{"/d/in.pcap", "/d/in-anon.pcapng"};
    // Even a default context passes its slicing policy explicitly, and its unset rewrite flag
    // becomes --no-force-generic-payload-rewrite.
    pktveil_run_context defaults;
    EXPECT_EQ(pktveil_batch_child_arguments(defaults, "/bin/pktveil", std::nullopt, std::nullopt, file),
              (std::vector<std::string>{"/bin/pktveil", "--unsupported-payload-policy", "adaptive-truncate",
                                        "--no-force-generic-payload-rewrite", "-r", "/d/in.pcap", "-w",
                                        "/d/in-anon.pcapng"}));

    pktveil_run_context all;
    all.validate_output = all.verify_leaks = all.rtp_silence_replacement = all.explain_verify_failures = true;
    all.force_generic_payload_rewrite = true;
    all.drop_transport_only = all.coverage_scan = all.flag_unanonymized_fields = true;
    all.debug_spans = all.debug_raw_values = all.display_filter = all.safe_diagnostics = true;
    all.progress = false;
    // These two and the path on the next line have no counterpart in the expected list: a child is
    // not told of them.
    all.overwrite = all.pdml = true;
    all.params_anon_out_path = "pa.txt";
    all.snaplen_bytes = 96;
    all.unsupported_payload_policy = PKTVEIL_POLICY_TRUNCATE;
    EXPECT_EQ(pktveil_batch_child_arguments(all, "/bin/pktveil", "/r.json", "/p.txt", file),
              (std::vector<std::string>{"/bin/pktveil", "--rules", "/r.json", "--params", "/p.txt", "--validate",
                                        "--snaplen", "96", "--unsupported-payload-policy", "truncate",
                                        "--verify-leaks", "--rtp-silence-replacement", "--explain-verify-failures",
                                        "--drop-transport-only", "--coverage-scan", "--flag-unanonymized-fields",
                                        "--debug-spans", "--debug-raw-values", "--display-filter",
                                        "--safe-diagnostics", "--no-progress", "-r", "/d/in.pcap", "-w",
                                        "/d/in-anon.pcapng"}));

    // keep reaches the children: without it they would slice adaptively.
    pktveil_run_context keep;
    keep.unsupported_payload_policy = PKTVEIL_POLICY_KEEP;
    keep.snaplen_enabled = false;
    std::vector<std::string> args = pktveil_batch_child_arguments(keep, "/bin/pktveil", std::nullopt, std::nullopt, file);
    EXPECT_EQ(args[1], "--unsupported-payload-policy");
    EXPECT_EQ(args[2], "keep");

    // So does the key file, by an absolute path: children run in the directories of their inputs.
    pktveil_run_context keyed;
    keyed.key_file_path = "/keys/k";
    args = pktveil_batch_child_arguments(keyed, "/bin/pktveil", std::nullopt, std::nullopt, file);
    EXPECT_EQ(args[1], "--key-file");
    EXPECT_EQ(args[2], "/keys/k");

    // --paranoid's output audit too: each child runs its file's whole checked run.
    pktveil_run_context paranoid;
    paranoid.audit_output = true;
    args = pktveil_batch_child_arguments(paranoid, "/bin/pktveil", std::nullopt, std::nullopt, file);
    // Searched for anywhere in the list; its position is left open.
    EXPECT_NE(std::find(args.begin(), args.end(), "--paranoid"), args.end());
}

// Rules files are added from the weakest place to the strongest, and each one must win over those
// already there: ancestors of the executable, nearest first, then the working directory, then an
// explicit path.
TEST(batch, child_rules_path) {
    scratch_dir dir;
    dir.touch("bin/sub/pktveil");
    dir.touch("work/x.pcap");
    const std::string exe = (dir.path / "bin/sub/pktveil").string();
    const std::string cwd = (dir.path / "work").string();
    pktveil_run_context run;
    // No rules anywhere between the executable and the root (assuming none in /tmp or /).
    if (!fs::exists("/tmp/pktveil-rules.json") && !fs::exists("/pktveil-rules.json")) {
        EXPECT_FALSE(pktveil_batch_child_rules_path(run, cwd, exe).has_value());
    }
    dir.touch("pktveil-rules.json");
    EXPECT_EQ(pktveil_batch_child_rules_path(run, cwd, exe), (dir.path / "pktveil-rules.json").string());
    dir.touch("bin/pktveil-rules.json");
    EXPECT_EQ(pktveil_batch_child_rules_path(run, cwd, exe), (dir.path / "bin/pktveil-rules.json").string());
    dir.touch("work/pktveil-rules.json");
    EXPECT_EQ(pktveil_batch_child_rules_path(run, cwd, exe), (dir.path / "work/pktveil-rules.json").string());
    run.rules_path = "mine.json";
    // A relative path is joined to the working directory. mine.json is never created, so the
    // result does not depend on the file being there.
    EXPECT_EQ(pktveil_batch_child_rules_path(run, cwd, exe), (dir.path / "work/mine.json").string());
    run.rules_path = "/etc/abs.json";
    EXPECT_EQ(pktveil_batch_child_rules_path(run, cwd, exe), "/etc/abs.json");
}

}  // namespace
