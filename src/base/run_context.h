#pragma once
// The one record of a process run: options, loaded rules, mapping tables, counters, open outputs and
// per-file working state. Modules keep their own state records; the run context owns one of each.
// It sits below every layer, which all include it: it names their records by declaration only.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

struct pktveil_metadata_options;   // platform/capture.h: what the output writer keeps
struct pktveil_platform_session;   // platform/session.h: reader, dissection session, frame-data slots
struct pktveil_rules_state;        // rules/rules.h: rules, indexes, primed ids, SIP/Diameter lists
struct pktveil_address_tables;     // mapping/address_pseudonym.h: MAC/IPv4/IPv6 tables
struct pktveil_mapping_registry;   // mapping/mapping_registry.h: map entries and their index
struct pktveil_text_tables;        // mapping/text_pseudonym.h: text mappings, family counters, known texts
struct pktveil_pseudonym_key;      // mapping/pseudonym_key.h: the key of keyed pseudonyms
struct pktveil_edit_ledger;        // pipeline/edit_records.h: edit records of the current file
struct pktveil_loop_state;         // pipeline/packet_loop.h: held-back packets, modified frames
struct pktveil_coverage_state;     // pipeline/field_dispatch.h: coverage already reported
struct pktveil_progress_state;     // app/progress.h: phase, totals and timing of the progress display
struct pktveil_sip_flow_state;     // payload/sip_flows.h: SIP over TCP followed by the payload rewriter
struct pktveil_run_outputs;        // app/run_outputs.h: the run's output files until they are committed
struct pktveil_known_text_scan;    // mapping/known_text_scan.h: the scan of an input's printable texts

// Payload policy values of --unsupported-payload-policy.
enum pktveil_payload_policy : std::uint32_t {
    PKTVEIL_POLICY_KEEP = 0,
    PKTVEIL_POLICY_TRUNCATE = 1,
    PKTVEIL_POLICY_ADAPTIVE_TRUNCATE = 2,
    PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY = 3,
};

// Per-file counters, reported in this order by the run report.
struct pktveil_counters {
    std::uint64_t diagnostics_total = 0;
    std::uint64_t diagnostics_warning = 0;
    std::uint64_t diagnostics_error = 0;
    std::uint64_t diagnostics_fatal = 0;
    std::uint64_t packets_seen = 0;
    std::uint64_t packets_written = 0;
    std::uint64_t packets_dropped = 0;
    std::uint64_t packets_modified = 0;
    std::uint64_t packets_sliced = 0;
    std::uint64_t payload_bytes_removed = 0;
    std::uint64_t packets_zeroed_after_boundary = 0;
    std::uint64_t payload_boundary_unknown_packets = 0;
    std::uint64_t packets_validated = 0;
    std::uint64_t validation_failures = 0;
    std::uint64_t fields_modified = 0;
    std::uint64_t fields_walked = 0;
    std::uint64_t ipv4_fields_modified = 0;
    std::uint64_t mac_fields_modified = 0;
    std::uint64_t checksum_repairs = 0;
    std::uint64_t uncovered_field_hits = 0;
    std::uint64_t packets_with_tree = 0;
    std::uint64_t forced_payload_rewrites = 0;
    std::uint64_t leak_matches_found = 0;
    std::uint64_t leak_packets = 0;
};

struct pktveil_run_context {
    pktveil_run_context();
    ~pktveil_run_context();
    pktveil_run_context(const pktveil_run_context&) = delete;
    pktveil_run_context& operator=(const pktveil_run_context&) = delete;

    // Capture record of the current file: reader, dissection session and context, frame data.
    std::unique_ptr<pktveil_platform_session> session;
    std::uint32_t packet_count = 0;   // frame number of the last packet record read
    std::uint32_t cum_bytes = 0;

    // Open outputs. The diagnostics file is closed by main at exit; the report's stream belongs to its
    // temporary in `outputs` and goes with the run's commit or discard.
    std::FILE* diagnostics_file = nullptr;
    std::FILE* report_file = nullptr;
    std::unique_ptr<pktveil_run_outputs> outputs;
    // The scan of input_path started before the engine (pktveil_start_input_scan); the run takes it over.
    std::unique_ptr<pktveil_known_text_scan> input_scan;

    // Paths; absent when not given.
    std::optional<std::string> input_path;
    std::optional<std::string> output_path;
    std::optional<std::string> rules_path;
    std::optional<std::string> params_path;
    std::optional<std::string> params_anon_out_path;
    std::optional<std::string> write_default_rules_path;
    std::optional<std::string> map_out_path;
    std::optional<std::string> report_path;
    std::optional<std::string> diagnostics_out_path;
    std::optional<std::string> audit_leaks_map_path;   // --audit-leaks: the mapping report to audit against
    std::optional<std::string> key_file_path;  // --key-file (or the rules document's key_file)

