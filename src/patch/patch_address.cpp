// IPv4, IPv6 and MAC field patchers: the address's pseudonym written in place over the field's bytes.
#include "patch/patch_address.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/mapping_registry.h"
#include "mapping/pseudonym_key.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_stream.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/field_spans.h"
#include "platform/address_text.h"

namespace {

// What differs between the three address kinds.
template <std::size_t N>
struct address_kind {
    // The same tag goes to pktveil_map_bytes_recorded and pktveil_map_bytes_note; if the two calls
    // differed, render_texts would not find the pairs count_rewrite has noted. A new kind needs a
    // number of its own.
    std::uint8_t tag;  // tells the kinds apart among the rewrites already recorded
    const char* map_type;
    const char* transform;
    const char* unpatchable_message;
    const char* debug_code;
    const char* debug_message;
    std::uint64_t pktveil_counters::*kind_counter;  // counted besides fields_modified; may be null
    // The fixed span extents tie a kind to its width: an allocator or renderer for 4 bytes does
    // not compile into a kind of 16.
    void (*allocate)(std::span<const std::uint8_t, N>, std::span<std::uint8_t, N>, pktveil_run_context&);
    bool (*render)(std::span<const std::uint8_t, N>, char* out, std::size_t out_size);
};

bool render_ipv4(std::span<const std::uint8_t, 4> a, char* out, std::size_t out_size) {
    if (out_size < 16) return false;
    (void)pktveil_format_ipv4(a, out);
    return true;
}

// Six pairs of hex digits and five separators make 17 characters, plus the terminator 18. As for
// IPv4, the size is tested here because the formatter does not receive it.
bool render_mac(std::span<const std::uint8_t, 6> a, char* out, std::size_t out_size) {
    if (out_size < 18) return false;
    (void)pktveil_format_mac(a, out);
    return true;
}

constexpr address_kind<4> kIpv4 = {1, "ipv4",
                                   "pseudonymize_ipv4",
                                   "IPv4 field span is not patchable.",
                                   "SPAN_PATCH_IPV4",
                                   "Patched IPv4 field.",
                                   &pktveil_counters::ipv4_fields_modified,
                                   pktveil_allocate_ipv4,
                                   render_ipv4};
// IPv6 has no counter of its own: count_rewrite sees the null member pointer and raises
// fields_modified alone. Its renderer takes the buffer size itself, so it needs no wrapper.
constexpr address_kind<16> kIpv6 = {2, "ipv6",
                                    "pseudonymize_ipv6",
                                    "IPv6 field span is not patchable.",
                                    "SPAN_PATCH_IPV6",
                                    "Patched IPv6 field.",
                                    nullptr,
                                    pktveil_allocate_ipv6,
                                    pktveil_ipv6_to_text};
constexpr address_kind<6> kMac = {3, "mac",
                                  "pseudonymize_mac",
                                  "MAC field span is not patchable.",
                                  "SPAN_PATCH_MAC",
                                  "Patched MAC field.",
                                  &pktveil_counters::mac_fields_modified,
                                  pktveil_allocate_mac,
                                  render_mac};

bool unpatchable(pktveil_packet_context& packet, const pktveil_field_view& field, const char* message) {
    return pktveil_mark_unpatchable_span(packet, field, message);
}

// The resolved span when there is one, else the field's own offsets; a field of a reassembled or
// decoded buffer without a resolved span gets an empty span (its offsets are that buffer's).
pktveil_range resolved_or_own_span(const pktveil_field_view& field, bool resolves,
                                   const pktveil_range& resolved) {
    if (resolves) return resolved;
    // The zero length makes the callers' length tests fail (4 for IPv4, 1 to 8 for integers), so
    // offsets of another buffer are never used to index the packet.
    if (pktveil_field_in_secondary_source(field)) return pktveil_range{field.start, 0};
    return pktveil_range{field.start, field.length};
}

// Where the field's N bytes are rewritten in the packet. A field of a reassembled or decoded buffer
// counts only where its span resolves into the frame: its own offsets are relative to that buffer.
template <std::size_t N>
bool write_start(const pktveil_packet_context& packet, const pktveil_field_view& field, bool resolves,
                 const pktveil_range& resolved, int* start) {
    // The field must claim exactly N bytes; a shorter one is left to the prefix path of
    // patch_fixed_address.
    if (field.length != static_cast<int>(N)) return false;
    if (pktveil_field_in_secondary_source(field)) {
        if (!resolves) return false;
        *start = resolved.start;
    } else {
        *start = field.start;
    }
    // The sign is tested before the cast, since a start of -1 would turn into a huge unsigned
    // offset.
    return *start >= 0 && pktveil_range_fits(packet.len, static_cast<std::size_t>(*start), N);
}

// Mapping texts of a rewrite, rendered only when the mapping report, the leak-check filter or the byte
// audit needs them and the same rewrite is not recorded already.
template <std::size_t N>
struct address_texts {
    // Tells whether the two text buffers below were filled. They start uninitialised, so
    // count_rewrite reads them only when this is set; the byte arrays are filled in either case.
    bool report = false;
    std::array<std::uint8_t, N> original_bytes;
    std::array<std::uint8_t, N> pseudonym_bytes;
    char original[PKTVEIL_IPV6_TEXT_MAX];
    char pseudonym[PKTVEIL_IPV6_TEXT_MAX];
};

// Called before the edit, with count_rewrite as its counterpart after it. A pair of addresses
// already noted under the kind's tag leaves report false, so a busy address is rendered and
// reported once and later rewrites of it merely count.
template <std::size_t N>
bool render_texts(pktveil_packet_context& packet, const pktveil_field_view& field, const address_kind<N>& kind,
                  const std::array<std::uint8_t, N>& original, const std::array<std::uint8_t, N>& pseudonym,
                  address_texts<N>* texts) {
    pktveil_run_context& run = *packet.run;
    texts->report = pktveil_map_events_recorded(run) && !pktveil_map_bytes_recorded(run, kind.tag, original, pseudonym);
    texts->original_bytes = original;
    texts->pseudonym_bytes = pseudonym;
    // The IPv4 and MAC renderers fail on a short buffer and on nothing else, which is why the
    // message speaks of IPv6.
    if (texts->report && (!kind.render(original, texts->original, sizeof texts->original) ||
                          !kind.render(pseudonym, texts->pseudonym, sizeof texts->pseudonym))) {
        return pktveil_mark_match_failure(run, packet.packet_number, &field, "IPV6_RENDER_FAILED",
                                          "Could not render IPv6 mapping.");
    }
    return true;
}

// Must run after the bytes have been written, so that a refused edit raises no counter and leaves
// no mapping event. Noting the byte pair here is what makes render_texts skip the next occurrence.
template <std::size_t N>
void count_rewrite(pktveil_run_context& run, const pktveil_field_view& field, const address_kind<N>& kind,
                   const address_texts<N>& texts) {
    ++run.counters.fields_modified;
    if (kind.kind_counter != nullptr) ++(run.counters.*kind.kind_counter);
    if (texts.report) {
        pktveil_record_reverse_map(run, kind.map_type, field.abbrev, kind.transform, texts.original,
                                   texts.pseudonym);
        pktveil_map_bytes_note(run, kind.tag, texts.original_bytes, texts.pseudonym_bytes);
    }
}

// Steps 2 to 10 of every address patcher, on a usable span [start, start + N).
template <std::size_t N>
bool rewrite_address(pktveil_packet_context& packet, const pktveil_field_view& field, int start,
                     bool resolves, const pktveil_range& resolved, const address_kind<N>& kind) {
    pktveil_run_context& run = *packet.run;
    // Bytes in a patched range may already be a pseudonym. Reading them as an original would map
    // the value a second time.
    if (resolves && pktveil_range_overlaps_patched(packet.patched_ranges, resolved.start, resolved.length)) {
        return false;
    }
    std::array<std::uint8_t, N> original;
    std::array<std::uint8_t, N> pseudonym;
    std::copy_n(packet.data + start, N, original.begin());
    // The allocator gets a copy of the packet bytes and writes to a separate array, so the packet
    // stays unchanged until pktveil_apply_packet_edit.
    kind.allocate(original, pseudonym, run);
    if (pseudonym == original) return false;
    address_texts<N> texts;
    if (!render_texts(packet, field, kind, original, pseudonym, &texts)) return false;
    if (!pktveil_apply_packet_edit(packet, field.abbrev, start, pseudonym)) return false;
    count_rewrite(run, field, kind, texts);
    if (run.debug_spans) {
        pktveil_diag_debug(run, kind.debug_code, packet.packet_number, field.abbrev, start,
                           static_cast<int>(N), kind.debug_message);
    }
    return true;
}

// An address field shorter than the address carries its leading bytes only (the EDNS client subnet
// sends just the prefix bytes): they get the leading bytes of the pseudonym of the zero-padded address.
template <std::size_t N>
bool rewrite_address_prefix(pktveil_packet_context& packet, const pktveil_field_view& field, const pktveil_range& span,
                            const address_kind<N>& kind) {
    pktveil_run_context& run = *packet.run;
    const auto length = static_cast<std::size_t>(span.length);
    if (pktveil_range_overlaps_patched(packet.patched_ranges, span.start, span.length)) return false;
    std::array<std::uint8_t, N> original{};
    std::array<std::uint8_t, N> pseudonym;
    std::copy_n(packet.data + span.start, length, original.begin());
    kind.allocate(original, pseudonym, run);
    // Only the leading bytes reach the packet, so a pseudonym that differs from the original in
    // its tail alone would change nothing there.
    if (std::equal(pseudonym.begin(), pseudonym.begin() + static_cast<std::ptrdiff_t>(length), original.begin()))
        return false;
    address_texts<N> texts;
    // The report gets the whole zero-padded address and its whole pseudonym, not the shortened
    // bytes that are written.
    if (!render_texts(packet, field, kind, original, pseudonym, &texts)) return false;
    if (!pktveil_apply_packet_edit(packet, field.abbrev, span.start, std::span(pseudonym).first(length)))
        return false;
    count_rewrite(run, field, kind, texts);
    return true;
}

// The field's own bytes in the packet when it is shorter than the address: its prefix.
bool prefix_in_packet(const pktveil_packet_context& packet, const pktveil_field_view& field, std::size_t n,
                      pktveil_range* span) {
    // The strict upper bound keeps the later copy inside the N-byte array and leaves full-length
    // fields to the other paths.
    if (field.length <= 0 || static_cast<std::size_t>(field.length) >= n) return false;
    // A span that resolves to fewer or more bytes than the field has is refused, as its bytes
    // could not be matched one to one with the address prefix. The span is meaningful to the
    // caller only when the result is true.
    if (!pktveil_resolve_field_span(packet, field, span) || span->length != field.length) return false;
    return span->start >= 0 && pktveil_range_fits(packet.len, static_cast<std::size_t>(span->start),
                                                  static_cast<std::size_t>(span->length));
}

// An address only present in a reassembled or decoded buffer: its bytes are written into the packets
// that carry them. No edit record of its own: the backing-stream writers keep theirs.
template <std::size_t N>
bool rewrite_in_backing_streams(pktveil_packet_context& packet, const pktveil_field_view& field,
                                const address_kind<N>& kind) {
    pktveil_run_context& run = *packet.run;
    std::array<std::uint8_t, N> original;
    std::array<std::uint8_t, N> pseudonym;
    // The original is read from the field's own buffer, because the packet's bytes at these
    // offsets belong to something else. There is no prefix form here: the length must be N.
    if (field.length != static_cast<int>(N) || !pktveil_field_copy_source_bytes(field, 0, original))
        return unpatchable(packet, field, kind.unpatchable_message);
    kind.allocate(original, pseudonym, run);
    if (pseudonym == original) return false;
    address_texts<N> texts;
    if (!render_texts(packet, field, kind, original, pseudonym, &texts)) return false;
    bool changed = false;
    if (!pktveil_patch_authoritative_bytes_across_backing_streams(packet, &field, original, pseudonym, &changed))
        return unpatchable(packet, field, kind.unpatchable_message);
    if (!changed) return false;  // the same bytes under another name, already rewritten
    // This path does not go through pktveil_apply_packet_edit, so the packet is marked as modified
    // here.
    packet.modified = 1;
    count_rewrite(run, field, kind, texts);
    return true;
}

// Common path of MAC and IPv6 fields, tried in order: full address in the packet, prefix in the
// packet, bytes in the backing streams, and last the unpatchable mark. pktveil_patch_ipv4_field
// follows the same order but chooses its span differently.
template <std::size_t N>
bool patch_fixed_address(pktveil_packet_context& packet, const pktveil_field_view& field,
                         const address_kind<N>& kind, bool silent_skip) {
    if (packet.run == nullptr || packet.data == nullptr) return false;
    pktveil_range resolved;
    const bool resolves = pktveil_resolve_field_span(packet, field, &resolved);
    int start = 0;
    if (!write_start<N>(packet, field, resolves, resolved, &start)) {
        // Leaves before the prefix, stream and unpatchable steps, so a silent field without a
        // usable place produces no diagnostic from here.
        if (silent_skip) return false;
        pktveil_range prefix;
        if (N != 6 && prefix_in_packet(packet, field, N, &prefix))  // MACs have no prefix form
            return rewrite_address_prefix(packet, field, prefix, kind);
        if (pktveil_field_in_secondary_source(field)) return rewrite_in_backing_streams(packet, field, kind);
        return unpatchable(packet, field, kind.unpatchable_message);
    }
    return rewrite_address(packet, field, start, resolves, resolved, kind);
}

// Integer family of a field: shared families for identifiers carried by several protocols, so a TEID
// keeps one pseudonym whichever protocol carries it; otherwise one family per field.
std::string uint_family(const char* abbrev) {
    // All fields without an abbreviation share this one family, so equal values among them get
    // equal pseudonyms.
    if (abbrev == nullptr) return "uint";
    std::string lower(abbrev);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Substring tests on the lower-case name, where the first match wins: a name holding both teid
    // and eci belongs to teid. The family is part of the mapping key, so changing a test or its
    // place splits or merges pseudonyms across protocols.
    if (lower.find("teid") != std::string::npos || lower.find("gre_key") != std::string::npos) return "teid";
    if (lower.find("tac") != std::string::npos) return "tac";
    if (lower.find("eci") != std::string::npos) return "eci";
    // The abbreviation goes in with its original case; the lower-case copy serves the tests above
    // alone.
    return std::string("uint:") + abbrev;
}

// Big-endian value of the bytes: 01 02 gives 258, an empty span 0. Beyond eight bytes the leading
// ones would be shifted out, so the caller limits the span to eight.
std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

// Where the integer's own bytes lie in its span: the whole span when it reads as the value, else the
// longest proper suffix that does (a value preceded by flags or padding), else the whole span.
bool locate_uint_value(const pktveil_field_view& field, std::span<const std::uint8_t> span,
                       std::size_t* offset) {
    *offset = 0;
    // A byte field has no numeric value to look for, so its whole span is the value.
    if (pktveil_field_type_is_bytes(field.type)) return true;
    std::uint64_t value = 0;
    if (!pktveil_field_type_is_uint(field.type) || !pktveil_field_uint_value(field, &value)) return false;
    if (read_be(span) == value) return true;
    // With span 80 00 05 and value 5, the whole reads 8388613, but dropping one byte leaves 00 05,
    // which matches: the offset is 1 and the value two bytes wide. Taking the longest match keeps
    // leading zeros as part of the value.
    for (std::size_t drop = 1; drop < span.size(); ++drop) {
        if (read_be(span.subspan(drop)) == value) {
            *offset = drop;
            return true;
        }
    }
    return true;
}

// The family's pseudonym of `original` (same width), drawn on first use; false when none can be had.
bool uint_pseudonym(pktveil_run_context& run, const std::string& family,
                    std::span<const std::uint8_t> original, const std::string& original_hex,
                    std::span<std::uint8_t> out) {
    // The hex key carries the width: 05 and 0005 are separate entries, so a stored pseudonym has
    // the width of its original.
    if (const std::string* stored = pktveil_text_mapping_find(run, family, original_hex)) {
        return pktveil_hex_decode(*stored, out);
    }
    // The value was itself handed out as a pseudonym, so it is left as it stands instead of being
    // mapped again.
    if (pktveil_text_value_is_known_anon(run, family, original_hex)) return false;
    // The family counter is drawn only once both lookups have missed, so repeats of a known value
    // do not advance it.
    const std::uint64_t counter =
        pktveil_keyed_seed(run, family, original_hex, pktveil_next_counter(run, family));
    // The stride is odd, so 256 steps give 256 different low bytes: for a one-byte value every
    // possible byte is tried exactly once. From a seed ending in 10 hex the low bytes run 11, 18,
    // 1F and so on.
    for (std::uint64_t i = 0; i < 256; ++i) {
        std::uint64_t candidate = counter + 1 + i * PKTVEIL_SEED_STRIDE;
        // Fills from the last byte backwards, so the low end of the candidate is kept: 0x12345 in
        // two bytes becomes 23 45.
        for (std::size_t b = out.size(); b-- > 0;) {
            out[b] = static_cast<std::uint8_t>(candidate);
            candidate >>= 8;
        }
        // pktveil_patch_uint_field leaves zero values unmapped, so a pseudonym of zero would look
        // the same as a real zero.
        if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) continue;
        if (std::equal(out.begin(), out.end(), original.begin(), original.end())) continue;
        const std::string candidate_hex = pktveil_hex_lower(out);
        // This test comes last because passing it registers the candidate for this original; a
        // candidate dropped afterwards would stay registered.
        if (!pktveil_text_anon_is_unique(run, family, original_hex, candidate_hex)) continue;
        pktveil_text_mapping_store(run, family, original_hex, candidate_hex);
        return true;
    }
    // After a failure the output still holds the last rejected candidate, so the caller must not
    // write it to the packet.
    return false;
}

}  // namespace

