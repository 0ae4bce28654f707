#pragma once
// PDML, the engine's XML description of dissected packets: the document's opening and closing and
// one packet's tree, each written by the engine's PDML printer.

#include <cstdio>

struct epan_dissect;

// Opening of a PDML document naming the capture file.
void pktveil_write_pdml_preamble(std::FILE* out, const char* capture_path);

// One packet element for a dissection with a visible tree (no field filter, no columns), followed by
// a line feed.
void pktveil_write_pdml_packet(epan_dissect* edt, std::FILE* out);

// Closing of a PDML document.
void pktveil_write_pdml_finale(std::FILE* out);
