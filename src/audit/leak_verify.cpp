// Leak verification: the written output is read again and the transport payload of each candidate
// packet searched for the originals of the known replacements; and the leak-check display filter.
#include "audit/leak_verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "app/progress.h"
#include "app/run.h"
#include "app/run_outputs.h"
#include "audit/diagnostics.h"
#include "audit/leak_audit.h"
#include "base/run_context.h"
#include "mapping/known_replacements.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "pipeline/packet_loop.h"
#include "platform/capture.h"
#include "platform/engine.h"
#include "rules/rules.h"
#include "slicing/slicing.h"

namespace {

// Reads the written capture again and searches the transport payload of candidate packets for
// originals that should have been replaced. pktveil_verify_output_leaks drives this: the run's
// edit records choose the candidates, the first candidate causes the known replacements to be
// indexed, and each match is counted and reported through report_survivor. Originals of four bytes
// or more go through the audit matcher, shorter ones through short_match_at, and both apply the
// same edge rules. The run must have finished its edits and written its output beforehand. The
// display filter is separate: it is built from the mapping registry and reads no packet.
constexpr const char* kField = "payload.force.generic";
constexpr int kLeakStatus = PKTVEIL_STATUS_INPUT_INCOMPLETE;  // status 3

// Zero stands for a failed stat as well as an empty file. The result only feeds the progress
// total, so neither case stops verification.
std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool is_hostname_or_dnn(std::string_view family) {
    return pktveil_family_has_prefix(family, "hostname") || pktveil_family_has_prefix(family, "dnn");
}

// Entries without text_match may be found at any byte. In the hostname and dnn families a dot also
// belongs to the token, so the original "core" is not reported inside "core.example", while in
// other text families it would be.
pktveil_audit_boundary boundary_of(const pktveil_known_replacement& e) {
    if (!e.text_match) return pktveil_audit_boundary::none;
    return is_hostname_or_dnn(e.family) ? pktveil_audit_boundary::token_dot : pktveil_audit_boundary::token;
}

// Folds ASCII letters only, whatever the locale; bytes of 0x80 and above stay as they are.
std::uint8_t lower(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

// Accepts the same bytes as the matcher's token and token_dot boundaries. The two sets must stay
// equal, or an original's length would decide how its edges are judged.
bool token_byte(std::uint8_t c, bool dot) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
           (dot && c == '.');
}

// The short entries (under four bytes) are compared position by position.
bool short_match_at(const pktveil_known_replacement& e, std::span<const std::uint8_t> b, std::size_t at) {
    // The caller must ensure at + n <= b.size(), because the loop reads b[at + k] without a check
    // of its own.
    const std::size_t n = e.original.size();
    for (std::size_t k = 0; k < n; ++k) {
        const bool same = e.host_like ? lower(b[at + k]) == lower(e.original[k]) : b[at + k] == e.original[k];
        if (!same) return false;
    }
    if (!e.text_match) return true;
    const bool dot = is_hostname_or_dnn(e.family);
    // A match at either end of the buffer has no neighbour on that side, which counts as a
    // boundary. For a text entry "ab", "x-ab" is rejected because '-' is a token byte, while "x
    // ab" matches.
    if (at > 0 && token_byte(b[at - 1], dot)) return false;
    return !(at + n < b.size() && token_byte(b[at + n], dot));
}

// The entry is an index into search.list, not into the matcher's patterns, and the position counts
// from the start of the packet, not of the payload.
struct survivor {
    std::uint32_t entry;
    std::uint32_t position;
};

// Raises leak_matches_found by one per call, so it must be called exactly once for each match.
// Without debug_raw_values the message names the family alone and keeps the original value out of
// the diagnostics.
void report_survivor(pktveil_packet_context& pkt, const pktveil_survivor_search& search, const survivor& s) {
    pktveil_run_context& run = *pkt.run;
    const pktveil_known_replacement& e = search.list[s.entry];
    const int start = static_cast<int>(s.position);
    const int length = static_cast<int>(e.original.size());
    ++run.counters.leak_matches_found;
    std::string message = "Found leaked original value from family '" + (e.family.empty() ? "unknown" : e.family) + "'";
    if (run.debug_raw_values && e.original_text) message += " value='" + *e.original_text + "'";
    message += ".";
    pktveil_diag_emit(run, run.fail_closed ? PKTVEIL_SEV_ERROR : PKTVEIL_SEV_WARNING, "VERIFY_LEAK_ORIGINAL_VALUE_FOUND",
                      pkt.packet_number, kField, start, length, message);
    if (!run.explain_verify_failures) return;
    unsigned same_length = 0;
    unsigned same_family = 0;
    // The entry counts itself in both totals. If a family has originals of 4, 4 and 6 bytes, a
    // 4-byte survivor gives family_candidates=3 and same_length_candidates=2.
    for (const pktveil_known_replacement& other : search.list) {
        if (other.family != e.family) continue;
        ++same_family;
        if (other.original.size() == e.original.size()) ++same_length;
    }
    const unsigned forced = pktveil_count_packet_edit_field_prefix(&run, pkt.packet_number, kField);
    const bool overlap = pktveil_packet_edit_field_prefix_overlaps(&run, pkt.packet_number, kField, start, length);
    char context[256];
    // snprintf stops at 255 characters and a terminator, so a very long family name cuts off the
    // end of the text instead of overrunning the buffer.
    std::snprintf(context, sizeof context,
                  "family=%s same_length_candidates=%u family_candidates=%u forced_generic_edit_count=%u "
                  "forced_generic_overlap=%s boundary_required=%s.",
                  e.family.c_str(), same_length, same_family, forced, overlap ? "yes" : "no",
                  e.text_match ? "yes" : "no");
    pktveil_diag_emit(run, PKTVEIL_SEV_WARNING, "VERIFY_LEAK_MATCH_CONTEXT", pkt.packet_number, kField, start, length,
                      context);
}

bool has_field_prefix(const pktveil_run_context& run, std::uint32_t packet, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes) {
        if (pktveil_count_packet_edit_field_prefix(&run, packet, p) > 0) return true;
    }
    return false;
}

