/*
 * Rewrites fields that need more than a plain text patch: byte identifiers, length-prefixed names,
 * wildcard certificate names, IPv6 prefixes and repeated copies of a name. The two rule transforms
 * check that the span lies in the packet and is not patched yet, copy the old bytes, ask the run's
 * mappings for a pseudonym, write it as a packet edit and record the pair in the reverse map.
 * Edits written directly here keep the length, so later offsets stay valid. The run behind
 * packet.run holds the mappings and counters they share.
 */
#include "pipeline/field_transforms.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/mapping_registry.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "payload/scanners.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/field_spans.h"
#include "platform/address_text.h"
#include "platform/engine.h"
#include "rules/rules.h"

namespace {

using bytes_view = std::span<const std::uint8_t>;

// The view aliases the working bytes and changes with the next edit, so callers copy it when they
// need the old value later. Nothing is checked here: the caller must first have passed
// pktveil_field_lies_in_packet.
bytes_view field_bytes(const pktveil_packet_context& packet, const pktveil_field_view& f) {
    return {packet.data + f.start, static_cast<std::size_t>(f.length)};
}

std::string_view as_text(bytes_view b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// ASCII only: CR, LF, NUL and every byte from 0x7f up fail, so UTF-8 text outside ASCII is not
// accepted.
bool tab_or_printable(std::uint8_t c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }

// RFC 3411 SnmpEngineID of the enterprise form: four enterprise bytes with the top bit set, a format
// byte, then the data. Address formats keep their address's pseudonym; other data its own bytes family.
bool snmp_engine_id_pseudonym(pktveil_run_context& run, bytes_view v, std::vector<std::uint8_t>* out) {
    // The size test comes first because v[4] is read next. A false return sends the caller to the
    // general byte mapping of the whole value.
    if (v.size() <= 4 || (v[0] & 0x80) == 0) return false;
    const std::uint8_t format = v[4];
    *out = std::vector<std::uint8_t>(v.begin(), v.end());
    const bytes_view data = v.subspan(5);
    if (format == 1 || format == 2 || format == 3) {
        // An address format counts only at its exact size, five header bytes plus the address: 9
        // for IPv4, 21 for IPv6, 11 for MAC. For example 80 00 00 01 01 0a 00 00 01 has format 1
        // and nine bytes, so only 0a 00 00 01 is mapped.
        if (format == 1 && v.size() == 9) {
            pktveil_allocate_ipv4(std::span<const std::uint8_t, 4>(data.data(), 4),
                                  std::span<std::uint8_t, 4>(out->data() + 5, 4), run);
            return true;
        }
        if (format == 2 && v.size() == 21) {
            pktveil_allocate_ipv6(std::span<const std::uint8_t, 16>(data.data(), 16),
                                  std::span<std::uint8_t, 16>(out->data() + 5, 16), run);
            return true;
        }
        if (format == 3 && v.size() == 11) {
            pktveil_allocate_mac(std::span<const std::uint8_t, 6>(data.data(), 6),
                                 std::span<std::uint8_t, 6>(out->data() + 5, 6), run);
            return true;
        }
        // By now *out holds a plain copy of the input, so after a false return it must not be used
        // as a pseudonym.
        return false;
    }
    if (v.size() == 5) return false;
    std::vector<std::uint8_t> mapped;
    if (!pktveil_lookup_or_create_bytes_mapping(run, "snmp-engine-data", data, &mapped)) return false;
    // The header bytes stay as copied. This relies on the mapping keeping the length, since *out
    // has room for just data.size() bytes after index 5.
    std::copy(mapped.begin(), mapped.end(), out->begin() + 5);
    return true;
}

// Writes `replacement` over the whole effective span with the edit sequence.
bool write_span(pktveil_packet_context& packet, const pktveil_field_view& eff, bytes_view replacement) {
    // The length test runs before the edit, so a replacement of another size leaves the packet
    // untouched.
    return replacement.size() == static_cast<std::size_t>(eff.length) &&
           pktveil_apply_packet_edit(packet, eff.abbrev, eff.start, replacement);
}

// Hosts and realms of the 3GPP home network domain (TS 23.003 section 13.2).
constexpr std::string_view k_3gpp_home_domain = ".3gppnetwork.org";

bool wildcard_name_shape(std::string_view name) {
    if (name.size() < 3) return false;
    bool letter = false;
    bool inner_dot = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!is_letter && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != '_') return false;
        letter = letter || is_letter;
        // A dot at either end is tolerated but does not count, so "com." still fails.
        if (c == '.' && i != 0 && i + 1 != name.size()) inner_dot = true;
    }
    return letter && inner_dot;
}

}  // namespace

