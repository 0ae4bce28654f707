#pragma once
// The forced generic payload pass of a run: the written output read back and rewritten into a second
// file with the known replacements of every mapping the run made.

#include <string>

struct pktveil_run_context;

// Reads the capture at `source` and writes it, every packet passed through the forced generic payload
// rewrite, checksum repair and payload policy, to the descriptor `destination_fd` (a temporary of the
// run's outputs; the writer owns it from here on). 0 on success; 9 when the source cannot be read or
// the writer not opened (FORCED_POSTPROCESS_OPEN_FAILED), 1 when a rewrite or repair failed, 15 when a
// write or the close failed.
[[nodiscard]] int pktveil_postprocess_forced_generic_payload_rewrite(pktveil_run_context& run,
                                                                     const std::string& source, int destination_fd);
