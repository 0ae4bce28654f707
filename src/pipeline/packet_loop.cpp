// The record loop: every record of the input in file order; packets are dissected, rewritten, repaired
// and held back; interface descriptions and other records are written in their places.

#include "pipeline/packet_loop.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "app/progress.h"
#include "app/run.h"
#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "pipeline/packet_context.h"
#include "pipeline/packet_loop_internal.h"
#include "pipeline/packet_loop_stages.h"
#include "platform/capture.h"
#include "platform/report.h"
#include "platform/session.h"

namespace {

// Initial buffer of a reading record; the reader grows it for larger records.
constexpr std::size_t kRecordCapacity = 2048;

// The library's detail when it gave one, else its text for the code (a full disk gives no detail).
const char* error_text(int err, const std::string& err_info) {
    if (!err_info.empty()) return err_info.c_str();
    return err != 0 ? pktveil_capture_error_text(err) : "unknown error";
}

std::uint64_t input_size(const pktveil_run_context& run) {
    struct stat st {};
    if (!run.input_path || ::stat(run.input_path->c_str(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Interface descriptions are sanitized also without a writer: a PDML-only run shows their names.
bool copy_new_idbs(pktveil_run_context& run, pktveil_writer* writer, const char* message) {
    if (writer == nullptr && !run.pdml) return true;
    int err = 0;
    std::string err_info;
    if (pktveil_process_new_idbs(run, writer, &err, &err_info)) return true;
    pktveil_report_failure(message, error_text(err, err_info));
    return false;
}

// A record that is not a packet: comments removed, written after every packet read before it.
int handle_other_record(pktveil_run_context& run, pktveil_record& rec, pktveil_writer* writer) {
    if (!run.preserve_comments) pktveil_record_strip_comments(rec);
    if (writer == nullptr) return PKTVEIL_STATUS_OK;
    if (const int status = pktveil_flush_buffered_packets(run, writer); status != PKTVEIL_STATUS_OK) return status;
    int err = 0;
    std::string err_info;
    if (!pktveil_writer_write(*writer, rec, err, err_info)) {
        pktveil_report_failure("Failed to write non-packet record: %s", error_text(err, err_info));
        return PKTVEIL_STATUS_WRITE;
    }
    return PKTVEIL_STATUS_OK;
}

// Holds a processed packet back; the oldest leaves once more than 512 are held. The packet's record
// goes into the queue as it is and the reader gets the spare's record for the next packet.
int hold_back(pktveil_run_context& run, pktveil_packet_context& pkt, std::unique_ptr<pktveil_buffered_packet> bp,
              pktveil_record_ptr& rec, std::int64_t data_offset, pktveil_writer* writer) {
    bp->packet_number = pkt.packet_number;
    bp->data_offset = data_offset;
    std::swap(bp->rec, rec);
    if (!rec) rec = pktveil_record_new(kRecordCapacity);
    bp->original_bytes.swap(pkt.original_bytes);
    bp->original_len = pkt.original_len;
    bp->modified = pkt.modified;
    bp->counted = 0;
    bp->transport_only = pkt.transport_only;
    bp->reassembled = pkt.reassembled;
    bp->late_patched = 0;
    pktveil_loop_state& loop = *run.loop;
    loop.buffered_packets.push_back(std::move(bp));
    if (loop.buffered_packets.size() > loop.max_buffered_seen) loop.max_buffered_seen = loop.buffered_packets.size();
    while (loop.buffered_packets.size() > PKTVEIL_MAX_BUFFERED_PACKETS) {
        if (const int status = pktveil_flush_one_buffered_packet(run, writer); status != PKTVEIL_STATUS_OK) {
            return status;
        }
    }
    return PKTVEIL_STATUS_OK;
}

int handle_packet(pktveil_run_context& run, pktveil_record_ptr& rec_ptr, std::int64_t data_offset,
                  pktveil_writer* writer) {
    pktveil_record& rec = *rec_ptr;
    run.counters.packets_seen++;
    const std::uint32_t n = ++run.packet_count;
    pktveil_progress_update(run, n, data_offset > 0 ? static_cast<std::uint64_t>(data_offset) : 0);
    if (run.loop->trace_packets) pktveil_trace_packet(n, "start");

    if (!copy_new_idbs(run, writer, "Failed to write interface description block: %s")) return PKTVEIL_STATUS_WRITE;

    pktveil_record_ensure_block(rec);
    if (!run.preserve_comments) pktveil_record_strip_comments(rec);

    const std::span<std::uint8_t> bytes = pktveil_record_bytes(rec);
    // The packet's place in the queue, taken now so that its byte buffer holds the bytes as read.
    std::unique_ptr<pktveil_buffered_packet> bp = pktveil_take_spare_packet(*run.loop);
    pktveil_packet_context pkt;
    pkt.original_bytes.swap(bp->original_bytes);
    // The range list is the loop's, lent for the packet and given back at every exit with its capacity.
    pkt.patched_ranges.ranges.swap(run.loop->spare_patched_ranges);
    struct lent_ranges {
        std::vector<pktveil_range>& spare;
        std::vector<pktveil_range>& used;
        ~lent_ranges() { spare.swap(used); }
    } give_back{run.loop->spare_patched_ranges, pkt.patched_ranges.ranges};
    pktveil_packet_context_init(pkt, &run, &rec, bytes.data(), static_cast<std::uint32_t>(bytes.size()), n);
    pktveil_loop_recognise_payload(pkt);

    pktveil_platform_session& session = *run.session;
    if (run.loop->trace_packets) pktveil_trace_packet(n, "before-run");
    const bool dissected = pktveil_session_dissect(session, rec, n, data_offset, run.cum_bytes);
    if (run.loop->trace_packets) pktveil_trace_packet(n, "after-run");

    const epan_dissect* edt = dissected ? pktveil_session_dissection(session) : nullptr;
    const bool had_tree = edt != nullptr && pktveil_session_tree(session) != nullptr;
    int status = PKTVEIL_STATUS_OK;
    if (had_tree) status = pktveil_loop_tree_stage(run, edt, pkt);
    if (pkt.is_sip || pkt.in_sip_flow || pkt.is_diameter || pkt.is_radius || pkt.is_ran_signalling) {
        run.loop->structured_protocol_frames.insert(n);
    }
    // The tree is gone from here on; the block taken for the run is back in the record.
    pktveil_session_reset(session);
    if (status != PKTVEIL_STATUS_OK) return status;
    if (run.fatal_seen) return PKTVEIL_STATUS_FAILED;

    status = pktveil_loop_run_packet_stages(run, pkt, had_tree);
    if (status != PKTVEIL_STATUS_OK) return status;

    pktveil_session_after_dissect(session, run.cum_bytes);
    // A PDML-only run holds packets back too: its PDML shows them as an output would hold them.
    if (writer == nullptr && !run.pdml) return PKTVEIL_STATUS_OK;
    return hold_back(run, pkt, std::move(bp), rec_ptr, data_offset, writer);
}

}  // namespace

int pktveil_process_packets(pktveil_run_context& run, pktveil_writer* writer) {
    pktveil_loop_prepare_ids(run);
    pktveil_session_prime(*run.session, run.loop->dissect_ids);
    run.loop->trace_packets = std::getenv("PKTVEIL_TRACE_PACKET") != nullptr;
    run.loop->trace_fields = std::getenv("PKTVEIL_TRACE_FIELDS") != nullptr;
    pktveil_record_ptr rec = pktveil_record_new(kRecordCapacity);
    if (!copy_new_idbs(run, writer, "Failed to write interface description block: %s")) return PKTVEIL_STATUS_WRITE;
    pktveil_progress_begin(run, "anonymize", input_size(run), 0);

    pktveil_reader& reader = *run.session->reader;
    const char* input = run.input_path ? run.input_path->c_str() : "-";
    int err = 0;
    std::string err_info;
    std::int64_t data_offset = 0;
    while (pktveil_reader_read(reader, *rec, err, err_info, data_offset)) {
        ++run.loop->records_read;
        const int status = pktveil_record_is_packet(*rec) ? handle_packet(run, rec, data_offset, writer)
                                                          : handle_other_record(run, *rec, writer);
        if (status != PKTVEIL_STATUS_OK) return status;
    }
    if (writer != nullptr &&
        !copy_new_idbs(run, writer, "Failed to write trailing interface description block: %s")) {
        return PKTVEIL_STATUS_WRITE;
    }
    if (err != 0) {
        // The held-back packets are not written: a run that cannot read its input produces no output.
        pktveil_report_cfile_read_failure(input, err, err_info);
        return PKTVEIL_STATUS_INPUT_INCOMPLETE;
    }
    if (writer != nullptr || run.pdml) {
        if (const int status = pktveil_flush_buffered_packets(run, writer); status != PKTVEIL_STATUS_OK) return status;
    }
    pktveil_progress_finish(run, "done");
    return PKTVEIL_STATUS_OK;
}
