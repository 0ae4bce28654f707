#pragma once
// SIP over TCP that the engine does not reassemble (a port it gives to another protocol, a flow it
// did not see open): the flow's payloads as read are kept in sequence, and each message that becomes
// complete (header block and Content-Length body) is rewritten as one text and written back into the
// held-back segments that carry it.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "payload/sip_stream.h"

struct pktveil_packet_context;

// One TCP direction carrying SIP: its payloads as read since the last complete message.
struct pktveil_sip_flow {
    std::vector<std::uint8_t> stream;
    std::vector<pktveil_sip_stream_piece> pieces;
    std::uint32_t next_seq = 0;
    std::uint64_t last_used = 0;
};

// Flows of the current file, by addresses and ports (run context `sip_flows`, reset per file).
struct pktveil_sip_flow_state {
    std::unordered_map<std::string, pktveil_sip_flow> flows;
    std::uint64_t clock = 0;
};

// Most flows followed at once (the least recently used is dropped), and most bytes kept per flow
// waiting for a message to complete.
inline constexpr std::size_t PKTVEIL_SIP_MAX_FLOWS = 256;
inline constexpr std::size_t PKTVEIL_SIP_MAX_FLOW_BYTES = 256 * 1024;

// For a TCP packet: appends its payload to its flow when the flow carries SIP (or this packet starts
// showing SIP, `shows_sip`), and rewrites every message completed by it. A packet the engine decodes as
// SIP (is_sip) ends the following of its flow. *in_flow tells whether the packet belongs to a followed
// flow; *rewritten_until is the offset in the packet up to which its bytes belong to messages rewritten
// here (0 when none), which no other pass may take again. False only when a rewrite step failed.
[[nodiscard]] bool pktveil_follow_sip_tcp_flow(pktveil_packet_context& pkt, bool shows_sip, bool* in_flow,
                                               std::uint32_t* rewritten_until);
