// libFuzzer target over the Diameter AVP walker, the RADIUS value pass and the QoS restoration.
// Input: one selector byte (how the rest travels: Diameter over UDP, TCP, SCTP as a whole message or
// as the first piece of one, RADIUS over UDP), then the payload. The payload is wrapped in an
// Ethernet/IPv4 frame and every pass runs over it, the walker and the host/realm fragment scan also
// straight over the payload. Reads and writes outside the frame are the sanitizers' to catch; a
// changed length or a changed byte in front of the payload aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/run_context.h"
#include "payload/diameter.h"
#include "payload/diameter_frames.h"
#include "pipeline/packet_context.h"
#include "platform/capture.h"

namespace {

pktveil_test_bytes frame_of(std::uint8_t selector, const pktveil_test_bytes& payload) {
    switch (selector % 5) {
        case 0:
            return pktveil_test_udp(3868, 3868, payload);
        case 1:
            return pktveil_test_tcp(3868, 40000, payload);
        case 2:
            return pktveil_test_sctp(payload);
        case 3:
            return pktveil_test_sctp(payload, 0x02);
        default:
            return pktveil_test_udp(40000, 1812, payload);
    }
}

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "diameter fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65000) return 0;
    const pktveil_test_bytes payload(data + 1, data + size);
    const pktveil_test_bytes frame = frame_of(data[0], payload);
    const auto len = static_cast<std::uint32_t>(frame.size());
    // SCTP pads its user data to a multiple of 4 behind the payload.
    const bool sctp = data[0] % 5 == 2 || data[0] % 5 == 3;
    const auto padding = static_cast<std::uint32_t>(sctp ? (4 - payload.size() % 4) % 4 : 0);
    const std::uint32_t payload_at = len - static_cast<std::uint32_t>(payload.size()) - padding;

    // Malformed AVPs and attributes are reported as warnings: into a sink, not the log.
    static std::FILE* sink = std::fopen("/dev/null", "w");
    pktveil_run_context run;
    run.diagnostics_file = sink;
    const pktveil_record_ptr rec = pktveil_record_new();
    check(pktveil_record_set_packet(*rec, frame, len, 1), "record refused the frame");
    const std::span<std::uint8_t> bytes = pktveil_record_bytes(*rec);
    pktveil_packet_context pkt;
    pktveil_packet_context_init(pkt, &run, rec.get(), bytes.data(), len, 1);
    pkt.is_diameter = 1;
    pkt.is_radius = 1;

    check(pktveil_apply_diameter_value_rewrites(pkt), "Diameter entry failed");
    check(pktveil_apply_radius_value_rewrites(pkt), "RADIUS pass failed");
    const std::uint32_t payload_end = payload_at + static_cast<std::uint32_t>(payload.size());
    check(pktveil_rewrite_diameter_avps_in_range(pkt, payload_at, payload_end), "AVP walk failed");
    check(pktveil_rewrite_diameter_host_realm_avp_fragments(pkt, payload_at, len), "fragment scan failed");
    check(pktveil_restore_safe_telco_structured_values(pkt), "QoS restoration failed");
    check(pkt.len == len, "the packet changed length");
    check(std::memcmp(pkt.data, frame.data(), payload_at) == 0, "a header in front of the payload changed");
    return 0;
}
