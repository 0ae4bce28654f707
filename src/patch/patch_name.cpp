// Name field patchers: DNS-style label names (RFC 1035 section 3.1) and NetBIOS names (RFC 1001
// section 14.1), rewritten in place with the layout of the original kept byte for byte.
#include "patch/patch_name.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_stream.h"
#include "patch/patch_text.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/field_spans.h"
#include "rules/rules.h"

namespace {

constexpr std::uint8_t kPointerMark = 192;  // 0b11xxxxxx: a compression pointer, not a length
constexpr int kMaxLabelCopy = 512;
constexpr int kMaxNetbiosCopy = 64;

using name_bytes = pktveil_name_bytes;
using label = pktveil_name_label;

enum class locate_result { found, skip, unpatchable };

locate_result locate(const pktveil_packet_context& packet, const pktveil_field_view& field, int max_copy,
                     bool rrsig_rule, name_bytes* out) {
    out->in_packet = false;
    out->resolved = pktveil_resolve_field_span(packet, field, &out->span);
    // Unresolved offsets of a reassembled or decoded buffer are that buffer's, not the packet's.
    if (!out->resolved) out->span = {field.start, pktveil_field_in_secondary_source(field) ? 0 : field.length};
    const pktveil_range& s = out->span;
    if (s.length > 0 && s.start >= 0 &&
        pktveil_range_fits(packet.len, static_cast<std::size_t>(s.start),
                           static_cast<std::size_t>(s.length))) {
        out->in_packet = true;
        out->bytes.assign(packet.data + s.start, packet.data + s.start + s.length);
        return locate_result::found;
    }
    if (rrsig_rule && field.length <= 4) return locate_result::skip;
    if (field.source != nullptr && field.length >= 1 && field.length <= max_copy) {
        out->bytes.resize(static_cast<std::size_t>(field.length));
        if (pktveil_field_copy_source_bytes(field, 0, out->bytes)) {
            if (max_copy == kMaxLabelCopy && out->bytes[0] >= kPointerMark) return locate_result::skip;
            return locate_result::found;
        }
    }
    std::uint8_t first = 0;
    if (field.source != nullptr &&
        pktveil_field_copy_source_bytes(field, 0, std::span<std::uint8_t>(&first, 1)) &&
        first >= kPointerMark && max_copy == kMaxLabelCopy) {
        return locate_result::skip;
    }
    return locate_result::unpatchable;
}

// Locates the name's bytes and refuses a span already patched. False: stop, returning *result (the
// match-failure report's value for an unpatchable field, else false).
bool locate_unpatched(pktveil_packet_context& packet, const pktveil_field_view& field, int max_copy,
                      bool rrsig, const char* unpatchable, name_bytes* where, bool* result) {
    *result = false;
    switch (locate(packet, field, max_copy, rrsig, where)) {
        case locate_result::skip:
            return false;
        case locate_result::unpatchable:
            *result = pktveil_mark_unpatchable_span(packet, field, unpatchable);
            return false;
        case locate_result::found:
            break;
    }
    return !(where->resolved &&
             pktveil_range_overlaps_patched(packet.patched_ranges, where->span.start, where->span.length));
}

// Parses length-prefixed labels into *labels and *name (emptied first); false for overlong lengths, a
// label past the end, or a pointer anywhere but as the last two bytes after at least one label (then
// *pointer_end is set).
bool parse_labels(const std::vector<std::uint8_t>& b, bool terminator_allowed, std::vector<label>* labels,
                  std::string* name, bool* pointer_end) {
    labels->clear();
    name->clear();
    *pointer_end = false;
    std::size_t off = 0;
    while (off < b.size()) {
        const std::uint8_t len = b[off];
        if (len == 0) {
            if (!terminator_allowed || labels->empty()) return false;
            break;
        }
        if (len >= kPointerMark && off + 2 == b.size() && !labels->empty()) {
            *pointer_end = true;
            break;
        }
        if (len > 63) return false;
        if (b.size() - off - 1 < len) return false;
        if (!labels->empty()) name->push_back('.');
        labels->push_back({off + 1, len});
        name->append(reinterpret_cast<const char*>(b.data()) + off + 1, len);
        off += 1 + len;
    }
    return !labels->empty();
}

// The family's pseudonym of `value`: the stored one when it is ready, else made into *created; null when
// none can be made.
const std::string* known_or_created(pktveil_run_context& run, std::string_view family, std::string_view value,
                                    std::optional<std::string>* created) {
    if (const std::string* ready = pktveil_text_mapping_ready(run, family, value)) return ready;
    *created = pktveil_lookup_or_create_text_mapping(run, family, value, {});
    return *created ? &**created : nullptr;
}

// Writes the new bytes where the name lies; a name seen only through a copy of its data source
// travels in this and earlier packets (segments, fragments) and is written there.
bool write_name(pktveil_packet_context& packet, const pktveil_field_view& field, const name_bytes& where,
                const std::vector<std::uint8_t>& bytes, const char* what) {
    if (!where.in_packet) {
        bool changed = false;
        if (!pktveil_patch_authoritative_bytes_across_backing_streams(packet, &field, where.bytes, bytes,
                                                                      &changed)) {
            return pktveil_mark_unpatchable_span(packet, field, what);
        }
        if (!changed) return false;  // already rewritten under another name
        packet.modified = 1;
        ++packet.run->counters.fields_modified;
        return true;
    }
    if (!pktveil_apply_packet_edit(packet, field.abbrev, where.span.start, bytes)) return false;
    ++packet.run->counters.fields_modified;
    return true;
}

// A name ending in a compression pointer: its suffix is rewritten where it is spelled out, and the
// labels written here get the pseudonyms the label-wise host-name mapping gives every label, so the
// whole name still agrees with its pseudonym elsewhere. Left alone, these labels would leak.
bool patch_labels_before_pointer(pktveil_packet_context& packet, const pktveil_field_view& field,
                                 const pktveil_rule& rule, const name_bytes& where,
                                 const std::vector<label>& labels) {
    std::vector<std::uint8_t> bytes = where.bytes;
    std::string before;
    std::string after;
    for (const label& l : labels) {
        const std::string_view text(reinterpret_cast<const char*>(where.bytes.data()) + l.start, l.length);
        std::optional<std::string> created;
        const std::string* p = known_or_created(*packet.run, "hostlabel", text, &created);
        if (p == nullptr || p->size() != l.length) return false;
        std::memcpy(bytes.data() + l.start, p->data(), l.length);
        if (!before.empty()) {
            before.push_back('.');
            after.push_back('.');
        }
        before += text;
        after += *p;
    }
    if (bytes == where.bytes) return false;
    if (!write_name(packet, field, where, bytes, "Label-encoded name field span is not patchable."))
        return false;
    pktveil_record_reverse_map(*packet.run, "hostlabel", field.abbrev,
                               pktveil_transform_kind_name(rule.transform), before.c_str(), after.c_str());
    return true;
}

}  // namespace

