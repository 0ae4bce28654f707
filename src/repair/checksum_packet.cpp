// Checksum repair of one packet context: runs the byte-level repair, counts, and reports findings.

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "pipeline/packet_context.h"
#include "platform/capture.h"
#include "repair/checksum.h"

bool pktveil_fixup_checksums_encap(pktveil_packet_context& packet, int encap) {
    if (packet.data == nullptr || packet.len == 0) return true;
    // Stale bytes in link headers and trailers go before the sums are taken over the frame.
    pktveil_zero_link_slack(packet.bytes(), encap, packet.rec != nullptr ? pktveil_record_fcs_len(*packet.rec) : 0);
    pktveil_checksum_outcome out;
    const bool ok = pktveil_fixup_checksum_bytes(packet.bytes(), packet.original_bytes, encap, &out);
    if (packet.run == nullptr) return ok;
    pktveil_run_context& run = *packet.run;
    run.counters.checksum_repairs += out.repairs;
    if (run.debug_spans) {
        for (int i = 0; i < out.event_count; ++i) {
            const pktveil_checksum_event& e = out.events[i];
            pktveil_diag_debug(run, e.code, packet.packet_number, e.field, e.span_start, e.span_length,
                               e.message);
        }
    }
    if (!ok && out.error.code != nullptr) {
        pktveil_diag_emit(run, run.fail_closed ? PKTVEIL_SEV_FATAL : PKTVEIL_SEV_WARNING, out.error.code,
                          packet.packet_number, nullptr, -1, -1, out.error.message);
    }
    return ok;
}

bool pktveil_fixup_checksums(pktveil_packet_context& packet) {
    const int encap = packet.rec != nullptr ? pktveil_record_encap(*packet.rec) : -1;
    return pktveil_fixup_checksums_encap(packet, encap);
}
