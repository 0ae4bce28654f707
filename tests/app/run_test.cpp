// Pieces of the single-file run that stand on their own: the temporary-stream reader, the forbidden
// literals list, the summary lines and the default primed fields.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "app/run.h"
#include "base/run_context.h"
#include "mapping/text_pseudonym.h"

namespace {

TEST(ReadTempStream, ReadsEverythingFromTheStart) {
    // The empty text must come back as an empty value, which differs from the failure result that
    // holds no value. Length starts at 99 below, so the 0 expected for this case has to be written
    // by the call.
    const std::string cases[] = {"", "x", "<pdml>\n<packet/>\n", std::string(70000, 'p')};
    for (const std::string& text : cases) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());   // left unflushed on purpose
        std::size_t length = 99;
        // The stream position is still at the end of the written text, so the reader has to go
        // back to the start itself.
        const std::optional<std::string> got = pktveil_read_temp_stream_and_close(f, &length);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, text);
        EXPECT_EQ(length, text.size());
    }
}

TEST(ReadTempStream, FailuresGiveNothing) {
    std::size_t length = 5;
    EXPECT_FALSE(pktveil_read_temp_stream_and_close(nullptr, &length).has_value());
    EXPECT_EQ(length, 0u);
    // A stream that cannot seek (a pipe) fails and is still closed.
    FILE* pipe = ::popen("printf abc", "r");
    ASSERT_NE(pipe, nullptr);
    // Set again because the first failure zeroed it, and a leftover 0 would prove nothing about
    // this call.
    length = 5;
    EXPECT_FALSE(pktveil_read_temp_stream_and_close(pipe, &length).has_value());
    EXPECT_EQ(length, 0u);
}

TEST(ForbiddenLiterals, NonEmptyTrimmedLines) {
    pktveil_run_context run;
    // Spaces, tabs and carriage returns are cut from both ends of a line and blank lines are
    // dropped, while the space inside carol smith stays.
    pktveil_add_forbidden_literals(run, "  alice \n\n\t\r\nbob\r\n  \ncarol smith\nlast-no-newline");
    EXPECT_EQ(run.text_tables->forbidden_literals,
              (std::vector<std::string>{"alice", "bob", "carol smith", "last-no-newline"}));
    // Empty text adds no entry and leaves the four earlier ones in place.
    pktveil_add_forbidden_literals(run, "");
    EXPECT_EQ(run.text_tables->forbidden_literals.size(), 4u);
}

TEST(Summary, LineAndBoundaryNote) {
    pktveil_run_context run;
    run.counters.packets_seen = 700;
    run.counters.packets_written = 700;
    run.counters.packets_modified = 12;
    run.counters.packets_sliced = 3;
    run.counters.payload_bytes_removed = 4096;
    run.unsupported_payload_policy = PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY;
    run.validate_output = true;
    EXPECT_EQ(pktveil_format_summary(run),
              "pktveil: summary: packets=700 written=700 modified=12 sliced=3 payload_bytes_removed=4096 "
              "policy=zero-after-boundary validation=on verify_leaks=off\n");
    // The unknown-boundary count rises from 0 and the policy becomes keep in the same step; with
    // both in place the summary gains its second line.
    run.counters.payload_boundary_unknown_packets = 5;
    run.unsupported_payload_policy = PKTVEIL_POLICY_KEEP;
    run.validate_output = false;
    run.verify_leaks = true;
    EXPECT_EQ(pktveil_format_summary(run),
              "pktveil: summary: packets=700 written=700 modified=12 sliced=3 payload_bytes_removed=4096 "
              "policy=keep validation=off verify_leaks=on\n"
              "pktveil: summary: adaptive_boundary_unknown_packets=5 kept whole; review --report or use "
              "--paranoid for audit runs\n");
}

TEST(DefaultPrimeFields, FortySevenDistinctNames) {
    const auto names = pktveil_default_prime_field_names();
    // A wrong count ends the test here, since front and back below need a non-empty list.
    ASSERT_EQ(names.size(), 47u);
    EXPECT_STREQ(names.front(), "frame.protocols");
    EXPECT_STREQ(names.back(), "rtp.payload");
    // Strings compare by content, so a name listed twice would shrink the set below 47.
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size());
}

}  // namespace
