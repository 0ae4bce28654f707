// PDML fragments through anonymous temporary files (unlinked at creation, so that a crash leaves
// nothing on disk) and the params scrub, onto standard output.
#include "audit/pdml.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/run.h"
#include "base/run_context.h"
#include "mapping/known_params.h"
#include "platform/pdml.h"
#include "platform/report.h"
#include "platform/session.h"

namespace {

// Produces PDML on standard output piece by piece: a preamble, one fragment per packet and a
// finale, which the caller must request in that order to get a whole document. Each public
// function passes a writer to emit_fragment, which collects its output in a temporary file, reads
// it back as one string, scrubs it with the run's params and only then prints it. Unscrubbed text
// therefore stays off standard output.
template <class Write>
int emit_fragment(pktveil_run_context& run, Write&& write) {
    std::FILE* tmp = std::tmpfile();
    if (tmp == nullptr) {
        pktveil_report_failure("Failed to create a temporary file for PDML output: %s", std::strerror(errno));
        return PKTVEIL_STATUS_OPEN;
    }
    // If the writer fails, its partial output is dropped and its status is passed on unchanged.
    if (const int status = write(tmp); status != PKTVEIL_STATUS_OK) {
        std::fclose(tmp);
        return status;
    }
    std::size_t length = 0;
    // This call takes over closing tmp, so no path below calls fclose.
    const std::optional<std::string> text = pktveil_read_temp_stream_and_close(tmp, &length);
    if (!text) {
        pktveil_report_failure("Failed to read back the temporary PDML output.");
        return PKTVEIL_STATUS_WRITE;
    }
    const std::string scrubbed = pktveil_scrub_text_with_params(run, *text);
    std::fwrite(scrubbed.data(), 1, scrubbed.size(), stdout);
    // Flushing after each fragment brings a write error to light here and not at exit; ferror also
    // catches a failure inside fwrite.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        pktveil_report_failure("Failed to write PDML to standard output: %s", std::strerror(errno));
        return PKTVEIL_STATUS_WRITE;
    }
    return PKTVEIL_STATUS_OK;
}

struct packet_writer {
    std::FILE* out;
};

// ctx must point to a packet_writer, as the cast cannot check it.
void write_packet_tree(epan_dissect* edt, void* ctx) {
    pktveil_write_pdml_packet(edt, static_cast<packet_writer*>(ctx)->out);
}

}  // namespace

int pktveil_pdml_write_preamble(pktveil_run_context& run) {
    const char* input = run.input_path ? run.input_path->c_str() : "";
    return emit_fragment(run, [&](std::FILE* out) {
        pktveil_write_pdml_preamble(out, input);
        return PKTVEIL_STATUS_OK;
    });
}

int pktveil_pdml_write_packet(pktveil_run_context& run, pktveil_record& rec, std::uint32_t frame_number) {
    return emit_fragment(run, [&](std::FILE* out) {
        packet_writer w{out};
        // A run without a session and a failed dissection end alike, and testing the session first
        // keeps a null one from being dereferenced.
        if (!run.session || !pktveil_session_dissect_aside(*run.session, rec, frame_number, write_packet_tree, &w)) {
            pktveil_report_failure("Failed to create a PDML dissection context for packet %u.", frame_number);
            return PKTVEIL_STATUS_ENGINE;
        }
        return PKTVEIL_STATUS_OK;
    });
}

int pktveil_pdml_write_finale(pktveil_run_context& run) {
    return emit_fragment(run, [](std::FILE* out) {
        pktveil_write_pdml_finale(out);
        return PKTVEIL_STATUS_OK;
    });
}
