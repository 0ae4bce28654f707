// Batch file selection and the --batch mode, which runs this program once per capture file so that
// every file gets fresh rules and its own mapping context.
#include "app/batch.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>

#include "base/run_context.h"
#include "platform/engine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/report.h"

namespace {

// Looked for anywhere in a name, not just at its end, for files as well as directories. Since
// default outputs end in "-anon.pcapng", a second batch in the same directory does not take the
// first one's outputs as inputs; "site-anon-2.pcap" is passed over too.
constexpr std::string_view kAnonMarker = "-anon";
constexpr std::string_view kRulesFileName = "pktveil-rules.json";

// The size test must come first: without it the unsigned subtraction would wrap for a text shorter
// than the suffix and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The comparison is by exact bytes, so "a.PCAP" and "a.pcap.gz" are not taken.
bool has_capture_extension(std::string_view name) {
    return ends_with(name, ".pcap") || ends_with(name, ".pcapng") || ends_with(name, ".cap");
}

// Appends to `files` without clearing it, which lets the recursion share one list. A directory
// that cannot be opened makes the result false, but entries found elsewhere stay in the list.
bool collect_into(const std::string& dir, bool recursive, std::vector<pktveil_batch_file>& files) {
    std::vector<std::string> names;
    if (!pktveil_list_directory(dir, names)) {
        pktveil_log_warning("pktveil: batch mode could not open directory %s", dir.c_str());
        return false;
    }
    // Sorting fixes the order in which files reach the shared mapping context of --batch-coherent,
    // so that order does not depend on how the directory happens to be listed.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return pktveil_compare_strings(a, b) < 0; });
    bool ok = true;
    for (const std::string& name : names) {
        std::string path = pktveil_path_join(dir, name);
        // Directories are sorted out before the capture test, so a directory named "x.pcap" is
        // never taken for a capture file.
        if (pktveil_is_directory(path)) {
            // The recursion stands last in the condition: it must not run for "." or "..", which
            // the name test refuses. A failure below is remembered in `ok` while the loop goes on
            // with the next name.
            if (recursive && pktveil_is_batch_subdirectory_name(name) && !collect_into(path, recursive, files)) {
                ok = false;
            }
            continue;
        }
        if (pktveil_is_regular_file(path) && pktveil_is_batch_capture_name(dir, name)) {
            // Dereferencing without a check holds because pktveil_is_batch_capture_name has just
            // derived the output from the same joined path and required a value. Keep the two
            // joins identical.
            files.push_back({path, *pktveil_batch_output_path_for_input(path)});
        }
    }
    return ok;
}

// Absolute form of a path given on the command line: children run in other working directories.
std::optional<std::string> absolute_option_path(const std::optional<std::string>& path, const std::string& cwd) {
    if (!path) {
        return std::nullopt;
    }
    return pktveil_path_canonical(*path, cwd);
}

// Follows the shell's rule: a name with a slash is a path relative to `cwd`, a bare name is looked
// up by pktveil_find_program. The path is made absolute because a child started in a capture's
// directory would resolve "./pktveil" against that directory instead.
std::optional<std::string> resolve_executable(const char* argv0, const std::string& cwd) {
    if (argv0 == nullptr || argv0[0] == '\0') {
        return std::nullopt;
    }
    std::string_view name(argv0);
    if (name.find('/') != std::string_view::npos) {
        return pktveil_path_canonical(name, cwd);
    }
    std::optional<std::string> found = pktveil_find_program(name);
    if (!found) {
        return std::nullopt;
    }
    return pktveil_path_canonical(*found, cwd);
}

// Looks at the disk at the moment of the call, so it has to run after the child has ended. The
// result is a string literal and needs no freeing.
const char* output_state(const std::string& output) {
    if (output.empty()) {
        return "no output path";
    }
    return pktveil_file_exists(output) ? "output present" : "output missing";
}

// The capture files of --batch: directories breadth first from `cwd`, entries in listing order.
std::vector<pktveil_batch_file> walk_batch_files(const pktveil_run_context& run, const std::string& cwd) {
    std::vector<pktveil_batch_file> files;
    std::deque<std::string> queue{cwd};
    while (!queue.empty()) {
        // The name is moved into its own string before pop_front destroys the queue element. With
        // subdirectories a and b, and c inside a, the visits run: cwd, a, b, a/c.
        const std::string dir = std::move(queue.front());
        queue.pop_front();
        std::vector<std::string> names;
        if (!pktveil_list_directory(dir, names)) {
            pktveil_log_warning("pktveil: batch mode could not open directory %s", dir.c_str());
            // An unreadable directory is skipped with its warning and the walk goes on; it does
            // not count among the failed files.
            continue;
        }
        for (const std::string& name : names) {
            std::string path = pktveil_path_join(dir, name);
            if (pktveil_is_directory(path)) {
                if (run.recursive && pktveil_is_batch_subdirectory_name(name)) {
                    // Queued rather than entered at once, which makes the walk breadth first.
                    // `path` is moved from here and must not be used again in this iteration.
                    queue.push_back(std::move(path));
                }
                continue;
            }
            if (pktveil_is_regular_file(path) && pktveil_is_batch_capture_name(dir, name)) {
                files.push_back({path, *pktveil_batch_output_path_for_input(path)});
            }
        }
    }
    return files;
}

// One job at a time: the child shares this process's standard error, so its own progress display
// (a redrawn line on a terminal) shows as it is. Returns the number of failed files.
unsigned run_children_in_turn(const pktveil_run_context& run, const std::vector<pktveil_batch_file>& files,
                              const std::vector<pktveil_child_job>& jobs) {
    unsigned failed = 0;
    // files[k] and jobs[k] describe the same run, so both vectors must keep the same length and
    // order.
    for (std::size_t k = 0; k < files.size(); ++k) {
        const pktveil_batch_file& file = files[k];
        if (run.progress) {
            std::fprintf(stderr, "[pktveil] batch file %zu  %s -> %s\n", k + 1, file.input_path.c_str(),
                         file.output_path.c_str());
            std::fflush(stderr);
        }
        // Flush our own output first so the children's text and ours stay in order.
        std::fflush(stdout);
        pktveil_child_result child = pktveil_run_child(jobs[k].argv, jobs[k].working_dir, !run.progress);
        pktveil_print_batch_child_output(run, file, child);
        // A child that could not be started and one that ended badly count alike. Neither stops
        // the batch: the loop continues with the next file.
        if (!child.started || !child.succeeded) {
            ++failed;
            pktveil_log_batch_child_failure(file, child);
        }
    }
    return failed;
}

}  // namespace

