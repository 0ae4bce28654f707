// The byte audit's two entry points: the run's audit of its own output under --paranoid, and
// `pktveil --audit-leaks MAP.json CAPTURE` over any capture and mapping report.
#include "audit/leak_audit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "app/progress.h"
#include "app/run.h"
#include "app/run_outputs.h"
#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "pipeline/edit_records.h"
#include "pipeline/frame_set.h"
#include "platform/json_reader.h"
#include "platform/report.h"

namespace {

// Beyond this many, matches are counted but not each reported.
constexpr std::size_t kMaxReported = 1000;

// Where a binary match is chance (pktveil_audit_chance_match), as messages say it.
constexpr const char* kChanceWhere = "counters or across integer fields";

// Gives 0 for an empty file and also when stat fails. The result serves as the progress total, so
// an unreadable file is not reported here but by the scan that follows.
std::uint64_t file_size(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Keeps the part before the first colon, so "a:b" gives "a". Without a colon, find returns npos
// and substr takes the whole string.
std::string base_family(std::string_view family) {
    const std::size_t colon = family.find(':');
    return std::string(family.substr(0, colon));
}

// "an original of family 'ipv4' as binary IPv4 in frame 3 at offset 26 (ip.src)"
std::string describe(const pktveil_audit_hit& hit, const pktveil_audit_pattern& p, const pktveil_audit_value& v,
                     bool show_value) {
    // The most precise position known is used: frame and offset within the packet, then frame and
    // file byte, then file byte alone for a match that belongs to no frame.
    char where[160];
    if (hit.frame != 0 && hit.offset >= 0) {
        std::snprintf(where, sizeof where, "in frame %u at offset %" PRId64, hit.frame, hit.offset);
    } else if (hit.frame != 0) {
        std::snprintf(where, sizeof where, "in the record of frame %u at file byte %" PRIu64, hit.frame, hit.file_offset);
    } else {
        std::snprintf(where, sizeof where, "in the capture file at byte %" PRIu64, hit.file_offset);
    }
    std::string text = "an original of family '" + base_family(v.family) + "' as " +
                       pktveil_audit_encoding_name(p.encoding) + " " + where + " (" +
                       (hit.where.empty() ? std::string("undecoded bytes") : hit.where) + ")";
    // The original value is sensitive, so it is added just on request; both callers pass
    // run.debug_raw_values.
    if (show_value) text += " value='" + v.original + "'";
    return text;
}

// Bytes the run wrote itself (the written spans of the frame's edit records cover every byte of the
// match): a pseudonym that equals another value's original, or adjacent pseudonyms whose bytes happen
// to spell one (the last byte of a source address and the first three of the destination), not a
// surviving original.
bool written_by_run(const pktveil_run_context& run, const pktveil_audit_hit& hit, std::size_t length) {
    // Edit records are kept per frame with packet offsets. A match without both cannot be compared
    // with them and counts as not written by the run.
    if (hit.frame == 0 || hit.offset < 0) return false;
    const std::span<pktveil_edit_record* const> records = pktveil_packet_edit_records(&run, hit.frame);
    std::int64_t covered = hit.offset;  // every byte before this one is covered
    const std::int64_t end = hit.offset + static_cast<std::int64_t>(length);
    // Extends the covered range until a whole pass over the records brings no progress, so their
    // order does not matter. Take a 4-byte match at offset 29 (end 33) with records listed as
    // [30,34) and [26,30): pass one skips the first and moves `covered` to 30 with the second, and
    // pass two moves it to 34. The loop ends because each step strictly raises `covered`.
    for (bool advanced = true; covered < end && advanced;) {
        advanced = false;
        for (const pktveil_edit_record* r : records) {
            const std::int64_t written_end = static_cast<std::int64_t>(r->start) + r->new_length;
            // A record helps just when it holds the next uncovered byte. Spans with no new bytes
            // or a negative start wrote nothing that could explain a match.
            if (r->start >= 0 && r->new_length > 0 && r->start <= covered && covered < written_end) {
                covered = written_end;
                advanced = true;
            }
        }
    }
    // A span may run past the match, hence >= rather than equality. A single gap leaves `covered`
    // short of the end, and the hit is then judged as chance or as a leak.
    return covered >= end;
}

// Null means there is nothing to add, and callers print no note then.
const char* coverage_note(pktveil_audit_coverage c) {
    switch (c) {
        case pktveil_audit_coverage::whole_file:
            return nullptr;
        case pktveil_audit_coverage::file_bytes:
            return "the file's record structure could not be followed to its end: matches behind that point are "
                   "placed by file offset only";
        case pktveil_audit_coverage::packets_only:
            return "this file format or compression is searched record by record: packet bytes only, not the "
                   "file's headers and metadata";
    }
    return nullptr;
}

bool read_file(const char* path, std::string& out, int& err) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        // Saved at once, since later calls may change errno; the caller turns it into the message
        // text.
        err = errno;
        return false;
    }
    out.clear();
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart, and it must be asked before fclose ends the stream. After a failure `out` may hold
    // part of the file.
    const bool ok = std::ferror(f) == 0;
    err = ok ? 0 : EIO;
    std::fclose(f);
    return ok;
}

}  // namespace

