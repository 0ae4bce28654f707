// Telecom identities: reading their bytes wherever they lie, writing them back there (SCCP segments
// included), and the failure reports of the telecom patchers.
#include <algorithm>
#include <cstring>
#include <string>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "patch/patch_stream.h"
#include "patch/patch_telecom.h"
#include "patch/patch_telecom_internal.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/packet_loop.h"
#include "platform/capture.h"
#include "platform/session.h"

namespace {

// Carries an identity between the wire and the patchers, which decode and map its digits in
// between. A patcher first reads the bytes into a pktveil_identity_bytes, whose in_packet flag
// records whether they are the frame's own or a copy from another data source. The same struct
// goes back to the write step, where that flag picks an edit at the recorded offset or a search
// for the old bytes in the frames that carried them. The search plans all its pieces before it
// writes the first one. Values that cannot be placed, decoded or mapped end in a match failure
// under a code of their own.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The field's offsets are the packet's: it lies in the frame's own bytes (the dispatch re-aims a field
// whose span resolved there at the top-level source).
bool in_own_bytes(const pktveil_packet_context& packet, const pktveil_field_view& f, std::size_t length) {
    // A missing source pointer counts as the frame's own. The sign of start is tested before the
    // cast below, since a negative offset would turn into a huge unsigned one.
    const bool own_source = f.source == nullptr || f.top_source == nullptr || f.source == f.top_source;
    return own_source && f.start >= 0 && packet.data != nullptr &&
           pktveil_range_fits(packet.len, static_cast<std::size_t>(f.start), length);
}

// One planned piece of an SCCP write: where it goes and which bytes of the value it takes.
struct sccp_piece {
    std::uint32_t frame = 0;
    std::size_t at = 0;
    // Offset within the value, not the frame; the same offset and length cut the matching piece
    // out of the replacement.
    std::size_t from = 0;
    std::size_t length = 0;
};

// Offset of the only occurrence of `needle` in `hay`, or -1 (absent or found twice).
std::ptrdiff_t find_once(std::span<const std::uint8_t> hay, std::span<const std::uint8_t> needle) {
    if (needle.empty() || needle.size() > hay.size()) return -1;
    const auto* first = static_cast<const std::uint8_t*>(memmem(hay.data(), hay.size(), needle.data(), needle.size()));
    if (first == nullptr) return -1;
    const std::size_t at = static_cast<std::size_t>(first - hay.data());
    // The second search starts one byte after the first hit, so overlapping occurrences count too:
    // AA AA in AA AA AA is found twice and gives -1.
    const std::size_t rest = hay.size() - at - 1;
    if (rest >= needle.size() && memmem(first + 1, rest, needle.data(), needle.size()) != nullptr) return -1;
    return static_cast<std::ptrdiff_t>(at);
}

}  // namespace

bool pktveil_read_identity_bytes(const pktveil_packet_context& packet, const pktveil_field_view& field,
                                 std::size_t max, std::size_t extend, pktveil_identity_bytes* out) {
    out->bytes.clear();
    out->in_packet = false;
    if (field.length <= 0) return false;
    const auto length = static_cast<std::size_t>(field.length);
    if (in_own_bytes(packet, field, length)) {
        // The extension is all or nothing: 8 bytes with extend 2 give 10 when the packet holds
        // them, else the plain 8.
        const std::size_t take = in_own_bytes(packet, field, length + extend) ? length + extend : length;
        out->in_packet = true;
        out->start = field.start;
        out->bytes.assign(packet.data + field.start, packet.data + field.start + take);
        return true;
    }
    // `max` bounds only copies from another source, and `extend` plays no part in them. Such a
    // value has no packet offset, so `start` means something only while in_packet is true.
    if (field.source == nullptr || length > max) return false;
    out->bytes.resize(length);
    return pktveil_field_copy_source_bytes(field, 0, out->bytes);
}

