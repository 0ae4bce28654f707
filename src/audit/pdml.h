#pragma once
// PDML of the anonymized packets on standard output. Each fragment (the document's opening, one packet,
// the closing) is written by the engine into a temporary file, read back, cleared of params values and
// copied to standard output, so that nothing the engine prints reaches the user unscrubbed.

#include <cstdint>

struct pktveil_run_context;
struct pktveil_record;

// The opening, naming the input file. 0; 9 no temporary file; 15 not read back or standard output failed.
[[nodiscard]] int pktveil_pdml_write_preamble(pktveil_run_context& run);

// One packet as it is written to the output (after late patches and slicing), dissected on the run's
// session as frame `frame_number` of a sequence of its own. As above, and 8 when no dissection context
// could be made.
[[nodiscard]] int pktveil_pdml_write_packet(pktveil_run_context& run, pktveil_record& rec, std::uint32_t frame_number);

// The closing. As the opening.
[[nodiscard]] int pktveil_pdml_write_finale(pktveil_run_context& run);
