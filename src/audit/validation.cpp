// Output validation: the output is reopened, its modified packets dissected again, and each packet's
// edit records replayed against the bytes in the file.
#include "audit/validation.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/progress.h"
#include "app/run.h"
#include "app/run_outputs.h"
#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "payload/sip_generated.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/packet_loop.h"
#include "platform/capture.h"
#include "platform/session.h"
#include "slicing/slicing.h"

namespace {

constexpr int kValidationFailed = PKTVEIL_STATUS_INPUT_INCOMPLETE;  // status 3

// A failed stat or an empty file gives 0. The size is used just as the total of the progress
// display, so it has no influence on the result of the validation.
std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Severity of failed checks and read errors follows the mode. Failures to open the output or to
// set up the dissection do not use it: they are errors in both modes.
int severity(const pktveil_run_context& run) { return run.fail_closed ? PKTVEIL_SEV_ERROR : PKTVEIL_SEV_WARNING; }

// One failed check: counted, reported; in fail-closed mode the validation ends with status 3.
struct checker {
    // One checker serves the whole pass. The read loop sets packet and clears both flags before it
    // checks the next modified packet.
    pktveil_run_context& run;
    std::uint32_t packet = 0;
    bool failed = false;       // any failure of the packet
    bool edit_failed = false;  // a failed edit check: in fail-closed mode the validation ends there

    // A null record marks a failure of the packet as a whole: it sets failed but not edit_failed,
    // and is reported with -1 for start and length. The counter goes up per call, so one record
    // can count twice.
    void fail(const char* code, const pktveil_edit_record* r, int span_length, const char* message) {
        ++run.counters.validation_failures;
        failed = true;
        if (r != nullptr) edit_failed = true;
        pktveil_diag_emit(run, severity(run), code, packet, r != nullptr && r->field ? r->field->c_str() : nullptr,
                          r != nullptr ? r->start : -1, r != nullptr ? span_length : -1, message);
    }
};

// The length test comes first so that the comparison never runs past the end: with 60 bytes, start
// 58 and 4 wanted bytes, 62 exceeds 60 and the answer is false. The start must not be negative,
// which check_edits has ruled out by then.
bool equal_at(std::span<const std::uint8_t> bytes, int start, std::span<const std::uint8_t> want) {
    const auto s = static_cast<std::size_t>(start);
    return s + want.size() <= bytes.size() && std::equal(want.begin(), want.end(), bytes.begin() + static_cast<long>(s));
}

// Step 8 for one packet: its edit records in recording order. False ends the validation (fail-closed).
bool check_edits(checker& c, std::span<const std::uint8_t> bytes, bool zero_boundary, std::uint32_t z) {
    pktveil_run_context& run = c.run;
    for (const pktveil_edit_record* r : pktveil_packet_edit_records(&run, c.packet)) {
        // A record counted as overwritten is not compared at all, so it can neither pass nor fail.
        if (r->overwritten_count > 0) continue;
        // This test has to come before the others: they cast start and new_length to unsigned,
        // where a negative value would turn into a huge one.
        if (r->start < 0 || r->length < 1 || r->new_length < 1) {
            c.fail("VALIDATE_SPAN_MISSING", r, r->new_length,
                   "Validated packet no longer contains the recorded patched span.");
        } else if (static_cast<std::uint64_t>(r->start) + static_cast<std::uint64_t>(r->new_length) > bytes.size()) {
            // A span that is cut only in part is passed over as a whole: with start 100 and 8 new
            // bytes in a packet of 104, the 4 bytes still there are not compared.
            if (run.snaplen_enabled) continue;   // slicing may have cut it
            c.fail("VALIDATE_SPAN_MISSING", r, r->new_length,
                   "Validated packet no longer contains the recorded patched span.");
        } else if (zero_boundary && static_cast<std::uint64_t>(r->start) + static_cast<std::uint64_t>(r->new_length) > z) {
            // The limit itself is exclusive: with z at 54, a span over bytes 50 to 57 is skipped,
            // while one that ends with byte 53 is still compared.
            continue;   // zero-filled behind the boundary
        } else if (r->bytes == nullptr) {
            // Records without bytes must be caught before the next branch, which takes the
            // replacement and the original out of the record.
            c.fail("VALIDATE_RECORD_INVALID", r, r->new_length,
                   "Recorded edit metadata could not be decoded for validation.");
        } else if (const std::span<const std::uint8_t> replacement = pktveil_edit_replacement(*r),
                   original = pktveil_edit_original(*r);
                   equal_at(bytes, r->start, replacement)) {
            // The file holds the recorded replacement, which normally passes. It still fails when
            // replacement and original are the same bytes, because then the edit changed nothing
            // and the original value is in the output.
            if (r->new_length == r->length && std::ranges::equal(replacement, original)) {
                c.fail("VALIDATE_VALUE_STILL_PRESENT", r, r->length,
                       "Validated packet bytes still match the recorded pre-anonymization value.");
            }
        } else {
            // The bytes are not the replacement. For a tolerant field that is accepted as long as
            // they are not the original either; for other fields any difference fails.
            const bool still_original = equal_at(bytes, r->start, original);
            const char* field = r->field ? r->field->c_str() : nullptr;
            if (!pktveil_validation_field_is_tolerant(field) || still_original) {
                c.fail("VALIDATE_EXPECTED_VALUE_MISMATCH", r, r->new_length,
                       "Validated packet bytes do not match the recorded anonymized value.");
                // Best-effort mode adds a second failure that names the leftover original. In
                // fail-closed mode the mismatch above already ends the validation.
                if (still_original && r->length == r->new_length && run.fail_closed == 0) {
                    c.fail("VALIDATE_VALUE_STILL_PRESENT", r, r->length,
                           "Validated packet bytes still match the recorded pre-anonymization value.");
                }
            }
        }
        // Only a failed edit stops the loop here. A packet that merely lost its protocol tree
        // still gets all its edits checked, and the caller then ends the pass through the failed
        // flag.
        if (c.edit_failed && run.fail_closed) return false;
    }
    return true;
}

}  // namespace