void pktveil_print_batch_child_output(const pktveil_run_context& run, const pktveil_batch_file& file,
                                      const pktveil_child_result& child) {
    if ((run.display_filter || run.safe_diagnostics) && !child.stdout_text.empty()) {
        std::printf("%s:\n%s", file.input_path.c_str(), child.stdout_text.c_str());
        // back() is valid because the text was found non-empty above. The added newline makes the
        // next file's heading begin on a line of its own.
        if (child.stdout_text.back() != '\n') {
            std::putchar('\n');
        }
        // Pushes the text out now, so that a failure warning or a later child's output cannot
        // overtake it in the buffer.
        std::fflush(stdout);
    }
}

// With the child's messages at hand they follow the colon, and error_text is added as "
// exit_detail=..."; without them error_text takes their place after the colon. If both are empty,
// the line ends after the bracketed output state.
void pktveil_log_batch_child_failure(const pktveil_batch_file& file, const pktveil_child_result& child) {
    const char* state = output_state(file.output_path);
    const bool has_detail = !child.error_text.empty();
    if (!child.stderr_text.empty()) {
        pktveil_log_warning("pktveil: batch mode failed for %s -> %s (%s; failed runs remove outputs): %s%s%s",
                            file.input_path.c_str(), file.output_path.c_str(), state, child.stderr_text.c_str(),
                            has_detail ? " exit_detail=" : "", child.error_text.c_str());
    } else {
        pktveil_log_warning("pktveil: batch mode failed for %s -> %s (%s; failed runs remove outputs)%s%s",
                            file.input_path.c_str(), file.output_path.c_str(), state, has_detail ? ": " : "",
                            child.error_text.c_str());
    }
}

// "/x/a.pcap" gives "/x/a-anon.pcapng". A name with another extension keeps it: "/x/trace.bin"
// gives "/x/trace.bin-anon.pcapng". The command line uses this same function for the default
// output of a single run.
std::optional<std::string> pktveil_batch_output_path_for_input(std::string_view input_path) {
    std::string dir = pktveil_path_dirname(input_path);
    std::string base = pktveil_path_basename(input_path);
    if (base.empty()) {
        return std::nullopt;
    }
    for (std::string_view suffix : {std::string_view(".pcapng"), std::string_view(".pcap"), std::string_view(".cap")}) {
        if (ends_with(base, suffix)) {
            base.resize(base.size() - suffix.size());
            // One suffix at most is removed: "a.pcap.cap" becomes "a.pcap-anon.pcapng".
            break;
        }
    }
    std::string output = pktveil_path_join(dir, base + "-anon.pcapng");
    // A result equal to the input is refused, because a run would then write to the file it reads.
    if (output.empty() || output == input_path) {
        return std::nullopt;
    }
    return output;
}

// No locale is involved: "B" comes before "a", and a prefix before the longer name, so "a.pcap"
// precedes "a.pcapng".
int pktveil_compare_strings(std::string_view a, std::string_view b) { return a.compare(b); }

