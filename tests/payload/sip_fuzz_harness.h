#pragma once
// What the SIP fuzzers run on one input: the first byte picks the transport (UDP or TCP) and whether
// the engine is taken to have decoded SIP; the rest is the transport payload.

#include <cstdint>
#include <span>

#include "base/run_context.h"
#include "payload/payload_test_util.h"
#include "payload/sip_generated.h"
#include "payload/sip_lines.h"
#include "rules/rules.h"

// SIP lists and header rules of a VoIP rules document, for the fuzzers.
inline void pktveil_sip_fuzz_setup(pktveil_run_context& run) {
    pktveil_test_sip_lists(run);
    run.rules->sip_header_restore_markers = {"SIP/2.0"};
    const struct {
        const char* name;
        pktveil_sip_header_handler handler;
    } rules[] = {
        {"From", PKTVEIL_SIP_HANDLER_IDENTITY_URI},
        {"To", PKTVEIL_SIP_HANDLER_IDENTITY_URI},
        {"Contact", PKTVEIL_SIP_HANDLER_URI_ROUTE_LIKE},
        {"History-Info", PKTVEIL_SIP_HANDLER_HISTORY_INFO},
        {"Call-ID", PKTVEIL_SIP_HANDLER_CALL_ID},
        {"User-Agent", PKTVEIL_SIP_HANDLER_PRODUCT_TEXT},
        {"Authorization", PKTVEIL_SIP_HANDLER_AUTH_HEADER},
        {"P-Charging-Vector", PKTVEIL_SIP_HANDLER_PARAM_ASSIGNMENTS},
        {"P-Access-Network-Info", PKTVEIL_SIP_HANDLER_GENERIC_VALUE},
        {"Alert-Info", PKTVEIL_SIP_HANDLER_HOST_INSIDE_URI},
    };
    for (const auto& r : rules) {
        run.rules->sip_header_rules.try_emplace(
            pktveil_normalize_sip_header_name(r.name),
            pktveil_sip_header_rule{r.name, std::string("sip.") + r.name, r.handler});
    }
}

// Runs the SIP passes over one input; false when the packet's length changed.
inline bool pktveil_sip_fuzz_one(pktveil_run_context& run, std::span<const std::uint8_t> input) {
    if (input.empty()) return true;
    const std::uint8_t options = input[0];
    const std::vector<std::uint8_t> payload(input.begin() + 1, input.end());
    const std::vector<std::uint8_t> frame = (options & 1) != 0
                                                ? pktveil_test_tcp_frame(40000, 6060, payload, 1 + options)
                                                : pktveil_test_udp_frame(5060, 5060, payload);
    pktveil_test_packet p(run, frame, 1 + (options >> 4));
    p.pkt.is_sip = (options & 2) != 0 ? 1 : 0;
    const std::uint32_t len = p.pkt.len;
    (void)pktveil_apply_sip_payload_token_rewrites(p.pkt);
    (void)pktveil_rewrite_sip_continuation_fragment_range(p.pkt, 0, p.pkt.len, "sip.payload.generic");
    (void)pktveil_restore_sip_header_names_from_original(p.pkt);
    return p.pkt.len == len && p.text().size() == frame.size();
}