// Appends to `out` without clearing it. An empty "replacements" array is a success that adds
// nothing; `error` is set just when the result is false.
bool pktveil_audit_values_from_map_report(std::string text, std::vector<pktveil_audit_value>& out, std::string& error) {
    pktveil_json_document doc;
    if (pktveil_json_parse(doc, std::move(text)) != PKTVEIL_JSON_PARSED ||
        pktveil_json_kind_of(doc, 0) != PKTVEIL_JSON_OBJECT) {
        error = "not a JSON object";
        return false;
    }
    const int replacements = pktveil_json_member_array(doc, 0, "replacements");
    if (replacements < 0) {
        error = "no \"replacements\" array: not a mapping report";
        return false;
    }
    for (int entry : pktveil_json_array_elements(doc, replacements)) {
        std::optional<std::string> original = pktveil_json_member_string(doc, entry, "original");
        // Without an original there is nothing to search for, so the entry is skipped and the rest
        // of the report is still used.
        if (!original) continue;
        std::optional<std::string> family = pktveil_json_member_string(doc, entry, "family");
        // An entry without "family" falls back to its "type" member, and to an empty label if that
        // is missing too.
        if (!family) family = pktveil_json_member_string(doc, entry, "type");
        out.push_back({family.value_or(""), std::move(*original),
                       pktveil_json_member_string(doc, entry, "anonymized").value_or("")});
    }
    return true;
}