// The needles are compared byte for byte, case included, over the whole packet. Empty needles must
// be skipped: find reports an empty string in any text, which would make is_candidate turn down
// every packet when the forced pass is off.
bool contains_needle(const pktveil_run_context& run, std::span<const std::uint8_t> bytes) {
    if (!run.rules) return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return std::any_of(run.rules->sip_payload_needles.begin(), run.rules->sip_payload_needles.end(),
                       [&](const std::string& n) { return !n.empty() && text.find(n) != std::string_view::npos; });
}

// Step 5: without the forced pass only packets the generic rewriters touched are searched; packets of
// the dedicated SIP, SDP, Diameter and RADIUS paths are left to those.
bool is_candidate(const pktveil_run_context& run, const pktveil_packet_context& pkt) {
    if (run.force_generic_payload_rewrite) return true;
    const std::uint32_t n = pkt.packet_number;
    // The exclusions come before the inclusion test, so a packet with both a "sip." edit and a
    // "payload.generic" edit is not searched.
    if (has_field_prefix(run, n, {"sip.", "sdp.", "diameter.", "radius."})) return false;
    if (contains_needle(run, pkt.bytes())) return false;
    return has_field_prefix(run, n, {"payload.generic", "payload.force.generic", "payload.transport-only"});
}

// Without the forced pass only packets with generic payload edits are searched: when the file has none
// at all there is nothing to read.
bool may_have_candidates(const pktveil_run_context& run) {
    if (run.force_generic_payload_rewrite) return true;
    // These prefixes must match the ones is_candidate accepts in its last line. A prefix added
    // only there would have no effect in a run whose edits all carry it, since verification would
    // return before reading a packet.
    for (const auto& r : run.edits->edit_records) {
        if (!r->field) continue;
        const std::string_view f = *r->field;
        if (f.starts_with("payload.generic") || f.starts_with("payload.force.generic") ||
            f.starts_with("payload.transport-only")) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The result holds a span over the caller's list and no copy, so that storage must outlive the
// search and stay unchanged.
pktveil_survivor_search pktveil_survivor_search_build(std::span<const pktveil_known_replacement> list) {
    pktveil_survivor_search s;
    s.list = list;
    std::vector<pktveil_audit_pattern> patterns;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const pktveil_known_replacement& e = list[i];
        // An empty original would match at every position in the short search.
        if (e.original.empty()) continue;
        // The matcher's key is made of the first four bytes and its builder passes over shorter
        // patterns, so these need their own list.
        if (e.original.size() < 4) {
            s.short_entries.push_back(static_cast<std::uint32_t>(i));
            continue;
        }
        pktveil_audit_pattern p;
        p.bytes = e.original;
        // Pattern numbers differ from list indexes once an entry is skipped. With originals of 0,
        // 3 and 8 bytes, entry 2 becomes pattern 0, and value keeps the 2.
        p.value = static_cast<std::uint32_t>(i);
        p.any_case = e.host_like;
        p.boundary = boundary_of(e);
        patterns.push_back(std::move(p));
    }
    s.matcher = pktveil_audit_matcher_build(std::move(patterns));
    return s;
}

unsigned pktveil_count_known_replacement_survivors(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                                   const pktveil_survivor_search& search) {
    end = std::min(end, pkt.len);
    if (start >= end) return 0;
    const std::span<const std::uint8_t> bytes(pkt.data, pkt.len);
    std::vector<survivor> found;
    pktveil_audit_matcher_scan(search.matcher, bytes, start, end, [&](std::uint32_t pattern, std::size_t at) {
        const pktveil_audit_pattern& p = search.matcher.patterns[pattern];
        // The scan limits only where a match starts, so its end is checked here. With end = 60, a
        // 6-byte original is accepted at 54 but not at 55.
        if (at + p.bytes.size() <= end) found.push_back({p.value, static_cast<std::uint32_t>(at)});
    });
    for (std::uint32_t i : search.short_entries) {
        const std::size_t n = search.list[i].original.size();
        // The position advances by one even after a match, so overlapping matches all count: a
        // non-text entry 07 07 is found twice in 07 07 07.
        for (std::size_t at = start; at + n <= end; ++at) {
            if (short_match_at(search.list[i], bytes, at)) found.push_back({i, static_cast<std::uint32_t>(at)});
        }
    }
    // Reported as the matcher meets them: entry by entry in list order, each from the first position.
    std::sort(found.begin(), found.end(), [](const survivor& a, const survivor& b) {
        return a.entry != b.entry ? a.entry < b.entry : a.position < b.position;
    });
    for (const survivor& s : found) report_survivor(pkt, search, s);
    return static_cast<unsigned>(found.size());
}

int pktveil_verify_output_leaks(pktveil_run_context& run, pktveil_frame_set& leak_frames) {
    if (!run.output_path || !run.verify_leaks || run.loop->modified_frames.empty()) return 0;
    if (!may_have_candidates(run)) return 0;
    const bool fail_closed = run.fail_closed != 0;
    int err = 0;
    std::string err_info;
    pktveil_reader_ptr reader = pktveil_reader_open(pktveil_run_written_capture_path(run).c_str(), err, err_info);
    if (!reader) {
        // Failure to open is logged as an error and counted in either mode, but gives a non-zero
        // status only in fail-closed mode.
        ++run.counters.validation_failures;
        pktveil_diag_emit(run, PKTVEIL_SEV_ERROR, "VERIFY_LEAKS_OPEN_FAILED", 0, nullptr, -1, -1,
                          err_info.empty() ? "Failed to reopen anonymized output for leak verification." : err_info);
        return fail_closed ? kLeakStatus : 0;
    }
    // Built at the first candidate packet: without the forced pass most outputs have none.
    std::vector<pktveil_known_replacement> list;
    pktveil_survivor_search search;
    bool built = false;
    pktveil_progress_begin(run, "verify-leaks", file_size(pktveil_run_written_capture_path(run)), run.packet_count);

    pktveil_record_ptr rec = pktveil_record_new();
    std::uint32_t i = 0;
    std::int64_t data_offset = 0;
    while (pktveil_reader_read(*reader, *rec, err, err_info, data_offset)) {
        if (!pktveil_record_is_packet(*rec)) continue;
        // Only packet records advance the number, which starts at 1. Edit records are looked up by
        // it, so counting other records would pair packets with the wrong edits.
        ++i;
        pktveil_progress_update(run, i, data_offset > 0 ? static_cast<std::uint64_t>(data_offset) : 0);
        const std::span<std::uint8_t> bytes = pktveil_record_bytes(*rec);
        pktveil_packet_context pkt;
        pktveil_packet_context_init(pkt, &run, rec.get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), i);
        if (!is_candidate(run, pkt)) continue;
        if (!built) {
            // The search refers to list's storage, so list is filled first and not touched again
            // while the loop runs.
            list = pktveil_build_known_replacements(run, true);
            search = pktveil_survivor_search_build(list);
            built = true;
        }
        // Reading goes on even with nothing to search for, so a read error later in the file is
        // still noticed.
        if (list.empty()) continue;
        std::uint32_t p = 0;
        if (!pktveil_transport_payload_offset(pkt, &p) || p >= pkt.len) continue;
        if (pktveil_payload_looks_obviously_opaque(pkt.bytes(), p, pkt.len)) continue;
        const unsigned s = pktveil_count_known_replacement_survivors(pkt, p, pkt.len, search);
        if (s == 0) continue;
        if (run.explain_verify_failures) {
            const bool forced = has_field_prefix(run, i, {"payload.force.generic", "payload.transport-only"});
            const bool structured = has_field_prefix(run, i, {"sip.", "sdp.", "diameter.", "radius."});
            char text[256];
            std::snprintf(text, sizeof text,
                          "Verification found %u survivor match(es) after anonymization. forced_generic_applied=%s "
                          "structured_protocol_edits=%s candidate_count=%u.",
                          s, forced ? "yes" : "no", structured ? "yes" : "no", static_cast<unsigned>(list.size()));
            pktveil_diag_emit(run, PKTVEIL_SEV_WARNING, "VERIFY_LEAK_FAILURE_CONTEXT", i, kField, static_cast<int>(p),
                              static_cast<int>(pkt.len - p), text);
        }
        // Failures count matches, while leak_packets counts frames: a newly added frame with three
        // survivors adds 3 and 1.
        run.counters.validation_failures += s;
        if (leak_frames.insert(i)) ++run.counters.leak_packets;
        // Fail-closed mode stops at the first packet with survivors, after all of that packet's
        // matches are reported. The counters then do not cover later packets.
        if (fail_closed) return kLeakStatus;
    }
    // The loop ends in the same way at the end of the file and on a read error; only err tells
    // them apart.
    if (err != 0) {
        ++run.counters.validation_failures;
        pktveil_diag_emit(run, fail_closed ? PKTVEIL_SEV_ERROR : PKTVEIL_SEV_WARNING, "VERIFY_LEAKS_READ_FAILED", 0,
                          nullptr, -1, -1, err_info.empty() ? "Leak verification read failed." : err_info);
        if (fail_closed) return kLeakStatus;
    }
    pktveil_progress_finish(run, "done");
    return 0;
}