// Both directory walks rely on a true result meaning that an output path exists for the joined
// name, and dereference it unchecked. Loosening the last test would break them.
bool pktveil_is_batch_capture_name(std::string_view dir, std::string_view name) {
    if (name.find(kAnonMarker) != std::string_view::npos || !has_capture_extension(name)) {
        return false;
    }
    std::string input = pktveil_path_join(dir, name);
    std::optional<std::string> output = pktveil_batch_output_path_for_input(input);
    return output.has_value() && *output != input;
}

// "." and ".." would send a recursive walk back into directories it is already in, without end.
// Other names that begin with a dot are accepted.
bool pktveil_is_batch_subdirectory_name(std::string_view name) {
    return name != "." && name != ".." && name.find(kAnonMarker) == std::string_view::npos;
}

bool pktveil_collect_batch_files_in_dir(const std::string& dir, bool recursive,
                                        std::vector<pktveil_batch_file>* files) {
    // An empty directory name or a null list returns false without a log line, unlike a directory
    // that fails to open.
    if (dir.empty() || files == nullptr) {
        return false;
    }
    return collect_into(dir, recursive, *files);
}

// Checks run in order and the first conflict decides the message, a string literal. Both
// command-line resolution and the batch start call this, so a context built without the command
// line is checked as well.
const char* pktveil_batch_option_conflict(const pktveil_run_context& run) {
    if (!run.batch) {
        return nullptr;
    }
    if (!run.batch_coherent) {
        // Each of these options names one file, while --batch runs one process per capture; the
        // child's argument vector carries none of them.
        if (run.map_out_path || run.report_path || run.diagnostics_out_path) {
            return "pktveil: batch mode does not support --map-out, --report, or --diagnostics-out.";
        }
        return nullptr;
    }
    // --map-out is missing here on purpose of the mode: one context serves all files, so one
    // mapping report can cover them.
    if (run.report_path || run.diagnostics_out_path) {
        return "pktveil: --batch-coherent does not support --report or --diagnostics-out.";
    }
    if (run.display_filter || run.safe_diagnostics) {
        return "pktveil: --batch-coherent does not support --display-filter or --safe-diagnostics.";
    }
    if (run.pdml) {
        return "pktveil: --batch-coherent does not support --pdml.";
    }
    // One mapping context fills in file order; files in parallel would draw pseudonyms in a racing order.
    if (run.jobs > 1) {
        // A count of 0 (no --jobs) and an explicit 1 both pass.
        return "pktveil: --batch-coherent runs one file at a time; --jobs above 1 applies to --batch only.";
    }
    return nullptr;
}

std::optional<std::string> pktveil_batch_child_rules_path(const pktveil_run_context& run, const std::string& cwd,
                                                          const std::string& executable) {
    // A path from --rules is made absolute but not tested for existence here, and no other place
    // is searched.
    if (run.rules_path) {
        return absolute_option_path(run.rules_path, cwd);
    }
    std::string local = pktveil_path_join(cwd, kRulesFileName);
    if (pktveil_is_regular_file(local)) {
        return local;
    }
    std::string dir = pktveil_path_dirname(executable);
    // Climbs towards the root: for /opt/tools/bin/pktveil it tries /opt/tools/bin, /opt/tools,
    // /opt and then /. The nearest match wins.
    while (true) {
        std::string candidate = pktveil_path_join(dir, kRulesFileName);
        if (pktveil_is_regular_file(candidate)) {
            return candidate;
        }
        std::string parent = pktveil_path_dirname(dir);
        // The root is its own parent, and that ends the loop. This relies on pktveil_path_dirname
        // reaching such a fixed point, hence on an absolute executable path.
        if (parent == dir) {
            return std::nullopt;
        }
        dir = parent;
    }
}