// Sorts each hit of the scan into one of three groups: bytes the run wrote, chance matches and
// leaks. Just the leaks raise the failure counters and can fail the run. It has to be called
// before the outputs are committed or discarded if it is to read the temporary, and while the
// run's edit records still exist.
int pktveil_run_output_leak_audit(pktveil_run_context& run, pktveil_frame_set& leak_frames) {
    if (!run.audit_output || !run.output_path) return 0;
    std::vector<pktveil_audit_value> values;
    for (const auto& e : run.mapping_registry->map_entries) values.push_back({e->family, e->original, e->anonymized});
    // With no mappings there is nothing to look for, and the audit ends without a summary.
    if (values.empty()) return 0;
    const bool fail_closed = run.fail_closed != 0;
    // One choice governs both the read failure and the leaks: an error that fails the run when
    // fail_closed is set, otherwise a warning after which the run goes on.
    const int severity = fail_closed ? PKTVEIL_SEV_ERROR : PKTVEIL_SEV_WARNING;
    // Patterns refer to their value by index, so `values` must not be reordered or shortened while
    // the matcher is in use.
    const pktveil_audit_matcher m = pktveil_audit_matcher_build(pktveil_audit_patterns(values));
    const char* output = pktveil_run_written_capture_path(run).c_str();

    pktveil_progress_begin(run, "audit-leaks", file_size(output), run.packet_count);
    pktveil_audit_scan scan = pktveil_audit_scan_file(
        output, m, [&run](std::uint64_t bytes, std::uint32_t frames) { pktveil_progress_update(run, frames, bytes); });
    if (!scan.opened) {
        // An output that could not be searched counts as a failed validation, not as one without
        // leaks, even where the run is allowed to go on.
        ++run.counters.validation_failures;
        pktveil_diag_emit(run, severity, "VERIFY_AUDIT_READ_FAILED", 0, nullptr, -1, -1,
                          "Byte audit could not read the anonymized output: " + scan.error + ".");
        return fail_closed ? PKTVEIL_STATUS_INPUT_INCOMPLETE : 0;
    }
    // Has to run before the loop, which reads each hit's `where` both for the message and for the
    // diagnostic's field.
    pktveil_audit_name_fields(output, scan.hits, m);

    std::uint64_t leaks = 0;
    std::uint64_t pseudonym_matches = 0;
    std::uint64_t chance_matches = 0;
    for (const pktveil_audit_hit& hit : scan.hits) {
        const pktveil_audit_pattern& p = m.patterns[hit.pattern];
        const pktveil_audit_value& v = values[p.value];
        // A hit without a packet offset is reported with the span -1/-1, the usual form for no
        // span; its file position appears just in the message text.
        const int span_start = hit.offset >= 0 ? static_cast<int>(hit.offset) : -1;
        const int span_length = hit.offset >= 0 ? static_cast<int>(p.bytes.size()) : -1;
        const char* field = hit.where.empty() ? nullptr : hit.where.c_str();
        // Asked before the chance test, so a hit that meets both conditions is put down to the
        // run's own pseudonyms.
        if (written_by_run(run, hit, p.bytes.size())) {
            // The counter rises for each match, and the first 1000 are also emitted; match 1001 is
            // counted without a record.
            if (++pseudonym_matches <= kMaxReported) {
                pktveil_diag_emit(run, PKTVEIL_SEV_INFO, "VERIFY_AUDIT_PSEUDONYM_MATCH", hit.frame, field, span_start,
                                  span_length,
                                  "Byte audit met " + describe(hit, p, v, run.debug_raw_values) +
                                      " in bytes the run wrote: pseudonyms that spell this original, not a surviving one.");
            }
            continue;
        }
        if (hit.chance) {
            if (++chance_matches <= kMaxReported) {
                pktveil_diag_emit(run, PKTVEIL_SEV_INFO, "VERIFY_AUDIT_CHANCE_MATCH", hit.frame, field, span_start,
                                  span_length,
                                  "Byte audit met " + describe(hit, p, v, run.debug_raw_values) + " in " +
                                      kChanceWhere + ": a coincidence of the numbers, not a surviving original.");
            }
            continue;
        }
        ++leaks;
        ++run.counters.leak_matches_found;
        ++run.counters.validation_failures;
        // Matches and packets are counted separately: several leaks in one frame raise
        // leak_matches_found each time, while leak_packets rises just when insert returns true.
        // Hits outside a frame (0) never enter the set.
        if (hit.frame != 0 && leak_frames.insert(hit.frame)) ++run.counters.leak_packets;
        if (leaks <= kMaxReported) {
            pktveil_diag_emit(run, severity, "VERIFY_AUDIT_ORIGINAL_FOUND", hit.frame, field, span_start, span_length,
                              "Byte audit found " + describe(hit, p, v, run.debug_raw_values) + ".");
        }
    }
    // Accounts for the leaks that the loop did not list: with 1003 found, 1000 have their own
    // diagnostic and this one names the other 3.
    if (leaks > kMaxReported) {
        pktveil_diag_emit(run, severity, "VERIFY_AUDIT_MORE_FOUND", 0, nullptr, -1, -1,
                          "Byte audit found " + std::to_string(leaks - kMaxReported) +
                              " further original values that are counted but not listed.");
    }
    // Says that the search did not cover the whole file. It stays a warning even under fail_closed
    // and does not change the return value.
    if (const char* note = coverage_note(scan.coverage)) {
        pktveil_diag_emit(run, PKTVEIL_SEV_WARNING, "VERIFY_AUDIT_PARTIAL", 0, nullptr, -1, -1,
                          std::string("Byte audit: ") + note + ".");
    }
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "Byte audit searched %" PRIu64 " bytes and %u packet records for %zu original values in %zu byte "
                  "forms: %" PRIu64 " found.",
                  scan.bytes, scan.frames, values.size(), m.patterns.size(), leaks);
    std::string summary_text = summary;
    if (chance_matches > 0) {
        // Drops the closing period so that the sentence can continue: "0 found." becomes "0 found;
        // 2 binary match(es) in ...".
        summary_text.pop_back();
        summary_text += "; " + std::to_string(chance_matches) + " binary match(es) in " + kChanceWhere +
                        " not counted.";
    }
    pktveil_diag_emit(run, PKTVEIL_SEV_INFO, "VERIFY_AUDIT_SUMMARY", 0, nullptr, -1, -1, summary_text);
    // A return of 0 therefore does not prove that nothing was found: without fail_closed, leaks
    // show up just in the diagnostics and the counters.
    if (leaks > 0 && fail_closed) return PKTVEIL_STATUS_INPUT_INCOMPLETE;
    pktveil_progress_finish(run, "done");
    return 0;
}

