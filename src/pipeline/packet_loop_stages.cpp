// The stages of other subsystems the packet loop calls. Of application payload rewriting this build has
// the SDP inline, SIP, generic and forced generic passes, the telephone, named-value and private-header
// scanners, the header-name restoration and the Diameter and RADIUS value rewriting.

#include "pipeline/packet_loop_stages.h"

#include <algorithm>

#include "base/run_context.h"
#include "patch/patch_stream.h"
#include "payload/diameter.h"
#include "payload/generic.h"
#include "payload/payload_text.h"
#include "payload/sdp.h"
#include "payload/recognisers.h"
#include "payload/scanners.h"
#include "payload/sip_generated.h"
#include "payload/sip_headers.h"
#include "payload/sip_lines.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/packet_context.h"
#include "pipeline/packet_loop.h"
#include "pipeline/packet_loop_internal.h"
#include "platform/capture.h"
#include "platform/field_tree.h"
#include "repair/checksum.h"
#include "rules/rules.h"
#include "slicing/slicing.h"

void pktveil_loop_dispatch_field(pktveil_packet_context& pkt, const pktveil_field_view& field) {
    pktveil_process_field_info(pkt, field);
}

// Works from the packet bytes alone, so it serves both a packet about to be dissected and a queued
// one that has no tree. It only sets flags and never clears them.
void pktveil_loop_recognise_payload(pktveil_packet_context& pkt) {
    const pktveil_run_context& run = *pkt.run;
    // Diameter is looked for only when one of its two rewrites is on, while RADIUS is tested for
    // every packet. With both switches off, is_diameter stays as the caller left it.
    if ((run.diameter_value_rewrites || run.diameter_unknown_vendor_rewrites) && pktveil_packet_looks_like_diameter(pkt)) {
        pkt.is_diameter = 1;
    }
    if (pktveil_packet_looks_like_radius(pkt)) pkt.is_radius = 1;
}

bool pktveil_loop_transport_payload_offset(const pktveil_packet_context& pkt, std::uint32_t* out) {
    return pktveil_transport_payload_offset(pkt, out);
}

bool pktveil_loop_has_upper_layer(const epan_dissect* edt) { return pktveil_packet_has_upper_layer_above_transport(edt); }

bool pktveil_loop_repair_checksums(pktveil_packet_context& pkt) { return pktveil_fixup_checksums(pkt); }

bool pktveil_loop_finalize_flushed_packet(pktveil_packet_context& pkt) {
    // Later packets may have patched this one: its SIP header names are put back whatever the rules
    // say, its QoS profiles as read.
    if (!pktveil_restore_sip_header_names_from_original(pkt)) return false;
    if (!pktveil_restore_safe_telco_structured_values(pkt)) return false;
    // Checksums come last because both restorations above may change bytes they cover.
    return pktveil_loop_repair_checksums(pkt);
}

// Rebuilds a packet context over a queued record. Protocol flags such as is_sip or is_radius are
// not kept in the queue, so a caller whose stages depend on them has to run
// pktveil_loop_recognise_payload afterwards.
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

// Runs on a packet leaving the queue, before the flush looks at bp.modified, so bytes changed here
// still get the packet counted as modified.
bool pktveil_loop_mark_transport_only(pktveil_run_context& run, pktveil_buffered_packet& bp) {
    pktveil_packet_context pkt;
    pktveil_loop_buffered_context(run, bp, pkt);
    if (!pktveil_sanitize_transport_only_payload(pkt)) return false;
    // The context is a local copy of the flags, so a change has to be carried back. The flag is
    // only ever raised: a packet already modified stays so.
    if (pkt.modified) bp.modified = 1;
    return true;
}

// The flush calls this after finalizing a packet, so slicing sees the patched bytes with their
// checksums repaired.
bool pktveil_loop_apply_payload_policy(pktveil_run_context& run, pktveil_record& rec) {
    return pktveil_apply_unsupported_payload_policy_to_record(run, rec);
}