// The vector must parse in pktveil_scan_command_line, and an option the child should obey has to
// be added here. --batch, --recursive and --jobs stay out, so the child handles just its one file.
std::vector<std::string> pktveil_batch_child_arguments(const pktveil_run_context& run, const std::string& executable,
                                                       const std::optional<std::string>& rules_path,
                                                       const std::optional<std::string>& params_path,
                                                       const pktveil_batch_file& file) {
    std::vector<std::string> argv{executable};
    if (rules_path) {
        argv.insert(argv.end(), {"--rules", *rules_path});
    }
    if (params_path) {
        argv.insert(argv.end(), {"--params", *params_path});
    }
    // A child without the key would write unkeyed pseudonyms; children run in other directories.
    if (run.key_file_path) {
        argv.insert(argv.end(), {"--key-file", pktveil_path_canonical(*run.key_file_path)});
    }
    if (run.validate_output) {
        argv.emplace_back("--validate");
    }
    // Zero means that no fixed length is set, as in plain adaptive slicing. It must not be passed
    // on, because the child's parser refuses counts below 1.
    if (run.snaplen_enabled && run.snaplen_bytes != 0) {
        argv.insert(argv.end(), {"--snaplen", std::to_string(run.snaplen_bytes)});
    }
    // keep is passed on too: a child without it would fall back to adaptive slicing.
    argv.insert(argv.end(), {"--unsupported-payload-policy", pktveil_payload_policy_name(run.unsupported_payload_policy)});
    // Pairs of a state and the option that reproduces it in the child. Rows with a negated state
    // forward the switch-off form. --paranoid may repeat switches listed above it, which does no
    // harm as it just sets flags to true.
    const std::pair<bool, const char*> switches[] = {
        {run.verify_leaks, "--verify-leaks"},
        {run.rtp_silence_replacement, "--rtp-silence-replacement"},
        {run.explain_verify_failures, "--explain-verify-failures"},
        {!run.force_generic_payload_rewrite, "--no-force-generic-payload-rewrite"},
        {run.drop_transport_only, "--drop-transport-only"},
        {run.coverage_scan, "--coverage-scan"},
        {run.flag_unanonymized_fields, "--flag-unanonymized-fields"},
        {run.debug_spans, "--debug-spans"},
        {run.debug_raw_values, "--debug-raw-values"},
        {run.display_filter, "--display-filter"},
        {run.safe_diagnostics, "--safe-diagnostics"},
        // The byte audit of the output has no switch of its own.
        {run.audit_output, "--paranoid"},
        {!run.progress, "--no-progress"},
    };
    for (const auto& [on, option] : switches) {
        if (on) {
            argv.emplace_back(option);
        }
    }
    argv.insert(argv.end(), {"-r", file.input_path, "-w", file.output_path});
    return argv;
}

// Zero can stand for "not given" because the command line refuses --jobs 0.
unsigned pktveil_batch_worker_count(const pktveil_run_context& run) {
    return run.jobs != 0 ? run.jobs : pktveil_processor_count();
}

int pktveil_run_batch_current_dir(pktveil_run_context& run, const char* argv0) {
    if (const char* conflict = pktveil_batch_option_conflict(run)) {
        pktveil_cmdarg_err("%s", conflict);
        return 1;
    }
    const std::string cwd = pktveil_current_dir();
    std::optional<std::string> executable = resolve_executable(argv0, cwd);
    if (!executable) {
        pktveil_report_failure("Failed to resolve pktveil executable path for batch mode.");
        return 1;
    }
    // Looked up once, before any child starts, so that children in different directories are
    // handed the same document.
    const std::optional<std::string> rules = pktveil_batch_child_rules_path(run, cwd, *executable);
    const std::optional<std::string> params = absolute_option_path(run.params_path, cwd);

    const std::vector<pktveil_batch_file> files = walk_batch_files(run, cwd);
    std::vector<pktveil_child_job> jobs;
    jobs.reserve(files.size());
    // "a.pcap" and "a.pcapng" share "a-anon.pcapng": the later run waits for the earlier one, so that it
    // meets the earlier output as it would one job after the other.
    std::map<std::string, std::size_t> last_writer;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const pktveil_batch_file& file = files[k];
        jobs.push_back({pktveil_batch_child_arguments(run, *executable, rules, params, file),
                        pktveil_path_dirname(file.input_path)});
        // try_emplace leaves an existing entry alone and `first` tells whether one was added. With
        // a.cap, a.pcap and a.pcapng as files 0, 1 and 2, job 1 waits for 0 and job 2 for 1, since
        // the entry moves on to the latest writer.
        const auto [it, first] = last_writer.try_emplace(file.output_path, k);
        if (!first) {
            jobs.back().after = it->second;
            it->second = k;
        }
    }
    // No more workers than files: 8 workers and 3 files give 3. One file, or none, goes to the
    // sequential path, whose loop simply does not run for an empty list. The result fits in
    // unsigned because it cannot exceed the worker count.
    const unsigned parallel = std::min<std::size_t>(pktveil_batch_worker_count(run), files.size());
    const unsigned failed = parallel > 1 ? pktveil_run_batch_children(run, files, jobs, parallel)
                                         : run_children_in_turn(run, files, jobs);
    const unsigned total = static_cast<unsigned>(files.size());
    // Finding nothing to do is a success with status 0, not a failure.
    if (total == 0) {
        std::printf("pktveil: batch mode found no capture files in the current directory.\n");
        return 0;
    }
    if (failed > 0) {
        pktveil_report_failure("pktveil: batch mode failed for %u of %u files.", failed, total);
        return 1;
    }
    std::printf("pktveil: batch mode anonymized %u capture file(s).\n", total);
    return 0;
}