bool pktveil_validation_field_is_tolerant(const char* field) {
    // A record without a field name gets no tolerance and must match its replacement exactly.
    if (field == nullptr) return false;
    const std::string_view a(field);
    static constexpr std::string_view kTolerant[] = {"sip.payload.generic", "diameter.payload.value",
                                                     "payload.generic",     "payload.force.generic",
                                                     "payload.transport-only", "sdp.owner.address",
                                                     "sdp.phone"};
    for (std::string_view t : kTolerant) {
        if (a == t) return true;
    }
    // The safe direct SIP text fields: the "sip." names the packet-level SIP rewriting leaves to the
    // field dispatch.
    return pktveil_field_is_safe_direct_sip_text(a);
}

int pktveil_validate_output(pktveil_run_context& run) {
    // Without modified packets there is nothing to replay, so the output is not even opened.
    if (!run.validate_output || run.loop->modified_frames.empty() || !run.output_path) return 0;
    const bool fail_closed = run.fail_closed != 0;
    const char* output = pktveil_run_written_capture_path(run).c_str();

    // Whether a packet still dissects does not depend on its conversation: without sequence analysis
    // and reassembly the pass costs a fraction of the run's own dissection.
    struct packet_by_packet {
        // The mode is set on the engine, not on a session, so the destructor has to switch it off
        // on each of the returns below. Declared before the session, this object is destroyed
        // after it, and the mode holds for the session's whole life.
        packet_by_packet() { pktveil_engine_set_packet_by_packet(true); }
        ~packet_by_packet() { pktveil_engine_set_packet_by_packet(false); }
    } engine_mode;
    pktveil_platform_session session;
    int err = 0;
    std::string err_info;
    if (!pktveil_session_open_input(session, output, err, err_info)) {
        ++run.counters.validation_failures;
        pktveil_diag_emit(run, PKTVEIL_SEV_ERROR, "VALIDATE_OPEN_FAILED", 0, nullptr, -1, -1,
                          err_info.empty() ? "Failed to reopen anonymized output for validation." : err_info);
        // The failure is counted and reported in both modes; just the returned status depends on
        // fail_closed.
        return fail_closed ? kValidationFailed : 0;
    }
    // Both set-up steps share one report. The dissection context is tried only once the session
    // exists, so the message names the first step that failed.
    const char* init_failure = nullptr;
    if (!pktveil_session_new_epan(session)) {
        init_failure = "Failed to create validation prism session.";
    } else if (!pktveil_session_new_dissection(session, false)) {
        // The check below needs a protocol tree, not a visible one: every item of it would double the
        // cost of the pass.
        init_failure = "Failed to create validation dissection context.";
    }
    if (init_failure != nullptr) {
        ++run.counters.validation_failures;
        pktveil_diag_emit(run, PKTVEIL_SEV_ERROR, "VALIDATE_INIT_FAILED", 0, nullptr, -1, -1, init_failure);
        return fail_closed ? PKTVEIL_STATUS_ENGINE : 0;
    }

    pktveil_progress_begin(run, "validate", file_size(pktveil_run_written_capture_path(run)), run.packet_count);
    const bool zero_boundary = run.unsupported_payload_policy == PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY;
    pktveil_record_ptr rec = pktveil_record_new();
    std::uint32_t n = 0;
    std::uint32_t cum_bytes = 0;
    std::int64_t data_offset = 0;
    checker c{run};
    while (pktveil_reader_read(*session.reader, *rec, err, err_info, data_offset)) {
        // Only packet records take a number. n must stay in step with the frame numbers in
        // modified_frame_set, or the edits of one packet would be checked against the bytes of
        // another.
        if (!pktveil_record_is_packet(*rec)) continue;
        ++n;
        pktveil_progress_update(run, n, data_offset > 0 ? static_cast<std::uint64_t>(data_offset) : 0);
        if (!run.loop->modified_frame_set.contains(n)) {
            // Unmodified packets are not dissected, but the session is still told of them with
            // their number, offset and the running byte count.
            pktveil_session_skip_frame(session, *rec, n, data_offset, cum_bytes);
            continue;
        }
        pktveil_record_ensure_block(*rec);
        const bool dissected = pktveil_session_dissect(session, *rec, n, data_offset, cum_bytes);
        // Whether there is a tree has to be asked before the session is reset; afterwards only
        // this flag is used, not the tree.
        const bool has_tree = dissected && pktveil_session_tree(session) != nullptr;
        pktveil_session_reset(session);
        if (dissected) pktveil_session_after_dissect(session, cum_bytes);
        ++run.counters.packets_validated;
        c.packet = n;
        c.failed = false;
        c.edit_failed = false;
        if (!has_tree) {
            c.fail("VALIDATE_REDISSECT_FAILED", nullptr, -1, "Modified packet did not redisect into a protocol tree.");
        }
        const std::span<const std::uint8_t> bytes = pktveil_record_bytes(*rec);
        // The limit is computed again from the record as read back, and only for the
        // zero-after-boundary policy. Otherwise it is 0 and check_edits does not look at it.
        const std::uint32_t z =
            zero_boundary ? pktveil_compute_output_snaplen(run.snaplen_bytes, run.unsupported_payload_policy, *rec, nullptr)
                          : 0;
        const bool go_on = check_edits(c, bytes, zero_boundary, z);
        // Best-effort mode goes on to the last packet whatever failed, so its counters cover the
        // whole file.
        if (fail_closed && (!go_on || c.failed)) return kValidationFailed;
    }
    // The read loop ends in the same way at the end of the file and on a read error; err tells the
    // two apart.
    if (err != 0) {
        ++run.counters.validation_failures;
        pktveil_diag_emit(run, severity(run), "VALIDATE_READ_FAILED", 0, nullptr, -1, -1,
                          err_info.empty() ? "Validation read failed." : err_info);
        if (fail_closed) return kValidationFailed;
    }
    pktveil_progress_finish(run, "done");
    // In best-effort mode 0 is returned after failed checks too: they show in validation_failures
    // and the diagnostics, not in the status.
    return 0;
}