// Exact names, not a substring test. Such a MAC is derived from an IPv6 interface identifier,
// where two extra bytes (ff fe) sit in the middle, so it need not exist as six consecutive bytes.
bool pktveil_field_is_slaac_mac(std::string_view abbrev) {
    return abbrev == "ipv6.slaac_mac" || abbrev == "ipv6.src_slaac_mac" || abbrev == "ipv6.dst_slaac_mac";
}

// The flag becomes silent_skip: a derived MAC that has no six bytes of its own in the packet is
// passed over without a mark, while an ordinary MAC goes on to the backing streams.
bool pktveil_patch_mac_field(pktveil_packet_context& packet, const pktveil_field_view& field, bool slaac_mac) {
    return patch_fixed_address(packet, field, kMac, slaac_mac);
}

bool pktveil_patch_ipv6_field(pktveil_packet_context& packet, const pktveil_field_view& field) {
    return patch_fixed_address(packet, field, kIpv6, false);
}

bool pktveil_patch_ipv4_field(pktveil_packet_context& packet, const pktveil_field_view& field) {
    if (packet.run == nullptr || packet.data == nullptr) return false;
    pktveil_range resolved;
    const bool resolves = pktveil_resolve_field_span(packet, field, &resolved);
    const pktveil_range span = resolved_or_own_span(field, resolves, resolved);
    // The test is on the span's length, not the field's: a resolved span of four bytes is enough
    // here, whereas write_start asks for the field's own length.
    if (span.length == 4 && span.start >= 0 &&
        pktveil_range_fits(packet.len, static_cast<std::size_t>(span.start), 4)) {
        return rewrite_address(packet, field, span.start, resolves, resolved, kIpv4);
    }
    pktveil_range prefix;
    // Reached when no four-byte span fits. An address of one to three bytes gets its prefix
    // rewritten; a four-byte one in a secondary buffer goes to the stream writers below.
    if (prefix_in_packet(packet, field, 4, &prefix)) return rewrite_address_prefix(packet, field, prefix, kIpv4);
    if (pktveil_field_in_secondary_source(field)) return rewrite_in_backing_streams(packet, field, kIpv4);
    return unpatchable(packet, field, kIpv4.unpatchable_message);
}