bool pktveil_patch_label_name_field(pktveil_packet_context& packet, const pktveil_field_view& field,
                                    const pktveil_rule& rule, bool terminator_allowed) {
    static constexpr char kUnpatchable[] = "Label-encoded name field span is not patchable.";
    if (field.abbrev == nullptr || field.abbrev[0] == '\0') return false;
    // The loop's buffers; a patcher called outside a packet loop gets its own.
    pktveil_label_name_buffers own;
    pktveil_label_name_buffers& buffers = packet.label_names != nullptr ? *packet.label_names : own;
    name_bytes& where = buffers.where;
    const bool rrsig = std::strcmp(field.abbrev, "dns.rrsig.signers_name") == 0;
    bool refused = false;
    if (!locate_unpatched(packet, field, kMaxLabelCopy, rrsig, kUnpatchable, &where, &refused))
        return refused;
    std::vector<label>& labels = buffers.labels;
    std::string& name = buffers.name;
    bool pointer_end = false;
    if (!parse_labels(where.bytes, terminator_allowed, &labels, &name, &pointer_end)) return false;
    if (pointer_end) return patch_labels_before_pointer(packet, field, rule, where, labels);

    pktveil_family_flags flags;
    flags.hostname = true;
    std::string& family = buffers.family;
    pktveil_select_text_family(&family, field, rule, flags);
    std::optional<std::string> created;
    const std::string* pseudonym = known_or_created(*packet.run, family, name, &created);
    if (pseudonym == nullptr || pseudonym->size() != name.size()) return false;

    // The pseudonym's labels must have exactly the original labels' lengths, in order.
    std::vector<std::uint8_t>& bytes = buffers.bytes;
    bytes.assign(where.bytes.begin(), where.bytes.end());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::size_t dot = pseudonym->find('.', pos);
        const std::size_t end = dot == std::string::npos ? pseudonym->size() : dot;
        if (end - pos != labels[i].length) return false;
        if ((i + 1 < labels.size()) != (dot != std::string::npos)) return false;
        std::memcpy(bytes.data() + labels[i].start, pseudonym->data() + pos, labels[i].length);
        pos = end + 1;
    }
    if (bytes == where.bytes) return false;
    if (!write_name(packet, field, where, bytes, kUnpatchable)) return false;
    pktveil_record_reverse_map(*packet.run, family.c_str(), field.abbrev,
                               pktveil_transform_kind_name(rule.transform), name.c_str(), pseudonym->c_str());
    return true;
}

