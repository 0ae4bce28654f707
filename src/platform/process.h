#pragma once
// Child processes: the batch mode runs the tool once per file, one at a time or several at once.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Outcome of one child run.
struct pktveil_child_result {
    bool started = false;      // the child could be spawned
    bool succeeded = false;    // it exited normally with status 0
    std::string error_text;    // why spawning failed or how the child ended otherwise; empty if neither
    std::string stdout_text;   // captured output (capture mode only)
    std::string stderr_text;
};

// Runs argv[0] (an absolute path, no shell, no path search) with argv in `working_dir` and the
// parent's environment, and waits for it. capture: standard output and error are collected;
// otherwise standard output is discarded and standard error is shared with this process.
[[nodiscard]] pktveil_child_result pktveil_run_child(const std::vector<std::string>& argv,
                                                     const std::string& working_dir, bool capture);

// Number of processors this process may run on (at least 1).
unsigned pktveil_processor_count();

// No job: a pktveil_child_job that waits for none.
inline constexpr std::size_t PKTVEIL_NO_JOB = static_cast<std::size_t>(-1);

// One child of pktveil_run_children: argv[0] an absolute path, run in `working_dir`.
struct pktveil_child_job {
    std::vector<std::string> argv;
    std::string working_dir;
    // An earlier job that must have ended before this one starts (two runs writing one path), or none.
    std::size_t after = PKTVEIL_NO_JOB;
};

// Callbacks of pktveil_run_children, all called on the calling thread; any may be empty.
struct pktveil_child_events {
    // Job `index` is about to be started.
    std::function<void(std::size_t index)> starting;
    // A complete line of the job's standard error (without its line feed) as soon as it arrived; a last
    // line without line feed is handed over at the end.
    std::function<void(std::size_t index, std::string_view line)> stderr_line;
    // The job ended (or could not be started); stderr_text holds all of its standard error.
    std::function<void(std::size_t index, pktveil_child_result& result)> finished;
};

// Runs the jobs in their order, at most `parallel` at a time (a job waits for its `after` job, and
// the jobs behind it wait with it), and returns when all have ended. Standard
// error of every child is read through a pipe; standard output is collected into the result with
// `capture_stdout`, otherwise discarded. Children get no standard input and the parent's environment.
void pktveil_run_children(const std::vector<pktveil_child_job>& jobs, unsigned parallel, bool capture_stdout,
                          const pktveil_child_events& events);
