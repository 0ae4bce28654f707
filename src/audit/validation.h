#pragma once
// Output validation: the written output is read again, every modified packet dissected again, and every
// recorded edit checked against the bytes that reached the file.

struct pktveil_run_context;

// 0: passed, nothing to check (validation off or no modified packet) or best-effort mode; 3: a check
// failed or the output could not be reopened or read; 8: the validation's dissection session or
// context could not be created. Needs the run's own dissection session to be gone.
[[nodiscard]] int pktveil_validate_output(pktveil_run_context& run);

// True for the fields whose edits later rewrites may overwrite on purpose: their bytes differ from
// the recorded replacement without failing, unless they are the original bytes.
[[nodiscard]] bool pktveil_validation_field_is_tolerant(const char* field);
