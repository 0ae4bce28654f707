// Params file: parsing, pseudonyms per value kind, the params-anon output and scrubbing.
#include "mapping/known_params.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "app/run_outputs.h"
#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "pipeline/scan_work.h"

namespace {

// Covers loading a params file, writing its pseudonyms out, and scrubbing text with the loaded
// mappings. Tests of successful loads write a temp_file, point a fresh run context at its path,
// call pktveil_load_params and inspect run.text_tables->param_mappings. That list is the shared
// state: the loader fills it and the scrubber replaces from it, so the longest-first test can push
// entries by hand. A temp_file must outlive the load that reads it, since its destructor deletes
// the file.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string& content) {
        // mkstemp overwrites the X's in place, so the template is a writable array and path is
        // copied only after the call.
        char name[] = "/tmp/pktveil-params-XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        // The stream takes over the descriptor, so fclose both flushes the content before a loader
        // opens the path and closes fd.
        std::FILE* f = fdopen(fd, "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    ~temp_file() { std::remove(path.c_str()); }
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(KnownParams, CommentsOnlyMapNothing) {
    // The third line holds only blanks and must count as empty; a file without values still loads
    // successfully.
    temp_file params("# sensitive values\n\n   \n# end\n");
    pktveil_run_context run;
    run.params_path = params.path;
    ASSERT_TRUE(pktveil_load_params(run));
    EXPECT_TRUE(run.text_tables->param_mappings.empty());
    EXPECT_FALSE(run.force_generic_payload_rewrite);
}

TEST(KnownParams, ValuesOfEveryKind) {
    temp_file params("10.0.0.1\r\n300.1.1.1\n  db01.corp.example  \nsecret-token\n2001:db8::5\nzz\n");
    temp_file anon_out("");
    pktveil_run_context run;
    run.params_path = params.path;
    run.params_anon_out_path = anon_out.path;
    ASSERT_TRUE(pktveil_load_params(run));
    ASSERT_TRUE(pktveil_commit_run_outputs(run));   // the file reaches its path with the run's commit
    EXPECT_TRUE(run.force_generic_payload_rewrite);
    const auto& m = run.text_tables->param_mappings;
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].original, "10.0.0.1");
    const std::uint8_t orig[4] = {10, 0, 0, 1};
    std::uint8_t anon[4];
    // Allocating the same address again in this run must return the pseudonym the loader gave it,
    // so params and packet addresses agree.
    pktveil_allocate_ipv4(std::span<const std::uint8_t, 4>(orig), std::span<std::uint8_t, 4>(anon), run);
    char dotted[16];
    EXPECT_EQ(m[0].anonymized,
              std::string(dotted, pktveil_format_ipv4(std::span<const std::uint8_t, 4>(anon), dotted)));
    EXPECT_EQ(m[1].original, "db01.corp.example");
    // The lookup creates what it does not find, so equality shows that the loader stored the host
    // under this same family.
    EXPECT_EQ(*pktveil_lookup_or_create_text_mapping(run, "params-host", "db01.corp.example"),
              m[1].anonymized);
    EXPECT_EQ(m[2].original, "secret-token");
    EXPECT_EQ(m[2].anonymized.size(), m[2].original.size());
    EXPECT_EQ(m[3].original, "2001:db8::5");
    EXPECT_EQ(m[4].original, "zz");
    std::string expect;
    for (const auto& e : m) expect += e.anonymized + "\n";
    EXPECT_EQ(read_file(anon_out.path), expect);
}

TEST(KnownParams, Failures) {
    pktveil_run_context run;
    run.params_path = "/nonexistent/params.txt";
    EXPECT_FALSE(pktveil_load_params(run));
    EXPECT_EQ(run.counters.diagnostics_fatal, 1u);

    // No params file is set here: the output path alone, in a directory that does not exist, must
    // already fail the load.
    pktveil_run_context out_only;
    out_only.params_anon_out_path = "/nonexistent/dir/anon.txt";
    EXPECT_FALSE(pktveil_load_params(out_only));
    EXPECT_EQ(out_only.counters.diagnostics_fatal, 1u);
}

TEST(KnownParams, ScrubReplacesLongestFirst) {
    pktveil_run_context run;
    // The short value is pushed first on purpose: replacing in list order would turn
    // db.corp.example into db.ABCD.example before the longer value was tried.
    run.text_tables->param_mappings.push_back({"corp", "ABCD"});
    run.text_tables->param_mappings.push_back({"db.corp.example", "xy.wxyz.abcdefg"});
    EXPECT_EQ(pktveil_scrub_text_with_params(run, "host db.corp.example in corp"),
              "host xy.wxyz.abcdefg in ABCD");
    EXPECT_EQ(pktveil_scrub_text_with_params(run, ""), "");
}

TEST(KnownParams, AwkwardFilesLoadAndScrubInLinearWork) {
    // Empty lines and a NUL byte: the NUL belongs to the value, which is matched byte for byte.
    temp_file nul(std::string("\n\n\nab\0cd-secret\n\n", 17));
    pktveil_run_context run;
    run.params_path = nul.path;
    ASSERT_TRUE(pktveil_load_params(run));
    ASSERT_EQ(run.text_tables->param_mappings.size(), 1u);
    // The explicit length 12 (2 + 1 + 9) keeps the string constructor from stopping at the NUL.
    EXPECT_EQ(run.text_tables->param_mappings[0].original, std::string("ab\0cd-secret", 12));
    EXPECT_EQ(run.text_tables->param_mappings[0].anonymized.size(), 12u);

    // A line of 1 MiB maps to a pseudonym of its length.
    temp_file long_line(std::string(1 << 20, 'q') + "\n");
    pktveil_run_context big;
    big.params_path = long_line.path;
    ASSERT_TRUE(pktveil_load_params(big));
    ASSERT_EQ(big.text_tables->param_mappings.size(), 1u);
    EXPECT_EQ(big.text_tables->param_mappings[0].anonymized.size(), std::size_t{1} << 20);

    // 100,000 values: scrubbing a text looks at each of its bytes and at the few values sharing their
    // first two bytes with it, not at every value.
    std::string many;
    // Counting from 1000000 makes each value 11 characters long, so none is a prefix of another.
    for (int i = 0; i < 100000; ++i) many += "user" + std::to_string(1000000 + i) + "\n";
    temp_file list(many);
    pktveil_run_context lots;
    lots.params_path = list.path;
    ASSERT_TRUE(pktveil_load_params(lots));
    ASSERT_EQ(lots.text_tables->param_mappings.size(), 100000u);
    EXPECT_TRUE(lots.force_generic_payload_rewrite);
    std::string text;
    // The largest index is 1999 * 7 = 13993, below 100,000, so each line holds a loaded value.
    for (int i = 0; i < 2000; ++i) text += "<field show=\"user" + std::to_string(1000000 + i * 7) + "\"/>\n";
    const std::uint64_t before = pktveil_scan_steps();
    const std::string out = pktveil_scrub_text_with_params(lots, text);
    // Each line is 28 bytes, so the text has 56,000 and the limit is 224,000 steps; trying 100,000
    // values at each byte would take billions.
    EXPECT_LT(pktveil_scan_steps() - before, 4 * text.size());
    EXPECT_EQ(out.size(), text.size());
    EXPECT_EQ(out.find("user1000007"), std::string::npos);
    // Mappings follow file order, so user1000007, written for i = 1, is entry 7.
    EXPECT_NE(out.find(lots.text_tables->param_mappings[7].anonymized), std::string::npos);
}

}  // namespace
