// PDML through the engine's printer.
#include "platform/pdml.h"

#include <wireshark.h>

#include <epan/epan_dissect.h>
#include <epan/print.h>

// Forwards the three parts of a PDML document to the engine's printer; callers write the preamble,
// then the packets, then the finale.
void pktveil_write_pdml_preamble(std::FILE* out, const char* capture_path) {
    write_pdml_preamble(out, capture_path);
}

void pktveil_write_pdml_packet(epan_dissect* edt, std::FILE* out) {
    // A null dissection writes nothing, not even the line feed.
    if (edt == nullptr) return;
    write_pdml_proto_tree(nullptr, nullptr, PF_NONE, edt, nullptr, out, FALSE);
    std::fputc('\n', out);
}

void pktveil_write_pdml_finale(std::FILE* out) { write_pdml_finale(out); }
