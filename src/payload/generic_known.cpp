// The known-replacement matcher: every surviving occurrence of an original already pseudonymized
// elsewhere, found through an index of the originals' first bytes so that a packet costs about one bit
// test per byte however many originals the run holds.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "payload/generic.h"
#include "payload/payload_text.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "pipeline/scan_work.h"

namespace {

// Replaces the known originals in a packet range or, in verify mode, reports those still there.
// Indexing turns a set of entries into a list with a multi-pattern matcher and a sorted table of
// host-name tails, both referring to entries by position, so entries must not be reordered without
// indexing again. A scan collects candidates, orders them by entry and offset, and checks each
// again on the current bytes before acting. Originals learned during the run reach a second list
// through a journal, and that list is rebuilt on refresh.
constexpr const char* kForcedField = "payload.force.generic";
bool word_byte(std::uint8_t c) { return pktveil_ascii_is_alnum(c) || c == '_' || c == '-'; }

// Families whose names must not touch a dot either: "hostname" and "dnn", alone or qualified.
bool dot_is_boundary_breaker(std::string_view family) {
    // With this rule the name "ims" is not taken out of "ims.example"; in other families the dot
    // would count as a boundary.
    return pktveil_family_has_prefix(family, "hostname") || pktveil_family_has_prefix(family, "dnn");
}

bool allowed(std::span<const std::uint8_t> mask, std::size_t from, std::size_t length) {
    if (mask.empty()) return true;
    // Every byte of a match must be allowed: one that straddles a forbidden byte or runs past the
    // mask is refused whole.
    if (from + length > mask.size()) return false;
    for (std::size_t i = from; i < from + length; ++i) {
        if (mask[i] == 0) return false;
    }
    return true;
}

// Whether entry `e` matches at `p` of the packet's current bytes.
bool matches_at(const pktveil_packet_context& pkt, const pktveil_known_replacement& e, std::size_t p,
                std::size_t end, std::span<const std::uint8_t> mask) {
    const std::size_t n = e.original.size();
    // An empty original would match everywhere, so it matches nowhere. The length test must come
    // before the compare, which would otherwise read past the range.
    if (n == 0 || p + n > end || !allowed(mask, p, n)) return false;
    const std::uint8_t* b = pkt.data + p;
    // Host names are compared without regard to ASCII case; other originals must match byte for
    // byte.
    if (e.host_like) {
        for (std::size_t i = 0; i < n; ++i) {
            if (pktveil_ascii_lower(b[i]) != pktveil_ascii_lower(e.original[i])) return false;
        }
    } else if (std::memcmp(b, e.original.data(), n) != 0) {
        return false;
    }
    // Entries without text_match, such as binary values, are accepted whatever bytes surround
    // them.
    if (!e.text_match) return true;
    // A number is cut apart only by another digit: "imsi-<digits>" and "msisdn-<digits>" (the SUPI and
    // GPSI forms of 3GPP TS 29.571) hold the whole number.
    const bool dot_breaks = dot_is_boundary_breaker(e.family);
    const auto breaks = [&](std::uint8_t c) {
        if (e.numeric) return pktveil_ascii_is_digit(c);
        return word_byte(c) || (dot_breaks && c == '.');
    };
    // The neighbours are read from the whole packet, not the scanned range, so a value that
    // continues across `start` or `end` is not mistaken for a complete one. The edges of the
    // packet count as boundaries.
    if (p > 0 && breaks(pkt.data[p - 1])) return false;
    if (p + n < pkt.len && breaks(pkt.data[p + n])) return false;
    return true;
}

// `entry` indexes the list's entries and `at` is an offset in the packet, not in the scanned
// range.
struct found_match {
    std::uint32_t entry;
    std::uint32_t at;
};

// Candidate matches on the bytes as they stand, by entry then position.
std::vector<found_match> find_candidates(const pktveil_packet_context& pkt, std::size_t start, std::size_t end,
                                         const pktveil_known_replacement_list& list,
                                         std::span<const std::uint8_t> mask, bool params_only) {
    std::vector<found_match> found;
    // The matcher sees a subspan and reports offsets relative to it: with `start` at 54, a hit at
    // 10 lies at packet offset 64.
    pktveil_multi_match(list.originals, std::span<const std::uint8_t>(pkt.data + start, end - start),
                        [&](std::uint32_t i, std::size_t at) {
                            if (params_only && !list.entries[i].params_value) return;
                            if (matches_at(pkt, list.entries[i], start + at, end, mask)) {
                                found.push_back({i, static_cast<std::uint32_t>(start + at)});
                            }
                        });
    // Edits are made in this order, so an entry earlier in the list has first claim on bytes that
    // two originals share.
    std::sort(found.begin(), found.end(), [](const found_match& x, const found_match& y) {
        return x.entry != y.entry ? x.entry < y.entry : x.at < y.at;
    });
    return found;
}

void record_mapping(pktveil_run_context& run, const pktveil_known_replacement& e) {
    if (!run.map_out_path && !run.display_filter) return;
    // Entries without both texts, or whose value did not change, have no mapping to report.
    if (!e.original_text || !e.anonymized_text || *e.original_text == *e.anonymized_text) return;
    pktveil_record_map_event(run, pktveil_map_type_for_family(e.family), e.family.c_str(), kForcedField,
                             pktveil_transform_name_for_family(e.family, false), "payload-postprocess",
                             *e.original_text, *e.anonymized_text);
}

void report_survivor(pktveil_packet_context& pkt, const pktveil_known_replacement_list& list,
                     const pktveil_known_replacement& e, std::uint32_t at) {
    pktveil_run_context& run = *pkt.run;
    ++run.counters.leak_matches_found;
    // The survivor is an error when the run fails closed and otherwise a warning; the packet's
    // bytes stay as they are in both cases.
    const int severity = run.fail_closed ? PKTVEIL_SEV_ERROR : PKTVEIL_SEV_WARNING;
    const int length = static_cast<int>(e.original.size());
    std::string message = "Found leaked original value from family '";
    message += e.family.empty() ? "unknown" : e.family;
    message += "'";
    if (run.debug_raw_values && e.original_text) message += " value='" + *e.original_text + "'";
    message += ".";
    pktveil_diag_emit(run, severity, "VERIFY_LEAK_ORIGINAL_VALUE_FOUND", pkt.packet_number, kForcedField,
                      static_cast<int>(at), length, message);
    if (!run.explain_verify_failures) return;
    unsigned same_length = 0;
    unsigned family = 0;
    // The entry itself is among those counted, so both numbers are at least 1.
    for (const pktveil_known_replacement& other : list.entries) {
        if (other.family != e.family) continue;
        ++family;
        if (other.original.size() == e.original.size()) ++same_length;
    }
    unsigned forced_edits = 0;
    bool forced_overlap = false;
    for (const pktveil_edit_record* r : pktveil_packet_edit_records(&run, pkt.packet_number)) {
        if (!r->field || !r->field->starts_with(kForcedField)) continue;
        ++forced_edits;
        // Both ranges are half open: an edit of 4 bytes at 100 overlaps a match at 103 but not one
        // at 104. An edit that left no bytes cannot overlap.
        if (r->new_length > 0 && r->start < static_cast<int>(at) + length &&
            static_cast<int>(at) < r->start + r->new_length) {
            forced_overlap = true;
        }
    }
    char context[512];
    // A long family name is cut off at the buffer's size rather than written past it.
    std::snprintf(context, sizeof context,
                  "family=%s same_length_candidates=%u family_candidates=%u forced_generic_edit_count=%u "
                  "forced_generic_overlap=%s boundary_required=%s.",
                  e.family.c_str(), same_length, family, forced_edits, forced_overlap ? "yes" : "no",
                  e.text_match ? "yes" : "no");
    pktveil_diag_emit(run, PKTVEIL_SEV_WARNING, "VERIFY_LEAK_MATCH_CONTEXT", pkt.packet_number, kForcedField,
                      static_cast<int>(at), length, context);
}

std::uint32_t apply_known(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                          const pktveil_known_replacement_list& list, bool verify,
                          std::span<const std::uint8_t> mask, bool params_only) {
    // An invalid range yields 0 instead of an error, and a params-only call on a list without such
    // values is spared the scan.
    if (pkt.data == nullptr || pkt.run == nullptr || start >= end || end > pkt.len || list.entries.empty() ||
        (params_only && !list.has_params_values)) {
        return 0;
    }
    std::uint32_t matched = 0;
    std::uint32_t entry = UINT32_MAX;
    std::size_t resume = 0;   // scanning of an entry goes on after its last match
    for (const found_match& m : find_candidates(pkt, start, end, list, mask, params_only)) {
        if (m.entry != entry) {
            entry = m.entry;
            resume = start;
        }
        const pktveil_known_replacement& e = list.entries[m.entry];
        // Earlier (longer) entries may have rewritten these bytes meanwhile.
        if (m.at < resume || !matches_at(pkt, e, m.at, end, mask)) continue;
        // Counts matches, not edits: those passed over below, because the range is patched or the
        // edit is refused, are included.
        ++matched;
        resume = m.at + e.original.size();
        // Verification comes before the patched test, so a survivor inside an already patched
        // range is reported too.
        if (verify) {
            report_survivor(pkt, list, e, m.at);
            continue;
        }
        const int at = static_cast<int>(m.at);
        const int length = static_cast<int>(e.original.size());
        if (pktveil_range_overlaps_patched(pkt.patched_ranges, at, length)) continue;
        if (!pktveil_apply_packet_edit(pkt, kForcedField, at, e.replacement)) continue;
        ++pkt.run->counters.fields_modified;
        ++pkt.run->counters.forced_payload_rewrites;
        record_mapping(*pkt.run, e);
    }
    return matched;
}

}  // namespace