// Rewrites an integer or byte value of one to eight bytes with a pseudonym of the same width. With
// span 80 12 34 and value 0x1234, the key is "1234" and the 80 stays. Unlike addresses, values
// found only in a secondary buffer are marked unpatchable, as their span is empty.
bool pktveil_patch_uint_field(pktveil_packet_context& packet, const pktveil_field_view& field) {
    if (packet.run == nullptr || packet.data == nullptr) return false;
    pktveil_run_context& run = *packet.run;
    pktveil_range resolved;
    const bool resolves = pktveil_resolve_field_span(packet, field, &resolved);
    const pktveil_range span = resolved_or_own_span(field, resolves, resolved);
    // Eight is the limit of both the 64-bit value read by read_be and the new_span array below.
    if (span.length < 1 || span.length > 8 || span.start < 0 ||
        !pktveil_range_fits(packet.len, static_cast<std::size_t>(span.start),
                            static_cast<std::size_t>(span.length))) {
        return unpatchable(packet, field, "Unsigned integer field span is not patchable.");
    }
    if (pktveil_range_overlaps_patched(packet.patched_ranges, span.start, span.length)) return false;

    const std::span<const std::uint8_t> bytes{packet.data + span.start,
                                              static_cast<std::size_t>(span.length)};
    std::size_t value_offset = 0;
    if (!locate_uint_value(field, bytes, &value_offset)) {
        return unpatchable(packet, field, "Unsigned integer field span could not be resolved.");
    }
    const std::span<const std::uint8_t> value = bytes.subspan(value_offset);
    if (std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; })) return false;

    const std::string family = uint_family(field.abbrev);
    // Taken before the edit, because value is a view into the packet and would show the pseudonym
    // afterwards.
    const std::string original_hex = pktveil_hex_lower(value);
    // Works on a copy of the whole span, with new_value as a window into it. Flag or padding bytes
    // before the value are thus written back unchanged, and a failed draw spoils the copy, not the
    // packet.
    std::array<std::uint8_t, 8> new_span{};
    std::copy(bytes.begin(), bytes.end(), new_span.begin());
    const std::span<std::uint8_t> new_value{new_span.data() + value_offset, value.size()};
    if (!uint_pseudonym(run, family, value, original_hex, new_value)) return false;
    if (std::equal(new_value.begin(), new_value.end(), value.begin(), value.end())) return false;

    const std::string pseudonym_hex = pktveil_hex_lower(new_value);
    if (!pktveil_apply_packet_edit(packet, field.abbrev, span.start,
                                   std::span<const std::uint8_t>(new_span.data(), bytes.size()))) {
        return false;
    }
    ++run.counters.fields_modified;
    if (run.debug_spans) {
        pktveil_diag_debug(run, "SPAN_PATCH_UINT", packet.packet_number, field.abbrev, field.start,
                           field.length, "Patched unsigned integer field.");
    }
    // Runs after the edit has succeeded. There is no check for repeats here as there is for
    // addresses: each rewritten occurrence makes this call, with the family as the map type.
    pktveil_record_reverse_map(run, family.c_str(), field.abbrev, "pseudonymize_uint", original_hex.c_str(),
                               pseudonym_hex.c_str());
    return true;
}
