// The queue of held-back packets: packets wait here (at most 512) so that later packets can still patch
// their bytes, and leave it oldest first, finalized, sliced and written.

#include <algorithm>
#include <string>

#include "app/run.h"
#include "audit/pdml.h"
#include "base/run_context.h"
#include "pipeline/packet_context.h"
#include "pipeline/packet_loop.h"
#include "pipeline/packet_loop_stages.h"
#include "platform/capture.h"
#include "platform/report.h"
#include "platform/session.h"

namespace {

// The library's detail when it gave one, else its text for the code (a full disk gives no detail).
const char* error_text(int err, const std::string& err_info) {
    if (!err_info.empty()) return err_info.c_str();
    return err != 0 ? pktveil_capture_error_text(err) : "unknown error";
}

// Written packets kept for reuse by the next packets held back.
constexpr std::size_t kSparePackets = 4;

// Last restorations and checksum repair of a packet whose bytes changed, since later packets may have
// patched it after its own processing.
bool finalize_modified(pktveil_run_context& run, pktveil_buffered_packet& bp) {
    pktveil_packet_context pkt;
    pktveil_loop_buffered_context(run, bp, pkt);
    pktveil_loop_recognise_payload(pkt);
    return pktveil_loop_finalize_flushed_packet(pkt);
}

}  // namespace

void pktveil_loop_state_clear(pktveil_loop_state& loop) {
    loop.buffered_packets.clear();
    loop.modified_frames.clear();
    loop.modified_frame_set.clear();
    loop.rule_by_field.clear();
    loop.spare_packets.clear();
    loop.structured_protocol_frames.clear();
    loop.binary_record_frames.clear();
    loop.binary_record_streams.clear();
    loop.dissect_ids.clear();
    loop.max_buffered_seen = 0;
    loop.records_read = 0;
    loop.unpatchable_values_sliced = 0;
}

bool pktveil_note_modified_frame(pktveil_run_context& run, std::uint32_t packet_number) {
    if (!run.loop->modified_frame_set.insert(packet_number)) return false;
    run.loop->modified_frames.push_back(packet_number);
    return true;
}

std::unique_ptr<pktveil_buffered_packet> pktveil_take_spare_packet(pktveil_loop_state& loop) {
    if (loop.spare_packets.empty()) return std::make_unique<pktveil_buffered_packet>();
    std::unique_ptr<pktveil_buffered_packet> bp = std::move(loop.spare_packets.back());
    loop.spare_packets.pop_back();
    return bp;
}

pktveil_buffered_packet* pktveil_find_buffered_packet(pktveil_run_context& run, std::uint32_t packet_number) {
    const auto& held = run.loop->buffered_packets;
    if (held.empty() || packet_number < held.front()->packet_number) return nullptr;
    // Every packet is held back in turn, so frame numbers follow one another from the oldest on; a
    // search covers any gap all the same.
    const std::size_t guess = packet_number - held.front()->packet_number;
    if (guess < held.size() && held[guess]->packet_number == packet_number) return held[guess].get();
    const auto it = std::lower_bound(held.begin(), held.end(), packet_number,
                                     [](const auto& bp, std::uint32_t n) { return bp->packet_number < n; });
    return it != held.end() && (*it)->packet_number == packet_number ? it->get() : nullptr;
}

int pktveil_flush_one_buffered_packet(pktveil_run_context& run, pktveil_writer* writer) {
    pktveil_loop_state& loop = *run.loop;
    if (loop.buffered_packets.empty()) return PKTVEIL_STATUS_OK;
    // Taken out first: the packet is freed whatever happens below.
    std::unique_ptr<pktveil_buffered_packet> bp = std::move(loop.buffered_packets.front());
    loop.buffered_packets.pop_front();

    if (bp->transport_only && !bp->reassembled) {
        if (!pktveil_loop_mark_transport_only(run, *bp)) {
            pktveil_report_failure("Failed to sanitize transport-only payload for output packet %u.",
                                   bp->packet_number);
            return PKTVEIL_STATUS_WRITE;
        }
    }
    if (bp->modified) {
        if (!bp->counted) {
            run.counters.packets_modified++;
            pktveil_note_modified_frame(run, bp->packet_number);
            bp->counted = 1;
        }
        // Its checksums were repaired when it was processed (and again by the transport-only marker);
        // only writes of later packets make them stale.
        if (bp->late_patched && !finalize_modified(run, *bp)) {
            pktveil_report_failure("Failed to finalize modified buffered packet %u.", bp->packet_number);
            return PKTVEIL_STATUS_WRITE;
        }
    }
    if (run.snaplen_enabled && !pktveil_loop_apply_payload_policy(run, *bp->rec)) {
        pktveil_report_failure("Failed to apply unsupported-payload policy to buffered packet %u.",
                               bp->packet_number);
        return PKTVEIL_STATUS_WRITE;
    }
    // The PDML shows the packet as it reaches the output: no byte the output does not hold.
    if (run.pdml) {
        if (const int status = pktveil_pdml_write_packet(run, *bp->rec, bp->packet_number); status != 0) return status;
    }
    if (writer != nullptr) {
        int err = 0;
        std::string err_info;
        if (!pktveil_writer_write(*writer, *bp->rec, err, err_info)) {
            pktveil_report_failure("Failed to write output packet %u: %s", bp->packet_number, error_text(err, err_info));
            return PKTVEIL_STATUS_WRITE;
        }
        run.counters.packets_written++;
    }
    // A few are kept for the next packets: their buffers are reused, not reallocated.
    if (loop.spare_packets.size() < kSparePackets) loop.spare_packets.push_back(std::move(bp));
    return PKTVEIL_STATUS_OK;
}

int pktveil_flush_buffered_packets(pktveil_run_context& run, pktveil_writer* writer) {
    while (!run.loop->buffered_packets.empty()) {
        if (const int status = pktveil_flush_one_buffered_packet(run, writer); status != PKTVEIL_STATUS_OK) {
            return status;
        }
    }
    return PKTVEIL_STATUS_OK;
}

bool pktveil_process_new_idbs(pktveil_run_context& run, pktveil_writer* writer, int* err, std::string* err_info) {
    *err = 0;
    err_info->clear();
    pktveil_reader* reader = run.session ? run.session->reader.get() : nullptr;
    if (reader == nullptr) return true;
    const pktveil_metadata_options opts = pktveil_run_metadata_options(run);
    const bool add = writer != nullptr && pktveil_writer_supports_idbs(*writer);
    while (wtap_block* idb = pktveil_reader_next_idb(*reader)) {
        // Every packet read before this description is written before it.
        if (pktveil_flush_buffered_packets(run, writer) != PKTVEIL_STATUS_OK) {
            *err_info = "failed to write buffered packets";
            return false;
        }
        pktveil_sanitize_idb_block_metadata(opts, idb);
        if (add && !pktveil_writer_add_idb(*writer, idb, *err, *err_info)) return false;
    }
    return true;
}
