#pragma once
// The per-packet working record every byte writer goes through.

#include <cstdint>
#include <span>
#include <vector>

struct pktveil_run_context;
struct pktveil_record;   // platform/capture.h: a capture record with its packet-bytes buffer
struct pktveil_label_name_buffers;   // patch/patch_name.h: the label-name patcher's reused buffers

// A half-open byte range [start, start + length) of a packet's working bytes.
struct pktveil_range {
    int start = 0;
    int length = 0;
};

// Byte ranges already rewritten in a packet, kept sorted by start; later writers skip them.
struct pktveil_patched_ranges {
    std::vector<pktveil_range> ranges;
};

struct pktveil_packet_context {
    pktveil_run_context* run = nullptr;
    pktveil_record* rec = nullptr;
    std::uint8_t* data = nullptr;       // first working byte, inside the record's buffer
    std::uint32_t len = 0;              // current number of working bytes
    std::uint32_t original_len = 0;     // len as read
    std::uint32_t packet_number = 0;    // 1-based frame number
    int modified = 0;
    pktveil_patched_ranges patched_ranges;
    std::vector<std::uint8_t> original_bytes;   // the bytes as read, before any write
    // The packet loop's buffers for label-encoded names, lent to every packet; null outside a loop.
    pktveil_label_name_buffers* label_names = nullptr;

    // Protocol and payload flags of the packet loop.
    int is_sip = 0;
    int is_diameter = 0;
    int is_radius = 0;
    int is_ran_signalling = 0;
    int is_h248_m3ua_bctp = 0;
    int has_upper_layer = 0;
    int is_ftp_or_web = 0;
    int transport_only = 0;
    int reassembled = 0;
    int tcp_pdu_segment = 0;   // TCP payload the engine holds for a PDU that continues in later segments
    int binary_records = 0;    // TLS or DTLS records, or a packet of a TCP stream that carried them
    int sip_reassembled_patched = 0;
    int in_sip_flow = 0;   // a segment of SIP over TCP the SIP pass follows without the engine

    std::span<std::uint8_t> bytes() { return {data, len}; }
    std::span<const std::uint8_t> bytes() const { return {data, len}; }
};

// Builds a context over bytes that stay owned by the caller (a record's buffer); copies the originals
// into the capacity `pkt.original_bytes` already has. Within a packet loop (run->loop) the loop's
// label-name buffers are lent to it.
void pktveil_packet_context_init(pktveil_packet_context& pkt, pktveil_run_context* run, pktveil_record* rec,
                                 std::uint8_t* data, std::uint32_t len, std::uint32_t packet_number);
