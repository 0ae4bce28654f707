// Replacement application: every write has exactly the byte length of the field it replaces.
#include "patch/replacement.h"

#include <string>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/fallback_pseudonym.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_stream.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"

namespace {

// Writes a replacement over a field at exactly the field's length, making a same-length text or
// byte fallback when the lengths differ. A field from reassembled or decoded data is copied from
// its source and patched across the backing streams; one inside the packet is edited directly.
// Both paths share pktveil_same_length_replacement but differ in when they allow binary fallbacks.
// A result equal to the bytes already there counts as success without a write.
constexpr int kStreamMax = 4096;

// True for an empty span, so an empty replacement for a printable value still gets the text
// fallback.
bool all_printable(std::span<const std::uint8_t> b) {
    for (std::uint8_t c : b) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// Borrows the bytes and adds no terminator; the span's data must outlive the view.
std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Fields with a null or empty abbreviation share one key, for text fallbacks as well as binary
// ones.
const char* fallback_key(const pktveil_field_view& field) {
    return field.abbrev != nullptr && field.abbrev[0] != '\0' ? field.abbrev : "binary-fallback";
}

std::optional<std::vector<std::uint8_t>> text_fallback(pktveil_run_context& run, std::string_view key,
                                                       std::span<const std::uint8_t> original,
                                                       std::span<const std::uint8_t> replacement) {
    std::optional<std::string> t =
        pktveil_unique_same_length_text_fallback(run, key, as_text(original), as_text(replacement));
    // The size is checked again because a result of another length would break the rule that
    // writes keep the field's length.
    if (!t || t->size() != original.size()) return std::nullopt;
    return std::vector<std::uint8_t>(t->begin(), t->end());
}

bool text_or_bytes(const pktveil_field_view& field) {
    return pktveil_field_type_is_text(field.type) || pktveil_field_type_is_bytes(field.type);
}

// Fields whose bytes lie in reassembled or decoded data: their pieces travel in other packets.
bool takes_stream_path(const pktveil_packet_context& packet, const pktveil_field_view& field) {
    // The length cap bounds the copy made of the value, and the sign tests must precede the casts
    // to size_t below.
    if (field.source == nullptr || field.length < 1 || field.length > kStreamMax || field.start < 0)
        return false;
    const bool inside = pktveil_range_fits(packet.len, static_cast<std::size_t>(field.start),
                                           static_cast<std::size_t>(field.length));
    return !inside || pktveil_field_in_secondary_source(field);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> pktveil_same_length_replacement(
    pktveil_run_context& run, const pktveil_field_view& field, std::span<const std::uint8_t> original,
    std::span<const std::uint8_t> replacement, bool allow_binary) {
    // A replacement that fits is taken as it is, whatever the field's type and even if it equals
    // the original.
    if (replacement.size() == original.size())
        return std::vector<std::uint8_t>(replacement.begin(), replacement.end());
    if (original.empty()) return std::nullopt;
    const char* key = fallback_key(field);
    // A 6-byte printable value of a numeric type with a 4-byte printable replacement is handled as
    // text too. If no text fallback can be made, control goes on to the binary one, where allowed.
    if (text_or_bytes(field) || (all_printable(original) && all_printable(replacement))) {
        if (auto t = text_fallback(run, key, original, replacement)) return t;
    }
    if (!allow_binary) return std::nullopt;
    // The replacement's content is dropped here; only the key and the original bytes go into the
    // binary fallback.
    return pktveil_unique_binary_fallback(run, key, original);
}

bool pktveil_queue_or_apply_replacement(pktveil_packet_context& packet, const pktveil_field_view& field,
                                        std::span<const std::uint8_t> replacement) {
    pktveil_run_context& run = *packet.run;
    if (takes_stream_path(packet, field)) {
        // The pieces of this value travel in this and earlier segments or fragments: write them there.
        std::vector<std::uint8_t> original(static_cast<std::size_t>(field.length));
        // If the copy fails, or no patch succeeds below, control reaches the unpatchable mark
        // after this block.
        if (pktveil_field_copy_source_bytes(field, 0, original)) {
            // Binary fallbacks are allowed here for text fields as well, unlike in the direct
            // path.
            std::optional<std::vector<std::uint8_t>> result =
                pktveil_same_length_replacement(run, field, original, replacement, true);
            if (result && *result == original) return true;
            if (result && pktveil_patch_authoritative_bytes_across_backing_streams(packet, &field, original, *result))
                return true;
        }
        // Left in place, the value would leak from the packets that carry it.
        return pktveil_mark_unpatchable_span(
            packet, field, "Field bytes are not in the packet's own data and cannot be patched in place.");
    }
    const int start = field.start;
    const int length = field.length;
    // The signs are tested before the casts, as a negative start would become a huge offset. The
    // span below relies on this check.
    if (length <= 0 || start < 0 ||
        !pktveil_range_fits(packet.len, static_cast<std::size_t>(start), static_cast<std::size_t>(length))) {
        return pktveil_mark_match_failure(
            run, packet.packet_number, &field, "REPLACEMENT_UNAVAILABLE",
            "Could not generate a same-length replacement for the matched field.");
    }
    // This is a view of the live packet, so it must be compared with the result before the edit;
    // afterwards it would show the new bytes.
    const std::span<const std::uint8_t> in_place(packet.data + start, static_cast<std::size_t>(length));
    if (replacement.size() == static_cast<std::size_t>(length)) {
        return pktveil_apply_packet_edit(packet, field.abbrev, start, replacement);
    }
    const bool text_field = text_or_bytes(field);
    // A text or byte-string field gets no binary fallback here. If a 12-byte name has a 9-byte
    // replacement and no text fallback, it is reported as a failure instead.
    std::optional<std::vector<std::uint8_t>> result =
        pktveil_same_length_replacement(run, field, in_place, replacement, !text_field);
    if (!result) {
        if (text_field) {
            return pktveil_mark_match_failure(
                run, packet.packet_number, &field, "TEXT_REPLACEMENT_UNAVAILABLE",
                "Could not generate a same-length fallback for the matched text field.");
        }
        return pktveil_mark_match_failure(
            run, packet.packet_number, &field, "REPLACEMENT_UNAVAILABLE",
            "Could not generate a same-length replacement for the matched field.");
    }
    // Ends early so that no edit is made for bytes that would not change.
    if (std::equal(result->begin(), result->end(), in_place.begin())) return true;
    if (!pktveil_apply_packet_edit(packet, field.abbrev, start, *result)) return false;
    if (!text_field && run.debug_spans) {
        pktveil_diag_debug(run, "SPAN_APPLY_SAME_LENGTH_FALLBACK", packet.packet_number, field.abbrev, start,
                           length, "Applied same-length fallback instead of variable-length rewrite.");
    }
    return true;
}
