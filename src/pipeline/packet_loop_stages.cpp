// The stages of other subsystems the packet loop calls. Application payload rewriting other than
// Diameter and RADIUS values (SIP, SDP, generic payload scrubbing, header restoration) is not part of
// this build: the rules loader refuses the switches that would need it and the run refuses the
// command-line ones (pktveil_run), so those stages are never reached and nothing here pretends to
// perform them.

#include "pipeline/packet_loop_stages.h"

#include "app/run_context.h"
#include "patch/patch_stream.h"
#include "payload/diameter.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/packet_context.h"
#include "pipeline/packet_loop.h"
#include "pipeline/packet_loop_internal.h"
#include "platform/capture.h"
#include "platform/field_tree.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"

void pktveil_loop_dispatch_field(pktveil_packet_context& pkt, const pktveil_field_view& field) {
    pktveil_process_field_info(pkt, field);
}

void pktveil_loop_recognise_payload(pktveil_packet_context&) {
    // The Diameter and RADIUS payload recognisers belong to application payload rewriting; without
    // them `is_radius` and `is_diameter` come from the tree alone.
}

bool pktveil_loop_transport_payload_offset(const pktveil_packet_context& pkt, std::uint32_t* out) {
    return pktveil_transport_payload_offset(pkt, out);
}

bool pktveil_loop_has_upper_layer(const epan_dissect* edt) { return pktveil_packet_has_upper_layer_above_transport(edt); }

bool pktveil_loop_repair_checksums(pktveil_packet_context& pkt) { return pktveil_fixup_checksums(pkt); }

bool pktveil_loop_finalize_flushed_packet(pktveil_packet_context& pkt) {
    // Later packets may have written into this one: its QoS profiles are put back as read, then its
    // checksums repaired.
    if (!pktveil_restore_safe_telco_structured_values(pkt)) return false;
    return pktveil_loop_repair_checksums(pkt);
}

void pktveil_loop_buffered_context(pktveil_run_context& run, pktveil_buffered_packet& bp, pktveil_packet_context& pkt) {
    const std::span<std::uint8_t> bytes = pktveil_record_bytes(*bp.rec);
    pktveil_packet_context_init(pkt, &run, bp.rec.get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                bp.packet_number);
    // Restorations compare against the bytes as read, not against the already patched ones.
    pkt.original_bytes = bp.original_bytes;
    pkt.original_len = bp.original_len;
    pkt.modified = bp.modified;
    pkt.transport_only = bp.transport_only;
    pkt.reassembled = bp.reassembled;
}

bool pktveil_loop_mark_transport_only(pktveil_run_context& run, pktveil_buffered_packet& bp) {
    pktveil_packet_context pkt;
    pktveil_loop_buffered_context(run, bp, pkt);
    if (!pktveil_sanitize_transport_only_payload(pkt)) return false;
    if (pkt.modified) bp.modified = 1;
    return true;
}

bool pktveil_loop_apply_payload_policy(pktveil_run_context& run, pktveil_record& rec) {
    return pktveil_apply_unsupported_payload_policy_to_record(run, rec);
}

int pktveil_loop_run_tree_payload_stages(pktveil_run_context& run, const epan_dissect* edt,
                                         pktveil_packet_context& pkt) {
    // SDP and SIP rewriting would run here; their switches are refused in this build.
    if (run.diameter_value_rewrites &&
        (!pktveil_apply_diameter_value_rewrites(pkt) || !pktveil_apply_radius_value_rewrites(pkt))) {
        return 1;
    }
    if (run.diameter_unknown_vendor_rewrites && pkt.is_diameter &&
        !pktveil_rewrite_unknown_diameter_vendor_ids_in_node(pkt, edt)) {
        return 1;
    }
    if (run.rtp_silence_replacement && !pktveil_replace_rtp_silence(pkt)) return 1;
    // The packet that completes a fragmented datagram: its transport checksum lies in the first fragment.
    const pktveil_loop_tree_ids& ids = run.loop->tree_ids;
    if ((pktveil_tree_has_field_id(edt, ids.ip_fragments) || pktveil_tree_has_field_id(edt, ids.ipv6_fragments)) &&
        !pktveil_repair_reassembled_datagram_checksum(pkt)) {
        return 1;
    }
    return 0;
}

int pktveil_loop_run_packet_stages(pktveil_run_context& run, pktveil_packet_context& pkt, bool had_tree) {
    // Telephone literals, generic and named-value scrubbing, private SIP headers, the forced generic
    // pass and the SIP header restoration are switched off in this build.
    // Diameter values run once per packet: here only for a packet the engine gave no tree.
    if (run.diameter_value_rewrites && !had_tree &&
        (!pktveil_apply_diameter_value_rewrites(pkt) || !pktveil_apply_radius_value_rewrites(pkt))) {
        return 1;
    }
    if (!pktveil_restore_safe_telco_structured_values(pkt)) return 1;
    if (pkt.modified && !pktveil_loop_repair_checksums(pkt)) return 1;
    return 0;
}