    // Slicing options (resolved by the command line).
    std::uint32_t snaplen_bytes = 0;
    std::uint32_t unsupported_payload_policy = PKTVEIL_POLICY_ADAPTIVE_TRUNCATE;
    bool snaplen_enabled = true;
    bool adaptive_snaplen = true;

    // Worker processes of --batch (--jobs); 0 until given: one per processor.
    unsigned jobs = 0;

    // Command-line switches.
    bool debug_spans = false;
    bool debug_raw_values = false;
    bool coverage_scan = false;
    bool flag_unanonymized_fields = false;
    bool validate_output = false;
    bool verify_leaks = false;
    bool explain_defaults = false;
    bool explain_verify_failures = false;
    bool overwrite = false;
    bool progress = true;
    bool force_generic_payload_rewrite = false;
    bool drop_transport_only = false;
    bool batch = false;
    bool batch_coherent = false;
    bool recursive = false;
    bool pdml = false;
    bool display_filter = false;
    bool safe_diagnostics = false;
    bool audit_output = false;   // --paranoid: the byte audit of the output after the leak verification

    // Rule-driven switches ("advanced_helpers"); rtp_silence_replacement is also a command-line switch.
    bool sdp_inline_rewrites = false;
    bool sip_payload_rewrites = false;
    bool diameter_value_rewrites = false;
    bool diameter_unknown_vendor_rewrites = false;
    bool generic_payload_rewrites = false;
    bool rtp_silence_replacement = false;
    bool named_value_rewrites = false;
    bool private_sip_vendor_rewrites = false;
    bool tel_text_rewrites = false;
    bool sip_header_restore = false;

    // Address-class preservation ("ipv4_policy", "ipv6_policy").
    bool ipv4_preserve_rfc1918_class = true;
    bool ipv4_preserve_loopback_class = true;
    bool ipv4_preserve_link_local_class = true;
    bool ipv4_preserve_multicast_class = true;
    bool ipv4_preserve_subnet_shape = true;
    bool ipv4_preserve_last_octet_special_cases = true;
    bool ipv6_preserve_ula_class = true;
    bool ipv6_preserve_link_local_class = true;
    bool ipv6_preserve_multicast_class = true;
    bool ipv6_preserve_prefix_shape = true;

    // Capture metadata preservation ("metadata_policy").
    bool preserve_name_resolution = false;
    bool preserve_decryption_secrets = false;
    bool preserve_comments = false;
    bool preserve_application_metadata = false;
    bool preserve_interface_metadata = false;
    bool preserve_address_info = false;

    pktveil_counters counters;

    // Mapping state and rules: kept for the whole process (shared by all files of --batch-coherent).
    std::unique_ptr<pktveil_address_tables> address_tables;
    std::unique_ptr<pktveil_mapping_registry> mapping_registry;
    std::unique_ptr<pktveil_text_tables> text_tables;
    std::unique_ptr<pktveil_pseudonym_key> pseudonym_key;  // null: unkeyed pseudonyms
    std::unique_ptr<pktveil_rules_state> rules;
    std::unique_ptr<pktveil_coverage_state> coverage;

    // Per-file working state.
    std::unique_ptr<pktveil_loop_state> loop;
    std::unique_ptr<pktveil_edit_ledger> edits;
    std::unique_ptr<pktveil_sip_flow_state> sip_flows;  // created on first use
    std::unordered_set<std::string> exhausted_reports;  // exhaustion diagnostics already emitted
    std::vector<std::uint8_t> slicing_scratch;  // a record's bytes before slicing (reused)
    std::vector<std::uint8_t> reseal_scratch;   // a sliced record's checksum working copy (reused)

    // Run state.
    int fail_closed = 1;
    int fatal_seen = 0;
    int rules_initialized = 0;
    std::uint32_t rules_loaded = 0;
    bool stderr_is_tty = false;
    std::unique_ptr<pktveil_progress_state> progress_state;
    // Error lines printed on standard error in this file, and the codes whose hint was shown.
    std::uint32_t console_lines = 0;
    std::unordered_set<std::string> console_hints;
};

// Per-file reset between the inputs of one process: closes the reader and dissection, zeroes the
// counters and empties the per-file collections; mapping state, rules and options survive.
void pktveil_reset_per_file_state(pktveil_run_context& run);

// Name of a payload policy value as printed in the summary line and the run report.
const char* pktveil_payload_policy_name(std::uint32_t policy);

// The run's metadata-preservation switches, as the output writer takes them.
pktveil_metadata_options pktveil_run_metadata_options(const pktveil_run_context& run);
