// The single-file run: every step from opening the input to the summary line, and the failure exit.

#include "app/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "app/progress.h"
#include "app/run_context.h"
#include "audit/diagnostics.h"
#include "audit/run_report.h"
#include "mapping/known_params.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_loop.h"
#include "platform/capture.h"
#include "platform/engine.h"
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

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// True when both paths name one existing file (also through links): writing the output would
// truncate the input while it is being read.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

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

// Step 3: an output stream opened for writing (created or truncated).
bool open_stream(const std::optional<std::string>& path, std::FILE** out, const char* what) {
    if (!path) return true;
    *out = std::fopen(path->c_str(), "w");
    if (*out != nullptr) return true;
    pktveil_report_failure("Failed to open %s output: %s", what, std::strerror(errno));
    return false;
}

// Switches whose stages are not part of this build. Running without them while the rules or the
// command line ask for them would hand out a capture that is less anonymized than requested.
struct unavailable_switch {
    bool pktveil_run_context::*flag;
    const char* what;
};
constexpr unavailable_switch kUnavailableSwitches[] = {
    {&pktveil_run_context::sdp_inline_rewrites, "advanced_helpers.sdp_inline_rewrites (SDP payload rewriting)"},
    {&pktveil_run_context::sip_payload_rewrites, "advanced_helpers.sip_payload_rewrites (SIP payload rewriting)"},
    {&pktveil_run_context::generic_payload_rewrites,
     "advanced_helpers.generic_payload_rewrites (generic payload scrubbing)"},
    {&pktveil_run_context::force_generic_payload_rewrite,
     "the forced generic payload pass (advanced_helpers.force_generic_payload_rewrite or params values)"},
    {&pktveil_run_context::named_value_rewrites, "advanced_helpers.named_value_rewrites (named-value rewriting)"},
    {&pktveil_run_context::private_sip_vendor_rewrites,
     "advanced_helpers.private_sip_vendor_rewrites (private SIP header rewriting)"},
    {&pktveil_run_context::tel_text_rewrites, "advanced_helpers.tel_text_rewrites (telephone literal rewriting)"},
    {&pktveil_run_context::sip_header_restore, "advanced_helpers.sip_header_restore (SIP header restoration)"},
    {&pktveil_run_context::validate_output, "output validation (--validate)"},
    {&pktveil_run_context::verify_leaks, "leak verification (--verify-leaks)"},
    {&pktveil_run_context::display_filter, "the leak-check display filter (--display-filter)"},
    {&pktveil_run_context::pdml, "PDML output (--pdml)"},
};

bool refuse_unavailable_switches(pktveil_run_context& run) {
    for (const unavailable_switch& s : kUnavailableSwitches) {
        if (!(run.*s.flag)) continue;
        const std::string message = std::string("This build cannot perform ") + s.what + "; switch it off.";
        emit_fatal(run, "FEATURE_NOT_AVAILABLE", nullptr, message.c_str());
        pktveil_report_failure("pktveil: %s", message.c_str());
        return false;
    }
    return true;
}