bool pktveil_patch_netbios_name_field(pktveil_packet_context& packet, const pktveil_field_view& field,
                                      const pktveil_rule& rule) {
    static constexpr char kUnpatchable[] = "NetBIOS name field span is not patchable.";
    if (field.abbrev == nullptr || field.abbrev[0] == '\0') return false;
    name_bytes where;
    bool refused = false;
    if (!locate_unpatched(packet, field, kMaxNetbiosCopy, false, kUnpatchable, &where, &refused))
        return refused;
    std::size_t enc = 0;
    if (where.bytes.size() == 34) {
        if (where.bytes[0] != 32 || where.bytes[33] != 0) return false;
        enc = 1;
    } else if (where.bytes.size() == 33) {
        // The engine shows names of answer records without their length byte: 32 encoded bytes and
        // the terminator, preceded in the packet by the length 32. Left alone they would leak.
        const int before = where.span.start - 1;
        if (!where.in_packet || before < 0 || packet.data[before] != 32 || where.bytes[32] != 0) return false;
    } else if (where.bytes.size() != 32) {
        return false;
    }
    std::uint8_t decoded[16];
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t hi = where.bytes[enc + 2 * i];
        const std::uint8_t lo = where.bytes[enc + 2 * i + 1];
        if (hi < 'A' || hi > 'P' || lo < 'A' || lo > 'P') return false;
        decoded[i] = static_cast<std::uint8_t>(((hi - 'A') << 4) | (lo - 'A'));
    }
    std::size_t n = 15;
    while (n > 0 && decoded[n - 1] == ' ') --n;
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (decoded[i] < 0x20 || decoded[i] > 0x7E) return false;
    }
    const std::string name(reinterpret_cast<const char*>(decoded), n);
    const std::string family = pktveil_select_text_family(field, rule, {});
    std::optional<std::string> pseudonym =
        pktveil_lookup_or_create_text_mapping(*packet.run, family, name, {});
    if (!pseudonym || pseudonym->size() != n) return false;

    std::uint8_t encoded_name[16];
    std::memset(encoded_name, ' ', 15);
    std::memcpy(encoded_name, pseudonym->data(), n);
    encoded_name[15] = decoded[15];
    std::vector<std::uint8_t> bytes = where.bytes;
    for (std::size_t i = 0; i < 16; ++i) {
        bytes[enc + 2 * i] = static_cast<std::uint8_t>('A' + (encoded_name[i] >> 4));
        bytes[enc + 2 * i + 1] = static_cast<std::uint8_t>('A' + (encoded_name[i] & 0x0F));
    }
    if (bytes == where.bytes) return false;
    if (!write_name(packet, field, where, bytes, kUnpatchable)) return false;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "<%02x>", decoded[15]);
    const std::string before = name + suffix;
    const std::string after = *pseudonym + suffix;
    pktveil_record_reverse_map(*packet.run, family.c_str(), field.abbrev,
                               pktveil_transform_kind_name(rule.transform), before.c_str(), after.c_str());
    return true;
}
