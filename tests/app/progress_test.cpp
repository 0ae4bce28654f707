/*
 * Checks the exact text the progress reporter writes, both as separate log lines and as one
 * terminal line redrawn in place. The reporter tests build a fixture that points a run context at
 * a temporary stream and a fake clock, then call begin, update and finish while moving the clock
 * by hand. The clock is a file-wide variable that each new fixture resets, so rates and remaining
 * times are repeatable. The last test calls the time formatter directly.
 */
#include "app/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/run_context.h"

namespace {

std::int64_t g_now = 0;
std::int64_t fake_clock() { return g_now; }

// A run context whose progress goes to a temporary file and reads a hand-set clock.
struct progress_fixture {
    pktveil_run_context run;
    std::FILE* stream = std::tmpfile();

    explicit progress_fixture(bool tty) {
        run.stderr_is_tty = tty;
        run.progress_state->stream = stream;
        run.progress_state->clock = fake_clock;
        g_now = 1000000;
    }
    ~progress_fixture() { std::fclose(stream); }

    // Returns all the text since the fixture was made, not just the new part, so a test that calls
    // it twice has to cut off the earlier text itself.
    std::string text() {
        std::fflush(stream);
        long size = std::ftell(stream);
        std::string out(static_cast<std::size_t>(size), '\0');
        std::rewind(stream);
        size_t got = std::fread(out.data(), 1, out.size(), stream);
        out.resize(got);
        return out;
    }
};

TEST(progress, log_lines_at_every_tenth_percent) {
    progress_fixture f(false);
    pktveil_progress_begin(f.run, "anonymize", 1000, 0);
    // Ten of 1000 bytes per packet puts packet n at n percent, so 100 updates yield only ten
    // lines. The loop spans 100 ms, too short for a rate to show.
    for (std::uint32_t n = 1; n <= 100; ++n) {
        g_now += 1000;   // 1 ms per packet: rates appear after half a second
        pktveil_progress_update(f.run, n, n * 10);
    }
    pktveil_progress_finish(f.run, "done");
    EXPECT_EQ(f.text(),
              "[pktveil] anonymize started\n"
              "[pktveil] anonymize 10% (packet 10)\n"
              "[pktveil] anonymize 20% (packet 20)\n"
              "[pktveil] anonymize 30% (packet 30)\n"
              "[pktveil] anonymize 40% (packet 40)\n"
              "[pktveil] anonymize 50% (packet 50)\n"
              "[pktveil] anonymize 60% (packet 60)\n"
              "[pktveil] anonymize 70% (packet 70)\n"
              "[pktveil] anonymize 80% (packet 80)\n"
              "[pktveil] anonymize 90% (packet 90)\n"
              "[pktveil] anonymize 100% (packet 100)\n"
              "[pktveil] anonymize done: done\n");
}

TEST(progress, log_line_with_rate_and_eta) {
    progress_fixture f(false);
    pktveil_progress_begin(f.run, "validate", 0, 200);
    g_now += 1000000;
    pktveil_progress_update(f.run, 20, 0);   // 10 %, 20 pkt/s, 180 left: 9 s
    g_now += 1000000;
    // The rate is an average since begin: 200 packets in 2 s give 100.0 pkt/s, where the last step
    // alone would give 180.
    pktveil_progress_update(f.run, 200, 0);  // 100 %, no remaining time
    pktveil_progress_finish(f.run, "");
    EXPECT_EQ(f.text(),
              "[pktveil] validate started\n"
              "[pktveil] validate 10% (packet 20/200, 20.0 pkt/s, eta 00:09)\n"
              "[pktveil] validate 100% (packet 200/200, 100.0 pkt/s)\n"
              "[pktveil] validate done\n");
}

TEST(progress, unknown_size_stays_at_zero_percent) {
    progress_fixture f(false);
    pktveil_progress_begin(f.run, "anonymize", 0, 0);
    pktveil_progress_update(f.run, 1, 100);
    // With both totals 0 the percentage cannot move, and without a change of percentage even 5
    // more seconds add no log line.
    g_now += 5000000;
    pktveil_progress_update(f.run, 5000, 1000000);
    pktveil_progress_finish(f.run, "stopped");
    EXPECT_EQ(f.text(),
              "[pktveil] anonymize started\n"
              "[pktveil] anonymize 0% (packet 1)\n"
              "[pktveil] anonymize done: stopped\n");
}

TEST(progress, nothing_when_disabled_or_no_phase) {
    progress_fixture f(false);
    pktveil_progress_update(f.run, 1, 1);
    pktveil_progress_finish(f.run, "stopped");
    f.run.progress = false;
    pktveil_progress_begin(f.run, "anonymize", 10, 0);
    pktveil_progress_update(f.run, 1, 10);
    pktveil_progress_finish(f.run, "done");
    EXPECT_EQ(f.text(), "");
}

TEST(progress, terminal_redraws_one_line) {
    progress_fixture f(true);
    pktveil_progress_begin(f.run, "anonymize", 100, 0);
    pktveil_progress_update(f.run, 1, 50);
    g_now += 100000;   // same percent, new packet, within 200 ms: throttled
    pktveil_progress_update(f.run, 2, 50);
    g_now += 500000;
    // At 600 ms after begin, 3 packets give 5.0 pkt/s. The 25 bytes left, at 75 per 0.6 s, need
    // 0.2 s, which rounds up to 00:01.
    pktveil_progress_update(f.run, 3, 75);
    pktveil_progress_finish(f.run, "stopped");
    const std::string sp11(11, ' ');
    // The percentage is right-aligned, so 100% has one space less before it. The 75% line is 73
    // columns wide and the final one 42, so 31 spaces must cover the old tail.
    EXPECT_EQ(f.text(), "\r[pktveil] anonymize" + sp11 + "50%  packet 1" +
                            "\r[pktveil] anonymize" + sp11 + "75%  packet 3" + std::string(10, ' ') +
                            "5.0 pkt/s  eta 00:01" +
                            "\r[pktveil] anonymize" + std::string(10, ' ') + "100%  stopped" +
                            std::string(73 - 42, ' ') + "\n");
    EXPECT_FALSE(f.run.progress_state->active);
    EXPECT_EQ(f.run.progress_state->last_percent, -1);
}

TEST(progress, begin_closes_an_open_terminal_line) {
    progress_fixture f(true);
    pktveil_progress_begin(f.run, "anonymize", 100, 0);
    pktveil_progress_update(f.run, 1, 10);
    pktveil_progress_begin(f.run, "validate", 0, 0);
    EXPECT_EQ(f.text(), "\r[pktveil] anonymize" + std::string(11, ' ') + "10%  packet 1\n");
    EXPECT_FALSE(f.run.progress_state->line_open);
}

TEST(progress, same_packet_refreshes_after_a_second) {
    progress_fixture f(true);
    pktveil_progress_begin(f.run, "verify-leaks", 0, 0);
    pktveil_progress_update(f.run, 7, 0);
    g_now += 900000;
    pktveil_progress_update(f.run, 7, 0);   // same packet, under a second: skipped
    std::string before = f.text();
    // The skipped call at 0.9 s must not restart the interval, or only 0.2 s would have passed
    // here. 7 packets in 1.1 s give 6.4 pkt/s.
    g_now += 200000;
    pktveil_progress_update(f.run, 7, 0);   // now over a second: redrawn with a rate
    std::string after = f.text();
    const std::string line = "\r[pktveil] verify-leaks" + std::string(9, ' ') + "0%  packet 7";
    EXPECT_EQ(before, line);
    EXPECT_EQ(after.substr(before.size()), line + std::string(10, ' ') + "6.4 pkt/s");
}

struct eta_case {
    double remaining_us;
    const char* text;
};

TEST(progress, eta_formats) {
    // Partial seconds round up, so 3598.5 s is 59:59 but 3599.5 s is a full hour, and negative
    // input counts as zero. Hours are not split into days: 90061 s is 25 h and 61 s.
    const eta_case cases[] = {
        {0.0, "00:00"},        {-5.0, "00:00"},         {1.0, "00:01"},
        {999999.0, "00:01"},   {1000000.0, "00:01"},    {61e6, "01:01"},
        {3599e6, "59:59"},     {3598.5e6, "59:59"},     {3600e6, "1:00:00"},
        {3599.5e6, "1:00:00"}, {90061e6, "25:01:01"},
    };
    for (const eta_case& c : cases) {
        EXPECT_EQ(pktveil_progress_format_eta(c.remaining_us), c.text) << c.remaining_us;
    }
}

}  // namespace
