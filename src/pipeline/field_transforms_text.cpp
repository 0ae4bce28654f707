// The dispatch's hand-offs to the name and text patchers and the replacement application, and the
// transforms built on them (plain network names).

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_context.h"
#include "mapping/mapping_registry.h"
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

// The patcher's own result is dropped; the caller learns the outcome through handled alone, which
// is cleared first.
void pktveil_dispatch_safe_direct_text(pktveil_packet_context& packet, const pktveil_field_view& field,
                                       bool* handled) {
    *handled = false;
    (void)pktveil_try_patch_generated_safe_direct_text_value(packet, field, handled);
}

// The offsets are narrowed to int for the patcher, so both must fit in that type.
bool pktveil_patch_same_length_text_in_range(pktveil_packet_context& packet, const char* field,
                                             std::string_view original, std::string_view replacement,
                                             std::uint32_t from, std::uint32_t to) {
    return pktveil_patch_same_length_text_in_packet_range(packet, field, original, replacement,
                                                          static_cast<int>(from), static_cast<int>(to));
}

// Reads the span without a bounds check, so the caller must have made sure that it lies in the
// packet. Fields that are neither text nor bytes are refused.
bool pktveil_dispatch_plain_network_name(pktveil_packet_context& packet, const pktveil_field_view& eff) {
    pktveil_run_context& run = *packet.run;
    if (!(pktveil_field_type_is_text(eff.type) || pktveil_field_type_is_bytes(eff.type))) return false;
    // An owned copy, because the replacement may overwrite the packet bytes while the reverse map
    // still needs the old name.
    const std::string text(reinterpret_cast<const char*>(packet.data + eff.start),
                           static_cast<std::size_t>(eff.length));
    if (!std::all_of(text.begin(), text.end(),
                     [](char c) { return tab_or_printable(static_cast<std::uint8_t>(c)); })) {
        return false;
    }
    const auto pseudonym = pktveil_lookup_or_create_text_mapping(run, "network-name", text);
    // The pseudonym's length is not compared here; it goes to the replacement call whatever its
    // size.
    if (!pseudonym || *pseudonym == text) return false;
    if (!pktveil_queue_or_apply_replacement(packet, eff, as_bytes(*pseudonym))) return false;
    // The flag, the counter and the patched mark follow only an accepted replacement. Marking the
    // span keeps later writers from mapping the pseudonym as if it were an original name.
    packet.modified = 1;
    ++run.counters.fields_modified;
    pktveil_mark_span_patched(packet, eff);
    pktveil_record_reverse_map(run, "network-name", eff.abbrev, "rewrite_network_name", text.c_str(),
                               pseudonym->c_str());
    return true;
}

// Rewrites only the value behind the marker. True with handled still false means that nothing
// changed and the dispatch may go on with the field.
bool pktveil_dispatch_saved_pvni(pktveil_packet_context& packet, const pktveil_field_view& eff,
                                 bool* handled) {
    *handled = false;
    static constexpr std::string_view marker = "saved-pvni=";
    // The marker has 11 characters, so a field needs at least 12 bytes to hold a value. Testing
    // the length and the span first also keeps the marker comparison inside the field.
    if (eff.length <= static_cast<int>(marker.size()) || !pktveil_field_lies_in_packet(packet, eff) ||
        as_text({packet.data + eff.start, marker.size()}) != marker) {
        return true;
    }
    // For a field at 100 with length 31, the value runs from 111 up to, but not including, 131.
    const int from = eff.start + static_cast<int>(marker.size());
    const int to = eff.start + eff.length;
    // The old bytes are kept because handled is decided by comparing them with the packet after
    // the call, apart from the call's own result. The comparison covers the value's old length.
    const std::vector<std::uint8_t> before(packet.data + from, packet.data + to);
    const bool ok = pktveil_replace_text_subrange(packet, from, to, eff.abbrev, "hostname:sip-line", false);
    *handled = !std::equal(before.begin(), before.end(), packet.data + from);
    return ok;
}

// Picks a pseudonym family by the kind of address and replaces the whole field. A field outside
// the packet returns true with handled false, so the dispatch may continue.
bool pktveil_dispatch_sdp_owner_address(pktveil_packet_context& packet, const pktveil_field_view& eff,
                                        bool* handled) {
    *handled = false;
    if (!pktveil_field_lies_in_packet(packet, eff)) return true;
    // If this packet already has an overlapping edit recorded under a field name starting with
    // "sdp.owner", the address is taken as done and is not mapped a second time.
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
    // As with the saved-pvni value, this copy lets handled report a real change of bytes; a
    // replacement that leaves them equal keeps it false.
    const std::vector<std::uint8_t> before(packet.data + eff.start, packet.data + to);
    const bool ok = pktveil_replace_text_subrange(packet, eff.start, to, eff.abbrev, family, false);
    *handled = !std::equal(before.begin(), before.end(), packet.data + eff.start);
    return ok;
}
