// Small text writers shared by the text patchers and the payload rewriters, and the predicates that
// decide which text fields may be written directly.
#include <algorithm>
#include <cstring>

#include "base/run_context.h"
#include "mapping/fallback_pseudonym.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_text.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "rules/rules.h"

namespace {

// Picks the pseudonym family of a text field, decides whether a field's own bytes may be written
// directly, and rewrites text in a packet without changing its length. The direct-write test first
// asks whether the abbreviation is guarded and only then compares packet bytes with the displayed
// value. Both writers check their range against the packet before handing the bytes to
// pktveil_apply_packet_edit. One is given its replacement and only writes; the other draws it from
// the run's mappings and also keeps the counter and the reverse map.
bool ieq(char a, char b) {
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    return a == b;
}

// Bytes from 0x80 up fail, so a guarded value with UTF-8 characters beyond ASCII does not count as
// matching its display.
bool printable_or_tab(std::uint8_t c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

// Compared whole and case-sensitively; names ending in ".display.info" and the Diameter names from
// the rules are added in pktveil_field_is_guarded_direct_text.
constexpr std::string_view kGuarded[] = {
    "sip.from.host",
    "sip.r-uri.host",
    "sip.to.host",
    "sip.contact.host",
    "sip.pai.host",
    "sip.ppi.host",
    "sip.Via.received",
    "sip.Via.sent-by.address",
    "sip.r-uri.user",
    "sip.from.user",
    "sip.to.user",
    "sip.contact.user",
    "sip.pai.user",
    "sip.ppi.user",
    "sip.pai.addr",
    "sip.ppi.addr",
    "sip.auth.username",
    "sip.icid_value",
    "sdp.owner.address",
    "sdp.phone",
    "radius.Called_Station_Id",
    "radius.Calling_Station_Id",
    "radius.NAS_Identifier",
    "radius.User_Name",
};

// These four may pass the byte check without a displayed value, on printable bytes alone.
bool is_radius_text_name(std::string_view a) {
    return a == "radius.Called_Station_Id" || a == "radius.Calling_Station_Id" ||
           a == "radius.NAS_Identifier" || a == "radius.User_Name";
}

}  // namespace

std::string pktveil_select_text_family(const pktveil_field_view& field, const pktveil_rule& rule,
                                       const pktveil_family_flags& flags) {
    std::string out;
    pktveil_select_text_family(&out, field, rule, flags);
    return out;
}

void pktveil_select_text_family(std::string* out, const pktveil_field_view& field, const pktveil_rule& rule,
                                const pktveil_family_flags& flags) {
    const std::string_view group =
        rule.identity_group ? std::string_view(*rule.identity_group) : std::string_view();
    // A negative length is raised to 0 before the cast; -1 would otherwise arrive as 4294967295.
    pktveil_select_text_family_into(out, field.abbrev, static_cast<std::uint32_t>(std::max(field.length, 0)),
                                    group, rule.transform, flags);
}

bool pktveil_field_is_guarded_direct_text(const pktveil_run_context& run, const char* abbrev) {
    if (abbrev == nullptr) return false;
    const std::string_view a(abbrev);
    for (std::string_view g : kGuarded) {
        if (a == g) return true;
    }
    constexpr std::string_view kDisplay = ".display.info";
    // The size test must come first: for a name shorter than the suffix the subtraction would wrap
    // and substr would throw.
    if (a.size() >= kDisplay.size() && a.substr(a.size() - kDisplay.size()) == kDisplay) return true;
    // With no rules loaded a Diameter field counts as unguarded, and the byte check below then
    // accepts it unseen.
    if (a.substr(0, 9) == "diameter." && run.rules) {
        const auto& set = run.rules->diameter_safe_direct_text_fields;
        return set.find(a) != set.end();
    }
    return false;
}

bool pktveil_direct_text_field_matches_packet_bytes(const pktveil_packet_context& packet,
                                                    const pktveil_field_view& field) {
    // True here says nothing about the field's range, which is not examined for unguarded names;
    // callers must check it themselves.
    if (!pktveil_field_is_guarded_direct_text(*packet.run, field.abbrev)) return true;
    if (field.length <= 0 || field.start < 0 ||
        !pktveil_range_fits(packet.len, static_cast<std::size_t>(field.start),
                            static_cast<std::size_t>(field.length))) {
        return false;
    }
    const std::uint8_t* b = packet.data + field.start;
    const std::size_t n = static_cast<std::size_t>(field.length);
    if (!std::all_of(b, b + n, printable_or_tab)) return false;
    if (!pktveil_field_has_value(field)) return is_radius_text_name(field.abbrev);
    std::string shown;
    if (!pktveil_field_display_text(field, &shown)) return false;
    // Sizes are compared first so that memcmp stays within both buffers.
    return shown.size() == n && std::memcmp(shown.data(), b, n) == 0;
}

bool pktveil_patch_same_length_text_in_packet_range(pktveil_packet_context& packet, const char* field,
                                                    std::string_view original, std::string_view replacement,
                                                    int range_start, int range_end) {
    if (packet.data == nullptr || original.empty() || original.size() != replacement.size()) return false;
    if (range_start < 0 || range_start >= range_end || static_cast<std::uint32_t>(range_end) > packet.len)
        return false;
    // A range of 10 to 14 holds 4 bytes, so a 5-byte original is refused before the search.
    if (static_cast<std::size_t>(range_end - range_start) < original.size()) return false;
    const char* begin = reinterpret_cast<const char*>(packet.data) + range_start;
    const char* end = reinterpret_cast<const char*>(packet.data) + range_end;
    const char* hit = std::search(begin, end, original.begin(), original.end());
    if (hit == end) return false;
    // Tested after the search, so identical text that is absent still gives false; when present it
    // counts as done without an edit.
    if (original == replacement) return true;
    // The edit wants an offset from the packet's start, not from the range: a hit 6 bytes into a
    // range starting at 40 gives 46.
    const int at = static_cast<int>(hit - reinterpret_cast<const char*>(packet.data));
    return pktveil_apply_packet_edit(
        packet, field, at,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(replacement.data()),
                                      replacement.size()));
}

