// The forced generic payload pass over the written output: every packet read back, rewritten with the
// known replacements of the whole run (so values first met late in the capture reach early packets
// too), repaired and written to a second file.
#include "app/run_forced.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/progress.h"
#include "app/run.h"
#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/known_replacements.h"
#include "mapping/text_pseudonym.h"
#include "payload/generic.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "pipeline/packet_loop.h"
#include "platform/capture.h"
#include "platform/engine.h"
#include "platform/report.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"

namespace {

const char* error_text(const std::string& err_info) { return err_info.empty() ? "unknown error" : err_info.c_str(); }

// Gives 0 when stat fails or the file is empty, and the progress display reads a total of 0 as
// unknown, so a failed stat costs only the percentage and does not end the pass.
std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The written spans of the packet's edit records (kept only when output is validated).
void patched_from_edit_records(pktveil_packet_context& pkt) {
    // The records are looked up by packet number, so the number given to the packet context has to
    // count packets the same way as the run that recorded the edits.
    for (const pktveil_edit_record* r : pktveil_packet_edit_records(pkt.run, pkt.packet_number)) {
        // A record without a position or without new bytes has no span to mark; one with start 42
        // and new_length 4 marks four bytes from offset 42.
        if (r->start >= 0 && r->new_length > 0) pktveil_mark_range_patched(pkt, r->start, r->new_length);
    }
}

// The payload policy once more over a rewritten packet. Its bytes were counted when the loop wrote
// them; counting them again would report every sliced packet twice.
bool reapply_payload_policy(pktveil_run_context& run, pktveil_record& rec) {
    pktveil_counters& c = run.counters;
    // The whole struct is copied but only the four slicing counters are put back, on failure too;
    // a change the policy makes to another counter stays.
    const pktveil_counters saved = c;
    const bool ok = pktveil_apply_unsupported_payload_policy_to_record(run, rec);
    c.packets_sliced = saved.packets_sliced;
    c.payload_bytes_removed = saved.payload_bytes_removed;
    c.packets_zeroed_after_boundary = saved.packets_zeroed_after_boundary;
    c.payload_boundary_unknown_packets = saved.payload_boundary_unknown_packets;
    return ok;
}

bool is_sctp(const pktveil_packet_context& pkt) {
    std::uint32_t network = 0;
    std::uint32_t transport = 0;
    std::uint16_t ethertype = 0;
    std::uint8_t protocol = 0;
    // The protocol is read only if the header walk succeeds. A packet it cannot handle therefore
    // counts as not SCTP and takes the generic rewrite.
    return pktveil_packet_supports_variable_resize(pkt, &network, &ethertype, &protocol, &transport) &&
           protocol == PKTVEIL_IPPROTO_SCTP;
}

// One packet record of the pass; a status other than 0 ends the pass.
int rewrite_packet(pktveil_run_context& run, pktveil_record& rec, std::uint32_t n,
                   pktveil_forced_replacements& lists) {
    // The context works directly on the record's own bytes, and this same record is what
    // copy_records writes afterwards.
    const std::span<std::uint8_t> bytes = pktveil_record_bytes(rec);
    pktveil_packet_context pkt;
    pktveil_packet_context_init(pkt, &run, &rec, bytes.data(), static_cast<std::uint32_t>(bytes.size()), n);
    // Done before either branch below, so that both start with the spans of the earlier edits
    // already marked.
    patched_from_edit_records(pkt);
    if (is_sctp(pkt)) {
        if (run.debug_spans) {
            pktveil_diag_debug(run, "FORCED_POSTPROCESS_SKIP_SCTP", n, "payload.force.generic", 0,
                               static_cast<int>(pkt.len),
                               "Skipped forced payload post-process on SCTP packet without decode context.");
        }
        // Without the chunk structure only the declared params values are replaced.
        std::uint32_t payload = 0;
        // Without a payload offset the SCTP packet's bytes stay as they are. The result of the
        // replacement is dropped because finding nothing to replace does not end the pass.
        if (pktveil_transport_payload_offset(pkt, &payload)) {
            (void)pktveil_apply_params_replacements_in_range(pkt, payload, pkt.len, lists.known);
        }
    } else if (!pktveil_apply_forced_generic_payload_rewrites_with_entries(pkt, &lists)) {
        return PKTVEIL_STATUS_FAILED;
    }
    if (pkt.modified) {
        // Runs after the last rewrite of the bytes and before any slicing, while pkt still
        // describes the complete record.
        if (!pktveil_fixup_checksums(pkt)) return PKTVEIL_STATUS_FAILED;
        // The frame is counted only when the note returns true, so the counter follows the set of
        // noted frames and not the number of passes over them.
        if (pktveil_note_modified_frame(run, n)) ++run.counters.packets_modified;
    }
    if (!run.preserve_comments) pktveil_record_strip_comments(rec);
    // The policy works on the record itself, while pkt keeps the pointer and length taken at the
    // top; do not use pkt after this step.
    if (run.snaplen_enabled && !reapply_payload_policy(run, rec)) {
        pktveil_report_failure("Failed to apply unsupported-payload policy to post-processed packet %u.", n);
        return PKTVEIL_STATUS_FAILED;
    }
    return PKTVEIL_STATUS_OK;
}

int copy_records(pktveil_run_context& run, pktveil_reader& reader, pktveil_writer& writer,
                 const pktveil_metadata_options& opts, pktveil_forced_replacements& lists) {
    int err = 0;
    std::string err_info;
    // Interface descriptions already known when the reader was opened go out before the first
    // record.
    if (!pktveil_process_new_idbs_for_wtap(&opts, reader, &writer, err, err_info)) {
        pktveil_report_failure("Failed to write interface description block: %s", error_text(err_info));
        return PKTVEIL_STATUS_WRITE;
    }
    pktveil_record_ptr rec = pktveil_record_new(2048);
    std::int64_t offset = 0;
    std::uint32_t n = 0;
    while (pktveil_reader_read(reader, *rec, err, err_info, offset)) {
        // Reading can turn up further interface descriptions. They are written before the record
        // just read, since that record may refer to them.
        if (!pktveil_process_new_idbs_for_wtap(&opts, reader, &writer, err, err_info)) {
            pktveil_report_failure("Failed to write interface description block during post-processing: %s",
                                   error_text(err_info));
            return PKTVEIL_STATUS_WRITE;
        }
        if (!pktveil_record_is_packet(*rec)) {
            if (!run.preserve_comments) pktveil_record_strip_comments(*rec);
        } else {
            // Only packets advance the number: packet, other record, packet are numbered 1, none,
            // 2. Other records are still copied to the output below.
            ++n;
            // A negative offset becomes 0, because the plain cast would turn it into a huge
            // position.
            pktveil_progress_update(run, n, offset > 0 ? static_cast<std::uint64_t>(offset) : 0);
            if (const int status = rewrite_packet(run, *rec, n, lists); status != PKTVEIL_STATUS_OK) return status;
        }
        if (!pktveil_writer_write(writer, *rec, err, err_info)) {
            pktveil_report_failure("Failed to write post-processed packet %u: %s", n, error_text(err_info));
            return PKTVEIL_STATUS_WRITE;
        }
    }
    // The read loop ends the same way at the end of the file and on an error; only err tells them
    // apart.
    if (err != 0) {
        // The output was written by this process a moment ago: reading it back must not fail.
        pktveil_report_failure("Failed to read back the output for forced payload post-processing: %s",
                               error_text(err_info));
        return PKTVEIL_STATUS_WRITE;
    }
    // Descriptions that follow the last record are met only when the reader reaches the end, so
    // the loop has not written them.
    if (!pktveil_process_new_idbs_for_wtap(&opts, reader, &writer, err, err_info)) {
        pktveil_report_failure("Failed to write trailing interface description block: %s", error_text(err_info));
        return PKTVEIL_STATUS_WRITE;
    }
    return PKTVEIL_STATUS_OK;
}

void open_failed(pktveil_run_context& run, const std::string& err_info, const char* fallback) {
    pktveil_diag_emit(run, PKTVEIL_SEV_ERROR, "FORCED_POSTPROCESS_OPEN_FAILED", 0, nullptr, -1, -1,
                      err_info.empty() ? fallback : err_info.c_str());
}

}  // namespace