bool pktveil_write_identity_bytes(pktveil_packet_context& packet, const pktveil_field_view& field,
                                  const pktveil_identity_bytes& v, std::span<const std::uint8_t> replacement,
                                  const char* unpatchable) {
    pktveil_run_context& run = *packet.run;
    // Only a replacement of equal length is written; any other goes straight to the report. A
    // failed in-packet edit is reported as well, without trying the reassembly searches.
    if (replacement.size() == v.bytes.size()) {
        if (v.in_packet) {
            if (pktveil_apply_packet_edit(packet, field.abbrev, v.start, replacement)) return true;
        } else if (pktveil_patch_msisdn_bytes_across_sccp_fragments(packet, v.bytes, replacement, field.abbrev) ||
                   pktveil_patch_authoritative_bytes_across_backing_streams(packet, &field, v.bytes, replacement)) {
            return true;
        }
    }
    return pktveil_mark_match_failure(run, packet.packet_number, &field, "SPAN_UNPATCHABLE", unpatchable);
}

bool pktveil_report_malformed_identity(pktveil_packet_context& packet, const pktveil_field_view& field,
                                       const char* message) {
    return pktveil_mark_match_failure(*packet.run, packet.packet_number, &field, "TELECOM_IDENTITY_MALFORMED",
                                      message);
}

bool pktveil_report_pseudonym_exhausted(pktveil_packet_context& packet, const pktveil_field_view& field,
                                        std::string_view family) {
    const std::string message = "No unused pseudonym is left in the family \"" + std::string(family) +
                                "\" for this value; it is left as it was.";
    return pktveil_mark_match_failure(*packet.run, packet.packet_number, &field, "PSEUDONYM_SPACE_EXHAUSTED",
                                      message);
}

// Callers read an empty result as "no digits to go by": the IMSI patcher then tries printable
// non-digit text as an NAI or URI.
std::string pktveil_identity_expected_digits(const pktveil_field_view& field) {
    std::string text;
    if (!pktveil_field_type_is_text(field.type) || !pktveil_field_display_text(field, &text)) return {};
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return {};
    return text;
}

bool pktveil_patch_msisdn_bytes_across_sccp_fragments(pktveil_packet_context& packet,
                                                      std::span<const std::uint8_t> original,
                                                      std::span<const std::uint8_t> replacement, const char* field) {
    if (packet.run == nullptr || packet.run->session == nullptr || original.empty() ||
        original.size() != replacement.size()) {
        return false;
    }
    pktveil_run_context& run = *packet.run;
    const epan_dissect* edt = pktveil_session_dissection(*run.session);
    if (edt == nullptr) return false;
    std::vector<std::uint32_t> frames =
        pktveil_collect_frame_numbers_for_abbrev(edt, "sccp.msg.fragment", packet.packet_number);
    if (frames.size() < 2) return false;
    // Pieces are matched front to back, so the frames must be in capture order.
    std::sort(frames.begin(), frames.end());

    // Plan every piece first: a value that cannot be placed whole is not touched at all.
    std::vector<sccp_piece> plan;
    std::size_t covered = 0;
    for (const std::uint32_t frame : frames) {
        if (covered == original.size()) break;
        sccp_piece p;
        p.frame = frame;
        std::span<const std::uint8_t> bytes;
        if (frame == packet.packet_number) {
            bytes = packet.bytes();
        } else {
            const pktveil_buffered_packet* held = pktveil_find_buffered_packet(run, frame);
            if (held == nullptr) continue;  // written out already
            bytes = pktveil_record_bytes(*held->rec);
        }
        const std::span<const std::uint8_t> rest = original.subspan(covered);
        // With 8 bytes left and a frame holding the first 5 of them once, lengths 8, 7 and 6 fail,
        // 5 is planned, and the next frame is searched for the last 3. A prefix found twice rules
        // the frame out, as its shorter prefixes repeat too.
        for (std::size_t k = rest.size(); k > 0; --k) {
            const std::ptrdiff_t at = find_once(bytes, rest.first(k));
            if (at < 0) continue;
            p.at = static_cast<std::size_t>(at);
            p.from = covered;
            p.length = k;
            plan.push_back(p);
            covered += k;
            break;
        }
    }
    if (covered != original.size()) return false;

    bool wrote = false;
    for (const sccp_piece& p : plan) {
        bool changed = false;
        if (!pktveil_write_piece_into_frame(packet, p.frame, static_cast<std::uint32_t>(p.at),
                                            replacement.subspan(p.from, p.length), field, &changed)) {
            return false;
        }
        wrote = wrote || changed;
    }
    // False when no piece reported a change, which sends the caller on to the other reassemblies.
    return wrote;
}