// Each pass is gated by its own run switch, and the first one to return false ends the stage with
// 1, leaving the later passes undone.
int pktveil_loop_run_tree_payload_stages(pktveil_run_context& run, const epan_dissect* edt,
                                         pktveil_packet_context& pkt) {
    if (run.sdp_inline_rewrites && !pkt.is_sip && !pktveil_rewrite_sdp_inline_payload(pkt)) return 1;
    if (run.sip_payload_rewrites && !pktveil_apply_sip_payload_token_rewrites(pkt)) return 1;
    // One switch covers both protocols: RADIUS values are rewritten under the Diameter switch, and
    // not at all once the Diameter pass has failed.
    if (run.diameter_value_rewrites &&
        (!pktveil_apply_diameter_value_rewrites(pkt) || !pktveil_apply_radius_value_rewrites(pkt))) {
        return 1;
    }
    // This pass reads the tree, so it has no counterpart in pktveil_loop_run_packet_stages, which
    // runs after the session has been reset.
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

namespace {

bool packet_contains(const pktveil_packet_context& pkt, std::string_view text) {
    return pktveil_payload_has_text_signature(pkt.bytes(), 0, pkt.len, text);
}

// Values behind the rules' private SIP header prefixes (exact bytes), each up to its line end.
void rewrite_private_sip_headers(pktveil_packet_context& pkt) {
    const std::vector<std::string>& prefixes = pkt.run->rules->sip_private_header_prefixes;
    // The span is taken once, so the scan relies on rewrites that keep the buffer in place and its
    // length unchanged.
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t i = 0;
    while (i < b.size()) {
        const std::string* hit = nullptr;
        for (const std::string& p : prefixes) {
            // An empty prefix would match at every offset, so it is skipped. The first match in
            // list order wins, which matters when one prefix begins another.
            if (!p.empty() && pktveil_bytes_have_at(b, i, b.size(), p)) {
                hit = &p;
                break;
            }
        }
        if (hit == nullptr) {
            ++i;
            continue;
        }
        std::size_t value = i + hit->size();
        while (value < b.size() && (b[value] == ' ' || b[value] == '\t' || b[value] == '\r' || b[value] == '\n' ||
                                    b[value] == '\v' || b[value] == '\f')) {
            ++value;
        }
        std::size_t value_end = value;
        while (value_end < b.size() && b[value_end] != '\r' && b[value_end] != '\n') ++value_end;
        // For the prefix "X-A:" at offset 100 followed by two spaces, "foo" and CR LF, value is
        // 106 and value_end 109; the scan resumes at 109.
        if (value < value_end) {
            const auto u = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
            bool taken = false;
            (void)pktveil_rewrite_private_sip_header_value(pkt, u(i), u(i + hit->size()), u(value), u(value_end),
                                                           "sip.payload.generic", &taken);
            // The generic rewrite is the fallback, tried only when the header-specific one left
            // taken false, so a value is not handled twice.
            if (!taken) (void)pktveil_rewrite_generic_sip_value_range(pkt, u(value), u(value_end), "sip.payload.generic");
        }
        i = std::max(value_end, i + 1);
    }
}

}  // namespace

int pktveil_loop_run_packet_stages(pktveil_run_context& run, pktveil_packet_context& pkt, bool had_tree) {
    // A packet without bytes skips the rewriting passes but still goes through the restoration and
    // checksum steps below.
    if (pkt.data != nullptr && pkt.len > 0) {
        // Both number scanners depend on the packet containing "tel:+" or "sip:+" somewhere;
        // without either text, neither runs. Their results are dropped, so they cannot fail the
        // packet.
        if (run.tel_text_rewrites && !pkt.is_radius && !pkt.is_ran_signalling &&
            (packet_contains(pkt, "tel:+") || packet_contains(pkt, "sip:+"))) {
            (void)pktveil_rewrite_tel_number_literals_in_range(pkt, 0, pkt.len, "packet.text");
            (void)pktveil_rewrite_e164_literals_in_range(pkt, 0, pkt.len, "packet.text");
        }
        // Diameter values run once per packet: here only for a packet the engine gave no tree.
        if (run.diameter_value_rewrites && !had_tree &&
            (!pktveil_apply_diameter_value_rewrites(pkt) || !pktveil_apply_radius_value_rewrites(pkt))) {
            return 1;
        }
        const bool structured = pkt.is_diameter || pkt.is_radius || pkt.is_ran_signalling;
        const bool sctp_upper = pktveil_packet_has_sctp_upper_layer_payload(pkt);
        if (run.generic_payload_rewrites && !pktveil_apply_generic_payload_rewrites(pkt)) return 1;
        // Named values are sought across the whole packet, headers included, so packets flagged as
        // Diameter, RADIUS or RAN signalling and those with an SCTP upper layer are left out.
        if (run.named_value_rewrites && !structured && !sctp_upper) {
            (void)pktveil_rewrite_named_value_tokens_in_range(pkt, 0, pkt.len, "sip.payload.generic");
        }
        if (run.private_sip_vendor_rewrites && pkt.is_sip && !sctp_upper &&
            !run.rules->sip_private_header_prefixes.empty()) {
            rewrite_private_sip_headers(pkt);
        }
        // With an output file the run applies the forced pass afterwards; this call acts in PDML-only runs.
        if (!pktveil_apply_forced_generic_payload_rewrites_with_entries(pkt, nullptr)) return 1;
        // Has to follow the rewriting passes, since it puts back header names they may have
        // changed.
        if (run.sip_header_restore && !pktveil_restore_sip_header_names_from_original(pkt)) return 1;
    }
    if (!pktveil_restore_safe_telco_structured_values(pkt)) return 1;
    // Repair is last so that it covers every change above. An unmodified packet keeps the
    // checksums it was captured with, even wrong ones.
    if (pkt.modified && !pktveil_loop_repair_checksums(pkt)) return 1;
    return 0;
}
