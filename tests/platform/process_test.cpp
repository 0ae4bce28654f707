// Child processes: one at a time and several at once, with their output, lines and exit statuses.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

pktveil_child_job shell(const std::string& script) { return {{"/bin/sh", "-c", script}, "/tmp"}; }

TEST(process, single_child_captures_output_and_status) {
    pktveil_child_result ok = pktveil_run_child({"/bin/sh", "-c", "printf out; printf err >&2"}, "/tmp", true);
    EXPECT_TRUE(ok.started && ok.succeeded);
    EXPECT_EQ(ok.stdout_text, "out");
    EXPECT_EQ(ok.stderr_text, "err");
    pktveil_child_result failed = pktveil_run_child({"/bin/sh", "-c", "exit 3"}, "/tmp", true);
    EXPECT_TRUE(failed.started);
    EXPECT_FALSE(failed.succeeded);
    EXPECT_FALSE(failed.error_text.empty());
    EXPECT_FALSE(pktveil_run_child({"/nonexistent/program"}, "/tmp", true).started);
}

// Every job runs once with its own output; never more than `parallel` run at once, and as many as
// that do when there are enough jobs; standard error arrives line by line, a last unfinished line too.
TEST(process, children_in_parallel) {
    std::vector<pktveil_child_job> jobs;
    for (int k = 0; k < 6; ++k) {
        jobs.push_back(shell("sleep 0.2; printf 'first %d\\nsecond' " + std::to_string(k) + " >&2; printf out" +
                             std::to_string(k) + "; exit " + (k == 3 ? "4" : "0")));
    }
    jobs.push_back({{"/nonexistent/program"}, "/tmp"});
    std::vector<int> started(jobs.size(), 0);
    std::vector<std::vector<std::string>> lines(jobs.size());
    std::vector<pktveil_child_result> results(jobs.size());
    std::vector<int> finished(jobs.size(), 0);
    int running = 0;
    int most = 0;
    std::vector<std::size_t> start_order;
    pktveil_child_events events;
    events.starting = [&](std::size_t k) {
        ++started[k];
        start_order.push_back(k);
        most = std::max(most, ++running);
    };
    events.stderr_line = [&](std::size_t k, std::string_view line) { lines[k].emplace_back(line); };
    events.finished = [&](std::size_t k, pktveil_child_result& r) {
        ++finished[k];
        --running;
        results[k] = r;
    };
    pktveil_run_children(jobs, 2, true, events);

    EXPECT_EQ(most, 2);
    EXPECT_EQ(running, 0);
    EXPECT_TRUE(std::is_sorted(start_order.begin(), start_order.end()));
    for (std::size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(started[k], 1);
        EXPECT_EQ(finished[k], 1);
        EXPECT_TRUE(results[k].started);
        EXPECT_EQ(results[k].succeeded, k != 3);
        EXPECT_EQ(results[k].stdout_text, "out" + std::to_string(k));
        EXPECT_EQ(results[k].stderr_text, "first " + std::to_string(k) + "\nsecond");
        EXPECT_EQ(lines[k], (std::vector<std::string>{"first " + std::to_string(k), "second"}));
    }
    EXPECT_EQ(finished[6], 1);
    EXPECT_FALSE(results[6].started);
    EXPECT_FALSE(results[6].error_text.empty());
}

// A job that waits for an earlier one (two runs writing one path) starts only once that one ended; the
// jobs behind it wait too, so jobs still start in their order.
TEST(process, job_waits_for_the_one_it_follows) {
    std::vector<pktveil_child_job> jobs = {shell("sleep 0.3"), shell("true"), shell("true"), shell("true")};
    jobs[2].after = 0;
    std::vector<std::string> events_seen;
    pktveil_child_events events;
    events.starting = [&](std::size_t k) { events_seen.push_back("start " + std::to_string(k)); };
    events.finished = [&](std::size_t k, pktveil_child_result& r) {
        EXPECT_TRUE(r.succeeded) << k;
        events_seen.push_back("end " + std::to_string(k));
    };
    pktveil_run_children(jobs, 3, false, events);
    const auto at = [&](const std::string& e) { return std::find(events_seen.begin(), events_seen.end(), e); };
    ASSERT_EQ(events_seen.size(), 8u);
    EXPECT_LT(at("end 0"), at("start 2"));
    EXPECT_LT(at("start 2"), at("start 3"));
    EXPECT_LT(at("start 1"), at("end 0"));
}

TEST(process, discarded_output_and_one_at_a_time) {
    std::vector<pktveil_child_job> jobs = {shell("printf a; printf x >&2"), shell("printf b")};
    std::vector<pktveil_child_result> results(jobs.size());
    int most = 0;
    int running = 0;
    pktveil_child_events events;
    events.starting = [&](std::size_t) { most = std::max(most, ++running); };
    events.finished = [&](std::size_t k, pktveil_child_result& r) {
        --running;
        results[k] = r;
    };
    pktveil_run_children(jobs, 1, false, events);
    EXPECT_EQ(most, 1);
    EXPECT_TRUE(results[0].succeeded && results[1].succeeded);
    EXPECT_EQ(results[0].stdout_text, "");
    EXPECT_EQ(results[0].stderr_text, "x");
    EXPECT_GE(pktveil_processor_count(), 1u);
}

}  // namespace