pktveil_known_replacement_list pktveil_index_known_replacements(std::vector<pktveil_known_replacement> entries) {
    pktveil_known_replacement_list list;
    list.entries = std::move(entries);
    std::vector<std::string_view> originals;
    originals.reserve(list.entries.size());
    for (std::uint32_t i = 0; i < list.entries.size(); ++i) {
        const pktveil_known_replacement& e = list.entries[i];
        // One view is added per entry, even for an empty original, because the matcher's index is
        // used directly as the entry index; skipping one would shift all that follow.
        originals.emplace_back(reinterpret_cast<const char*>(e.original.data()), e.original.size());
        list.has_params_values = list.has_params_values || e.params_value;
        if (!e.dotted || !e.original_text) continue;
        const std::string& text = *e.original_text;
        // The tail pass cuts the replacement at the same offset as the original, which only works
        // when both have the same length.
        if (text.size() != e.original.size() || e.replacement.size() != e.original.size()) continue;
        std::size_t at = 0;
        // "a.example.org" yields itself at 0, "example.org" at 2 and "org" at 10. The last one
        // cannot match, since the tail pass requires a dot in the token. A trailing dot adds an
        // empty tail and ends the loop.
        for (;;) {
            std::string tail = text.substr(at);
            for (char& c : tail) c = static_cast<char>(pktveil_ascii_lower(static_cast<std::uint8_t>(c)));
            list.host_tails.push_back({std::move(tail), i, static_cast<std::uint32_t>(at)});
            const std::size_t dot = text.find('.', at);
            if (dot == std::string::npos) break;
            at = dot + 1;
        }
    }
    list.originals = pktveil_build_multi_matcher(originals);
    // Stability keeps equal tails in entry order, which the tail pass relies on when it takes the
    // first of them.
    std::stable_sort(list.host_tails.begin(), list.host_tails.end(),
                     [](const pktveil_known_replacement_list::tail_ref& x,
                        const pktveil_known_replacement_list::tail_ref& y) { return x.tail < y.tail; });
    return list;
}

