// The single-file run: every step from opening the input to the summary line, and the failure exit.

#include "app/run.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "app/progress.h"
#include "app/run_forced.h"
#include "base/run_context.h"
#include "app/run_outputs.h"
#include "audit/diagnostics.h"
#include "audit/leak_audit.h"
#include "audit/leak_verify.h"
#include "audit/pdml.h"
#include "audit/run_report.h"
#include "audit/validation.h"
#include "mapping/known_params.h"
#include "mapping/mapping_registry.h"
#include "mapping/pseudonym_key.h"
#include "mapping/text_pseudonym.h"
#include "payload/sip_flows.h"
#include "pipeline/edit_records.h"
#include "pipeline/frame_set.h"
#include "pipeline/packet_loop.h"
#include "platform/capture.h"
#include "platform/engine.h"
#include "platform/files.h"
#include "platform/report.h"
#include "platform/session.h"
#include "rules/rules.h"

namespace {

constexpr const char* kDefaultPrimeFields[] = {
    "frame.protocols", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "eth.src", "eth.dst",
    "arp.src.proto_ipv4", "arp.dst.proto_ipv4", "arp.src.hw_mac", "arp.dst.hw_mac", "dhcp.hw.mac_addr",
    "dhcp.ip.client", "dhcp.ip.relay", "dhcp.ip.server", "dhcp.ip.your", "dhcp.option.dhcp_server_id",
    "dhcp.option.domain_name_server", "dhcp.option.ntp_server", "dhcp.option.requested_ip_address",
    "dhcp.option.router", "dhcp.option.sip_server.address", "dhcp.server", "dhcp.fqdn.name",
    "dhcp.option.domain_name", "dhcp.option.hostname", "dhcpv6.client_domain", "dhcpv6.failover.dns_hostname",
    "dhcpv6.search_list_entry", "icmpv6.opt.dnssl", "radius.Called_Station_Id", "radius.Calling_Station_Id",
    "radius.Framed-IP-Address", "radius.NAS_Identifier", "radius.NAS_IP_Address", "radius.User_Name",
    "s1ap.MME_UE_S1AP_ID", "s1ap.ENB_UE_S1AP_ID", "x509sat.uTF8String", "dns.qry.name", "dns.resp.name", "rtp",
    "rtp.p_type", "rtp.seq", "rtp.timestamp", "rtp.ssrc", "rtp.payload",
};
static_assert(std::size(kDefaultPrimeFields) == 47);

bool read_whole_file(const char* path, std::string* out) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    out->clear();
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void emit_fatal(pktveil_run_context& run, const char* code, const char* field, const char* message) {
    pktveil_diag_emit(run, PKTVEIL_SEV_FATAL, code, 0, field, -1, -1, message);
}

// Step 3: the diagnostics stream, written in place (created or truncated) so that a failed run keeps it.
bool open_diagnostics(pktveil_run_context& run) {
    if (!run.diagnostics_out_path) return true;
    run.diagnostics_file = std::fopen(run.diagnostics_out_path->c_str(), "w");
    if (run.diagnostics_file != nullptr) return true;
    pktveil_report_open_failure(run.diagnostics_out_path->c_str(), errno, true);
    return false;
}

// Step 3: the run report's and the mapping report's temporaries, so that an unwritable place fails
// before any work is done.
int begin_reports(pktveil_run_context& run) {
    int err = 0;
    run.report_file = pktveil_run_output_stream(run, pktveil_run_output_kind::report, &err);
    if (run.report_path && run.report_file == nullptr) {
        pktveil_report_open_failure(run.report_path->c_str(), err, true);
        return PKTVEIL_STATUS_OPEN;
    }
    if (run.map_out_path && pktveil_run_output_stream(run, pktveil_run_output_kind::map, &err) == nullptr) {
        pktveil_report_open_failure(run.map_out_path->c_str(), err, true);
        pktveil_diag_emit(run, PKTVEIL_SEV_ERROR, "MAP_WRITE_FAILED", 0, nullptr, -1, -1,
                          "Failed to open reverse-map output.");
        return PKTVEIL_STATUS_OPEN;
    }
    return PKTVEIL_STATUS_OK;
}

// A name ending in ".pcapng" gets pcapng (pcap to pcapng loses nothing); otherwise the input's format
// when it can be written, else pcapng.
int output_file_type(const std::string& output, int input_type) {
    constexpr std::string_view kSuffix = ".pcapng";
    if (output.size() >= kSuffix.size()) {
        const std::string_view tail = std::string_view(output).substr(output.size() - kSuffix.size());
        bool same = true;
        for (std::size_t i = 0; i < kSuffix.size(); ++i) {
            same = same && std::tolower(static_cast<unsigned char>(tail[i])) == kSuffix[i];
        }
        if (same) return pktveil_pcapng_file_type();
    }
    return pktveil_can_write_file_type(input_type) ? input_type : pktveil_pcapng_file_type();
}

// Step 8b: the output writer, on a temporary next to the output path.
int open_capture_output(pktveil_run_context& run, int file_type, int compression, pktveil_writer_ptr* writer) {
    const std::string& output = *run.output_path;
    const int out_type = output_file_type(output, file_type);
    int err = 0;
    std::string err_info;
    pktveil_output* out = pktveil_begin_run_output(run, output, "tmp", &err);
    const int fd = out != nullptr ? pktveil_output_dup_fd(*out) : -1;
    if (out != nullptr && fd < 0) err = errno;
    if (fd >= 0) {
        run.outputs->capture = out;
        const pktveil_metadata_options opts = pktveil_run_metadata_options(run);
        *writer = pktveil_writer_open_fd(fd, out_type, compression, *run.session->reader, &opts, err, err_info);
    }
    if (!*writer) {
        pktveil_report_cfile_dump_open_failure(output.c_str(), err, err_info, out_type);
        return PKTVEIL_STATUS_OPEN;
    }
    if (!pktveil_can_write_file_type(file_type)) {
        pktveil_log_warning("pktveil: output format %s is not writable; falling back to %s for %s",
                            pktveil_file_type_name(file_type), pktveil_file_type_name(out_type), output.c_str());
    }
    return PKTVEIL_STATUS_OK;
}

// Step 4: forbidden literals, rules, params and primed fields, once per process.
int initialize_rules_once(pktveil_run_context& run) {
    if (run.rules_initialized) {
        // Every run puts its own copy of the params pseudonyms in place with its other outputs.
        return pktveil_write_params_anon_out(run) ? PKTVEIL_STATUS_OK : PKTVEIL_STATUS_FAILED;
    }
    const char* literals_path = std::getenv("PKTVEIL_FORBIDDEN_LITERALS_FILE");
    if (literals_path != nullptr && *literals_path != '\0') {
        std::string text;
        if (!read_whole_file(literals_path, &text)) {
            emit_fatal(run, "FORBIDDEN_LITERALS_LOAD_FAILED", nullptr, "Failed to load forbidden literals file.");
            return PKTVEIL_STATUS_FAILED;
        }
        pktveil_add_forbidden_literals(run, text);
    }
    if (!pktveil_load_rules(run)) return PKTVEIL_STATUS_FAILED;
    if (run.key_file_path && !run.pseudonym_key) {
        std::string error;
        if (!pktveil_pseudonym_key_load(run, *run.key_file_path, error)) {
            emit_fatal(run, "KEY_FILE_REFUSED", nullptr, error.c_str());   // its console line says why
            return PKTVEIL_STATUS_FAILED;
        }
    }
    if (!pktveil_load_params(run)) return PKTVEIL_STATUS_FAILED;
    pktveil_add_default_prime_fields(run);
    run.rules_initialized = 1;
    return PKTVEIL_STATUS_OK;
}

void print_summary(const pktveil_run_context& run) {
    const std::string text = pktveil_format_summary(run);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// A diagnostics file that lost records must not pass for complete.
bool diagnostics_written(const pktveil_run_context& run) {
    if (run.diagnostics_file == nullptr) return true;
    errno = 0;
    if (std::fflush(run.diagnostics_file) == 0 && std::ferror(run.diagnostics_file) == 0) return true;
    pktveil_report_write_failure(run.diagnostics_out_path->c_str(), errno != 0 ? errno : EIO);
    return false;
}

int failure_exit(pktveil_run_context& run, int status) {
    pktveil_delete_failed_run_outputs(run);
    return status;
}

int run_one(pktveil_run_context& run);

// Starts the scan of an input's printable texts into an empty set with the limits of the run's set.
pktveil_known_text_scan start_text_scan(pktveil_run_context& run, const char* path) {
    return pktveil_known_text_scan_start(
        path, pktveil_known_text_set_like(pktveil_known_texts_settled(run.text_tables->known_raw_texts)));
}

}  // namespace

std::span<const char* const> pktveil_default_prime_field_names() { return kDefaultPrimeFields; }

void pktveil_add_default_prime_fields(pktveil_run_context& run) {
    std::vector<int>& ids = run.rules->prime_fields;
    for (const char* name : kDefaultPrimeFields) {
        const int id = pktveil_field_id(name);
        if (!pktveil_field_id_registered(id)) continue;
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
}

void pktveil_add_forbidden_literals(pktveil_run_context& run, std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
        while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
        if (!line.empty()) run.text_tables->forbidden_literals.emplace_back(line);
        pos = end + 1;
    }
}

std::optional<std::string> pktveil_read_temp_stream_and_close(std::FILE* stream, std::size_t* length) {
    *length = 0;
    if (stream == nullptr) return std::nullopt;
    bool ok = std::fflush(stream) == 0 && std::fseek(stream, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(stream) : -1;
    ok = ok && size >= 0 && std::fseek(stream, 0, SEEK_SET) == 0;
    std::string text;
    if (ok) {
        text.resize(static_cast<std::size_t>(size));
        ok = std::fread(text.data(), 1, text.size(), stream) == text.size();
    }
    if (std::fclose(stream) != 0) ok = false;
    if (!ok) return std::nullopt;
    *length = text.size();
    return text;
}

std::string pktveil_format_summary(const pktveil_run_context& run) {
    const pktveil_counters& c = run.counters;
    char line[512];
    std::snprintf(line, sizeof line,
                  "pktveil: summary: packets=%" PRIu64 " written=%" PRIu64 " modified=%" PRIu64 " sliced=%" PRIu64
                  " payload_bytes_removed=%" PRIu64 " policy=%s validation=%s verify_leaks=%s\n",
                  c.packets_seen, c.packets_written, c.packets_modified, c.packets_sliced, c.payload_bytes_removed,
                  pktveil_payload_policy_name(run.unsupported_payload_policy), run.validate_output ? "on" : "off",
                  run.verify_leaks ? "on" : "off");
    std::string text = line;
    if (c.payload_boundary_unknown_packets > 0) {
        std::snprintf(line, sizeof line,
                      "pktveil: summary: adaptive_boundary_unknown_packets=%" PRIu64
                      " kept whole; review --report or use --paranoid for audit runs\n",
                      c.payload_boundary_unknown_packets);
        text += line;
    }
    if (run.loop && run.loop->unpatchable_values_sliced > 0) {
        std::snprintf(line, sizeof line,
                      "pktveil: summary: unpatchable_values_sliced=%" PRIu64
                      " not rewritten where they lie but removed by payload slicing\n",
                      run.loop->unpatchable_values_sliced);
        text += line;
    }
    return text;
}

void pktveil_delete_failed_run_outputs(pktveil_run_context& run) { pktveil_discard_run_outputs(run); }

void pktveil_reset_per_file_state(pktveil_run_context& run) {
    // The dissection context and the reader of the previous file go first.
    run.session.reset();
    run.packet_count = 0;
    run.cum_bytes = 0;
    run.counters = pktveil_counters{};
    run.fatal_seen = 0;
    run.console_lines = 0;
    run.exhausted_reports.clear();
    pktveil_loop_state_clear(*run.loop);
    pktveil_edit_ledger_clear(*run.edits);
    run.sip_flows.reset();
}

void pktveil_start_input_scan(pktveil_run_context& run) {
    // Only a regular file: a pipe or a device would be opened (and could block, or lose bytes to the
    // scan) before the run has checked anything; the run scans such an input itself, once it is open.
    if (!run.input_path || !pktveil_is_regular_file(*run.input_path)) return;
    run.input_scan = std::make_unique<pktveil_known_text_scan>(start_text_scan(run, run.input_path->c_str()));
}

int pktveil_run(pktveil_run_context& run) {
    pktveil_discard_run_outputs(run);
    const int status = run_one(run);
    // Whatever step failed, none of the run's outputs reaches its destination.
    if (status != PKTVEIL_STATUS_OK) pktveil_discard_run_outputs(run);
    return status;
}

namespace {

int run_one(pktveil_run_context& run) {
    if (!run.input_path) {
        pktveil_report_failure("pktveil: missing input path.");
        return PKTVEIL_STATUS_FAILED;
    }
    const char* input = run.input_path->c_str();
    // A scan started ahead belongs to this run: any return below drops (stops) it.
    const std::unique_ptr<pktveil_known_text_scan> early_scan = std::move(run.input_scan);
    // Two options naming one file would have one output destroy an input or another output.
    if (const int status = pktveil_refuse_conflicting_paths(run); status != PKTVEIL_STATUS_OK) return status;

    // 1. The input.
    int err = 0;
    std::string err_info;
    run.session = std::make_unique<pktveil_platform_session>();
    pktveil_platform_session& session = *run.session;
    if (!pktveil_session_open_input(session, input, err, err_info)) {
        pktveil_report_cfile_open_failure(input, err, err_info);
        return PKTVEIL_STATUS_OPEN;
    }
    if (const int refused = pktveil_input_not_a_capture(*session.reader, input); refused != 0) {
        pktveil_report_cfile_open_failure(input, refused, {});
        return PKTVEIL_STATUS_OPEN;
    }
    const int file_type = session.file_type;
    const int compression = pktveil_reader_compression(*session.reader);
    // The input's printable texts are gathered meanwhile on a thread of their own (step 5 takes them).
    pktveil_known_text_scan text_scan = early_scan ? std::move(*early_scan) : start_text_scan(run, input);

    // 2. Existing outputs are replaced only on request.
    if (const int status = pktveil_refuse_existing_outputs(run); status != PKTVEIL_STATUS_OK) return status;

    // 3. Report, mapping report and diagnostics streams.
    if (const int status = begin_reports(run); status != PKTVEIL_STATUS_OK) return status;
    if (!open_diagnostics(run)) return PKTVEIL_STATUS_OPEN;

    // 4. Rules and everything else loaded once per process.
    if (const int status = initialize_rules_once(run); status != PKTVEIL_STATUS_OK) return status;
    // The rules may name a key file: no output may replace it either.
    if (const int status = pktveil_refuse_conflicting_paths(run); status != PKTVEIL_STATUS_OK) return status;

    // 5. Printable runs of the input: no pseudonym may collide with them. From here on every reader of
    // the known texts waits for the scan; the packet loop's first need of them is usually its first
    // pseudonym. Unreadable: skipped.
    pktveil_known_texts_take_scan(run.text_tables->known_raw_texts, std::move(text_scan));

    // 6. PDML preamble.
    if (run.pdml) {
        if (const int status = pktveil_pdml_write_preamble(run); status != PKTVEIL_STATUS_OK) return status;
    }

    // 7. Dissection session and context. Only primed items are read, so the tree need not be visible;
    // PKTVEIL_VISIBLE_TREE forces the full tree (tests compare both).
    if (!pktveil_session_new_epan(session)) {
        pktveil_report_failure("Failed to create epan session.");
        return PKTVEIL_STATUS_ENGINE;
    }
    if (!pktveil_session_new_dissection(session, std::getenv("PKTVEIL_VISIBLE_TREE") != nullptr)) {
        pktveil_report_failure("Failed to create epan dissection context.");
        return PKTVEIL_STATUS_ENGINE;
    }
    // Referenced fields stay in the tree even where the engine would prune them.
    for (int id : run.rules->prime_fields) pktveil_mark_field_referenced(id);

    // 8. Output writer.
    pktveil_writer_ptr writer;
    if (run.output_path) {
        if (const int status = pktveil_refuse_existing_outputs(run); status != PKTVEIL_STATUS_OK) return status;
        if (const int status = open_capture_output(run, file_type, compression, &writer); status != PKTVEIL_STATUS_OK)
            return status;
        // The forced pass reads the written capture back: an output that is no regular file (a pipe, a
        // terminal) would get the capture before the pass could rewrite it.
        if (run.force_generic_payload_rewrite &&
            pktveil_output_temp_path(*run.outputs->capture) == *run.output_path) {
            pktveil_report_failure("The forced payload pass needs a regular output file; %s is not one.",
                                   run.output_path->c_str());
            return failure_exit(run, PKTVEIL_STATUS_OPEN);
        }
    }

    // 9. The packet loop.
    const int loop_status = pktveil_process_packets(run, writer.get());

    // 10. Close the writer: the last buffered bytes reach the file only now, so a full disk shows here.
    if (writer && !pktveil_writer_close(std::move(writer), err, err_info)) {
        pktveil_report_cfile_close_failure(run.output_path->c_str(), err, err_info);
        if (loop_status == PKTVEIL_STATUS_OK) return failure_exit(run, PKTVEIL_STATUS_WRITE);
    }

    // The engine keeps one dissection state per process: the audit passes below each start their own.
    pktveil_session_free_dissection(session);

    // 11.
    if (loop_status != PKTVEIL_STATUS_OK) return failure_exit(run, loop_status);
    // A file the capture library opens without delivering a single record holds nothing to anonymize
    // (an empty file passes for a headerless format); writing an empty output would pass it off as an
    // anonymized capture. A pcap or pcapng file header alone is a valid empty capture and is written so.
    if (run.loop->records_read == 0 && !pktveil_file_type_is_pcap_or_pcapng(file_type)) {
        pktveil_report_failure("The file \"%s\" contains no packets or other records; there is nothing to anonymize.",
                               input);
        return failure_exit(run, PKTVEIL_STATUS_OPEN);
    }

    // 13. The forced generic payload pass: the written temporary read back into a second temporary for
    // the same destination, which replaces the first at the commit.
    if (run.output_path && run.force_generic_payload_rewrite && run.outputs->capture != nullptr) {
        pktveil_output* first = run.outputs->capture;
        pktveil_output* second = pktveil_begin_run_output(run, *run.output_path, "force", &err);
        const int fd = second != nullptr ? pktveil_output_dup_fd(*second) : -1;
        if (fd < 0) {
            pktveil_report_failure("Failed to open the forced payload pass's copy of %s: %s", run.output_path->c_str(),
                                   std::strerror(second != nullptr ? errno : err));
            return failure_exit(run, PKTVEIL_STATUS_OPEN);
        }
        const int status = pktveil_postprocess_forced_generic_payload_rewrite(run, pktveil_output_temp_path(*first), fd);
        if (status != PKTVEIL_STATUS_OK) return failure_exit(run, status);
        pktveil_output_discard(run.outputs->pending, first);
        run.outputs->capture = second;
    }

    // 14-15. Audits of the written output, after the forced pass. A PDML-only run has no output to audit.
    if (run.output_path) {
        if (const int status = pktveil_validate_output(run); status != PKTVEIL_STATUS_OK) {
            return failure_exit(run, status);
        }
        pktveil_frame_set leak_frames;
        if (const int status = pktveil_verify_output_leaks(run, leak_frames); status != PKTVEIL_STATUS_OK) {
            return failure_exit(run, status);
        }
        if (const int status = pktveil_run_output_leak_audit(run, leak_frames); status != PKTVEIL_STATUS_OK) {
            return failure_exit(run, status);
        }
    }

    // 16. Finish.
    if (run.pdml) {
        if (const int status = pktveil_pdml_write_finale(run); status != PKTVEIL_STATUS_OK) return status;
    }
    if (!pktveil_write_reverse_map(run)) return failure_exit(run, PKTVEIL_STATUS_WRITE);
    if (!pktveil_print_display_filter(run, stdout)) {
        pktveil_report_failure("Failed to write the display filter to standard output.");
        return failure_exit(run, PKTVEIL_STATUS_WRITE);
    }
    pktveil_write_report(run);
    if (!diagnostics_written(run) || !pktveil_commit_run_outputs(run)) return failure_exit(run, PKTVEIL_STATUS_WRITE);
    if (run.output_path) print_summary(run);
    return loop_status;
}

}  // namespace
