// The stages of other subsystems the packet loop calls. Application payload rewriting (SIP, SDP,
// Diameter, RADIUS values, generic payload scrubbing, header restoration) is not part of this build:
// the run refuses the switches that would need it (pktveil_run), so those stages are never reached
// and nothing here pretends to perform them.

#include "pipeline/packet_loop_stages.h"

#include "app/run_context.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/packet_context.h"
#include "pipeline/packet_loop.h"
#include "pipeline/packet_loop_internal.h"
#include "platform/field_tree.h"

namespace {

// Seams for subsystems that have not joined the build yet: they emit nothing and change nothing.
bool repair_seam_not_integrated(pktveil_packet_context&) { return true; }

}  // namespace

void pktveil_loop_dispatch_field(pktveil_packet_context& pkt, const pktveil_field_view& field) {
    pktveil_process_field_info(pkt, field);
}

void pktveil_loop_recognise_payload(pktveil_packet_context&) {
    // The Diameter and RADIUS payload recognisers belong to application payload rewriting; without
    // them `is_radius` and `is_diameter` come from the tree alone.
}

bool pktveil_loop_transport_payload_offset(const pktveil_packet_context&, std::uint32_t*) { return false; }

bool pktveil_loop_has_upper_layer(const char*) { return false; }

bool pktveil_loop_repair_checksums(pktveil_packet_context& pkt) { return repair_seam_not_integrated(pkt); }

bool pktveil_loop_finalize_flushed_packet(pktveil_packet_context& pkt) {
    // SIP header-name and telecom value restoration are application payload stages (not built);
    // late patches still get their checksums repaired.
    return pktveil_loop_repair_checksums(pkt);
}

bool pktveil_loop_mark_transport_only(pktveil_run_context&, pktveil_buffered_packet&) { return true; }

bool pktveil_loop_apply_payload_policy(pktveil_run_context&, pktveil_record&) { return true; }

int pktveil_loop_run_tree_payload_stages(pktveil_run_context&, const epan_dissect*, pktveil_packet_context&) {
    // SDP, SIP and Diameter rewriting and RTP silence run here when their switches are on; the run
    // refuses those switches in this build, so there is nothing to do.
    return 0;
}

int pktveil_loop_run_packet_stages(pktveil_run_context&, pktveil_packet_context& pkt, bool) {
    // Telephone literals, late Diameter values, generic and named-value scrubbing, private SIP
    // headers, the forced generic pass and the restorations are switched off in this build.
    if (pkt.modified && !pktveil_loop_repair_checksums(pkt)) return 1;
    return 0;
}
