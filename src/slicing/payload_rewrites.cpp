// Transport-only payload sanitizing and RTP silence replacement on a packet's working bytes.

#include <cstdio>
#include <vector>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"

// Overwrites payload bytes in place, either with a marker text or with codec silence, through
// pktveil_apply_packet_edit. Both functions first locate the payload and return true when there is
// nothing to rewrite, so false means that the packet was unusable or that a later step failed.
// Replacements are as long as the range they cover, so packet length and header offsets stay
// valid. Counters rise only after the edit has succeeded.
bool pktveil_sanitize_transport_only_payload(pktveil_packet_context& packet) {
    if (!packet.transport_only || packet.reassembled) return true;
    if (packet.data == nullptr || packet.len == 0 || packet.run == nullptr) return false;
    std::uint32_t payload = 0;
    if (!pktveil_transport_payload_offset(packet, &payload) || payload >= packet.len) return true;
    std::vector<std::uint8_t> marker(packet.len - payload);
    pktveil_fill_transport_only_marker(marker);
    if (!pktveil_apply_packet_edit(packet, "payload.transport-only", static_cast<int>(payload), marker))
        return false;
    ++packet.run->counters.fields_modified;
    // Has to follow the edit, since the checksums must cover the marker bytes and not the old
    // payload.
    return pktveil_fixup_checksums(packet);
}

bool pktveil_replace_rtp_silence(pktveil_packet_context& packet) {
    if (packet.run == nullptr || !packet.run->rtp_silence_replacement || packet.data == nullptr) return true;
    // Only protocol is used below; the other three are outputs the locator requires.
    std::uint32_t network_offset = 0;
    std::uint16_t ethertype = 0;
    std::uint8_t protocol = 0;
    std::uint32_t transport_offset = 0;
    if (!pktveil_packet_supports_variable_resize(packet, &network_offset, &ethertype, &protocol,
                                                 &transport_offset) ||
        protocol != 17) {
        return true;
    }
    std::uint32_t payload = 0;
    if (!pktveil_transport_payload_offset(packet, &payload)) return true;
    // The media range ends with the IP datagram, so link-layer padding or a declared FCS behind it
    // is not overwritten.
    const std::uint32_t datagram_end = pktveil_effective_network_caplen(packet);
    std::uint32_t media_start = 0;
    std::uint32_t media_end = 0;
    std::uint8_t fill = 0;
    std::uint8_t payload_type = 0;
    if (!pktveil_rtp_silence_range(packet.bytes(), payload, datagram_end, &media_start, &media_end, &fill,
                                   &payload_type)) {
        return true;
    }
    // A media range from 54 to 214 gives 160 fill bytes, matching the old media one for one; the
    // RTP header in front stays.
    const std::vector<std::uint8_t> silence(media_end - media_start, fill);
    if (!pktveil_apply_packet_edit(packet, "rtp.payload", static_cast<int>(media_start), silence))
        return false;
    pktveil_run_context& run = *packet.run;
    ++run.counters.forced_payload_rewrites;
    if (run.debug_spans) {
        char message[96];
        std::snprintf(message, sizeof message,
                      "Replaced RTP payload type %u media bytes with codec-valid silence.",
                      static_cast<unsigned>(payload_type));
        pktveil_diag_debug(run, "RTP_SILENCE_REWRITE", packet.packet_number, "rtp.payload",
                           static_cast<int>(media_start), static_cast<int>(media_end - media_start), message);
    }
    return true;
}
