#pragma once
// The files a run writes: refusal of two paths that name the same file, refusal of an existing output
// without --overwrite, and the temporaries that hold every output until the run commits
// (platform/atomic_output.h). The diagnostics file is the exception: it is written in place and kept
// after a failure.
//
// A pass that rewrites the written capture (the forced payload pass) reads
// pktveil_output_temp_path(*outputs.capture), writes a new output begun with
// pktveil_begin_run_output(run, *run.output_path, "force", &err), then drops the first one with
// pktveil_output_discard(outputs.pending, outputs.capture) and stores the new one in outputs.capture.

#include <cstdio>
#include <string>
#include <unordered_set>

#include "platform/atomic_output.h"

struct pktveil_run_context;

enum class pktveil_run_output_kind { capture, map, report, params_anon };

struct pktveil_run_outputs {
    pktveil_output_set pending;   // this run's temporaries
    pktveil_output* capture = nullptr;
    pktveil_output* map = nullptr;
    pktveil_output* report = nullptr;
    pktveil_output* params_anon = nullptr;
    // Files this process has put in place: a later run of --batch-coherent replaces its own mapping
    // report without --overwrite.
    std::unordered_set<std::string> written;
};

// Refuses (status 1, with a sentence naming both options) any two of the input capture, the rules
// file, the params file, the key file, the output capture, --map-out, --report, --params-anon-out and
// --diagnostics-out that name the same file, unless both are inputs. 0 when there is no conflict.
[[nodiscard]] int pktveil_refuse_conflicting_paths(const pktveil_run_context& run);

// Refuses (status 1) an existing regular file at an output path (capture, mapping report, run report,
// params pseudonyms) without --overwrite; files this process wrote itself may be replaced.
[[nodiscard]] int pktveil_refuse_existing_outputs(const pktveil_run_context& run);

// Begins an output for `path` in this run (its temporary is created now). Null with *err set on
// failure (see pktveil_output_begin).
[[nodiscard]] pktveil_output* pktveil_begin_run_output(pktveil_run_context& run, const std::string& path,
                                                       const char* tag, int* err);

// The stdio stream of one of the run's outputs, begun on first use from its path in the run context.
// Null when the run has no such path or the output cannot be begun (*err set then, 0 without a path).
[[nodiscard]] std::FILE* pktveil_run_output_stream(pktveil_run_context& run, pktveil_run_output_kind kind,
                                                   int* err);

// The file that holds the written capture until the commit: what the audits of the output read. The run
// must have an output path.
[[nodiscard]] const std::string& pktveil_run_written_capture_path(const pktveil_run_context& run);

// Puts every output of the run in place; false after a reported failure (nothing put in place).
[[nodiscard]] bool pktveil_commit_run_outputs(pktveil_run_context& run);

// Removes every temporary of the run; earlier files at the destinations stay as they were.
void pktveil_discard_run_outputs(pktveil_run_context& run);
