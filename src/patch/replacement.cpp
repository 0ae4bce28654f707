// Replacement application: every write has exactly the byte length of the field it replaces.
#include "patch/replacement.h"

#include <string>

#include "app/run_context.h"
#include "audit/diagnostics.h"
#include "mapping/mapping_registry.h"
#include "mapping/pseudonym_key.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_stream.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"

namespace {

// Binary fallback keystream: k(0) = counter + kKeyStart, then steps of kKeyStep (odd, so every
// residue mod 256 is visited before a repeat).
constexpr std::uint8_t kKeyStart = 0x5A;
constexpr std::uint8_t kKeyStep = 0x3B;
constexpr int kStreamMax = 4096;

bool all_printable(std::span<const std::uint8_t> b) {
    for (std::uint8_t c : b) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::optional<std::vector<std::uint8_t>> text_fallback(std::span<const std::uint8_t> original,
                                                       std::span<const std::uint8_t> replacement) {
    std::optional<std::string> t =
        pktveil_generate_same_length_text_fallback(as_text(original), as_text(replacement));
    if (!t || t->size() != original.size()) return std::nullopt;
    return std::vector<std::uint8_t>(t->begin(), t->end());
}

const char* fallback_key(const pktveil_field_view& field) {
    return field.abbrev != nullptr && field.abbrev[0] != '\0' ? field.abbrev : "binary-fallback";
}

bool text_or_bytes(const pktveil_field_view& field) {
    return pktveil_field_type_is_text(field.type) || pktveil_field_type_is_bytes(field.type);
}

// Fields whose bytes lie in reassembled or decoded data: their pieces travel in other packets.
bool takes_stream_path(const pktveil_packet_context& packet, const pktveil_field_view& field) {
    if (field.source == nullptr || field.length < 1 || field.length > kStreamMax || field.start < 0)
        return false;
    const bool inside = pktveil_range_fits(packet.len, static_cast<std::size_t>(field.start),
                                           static_cast<std::size_t>(field.length));
    return !inside || pktveil_field_in_secondary_source(field);
}

}  // namespace

std::vector<std::uint8_t> pktveil_binary_same_length_fallback(pktveil_run_context& run, std::string_view key,
                                                              std::span<const std::uint8_t> original) {
    std::vector<std::uint8_t> out(original.begin(), original.end());
    if (out.empty()) return out;
    std::uint8_t k = static_cast<std::uint8_t>(pktveil_next_counter(run, key) + kKeyStart);
    if (pktveil_pseudonym_keyed(run)) {
        // Keyed, the mask is a keyed stream per value: without the key it cannot be taken off.
        const std::uint64_t seed = pktveil_keyed_seed(run, key, original, 0);
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i % 8 == 0) word = pktveil_splitmix64_mix(seed + PKTVEIL_SPLITMIX_GAMMA * (i / 8 + 1));
            out[i] ^= static_cast<std::uint8_t>(word >> (8 * (i % 8)));
        }
        return out;
    }
    for (std::uint8_t& b : out) {
        b ^= k;
        k = static_cast<std::uint8_t>(k + kKeyStep);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> pktveil_same_length_replacement(
    pktveil_run_context& run, const pktveil_field_view& field, std::span<const std::uint8_t> original,
    std::span<const std::uint8_t> replacement, bool allow_binary) {
    if (replacement.size() == original.size())
        return std::vector<std::uint8_t>(replacement.begin(), replacement.end());
    if (original.empty()) return std::nullopt;
    if (text_or_bytes(field)) {
        if (auto t = text_fallback(original, replacement)) return t;
    } else if (all_printable(original) && all_printable(replacement)) {
        if (auto t = text_fallback(original, replacement)) return t;
    }
    if (!allow_binary) return std::nullopt;
    return pktveil_binary_same_length_fallback(run, fallback_key(field), original);
}

bool pktveil_queue_or_apply_replacement(pktveil_packet_context& packet, const pktveil_field_view& field,
                                        std::span<const std::uint8_t> replacement) {
    pktveil_run_context& run = *packet.run;
    if (takes_stream_path(packet, field)) {
        // The pieces of this value travel in this and earlier segments or fragments: write them there.
        std::vector<std::uint8_t> original(static_cast<std::size_t>(field.length));
        if (pktveil_field_copy_source_bytes(field, 0, original)) {
            std::optional<std::vector<std::uint8_t>> result =
                pktveil_same_length_replacement(run, field, original, replacement, true);
            if (result && *result == original) return true;
            if (result && pktveil_patch_authoritative_bytes_across_backing_streams(packet, &field, original, *result))
                return true;
        }
        // Left in place, the value would leak from the packets that carry it.
        return pktveil_mark_match_failure(
            run, packet.packet_number, &field, "SPAN_UNPATCHABLE",
            "Field bytes are not in the packet's own data and cannot be patched in place.");
    }
    const int start = field.start;
    const int length = field.length;
    if (length <= 0 || start < 0 ||
        !pktveil_range_fits(packet.len, static_cast<std::size_t>(start), static_cast<std::size_t>(length))) {
        return pktveil_mark_match_failure(
            run, packet.packet_number, &field, "REPLACEMENT_UNAVAILABLE",
            "Could not generate a same-length replacement for the matched field.");
    }
    const std::span<const std::uint8_t> in_place(packet.data + start, static_cast<std::size_t>(length));
    if (replacement.size() == static_cast<std::size_t>(length)) {
        return pktveil_apply_packet_edit(packet, field.abbrev, start, replacement);
    }
    const bool text_field = text_or_bytes(field);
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
    if (std::equal(result->begin(), result->end(), in_place.begin())) return true;
    if (!pktveil_apply_packet_edit(packet, field.abbrev, start, *result)) return false;
    if (!text_field && run.debug_spans) {
        pktveil_diag_debug(run, "SPAN_APPLY_SAME_LENGTH_FALLBACK", packet.packet_number, field.abbrev, start,
                           length, "Applied same-length fallback instead of variable-length rewrite.");
    }
    return true;
}