// Copies source record by record into destination_fd and never changes source; the caller swaps
// the two files only on PKTVEIL_STATUS_OK. The descriptor is handed over with the call, so the
// caller must not close or reuse it, whatever the result.
int pktveil_postprocess_forced_generic_payload_rewrite(pktveil_run_context& run, const std::string& source,
                                                       int destination_fd) {
    int err = 0;
    std::string err_info;
    pktveil_reader_ptr reader = pktveil_reader_open(source.c_str(), err, err_info);
    if (!reader) {
        // No writer has taken the descriptor yet, so this early return has to close it.
        if (destination_fd >= 0) ::close(destination_fd);
        open_failed(run, err_info, "Failed to reopen output for forced payload post-processing.");
        return PKTVEIL_STATUS_OPEN;
    }
    const pktveil_metadata_options opts = pktveil_run_metadata_options(run);
    // File type and compression come from the file being read back, so the copy keeps the format
    // chosen for the first output.
    pktveil_writer_ptr writer =
        pktveil_writer_open_fd(destination_fd, pktveil_reader_file_type(*reader),
                               pktveil_reader_compression(*reader), *reader, &opts, err, err_info);
    if (!writer) {
        open_failed(run, err_info, "Failed to open forced payload post-process output.");
        return PKTVEIL_STATUS_OPEN;
    }
    pktveil_forced_replacements lists = pktveil_prepare_forced_replacements(run);
    // Mappings the pass makes are followed through the journal while it runs.
    run.text_tables->new_key_journal = &lists.journal;
    pktveil_progress_begin(run, "force-rewrite", file_size(source), run.packet_count);
    int status = copy_records(run, *reader, *writer, opts, lists);
    // The journal lives in the local lists, so the pointer must be cleared on success and failure
    // alike before this function returns, or it would dangle.
    run.text_tables->new_key_journal = nullptr;
    if (status == PKTVEIL_STATUS_OK) pktveil_progress_finish(run, "done");
    // The writer is closed even after a failed copy. A close error turns OK into
    // PKTVEIL_STATUS_WRITE, as buffered bytes may be lost, but an earlier failure such as
    // PKTVEIL_STATUS_FAILED is kept.
    if (!pktveil_writer_close(std::move(writer), err, err_info)) {
        pktveil_log_warning("pktveil: post-process dumper close error %d: %s", err, error_text(err_info));
        if (status == PKTVEIL_STATUS_OK) status = PKTVEIL_STATUS_WRITE;
    }
    return status;
}