bool pktveil_replace_text_subrange(pktveil_packet_context& packet, int start, int end, const char* field,
                                   std::string_view family, bool numeric) {
    if (packet.data == nullptr || start < 0 || end <= start || static_cast<std::uint32_t>(end) > packet.len) {
        return true;
    }
    pktveil_run_context& run = *packet.run;
    // Copied rather than viewed, because the reverse map needs the old text after the edit has
    // overwritten it.
    const std::string value(reinterpret_cast<const char*>(packet.data) + start,
                            static_cast<std::size_t>(end - start));
    std::optional<std::string> pseudonym;
    // Address literals are tested first so that they go to the address mappings; `numeric` affects
    // only the text mapping and the recorded transform name.
    if (pktveil_text_is_ipv4_literal(value)) {
        pseudonym = pktveil_lookup_or_create_ipv4_text_mapping(run, family, value);
    } else if (pktveil_text_is_ipv6_literal(value)) {
        pseudonym = pktveil_lookup_or_create_ipv6_text_mapping(run, family, value);
    } else {
        pktveil_text_options opts;
        opts.digits_only = numeric;
        pseudonym = pktveil_lookup_or_create_text_mapping(run, family, value, opts);
    }
    if (!pseudonym) return true;
    // An 11-character pseudonym for an 8-character value cannot be written, so a same-length
    // fallback is made from it and its size checked again.
    if (pseudonym->size() != value.size()) {
        pseudonym = pktveil_unique_same_length_text_fallback(run, family, value, *pseudonym);
        if (!pseudonym || pseudonym->size() != value.size()) return true;
    }
    if (*pseudonym == value) return true;
    // A refused edit skips the counter and the reverse map, so both describe only text that was
    // really replaced.
    if (!pktveil_apply_packet_edit(
            packet, field, start,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pseudonym->data()),
                                          pseudonym->size()))) {
        return true;
    }
    ++run.counters.fields_modified;
    const std::string fam(family);
    pktveil_record_reverse_map(run, fam.c_str(), field, pktveil_transform_name_for_family(family, numeric),
                               value.c_str(), pseudonym->c_str());
    return true;
}

std::size_t pktveil_skip_text_type_prefix(std::string_view text, std::size_t offset, std::size_t end) {
    end = std::min(end, text.size());
    // Six characters are "type " and at least one more. Testing offset > end first keeps the
    // unsigned subtraction from wrapping.
    if (offset > end || end - offset < 6) return offset;
    static constexpr char kType[] = "type ";
    for (std::size_t i = 0; i < 5; ++i) {
        if (!ieq(text[offset + i], kType[i])) return offset;
    }
    // For "Type 12 abc" from offset 0, p starts at 5, passes the digits to 7 and the blank to 8,
    // where "abc" begins.
    std::size_t p = offset + 5;
    while (p < end && text[p] >= '0' && text[p] <= '9') ++p;
    while (p < end && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
    return p;
}