// Step 4: forbidden literals, rules, params and primed fields, once per process.
int initialize_rules_once(pktveil_run_context& run) {
    if (run.rules_initialized) return PKTVEIL_STATUS_OK;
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

int failure_exit(pktveil_run_context& run, int status) {
    pktveil_delete_failed_run_outputs(run);
    return status;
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
    return text;
}

void pktveil_delete_failed_run_outputs(const pktveil_run_context& run) {
    for (const std::optional<std::string>* path : {&run.output_path, &run.map_out_path, &run.report_path}) {
        if (*path) ::unlink((*path)->c_str());
    }
}

void pktveil_reset_per_file_state(pktveil_run_context& run) {
    // The dissection context and the reader of the previous file go first.
    run.session.reset();
    run.packet_count = 0;
    run.cum_bytes = 0;
    run.counters = pktveil_counters{};
    run.fatal_seen = 0;
    pktveil_loop_state_clear(*run.loop);
    pktveil_edit_ledger_clear(*run.edits);
}

int pktveil_run(pktveil_run_context& run) {
    if (!run.input_path) {
        pktveil_report_failure("pktveil: missing input path.");
        return PKTVEIL_STATUS_FAILED;
    }
    const char* input = run.input_path->c_str();

    // 1. The input.
    int err = 0;
    std::string err_info;
    run.session = std::make_unique<pktveil_platform_session>();
    pktveil_platform_session& session = *run.session;
    if (!pktveil_session_open_input(session, input, err, err_info)) {
        pktveil_report_cfile_open_failure(input, err, err_info);
        return PKTVEIL_STATUS_OPEN;
    }
    const int file_type = session.file_type;
    const int compression = pktveil_reader_compression(*session.reader);

    // 2. An existing output is replaced only on request, and never when it is the input itself.
    if (run.output_path && same_file(*run.output_path, *run.input_path)) {
        pktveil_report_failure("Output path %s is the input file. Choose a different output path.",
                               run.output_path->c_str());
        return PKTVEIL_STATUS_FAILED;
    }
    if (run.output_path && !run.overwrite && file_exists(*run.output_path)) {
        pktveil_report_failure(
            "Output path already exists: %s. Choose a different output path or pass --overwrite.",
            run.output_path->c_str());
        return PKTVEIL_STATUS_FAILED;
    }

    // 3. Report and diagnostics streams.
    if (!open_stream(run.report_path, &run.report_file, "report")) return PKTVEIL_STATUS_OPEN;
    if (!open_stream(run.diagnostics_out_path, &run.diagnostics_file, "diagnostics")) return PKTVEIL_STATUS_OPEN;

    // 4. Rules and everything else loaded once per process.
    if (const int status = initialize_rules_once(run); status != PKTVEIL_STATUS_OK) return status;
    if (!refuse_unavailable_switches(run)) return PKTVEIL_STATUS_FAILED;

    // 5. Printable runs of the input: no pseudonym may collide with them. Unreadable: skipped.
    (void)pktveil_register_raw_texts_from_file(run, input);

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
        const char* output = run.output_path->c_str();
        if (!run.overwrite && file_exists(*run.output_path)) {
            pktveil_report_failure(
                "Output path already exists: %s. Choose a different output path or pass --overwrite.", output);
            return PKTVEIL_STATUS_FAILED;
        }
        int out_type = file_type;
        if (!pktveil_can_write_file_type(file_type)) out_type = pktveil_pcapng_file_type();
        const pktveil_metadata_options opts = pktveil_run_metadata_options(run);
        writer = pktveil_writer_open(output, out_type, compression, *session.reader, &opts,
                                     err, err_info);
        if (!writer) {
            pktveil_report_cfile_dump_open_failure(output, err, err_info, out_type);
            return PKTVEIL_STATUS_OPEN;
        }
        if (out_type != file_type) {
            pktveil_log_warning("pktveil: output format %s is not writable; falling back to %s for %s",
                                pktveil_file_type_name(file_type), pktveil_file_type_name(out_type), output);
        }
    }

    // 9. The packet loop.
    const int loop_status = pktveil_process_packets(run, writer.get());

    // 10. Close the writer; a close error is logged only.
    if (writer && !pktveil_writer_close(std::move(writer), err, err_info)) {
        pktveil_log_warning("pktveil: dumper close error %d: %s", err,
                            err_info.empty() ? "unknown error" : err_info.c_str());
    }

    // 11.
    if (loop_status != PKTVEIL_STATUS_OK) return failure_exit(run, loop_status);

    // 12-15. The forced pass, validation and leak verification are refused above in this build.

    // 16. Finish.
    pktveil_write_reverse_map(run);
    pktveil_write_report(run);
    if (run.output_path) print_summary(run);
    return loop_status;
}