int pktveil_compare_strings(const char* a, const char* b) { return std::strcmp(a, b); }

std::string pktveil_display_filter_text(const pktveil_run_context& run) {
    std::vector<std::string> terms;
    for (const auto& entry : run.mapping_registry->map_entries) {
        const std::string& text = entry->original;
        if (text.size() < 4 || text.size() > 512 || !pktveil_utf8_valid(text)) continue;
        // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below
        // 0x20 and exclude all non-ASCII text.
        if (std::any_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
            continue;
        }
        std::string escaped;
        for (char c : text) {
            // Each term is put between double quotes, so a"b\c has to become a\"b\\c.
            if (c == '\\' || c == '"') escaped.push_back('\\');
            escaped.push_back(c);
        }
        terms.push_back(std::move(escaped));
    }
    // Sorting puts equal terms side by side, which std::unique needs to drop duplicates. Comparing
    // through c_str() covers whole terms because those containing a NUL were excluded above.
    std::sort(terms.begin(), terms.end(),
              [](const std::string& a, const std::string& b) { return pktveil_compare_strings(a.c_str(), b.c_str()) < 0; });
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    std::string out;
    for (const std::string& t : terms) {
        if (!out.empty()) out += " or ";
        out += "frame contains \"" + t + "\"";
    }
    if (!out.empty()) out += "\n";
    return out;
}

bool pktveil_print_display_filter(const pktveil_run_context& run, std::FILE* out) {
    if (!run.display_filter) return true;
    const std::string text = pktveil_display_filter_text(run);
    // The result of fwrite is not needed here: a failed write sets the stream's error flag, which
    // ferror reads below. An empty filter writes nothing, yet the stream is still flushed and
    // checked.
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
    return std::fflush(out) == 0 && std::ferror(out) == 0;
}