std::uint32_t pktveil_apply_known_replacements_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                        std::uint32_t end,
                                                        const pktveil_known_replacement_list& list,
                                                        bool verify, std::span<const std::uint8_t> mask) {
    return apply_known(pkt, start, end, list, verify, mask, false);
}

std::uint32_t pktveil_apply_params_replacements_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                         std::uint32_t end,
                                                         const pktveil_known_replacement_list& list) {
    // No mask is passed, so params values are also replaced inside XML markup.
    return apply_known(pkt, start, end, list, false, {}, true);
}

pktveil_forced_replacements pktveil_prepare_forced_replacements(const pktveil_run_context& run) {
    pktveil_forced_replacements lists;
    // Holds the mappings as they stand now; later ones arrive through refresh, which leaves this
    // list alone.
    lists.known = pktveil_index_known_replacements(pktveil_build_known_replacements(run, false));
    return lists;
}

void pktveil_refresh_forced_replacements(const pktveil_run_context& run, pktveil_forced_replacements& lists) {
    if (lists.journal.empty()) return;
    std::vector<pktveil_known_replacement> added =
        pktveil_build_known_replacements_for_keys(run, lists.journal, lists.recent_keys);
    // Cleared even when the keys gave no entries, so the next refresh does not look them up again.
    lists.journal.clear();
    if (added.empty()) return;
    // This empties the current list while its matcher and tails still refer to the old entries, so
    // the code must go on to the assignment at the end without returning.
    std::vector<pktveil_known_replacement> entries = std::move(lists.recent.entries);
    entries.insert(entries.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    // Longest first, so a 13-byte original is handled before an 11-byte one it contains; entries
    // of equal length keep their earlier order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const pktveil_known_replacement& x, const pktveil_known_replacement& y) {
                         return x.original.size() > y.original.size();
                     });
    lists.recent = pktveil_index_known_replacements(std::move(entries));
}
