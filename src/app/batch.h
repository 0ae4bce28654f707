#pragma once
// Batch modes: every capture file of the current directory (optionally below it) to its default output
// path, either one child process per file (--batch) or in this process on one run context
// (--batch-coherent).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

struct pktveil_run_context;

// One input of a batch and its default output path.
struct pktveil_batch_file {
    std::string input_path;
    std::string output_path;
};

// Default output path: the input's directory joined with its base name, minus a trailing ".pcapng",
// ".pcap" or ".cap", followed by "-anon.pcapng"; none if nothing usable results.
std::optional<std::string> pktveil_batch_output_path_for_input(std::string_view input_path);

// Byte-wise order of two names (<0, 0, >0), the order --batch-coherent handles directory entries in.
int pktveil_compare_strings(std::string_view a, std::string_view b);

// True for a directory entry name the batch modes take as a capture file (the caller checks that the
// entry is a regular file): no "-anon" in it, a capture extension, a usable distinct output path.
bool pktveil_is_batch_capture_name(std::string_view dir, std::string_view name);

// True for a subdirectory name --recursive descends into.
bool pktveil_is_batch_subdirectory_name(std::string_view name);

// Appends the capture files of `dir` in byte order of their names, subdirectories (with `recursive`)
// depth first at their place; false if `dir` or a directory below it could not be opened (each logged,
// the rest still collected).
[[nodiscard]] bool pktveil_collect_batch_files_in_dir(const std::string& dir, bool recursive,
                                                      std::vector<pktveil_batch_file>* files);

// Message for options the selected batch mode refuses (no usage text follows), or null.
const char* pktveil_batch_option_conflict(const pktveil_run_context& run);

// Rules document the children of --batch get: --rules (absolute), "pktveil-rules.json" of `cwd`, else
// the nearest one in the executable's directory or above; none lets each child search itself.
std::optional<std::string> pktveil_batch_child_rules_path(const pktveil_run_context& run, const std::string& cwd,
                                                          const std::string& executable);

// Argument vector of one --batch child run.
std::vector<std::string> pktveil_batch_child_arguments(const pktveil_run_context& run, const std::string& executable,
                                                       const std::optional<std::string>& rules_path,
                                                       const std::optional<std::string>& params_path,
                                                       const pktveil_batch_file& file);

// Worker processes of --batch: --jobs, else one per processor.
unsigned pktveil_batch_worker_count(const pktveil_run_context& run);

// The captured standard output of a child (--display-filter, --safe-diagnostics), after a line naming
// the input; nothing when there is none.
void pktveil_print_batch_child_output(const pktveil_run_context& run, const pktveil_batch_file& file,
                                      const pktveil_child_result& child);

// Logs the warning for a child that could not be started or did not succeed.
void pktveil_log_batch_child_failure(const pktveil_batch_file& file, const pktveil_child_result& child);

// Runs jobs[k] (the child run of files[k]) with `parallel` children at once; this process alone draws
// the progress display, and each file's captured output and failure warning follow in file order.
// Returns the number of failed files.
[[nodiscard]] unsigned pktveil_run_batch_children(const pktveil_run_context& run,
                                                  const std::vector<pktveil_batch_file>& files,
                                                  const std::vector<pktveil_child_job>& jobs, unsigned parallel);

// --batch: runs `argv0` (this program) once per capture file; exit status of the batch.
[[nodiscard]] int pktveil_run_batch_current_dir(pktveil_run_context& run, const char* argv0);

// --batch-coherent: pktveil_run once per capture file on this run context; exit status of the batch.
[[nodiscard]] int pktveil_run_batch_coherent(pktveil_run_context& run);
