#pragma once
// Outputs that are either complete or absent. Every output of a run (capture, mapping report, run
// report, params pseudonyms, the forced payload pass's rewrite) goes through this one mechanism:
//
// - pktveil_output_begin creates a temporary file (exclusive, mode 0600) in the destination's own
//   directory, so the final rename never crosses a file system. Nothing at the destination changes.
// - The caller writes through pktveil_output_stream (stdio) or a descriptor of its own taken with
//   pktveil_output_dup_fd (a capture writer, which closes its copy itself and must be closed, with
//   its close checked, before the commit).
// - pktveil_output_commit_all, at the end of a successful run: flushes, fsyncs and closes every
//   temporary (each step checked), gives it the destination's mode (an existing file's, else
//   0666 less the umask), then renames all of them over their destinations. A failure at any step
//   restores what was there before, removes the temporaries and reports the file in a full sentence.
// - pktveil_output_discard_all (also done by the set's destructor) removes the temporaries of a failed
//   run; an earlier file at a destination stays untouched.
// - SIGINT, SIGTERM and SIGHUP remove every temporary still pending and end the process with status
//   128 + the signal number (130, 143, 129); the handlers are installed by the first begin.
//
// A pass that rewrites an output already written (the forced payload pass) reads the earlier
// temporary through pktveil_output_temp_path, begins a second output for the same destination, and
// then drops the first with pktveil_output_discard; the commit renames the second.
//
// A destination that exists and is not a regular file (a terminal, /dev/null, a pipe) cannot be
// replaced by a rename: such an output is opened in place and written directly, without a temporary.
// A destination that is a symbolic link is replaced at the link's target.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct pktveil_output {
    std::string destination;   // the path as the user named it (used in messages)
    std::string target;        // the file renamed over: the destination with symbolic links resolved
    std::string temp_path;     // empty for an output written in place
    int fd = -1;               // the temporary (or the in-place file); -1 once closed
    std::FILE* stream = nullptr;
    int signal_slot = -1;      // entry in the signal handler's list of temporaries
    bool done = false;         // committed or discarded
};

struct pktveil_output_set {
    pktveil_output_set() = default;
    ~pktveil_output_set();
    pktveil_output_set(const pktveil_output_set&) = delete;
    pktveil_output_set& operator=(const pktveil_output_set&) = delete;

    std::vector<std::unique_ptr<pktveil_output>> outputs;
};

// Begins an output for `destination`; `tag` names the temporary (".<name>.<tag>-XXXXXX" next to the
// destination). Null on failure with *err set to the system error number (EISDIR for a directory).
[[nodiscard]] pktveil_output* pktveil_output_begin(pktveil_output_set& set, const std::string& destination,
                                                   const char* tag, int* err);

// A stdio stream over the output (created on first use; null when it cannot be made). Flushed,
// checked and closed by the commit.
[[nodiscard]] std::FILE* pktveil_output_stream(pktveil_output& out);

// A duplicate of the output's descriptor for a writer that closes it itself (-1 with errno set).
[[nodiscard]] int pktveil_output_dup_fd(const pktveil_output& out);

// Path of the file holding the output's bytes until the commit (the destination for an in-place one).
[[nodiscard]] const std::string& pktveil_output_temp_path(const pktveil_output& out);

// Removes one output's temporary (a superseded rewrite); its destination is left alone.
void pktveil_output_discard(pktveil_output_set& set, pktveil_output* out);

// Puts every pending output in place (see above). False after a reported failure; nothing of the run
// is then left at any destination and every earlier file is back.
[[nodiscard]] bool pktveil_output_commit_all(pktveil_output_set& set);

// Removes every pending temporary.
void pktveil_output_discard_all(pktveil_output_set& set);

// The file a path names for the same-file checks: "dev:inode" of an existing file (links followed),
// else the absolute path of its resolved directory joined with its name.
[[nodiscard]] std::string pktveil_output_identity(const std::string& path);

// True when `path` names an existing regular file (links followed).
[[nodiscard]] bool pktveil_output_regular_file_exists(const std::string& path);

// Number of temporaries the signal handlers would remove now (tests).
[[nodiscard]] int pktveil_output_pending_temporaries();
