// Run report writer: fixed member order, counters as unsigned decimals, switches as JSON literals.
#include "audit/run_report.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/run_context.h"
#include "platform/json_writer.h"

namespace {

// An absent path becomes JSON null and the member is still written, so a reader of the report
// finds the same members whether or not a path was given.
void member_path(pktveil_json_writer& writer, const char* name, const std::optional<std::string>& path) {
    pktveil_json_member(writer, name);
    pktveil_json_value_string_or_null(writer, path ? path->c_str() : nullptr);
}

// A member takes two calls on the writer, its name and then its value; the three helpers keep that
// pair together so that a name cannot end up without a value. Narrower counts such as the 32-bit
// rules_loaded are widened to 64 bits by the call.
void member_count(pktveil_json_writer& writer, const char* name, std::uint64_t value) {
    pktveil_json_member(writer, name);
    pktveil_json_value_u64(writer, value);
}

void member_flag(pktveil_json_writer& writer, const char* name, bool value) {
    pktveil_json_member(writer, name);
    pktveil_json_value_bool(writer, value);
}

}  // namespace

void pktveil_write_report(pktveil_run_context& run) {
    if (run.report_file == nullptr) return;
    // The counters are read in place through a reference, so the report shows the values they have
    // at this moment. Anything that still counts must have run before.
    const pktveil_counters& c = run.counters;
    pktveil_json_writer writer = pktveil_json_writer_to_file(run.report_file);
    pktveil_json_begin_object(writer);
    member_path(writer, "input_path", run.input_path);
    member_path(writer, "output_path", run.output_path);
    member_path(writer, "rules_path", run.rules_path);
    // The rule count comes from the run context itself and not from the counters, as do the
    // settings at the end of the object.
    member_count(writer, "rules_loaded", run.rules_loaded);
    member_count(writer, "packets_seen", c.packets_seen);
    member_count(writer, "packets_written", c.packets_written);
    member_count(writer, "packets_dropped", c.packets_dropped);
    member_count(writer, "packets_modified", c.packets_modified);
    member_count(writer, "packets_sliced", c.packets_sliced);
    member_count(writer, "payload_bytes_removed", c.payload_bytes_removed);
    member_count(writer, "packets_zeroed_after_boundary", c.packets_zeroed_after_boundary);
    member_count(writer, "payload_boundary_unknown_packets", c.payload_boundary_unknown_packets);
    member_count(writer, "packets_validated", c.packets_validated);
    member_count(writer, "validation_failures", c.validation_failures);
    member_count(writer, "fields_modified", c.fields_modified);
    // These three are reported ahead of fields_walked, unlike their order in the counters.
    member_count(writer, "forced_payload_rewrites", c.forced_payload_rewrites);
    member_count(writer, "leak_matches_found", c.leak_matches_found);
    member_count(writer, "leak_packets", c.leak_packets);
    member_count(writer, "fields_walked", c.fields_walked);
    member_count(writer, "ipv4_fields_modified", c.ipv4_fields_modified);
    member_count(writer, "mac_fields_modified", c.mac_fields_modified);
    member_count(writer, "checksum_repairs", c.checksum_repairs);
    member_count(writer, "uncovered_field_hits", c.uncovered_field_hits);
    member_count(writer, "packets_with_tree", c.packets_with_tree);
    member_count(writer, "diagnostics_total", c.diagnostics_total);
    member_count(writer, "diagnostics_warning", c.diagnostics_warning);
    member_count(writer, "diagnostics_error", c.diagnostics_error);
    member_count(writer, "diagnostics_fatal", c.diagnostics_fatal);
    // The policy is written as its name, not its number. A value outside the enum therefore shows
    // up as "adaptive-truncate", the default of the name function.
    pktveil_json_member(writer, "unsupported_payload_policy");
    pktveil_json_value_string(writer, pktveil_payload_policy_name(run.unsupported_payload_policy));
    // From here on the members describe settings of the run, not results: validate_enabled is true
    // even when no packet needed validating and packets_validated is 0.
    member_count(writer, "snaplen_bytes", run.snaplen_bytes);
    member_flag(writer, "adaptive_snaplen", run.adaptive_snaplen);
    member_flag(writer, "validate_enabled", run.validate_output);
    member_flag(writer, "verify_leaks_enabled", run.verify_leaks);
    member_flag(writer, "coverage_scan_enabled", run.coverage_scan);
    pktveil_json_end_object(writer);
    (void)pktveil_json_finish(writer);
}