bool pktveil_apply_bytes_transform(pktveil_packet_context& packet, const pktveil_field_view& eff,
                                   const pktveil_rule& rule) {
    pktveil_run_context& run = *packet.run;
    if (!pktveil_field_lies_in_packet(packet, eff)) {
        return pktveil_mark_unpatchable_span(packet, eff, "Identifier byte field span is not patchable.");
    }
    // Bytes in a patched range may already be a pseudonym; mapping them again would record it as
    // an original value.
    if (pktveil_range_overlaps_patched(packet.patched_ranges, eff.start, eff.length)) return false;
    // The family selects the mapping, so rules naming the same identity group look up equal bytes
    // in one place. A missing or empty group falls back to the shared default.
    const std::string family =
        rule.identity_group && !rule.identity_group->empty() ? *rule.identity_group : "identifier-bytes";
    const bytes_view original = field_bytes(packet, eff);
    const std::vector<std::uint8_t> before(original.begin(), original.end());

    std::vector<std::uint8_t> pseudonym;
    const std::string_view a(eff.abbrev);
    const bool engine_id = a == "snmp.msgAuthoritativeEngineID" || a == "snmp.contextEngineID";
    // The engine ID form is tried first for the two SNMP fields. If it declines, the whole value,
    // header included, is mapped in the rule's family.
    if (!(engine_id && snmp_engine_id_pseudonym(run, before, &pseudonym)) &&
        !pktveil_lookup_or_create_bytes_mapping(run, family, before, &pseudonym)) {
        return false;
    }
    // An unchanged value counts as not anonymized: no edit, no counter, no reverse map entry.
    if (pseudonym == before || !write_span(packet, eff, pseudonym)) return false;
    ++run.counters.fields_modified;
    pktveil_record_reverse_map(run, family.c_str(), eff.abbrev, "pseudonymize_bytes",
                               pktveil_hex_lower(before).c_str(), pktveil_hex_lower(pseudonym).c_str());
    return true;
}

bool pktveil_apply_network_name_transform(pktveil_packet_context& packet, const pktveil_field_view& eff) {
    pktveil_run_context& run = *packet.run;
    if (!pktveil_field_lies_in_packet(packet, eff)) {
        return pktveil_mark_unpatchable_span(packet, eff, "Network-name field span is not patchable.");
    }
    if (pktveil_range_overlaps_patched(packet.patched_ranges, eff.start, eff.length)) return false;
    const bytes_view v = field_bytes(packet, eff);
    const std::vector<std::uint8_t> before(v.begin(), v.end());

    // Length-prefixed form: a count byte and printable text.
    if (before.size() > 1 && std::all_of(before.begin() + 1, before.end(), tab_or_printable)) {
        const std::string_view text = as_text(bytes_view(before).subspan(1));
        const auto pseudonym = pktveil_lookup_or_create_text_mapping(run, "network-name", text);
        // A pseudonym of another size would make the count byte wrong, so it is refused.
        if (!pseudonym || pseudonym->size() != text.size() || *pseudonym == text) return false;
        // Starting from a copy carries the first byte over as it is. With 04 and "net1", only the
        // four characters from index 1 on are replaced and 04 remains right.
        std::vector<std::uint8_t> after(before);
        std::memcpy(after.data() + 1, pseudonym->data(), pseudonym->size());
        if (!write_span(packet, eff, after)) return false;
        ++run.counters.fields_modified;
        pktveil_record_reverse_map(run, "network-name", eff.abbrev, "rewrite_network_name",
                                   pktveil_hex_lower(before).c_str(), pktveil_hex_lower(after).c_str());
        return true;
    }
    // Reached for a one-byte value or when a byte after the first is not printable; the callee
    // tests the whole value again, first byte included.
    return pktveil_dispatch_plain_network_name(packet, eff);
}

// Takes the field once its text contains the home domain, compared case-sensitively. The rewrite's
// result is dropped, so handled does not tell whether bytes changed.
void pktveil_dispatch_xml_cdata(pktveil_packet_context& packet, const pktveil_field_view& field,
                                bool* handled) {
    *handled = false;
    std::string text;
    if (!pktveil_field_display_text(field, &text) || text.find(k_3gpp_home_domain) == std::string::npos)
        return;
    *handled = true;
    // The engine shows the character data, not where each identity lies in it: every private identity
    // of the packet is rewritten.
    if (packet.len > 0) (void)pktveil_rewrite_3gpp_impi_literals_in_range(packet, 0, packet.len, "xml.cdata");
}

