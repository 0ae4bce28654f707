#pragma once
// Synchronous child processes (the batch mode runs the tool once per file).

#include <string>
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
