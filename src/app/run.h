#pragma once
// One input capture to one output capture: open, load rules once per process, dissect and rewrite
// every packet, write, report. The integer result is the process exit status.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct pktveil_run_context;

// Exit statuses of a run.
inline constexpr int PKTVEIL_STATUS_OK = 0;
inline constexpr int PKTVEIL_STATUS_FAILED = 1;
inline constexpr int PKTVEIL_STATUS_INPUT_INCOMPLETE = 3;
inline constexpr int PKTVEIL_STATUS_ENGINE = 8;
inline constexpr int PKTVEIL_STATUS_OPEN = 9;
inline constexpr int PKTVEIL_STATUS_WRITE = 15;

// Anonymizes run.input_path into run.output_path (none: a PDML-only run). Every output but the
// diagnostics file waits in a temporary until the run has succeeded (app/run_outputs.h): a failing run
// leaves no output capture, mapping report, run report or params pseudonyms behind, and an earlier
// file at any of those paths stays as it was.
[[nodiscard]] int pktveil_run(pktveil_run_context& run);

// Starts the scan of run.input_path's printable texts ahead of the run (kept in run.input_scan), so
// that it can overlap the engine's start-up; pktveil_run takes it over.
void pktveil_start_input_scan(pktveil_run_context& run);

// Flushes the stream, reads it whole from the start and closes it. None (length 0) on any failure;
// the stream is closed in every case.
std::optional<std::string> pktveil_read_temp_stream_and_close(std::FILE* stream, std::size_t* length);

// Field names primed in every tree, in priming order (unregistered ones are skipped at load time).
std::span<const char* const> pktveil_default_prime_field_names();

// Appends the registered ids of the default primed names to the rules' prime fields, skipping
// unregistered names and ids already listed.
void pktveil_add_default_prime_fields(pktveil_run_context& run);

// Adds every non-empty line (white space trimmed) of `text` to the forbidden literals.
void pktveil_add_forbidden_literals(pktveil_run_context& run, std::string_view text);

// The summary line(s) printed at the end of a run with an output capture.
std::string pktveil_format_summary(const pktveil_run_context& run);

// Removes the temporaries of a failed run's outputs (capture, mapping report, run report, params
// pseudonyms); earlier files at their paths stay.
void pktveil_delete_failed_run_outputs(pktveil_run_context& run);