bool pktveil_dispatch_wildcard_certificate_name(pktveil_packet_context& packet,
                                                const pktveil_field_view& field) {
    pktveil_run_context& run = *packet.run;
    std::string text;
    if (!pktveil_field_display_text(field, &text) || text.size() < 2 || text[0] != '*' || text[1] != '.') {
        return false;
    }
    const std::string_view name = std::string_view(text).substr(2);
    if (!wildcard_name_shape(name)) return false;
    // The name is mapped without "*.", so "*.example.com" gets the same pseudonym as "example.com"
    // in this family.
    const auto mapped = pktveil_lookup_or_create_text_mapping(run, "hostname:scan", name);
    if (!mapped) return false;
    const std::string pseudonym = "*." + *mapped;
    if (pseudonym == text) return false;

    bool done = false;
    if (pseudonym.size() == text.size()) {
        // The field's own span is used only if its bytes equal the displayed text exactly;
        // otherwise the search below covers the whole packet.
        if (pktveil_field_lies_in_packet(packet, field) &&
            static_cast<std::size_t>(field.length) == text.size() &&
            as_text(field_bytes(packet, field)) == text) {
            done = pktveil_patch_same_length_text_in_range(
                packet, field.abbrev, text, pseudonym, static_cast<std::uint32_t>(field.start),
                static_cast<std::uint32_t>(field.start + field.length));
        }
        if (!done)
            done =
                pktveil_patch_same_length_text_in_range(packet, field.abbrev, text, pseudonym, 0, packet.len);
    }
    if (done) {
        ++run.counters.fields_modified;
        pktveil_record_reverse_map(run, "hostname:scan", field.abbrev, "shape_preserving_hostname",
                                   text.c_str(), pseudonym.c_str());
    }
    // The field counts as taken even if the lengths differ or no copy was found; only the counter
    // and the reverse map depend on a write.
    return true;
}

void pktveil_dispatch_framed_ipv6_prefix(pktveil_packet_context& packet, const pktveil_field_view& field) {
    pktveil_run_context& run = *packet.run;
    if (!pktveil_field_lies_in_packet(packet, field)) return;
    const bytes_view v = field_bytes(packet, field);
    std::size_t offset = 0;
    std::size_t prefix_bytes = 0;
    if (v.size() == 10) {
        // RFC 3162 section 2.3: reserved byte, prefix length in bits, then the prefix.
        if (v[0] != 0 || v[1] > 64 || v[1] % 8 != 0) return;
        // With 00 30 in front, 0x30 is 48 bits, so six bytes from offset 2 are mapped and the last
        // two stay as they are.
        offset = 2;
        prefix_bytes = v[1] / 8u;
    } else if (v.size() == 8) {
        // Eight bytes have no header and are taken whole as a 64-bit prefix.
        prefix_bytes = 8;
    } else {
        return;
    }
    // A prefix length of 0 passes the checks above but leaves nothing to map.
    if (prefix_bytes == 0) return;
    // The allocator works on full addresses, so the prefix is padded with zero bytes. Only the
    // first prefix_bytes of the result are written back.
    std::array<std::uint8_t, 16> padded{};
    std::memcpy(padded.data(), v.data() + offset, prefix_bytes);
    std::array<std::uint8_t, 16> mapped{};
    pktveil_allocate_ipv6(padded, mapped, run);
    if (mapped == padded) return;
    if (!pktveil_apply_packet_edit(packet, field.abbrev, field.start + static_cast<int>(offset),
                                   bytes_view(mapped.data(), prefix_bytes))) {
        return;
    }
    ++run.counters.fields_modified;
    char from[PKTVEIL_IPV6_TEXT_MAX];
    char to[PKTVEIL_IPV6_TEXT_MAX];
    // The edit is already made and counted here; a failed conversion only omits the reverse map
    // entry.
    if (!pktveil_ipv6_to_text(padded, from, sizeof from) || !pktveil_ipv6_to_text(mapped, to, sizeof to))
        return;
    pktveil_record_reverse_map(run, "ipv6-prefix", field.abbrev, "pseudonymize_ipv6_prefix", from, to);
}

// Must run after the field itself was rewritten: the old name comes from original_bytes and the
// new one from the working bytes at the same offsets. It therefore also needs those offsets
// unchanged since the packet was read.
void pktveil_rewrite_other_copies_of_name(pktveil_packet_context& packet, const pktveil_field_view& eff) {
    if (!pktveil_field_lies_in_packet(packet, eff) || packet.original_bytes.size() < packet.len) return;
    const bytes_view original(packet.original_bytes.data() + eff.start, static_cast<std::size_t>(eff.length));
    const std::vector<std::uint8_t> written(packet.data + eff.start, packet.data + eff.start + eff.length);
    // Equal bytes mean the field was not rewritten, so there is no pseudonym to spread.
    if (std::equal(written.begin(), written.end(), original.begin())) return;
    // The same name elsewhere in the certificate (subject, other extensions) must not survive.
    std::size_t from = 0;
    while (from + original.size() <= packet.len) {
        const auto* hit = static_cast<const std::uint8_t*>(
            memmem(packet.data + from, packet.len - from, original.data(), original.size()));
        if (hit == nullptr) break;
        const auto at = static_cast<std::size_t>(hit - packet.data);
        // Ranges patched earlier are left alone, even if their present bytes happen to match the
        // old name.
        if (!pktveil_range_overlaps_patched(packet.patched_ranges, static_cast<int>(at), eff.length) &&
            pktveil_apply_packet_edit(packet, eff.abbrev, static_cast<int>(at), written)) {
            ++packet.run->counters.fields_modified;
            // After a write the search resumes behind the new bytes. A skipped hit moves on by one
            // byte only, because another match may begin inside it; either way the loop advances.
            from = at + original.size();
        } else {
            from = at + 1;
        }
    }
}
