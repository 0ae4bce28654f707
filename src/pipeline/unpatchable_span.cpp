// A value that cannot be rewritten where it lies is a leak only if a byte that carries it reaches the
// output. Payload slicing removes the bytes behind a frame's decoded headers; when it removes every
// byte that can carry the value, in every frame that carries a piece of it, the run goes on.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/packet_loop.h"
#include "platform/capture.h"
#include "platform/field_tree.h"
#include "platform/session.h"
#include "slicing/slicing.h"

namespace {

// Reassemblies whose frames the tree lists in the fields below; any other multi-frame data source
// has pieces in frames this check cannot name.
constexpr const char* kListedReassemblies[] = {"Reassembled TCP", "Reassembled IPv4", "Reassembled IPv6",
                                                "Reassembled SCTP Message"};
constexpr const char* kPieceFields[] = {"tcp.segment", "ip.fragment", "ipv6.fragment", "sctp.fragment"};

bool contains_ascii_ci(std::string_view text, std::string_view needle) {
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

bool built_from_unlisted_frames(const std::string& source) {
    if (std::find(std::begin(kListedReassemblies), std::end(kListedReassemblies), source) !=
        std::end(kListedReassemblies)) {
        return false;
    }
    return contains_ascii_ci(source, "assembl") || contains_ascii_ci(source, "segment") ||
           contains_ascii_ci(source, "fragment");
}

// Bytes of a frame the output keeps under the run's payload policy.
std::uint32_t kept_length(const pktveil_run_context& run, std::span<const std::uint8_t> bytes, int encap) {
    return pktveil_compute_output_snaplen_bytes(bytes, encap, run.snaplen_bytes, run.unsupported_payload_policy,
                                                nullptr);
}

// True when the output keeps nothing of the frame from where data above its IP header can lie.
bool frame_keeps_no_carried_bytes(const pktveil_run_context& run, std::span<const std::uint8_t> bytes, int encap) {
    std::uint32_t carried = 0;
    if (!pktveil_carried_data_offset_bytes(bytes, encap, &carried)) return false;
    return kept_length(run, bytes, encap) <= carried;
}

bool removed_by_payload_policy(pktveil_packet_context& packet, const pktveil_field_view& field) {
    pktveil_run_context& run = *packet.run;
    if (!run.snaplen_enabled || run.unsupported_payload_policy == PKTVEIL_POLICY_KEEP || packet.rec == nullptr ||
        field.length <= 0 || field.start < 0) {
        return false;
    }
    const int encap = pktveil_record_encap(*packet.rec);
    // In the frame's own bytes, or in a slice of them: all of the value must be there, behind what the
    // output keeps.
    const int raw = field.source == nullptr || field.source == field.top_source
                        ? 0
                        : pktveil_field_source_raw_offset(field);
    if (raw >= 0) {
        const std::uint64_t start = static_cast<std::uint64_t>(raw) + static_cast<std::uint64_t>(field.start);
        if (start + static_cast<std::uint64_t>(field.length) > packet.len) return false;
        return kept_length(run, packet.bytes(), encap) <= start;
    }
    // Decoded, decrypted or reassembled data: its bytes lie above the IP header of this frame and of
    // the frames the tree names as pieces.
    if (!run.session) return false;
    const epan_dissect* edt = pktveil_session_dissection(*run.session);
    if (edt == nullptr) return false;
    for (const std::string& source : pktveil_dissection_data_source_names(edt)) {
        if (built_from_unlisted_frames(source)) return false;
    }
    if (!frame_keeps_no_carried_bytes(run, packet.bytes(), encap)) return false;
    for (const char* abbrev : kPieceFields) {
        for (const std::uint32_t f : pktveil_collect_frame_numbers_for_abbrev(edt, abbrev, 0)) {
            if (f == packet.packet_number) continue;
            // A piece already written out cannot be checked: it may be in the output.
            const pktveil_buffered_packet* bp = pktveil_find_buffered_packet(run, f);
            if (bp == nullptr || !frame_keeps_no_carried_bytes(run, pktveil_record_bytes(*bp->rec),
                                                               pktveil_record_encap(*bp->rec))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool pktveil_mark_unpatchable_span(pktveil_packet_context& packet, const pktveil_field_view& field,
                                   std::string_view message) {
    pktveil_run_context& run = *packet.run;
    if (removed_by_payload_policy(packet, field)) {
        ++run.loop->unpatchable_values_sliced;
        if (run.debug_spans) {
            pktveil_diag_debug(run, "SPAN_UNPATCHABLE_SLICED", packet.packet_number, field.abbrev, field.start,
                               field.length,
                               "Field bytes cannot be patched in place; payload slicing removes every byte "
                               "that carries them.");
        }
        return false;
    }
    return pktveil_mark_match_failure(run, packet.packet_number, &field, "SPAN_UNPATCHABLE", message);
}
