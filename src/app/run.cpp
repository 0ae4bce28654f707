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
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "pipeline/edit_records.h"
#include "platform/engine.h"
#include "platform/report.h"
#include "platform/session.h"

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

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::span<const char* const> pktveil_default_prime_field_names() { return kDefaultPrimeFields; }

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
    pktveil_edit_ledger_clear(*run.edits);
}

int pktveil_run(pktveil_run_context& run) {
    // The dissection session of the platform layer has not joined the build yet; without it no packet
    // can be processed, so the run fails instead of writing anything.
    (void)run;
    pktveil_report_failure("pktveil: the packet pipeline is not available in this build.");
    return PKTVEIL_STATUS_ENGINE;
}
