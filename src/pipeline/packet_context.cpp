/*
 * Resets a caller's packet context for the next packet and recycles the two vectors it already
 * owns.
 */
#include "pipeline/packet_context.h"

#include "base/run_context.h"
#include "pipeline/packet_loop.h"

void pktveil_packet_context_init(pktveil_packet_context& pkt, pktveil_run_context* run, pktveil_record* rec,
                                 std::uint8_t* data, std::uint32_t len, std::uint32_t packet_number) {
    // The byte buffer and the range list the caller handed in keep their capacity: no allocation per
    // packet.
    std::vector<std::uint8_t> original = std::move(pkt.original_bytes);
    std::vector<pktveil_range> ranges = std::move(pkt.patched_ranges.ranges);
    // Both vectors must be moved out before this assignment, which would otherwise drop their
    // storage. It returns the flags to their defaults, so none carries over from the previous
    // packet.
    pkt = pktveil_packet_context{};
    ranges.clear();
    pkt.patched_ranges.ranges = std::move(ranges);
    pkt.run = run;
    pkt.rec = rec;
    pkt.data = data;
    pkt.len = len;
    pkt.original_len = len;
    pkt.packet_number = packet_number;
    if (run != nullptr && run->loop) pkt.label_names = &run->loop->label_name_buffers;
    // Without data, original_bytes stays empty and its old storage is freed on return.
    if (data != nullptr && len > 0) {
        original.assign(data, data + len);
        pkt.original_bytes = std::move(original);
    }
}
