#pragma once
// The params file: sensitive values the user lists, pseudonymized up front, written out with
// --params-anon-out, and used to scrub generated text.

#include <string>
#include <string_view>

struct pktveil_run_context;

// Reads params_path (when set), maps every value and appends it to param_mappings, switches the
// forced generic payload pass on when a value was mapped, then writes params_anon_out_path (when
// set). False after a fatal diagnostic (PARAMS_OPEN_FAILED, PARAMS_MAPPING_FAILED,
// PARAMS_ANON_OPEN_FAILED, PARAMS_ANON_WRITE_FAILED); the run then ends.
[[nodiscard]] bool pktveil_load_params(pktveil_run_context& run);

// Writes the pseudonyms of param_mappings, one a line, into the run's temporary for
// params_anon_out_path (nothing without the path); it reaches the path with the run's commit
// (app/run_outputs.h). False after PARAMS_ANON_OPEN_FAILED or PARAMS_ANON_WRITE_FAILED (fatal).
[[nodiscard]] bool pktveil_write_params_anon_out(pktveil_run_context& run);

// Copy of `text` with every params original replaced by its pseudonym, longest originals first,
// non-overlapping occurrences left to right.
[[nodiscard]] std::string pktveil_scrub_text_with_params(const pktveil_run_context& run,
                                                         std::string_view text);