// Works from a mapping report alone, without edit records, so it cannot ask written_by_run and
// relies on the pattern's also_pseudonym flag instead. Both paths must be set, as they are
// dereferenced unchecked. An unusable report gives PKTVEIL_STATUS_FAILED, an unreadable capture
// PKTVEIL_STATUS_OPEN.
int pktveil_audit_leaks_command(pktveil_run_context& run) {
    const char* map_path = run.audit_leaks_map_path->c_str();
    const char* capture = run.input_path->c_str();
    std::string text;
    int err = 0;
    if (!read_file(map_path, text, err)) {
        pktveil_report_failure("pktveil: cannot read the mapping report %s: %s.", map_path, std::strerror(err));
        return PKTVEIL_STATUS_FAILED;
    }
    std::vector<pktveil_audit_value> values;
    std::string error;
    if (!pktveil_audit_values_from_map_report(std::move(text), values, error)) {
        pktveil_report_failure("pktveil: %s is not a mapping report this tool wrote: %s.", map_path, error.c_str());
        return PKTVEIL_STATUS_FAILED;
    }
    const pktveil_audit_matcher m = pktveil_audit_matcher_build(pktveil_audit_patterns(values));
    // The packet total is passed as 0, since no run has counted this capture's packets; the file
    // size still gives a total in bytes.
    pktveil_progress_begin(run, "audit-leaks", file_size(capture), 0);
    pktveil_audit_scan scan = pktveil_audit_scan_file(
        capture, m, [&run](std::uint64_t bytes, std::uint32_t frames) { pktveil_progress_update(run, frames, bytes); });
    if (!scan.opened) {
        // The progress display is finished before the failure is reported, and likewise below
        // before the results are printed.
        pktveil_progress_finish(run, "stopped");
        pktveil_report_failure("pktveil: cannot read the capture %s: %s.", capture, scan.error.c_str());
        return PKTVEIL_STATUS_OPEN;
    }
    pktveil_audit_name_fields(capture, scan.hits, m);
    pktveil_progress_finish(run, "done");

    std::uint64_t leaks = 0;
    std::uint64_t chance_matches = 0;
    // A set, so a frame with several leaks counts once. Two hits in frame 3 and one in the file
    // header give 3 values in 1 frame.
    std::set<std::uint32_t> frames;
    for (const pktveil_audit_hit& hit : scan.hits) {
        const pktveil_audit_pattern& p = m.patterns[hit.pattern];
        std::string line = describe(hit, p, values[p.value], run.debug_raw_values);
        // Tested before chance: bytes that are also a pseudonym of this mapping cannot be told
        // from a surviving original, so they count neither as a leak nor as a chance match. The
        // line is still printed.
        if (p.also_pseudonym) {
            line += "; the same bytes are a pseudonym of this mapping, so this proves nothing";
        } else if (hit.chance) {
            line += std::string("; it lies in ") + kChanceWhere + ", a coincidence of the numbers";
            ++chance_matches;
        } else {
            ++leaks;
            if (hit.frame != 0) frames.insert(hit.frame);
        }
        // describe() starts with "an original", worded for the middle of a sentence; here it opens
        // the line, so its first letter is made a capital.
        line[0] = 'A';
        std::printf("%s\n", line.c_str());
    }
    // The list goes to standard output and the totals to standard error. Flushing here keeps the
    // list ahead of the totals when both reach the same terminal.
    std::fflush(stdout);
    if (const char* note = coverage_note(scan.coverage)) std::fprintf(stderr, "pktveil: audit: %s.\n", note);
    std::fprintf(stderr,
                 "pktveil: audit: %" PRIu64 " original value(s) found in %zu frame(s); searched %" PRIu64
                 " bytes and %u packet records for %zu original values in %zu byte forms.\n",
                 leaks, frames.size(), scan.bytes, scan.frames, values.size(), m.patterns.size());
    if (chance_matches > 0) {
        std::fprintf(stderr, "pktveil: audit: %" PRIu64 " binary match(es) in %s not counted.\n", chance_matches,
                     kChanceWhere);
    }
    // Pseudonym and chance matches alone leave the status at OK; one real match is enough for the
    // same status that a failed run audit returns.
    return leaks > 0 ? PKTVEIL_STATUS_INPUT_INCOMPLETE : PKTVEIL_STATUS_OK;
}
