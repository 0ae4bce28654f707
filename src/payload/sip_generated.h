#pragma once
// Where the packet-level SIP pass meets the per-field rules: SIP header fields the engine shows from
// data that is not the packet's own bytes (rewritten and patched into every segment that carries
// them), header names put back from the bytes as read, and the predicates telling the field dispatch
// and the text patcher which SIP and SDP fields they may rewrite.

#include <cstdint>
#include <string_view>

#include "platform/field_tree.h"

struct pktveil_packet_context;

// A header field listed in sip_generated_header_map whose bytes are not the packet's own: its text is
// rebuilt, rewritten with the header value rewriters and written where its pieces lie. True when it was
// patched; *considered tells whether its span was examined (the dispatch then stops with the field).
[[nodiscard]] bool pktveil_try_patch_generated_sip_header_value(pktveil_packet_context& pkt,
                                                                const pktveil_field_view& field,
                                                                bool* considered);

// Puts back every SIP header name a rewriter changed, from the packet's bytes as read. False only when a
// restoration write failed.
[[nodiscard]] bool pktveil_restore_sip_header_names_from_original(pktveil_packet_context& pkt);

// One header name: the working line [cur_start, cur_end) against the original line [orig_start,
// orig_end) of the bytes as read. Always true.
bool pktveil_restore_sip_header_name_span(pktveil_packet_context& pkt, std::uint32_t cur_start,
                                          std::uint32_t cur_end, std::uint32_t orig_start,
                                          std::uint32_t orig_end);

// True for "sip", "sdp" and "sip."/"sdp." fields the packet-level pass owns: all but the safe direct
// SIP fields, "sdp.owner.address" and "sdp.phone".
[[nodiscard]] bool pktveil_field_uses_packet_level_sip_rewrite(std::string_view abbrev);

// The SIP host, user, address, display-name, authentication user name and ICID fields rewritten field
// by field.
[[nodiscard]] bool pktveil_field_is_safe_direct_sip_text(std::string_view abbrev);
