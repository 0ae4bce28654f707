// The dispatch's hand-offs to the name and text patchers and the replacement application, and the
// transforms built on them (plain network names, IMEI).

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_name.h"
#include "patch/patch_text.h"
#include "patch/replacement.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/field_spans.h"
#include "pipeline/field_transforms.h"
#include "rules/rules.h"

namespace {

using bytes_view = std::span<const std::uint8_t>;

std::string_view as_text(bytes_view b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
bytes_view as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool tab_or_printable(std::uint8_t c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Encodes digits back into a copy of the original bytes' layout (filler nibbles where they were).
bool encode_tbcd_like(bytes_view original, std::string_view digits, std::vector<std::uint8_t>* out) {
    out->assign(original.begin(), original.end());
    std::size_t d = 0;
    for (auto& byte : *out) {
        int lo = byte & 0x0f;
        int hi = byte >> 4;
        if (lo != 0x0f) {
            if (d >= digits.size()) return false;
            lo = digits[d++] - '0';
        }
        if (hi != 0x0f) {
            if (d >= digits.size()) return false;
            hi = digits[d++] - '0';
        }
        byte = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return d == digits.size();
}

// Bytes of a value that may lie outside the packet: the packet's when inside, else its own source's.
bool value_bytes(const pktveil_packet_context& packet, const pktveil_field_view& eff,
                 std::vector<std::uint8_t>* out) {
    if (pktveil_field_lies_in_packet(packet, eff)) {
        out->assign(packet.data + eff.start, packet.data + eff.start + eff.length);
        return true;
    }
    if (eff.source == nullptr || eff.length < 1 || eff.length > 4096) return false;
    out->resize(static_cast<std::size_t>(eff.length));
    return pktveil_field_copy_source_bytes(eff, 0, *out);
}

}  // namespace

bool pktveil_dispatch_label_name(pktveil_packet_context& packet, const pktveil_field_view& eff,
                                 const pktveil_rule& rule, bool terminator_allowed) {
    return pktveil_patch_label_name_field(packet, eff, rule, terminator_allowed);
}

bool pktveil_dispatch_netbios_name(pktveil_packet_context& packet, const pktveil_field_view& eff,
                                   const pktveil_rule& rule) {
    return pktveil_patch_netbios_name_field(packet, eff, rule);
}

bool pktveil_dispatch_text(pktveil_packet_context& packet, const pktveil_field_view& eff,
                           const pktveil_rule& rule) {
    return pktveil_patch_text_field(packet, eff, rule);
}

void pktveil_dispatch_safe_direct_text(pktveil_packet_context& packet, const pktveil_field_view& field,
                                       bool* handled) {
    *handled = false;
    (void)pktveil_try_patch_generated_safe_direct_text_value(packet, field, handled);
}

bool pktveil_patch_same_length_text_in_range(pktveil_packet_context& packet, const char* field,
                                             std::string_view original, std::string_view replacement,
                                             std::uint32_t from, std::uint32_t to) {
    return pktveil_patch_same_length_text_in_packet_range(packet, field, original, replacement,
                                                          static_cast<int>(from), static_cast<int>(to));
}

bool pktveil_dispatch_plain_network_name(pktveil_packet_context& packet, const pktveil_field_view& eff) {
    pktveil_run_context& run = *packet.run;
    if (!(pktveil_field_type_is_text(eff.type) || pktveil_field_type_is_bytes(eff.type))) return false;
    const std::string text(reinterpret_cast<const char*>(packet.data + eff.start),
                           static_cast<std::size_t>(eff.length));
    if (!std::all_of(text.begin(), text.end(),
                     [](char c) { return tab_or_printable(static_cast<std::uint8_t>(c)); })) {
        return false;
    }
    const auto pseudonym = pktveil_lookup_or_create_text_mapping(run, "network-name", text);
    if (!pseudonym || *pseudonym == text) return false;
    if (!pktveil_queue_or_apply_replacement(packet, eff, as_bytes(*pseudonym))) return false;
    packet.modified = 1;
    ++run.counters.fields_modified;
    pktveil_mark_span_patched(packet, eff);
    pktveil_record_reverse_map(run, "network-name", eff.abbrev, "rewrite_network_name", text.c_str(),
                               pseudonym->c_str());
    return true;
}

bool pktveil_apply_imei_transform(pktveil_packet_context& packet, const pktveil_field_view& eff) {
    pktveil_run_context& run = *packet.run;
    std::vector<std::uint8_t> before;
    if (eff.length == 0 || !value_bytes(packet, eff, &before)) {
        return pktveil_mark_match_failure(run, packet.packet_number, &eff, "SPAN_UNPATCHABLE",
                                          "IMEI field span is not patchable.");
    }
    const bool in_packet = pktveil_field_lies_in_packet(packet, eff);
    if (in_packet && pktveil_range_overlaps_patched(packet.patched_ranges, eff.start, eff.length))
        return false;

    std::vector<std::uint8_t> after;
    std::string original_text;
    std::string new_text;
    bool as_digits = false;
    std::string digits;
    if (std::all_of(before.begin(), before.end(), is_digit)) {
        original_text.assign(before.begin(), before.end());
        const auto mapped = pktveil_lookup_or_create_text_mapping(run, "imei", original_text);
        if (!mapped || *mapped == original_text || mapped->size() != original_text.size()) return false;
        new_text = *mapped;
        after.assign(new_text.begin(), new_text.end());
        as_digits = true;
    } else if (before.size() >= 4 && pktveil_decode_tbcd_digits(before, &digits)) {
        const auto mapped = pktveil_lookup_or_create_text_mapping(run, "imei", digits);
        if (!mapped || !encode_tbcd_like(before, *mapped, &after) || after == before) return false;
    } else if (before.size() >= 4) {
        // Opaque bytes: the byte pseudonym of the family, as the bytes transform draws it.
        if (!pktveil_lookup_or_create_bytes_mapping(run, "imei", before, &after) || after == before)
            return false;
    } else {
        return false;
    }
    if (!pktveil_queue_or_apply_replacement(packet, eff, after)) return false;
    packet.modified = 1;
    ++run.counters.fields_modified;
    if (in_packet) pktveil_mark_span_patched(packet, eff);
    if (as_digits) {
        pktveil_record_reverse_map(run, "imei", eff.abbrev, "pseudonymize_imei", original_text.c_str(),
                                   new_text.c_str());
    } else {
        pktveil_record_reverse_map(run, "imei", eff.abbrev, "pseudonymize_imei",
                                   pktveil_hex_lower(before).c_str(), pktveil_hex_lower(after).c_str());
    }
    return true;
}

bool pktveil_dispatch_saved_pvni(pktveil_packet_context& packet, const pktveil_field_view& eff,
                                 bool* handled) {
    *handled = false;
    static constexpr std::string_view marker = "saved-pvni=";
    if (eff.length <= static_cast<int>(marker.size()) || !pktveil_field_lies_in_packet(packet, eff) ||
        as_text({packet.data + eff.start, marker.size()}) != marker) {
        return true;
    }
    const int from = eff.start + static_cast<int>(marker.size());
    const int to = eff.start + eff.length;
    const std::vector<std::uint8_t> before(packet.data + from, packet.data + to);
    const bool ok = pktveil_replace_text_subrange(packet, from, to, eff.abbrev, "hostname:sip-line", false);
    *handled = !std::equal(before.begin(), before.end(), packet.data + from);
    return ok;
}

bool pktveil_dispatch_sdp_owner_address(pktveil_packet_context& packet, const pktveil_field_view& eff,
                                        bool* handled) {
    *handled = false;
    if (!pktveil_field_lies_in_packet(packet, eff)) return true;
    if (pktveil_packet_edit_field_prefix_overlaps(packet.run, packet.packet_number, "sdp.owner", eff.start,
                                                  eff.length)) {
        *handled = true;
        return true;
    }
    const std::string_view text = as_text({packet.data + eff.start, static_cast<std::size_t>(eff.length)});
    const char* family = pktveil_text_is_ipv4_literal(text)   ? "ipv4:sdp-owner"
                         : pktveil_text_is_ipv6_literal(text) ? "ipv6:sdp-owner"
                                                              : "sdp-address";
    const int to = eff.start + eff.length;
    const std::vector<std::uint8_t> before(packet.data + eff.start, packet.data + to);
    const bool ok = pktveil_replace_text_subrange(packet, eff.start, to, eff.abbrev, family, false);
    *handled = !std::equal(before.begin(), before.end(), packet.data + eff.start);
    return ok;
}
