#pragma once
// Per-packet loop with its queue of held-back packets: read, dissect, dispatch fields, run the
// packet-level stages, repair, then hold each packet back (at most 512) so that later packets can still
// patch it, and write in input order with interface descriptions and other records in their places.

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "mapping/flat_map.h"
#include "patch/patch_name.h"
#include "pipeline/frame_set.h"
#include "platform/capture.h"

struct pktveil_run_context;
struct pktveil_packet_context;
struct epan_dissect;

// Most packets held back after a packet has been processed.
inline constexpr std::size_t PKTVEIL_MAX_BUFFERED_PACKETS = 512;

// A processed packet held back for patches by later packets.
struct pktveil_buffered_packet {
    std::uint32_t packet_number = 0;
    std::int64_t data_offset = 0;              // offset of the record in the input file
    pktveil_record_ptr rec;                    // the record as read and processed (handed over, not copied)
    std::vector<std::uint8_t> original_bytes;  // the packet bytes as read
    std::uint32_t original_len = 0;
    int modified = 0;
    int counted = 0;                           // already in modified_frames and packets_modified
    int transport_only = 0;
    int reassembled = 0;
    int late_patched = 0;                      // bytes changed after its own processing (checksums stale)
};

struct pktveil_rule;

// Field ids the loop asks each tree about (-1: not registered), resolved once per file.
struct pktveil_loop_tree_ids {
    int frame_protocols = -1, sip = -1, sdp = -1, diameter = -1, radius = -1, s1ap = -1, lte_rrc = -1,
        nr_rrc = -1, h248 = -1, m3ua = -1, bctp = -1, tcp = -1, udp = -1, tcp_segments = -1, tcp_segment = -1,
        tcp_reassembled_in = -1, ip_fragment = -1, ip_fragments = -1, ipv6_fragment = -1, ipv6_fragments = -1;
    // Asked for only when a generic payload pass runs.
    int tls = -1, dtls = -1, tcp_stream = -1, tcp_segment_data = -1;
    std::vector<bool> ftp_or_web_by_id;             // by field id: an FTP or web field (one load per present id)
    std::vector<int> fallback_only;                 // fallback fields the primed walk does not cover
    std::vector<std::string> fallback_only_names;   // their abbreviations, in the same order
    std::vector<int> address_only;                  // address-type fields no other walk covers, ascending
    // By field id: its place in prime_fields plus one, -1 for an address_only field, 0 for neither (ids
    // past the end too). One load per field of a frame instead of two binary searches.
    std::vector<int> walk_by_id;
};

// Per-file working state of the loop.
struct pktveil_loop_state {
    std::deque<std::unique_ptr<pktveil_buffered_packet>> buffered_packets;   // oldest first, ascending frames
    pktveil_frame_list modified_frames;   // frames whose output bytes changed, first change first
    pktveil_frame_set modified_frame_set;
    pktveil_frame_set structured_protocol_frames;   // SIP, Diameter, RADIUS, RAN frames
    // Frames carrying TLS or DTLS records, the segments of a reassembled one and the other packets of a
    // TCP stream that carried TLS included: their payload is binary (certificates are DER), so the
    // generic payload passes only replace exact known values there.
    pktveil_frame_set binary_record_frames;
    std::unordered_set<std::uint64_t> binary_record_streams;   // the engine's TCP stream numbers
    std::vector<int> dissect_ids;       // prime_fields plus the ids the loop itself asks the tree for
    pktveil_loop_tree_ids tree_ids;
    std::vector<int> present_ids;       // primed fields of the frame's tree, reused from packet to packet
    std::vector<int> present_places;    // places in prime_fields of the present ones, reused likewise
    std::vector<pktveil_range> spare_patched_ranges;   // a packet's patched-range list, lent to each packet
    // Written packets kept for the next ones: their record and byte buffers serve again, unallocated.
    std::vector<std::unique_ptr<pktveil_buffered_packet>> spare_packets;
    // The rule each engine field (id and type) matched in this file, a null rule too, with what the
    // dispatch reads from the field's name (pipeline/field_dispatch.cpp).
    struct field_profile {
        const pktveil_rule* rule = nullptr;
        std::uint32_t traits = 0;
    };
    pktveil_flat_map<std::uint32_t, field_profile, pktveil_int_key_hash> rule_by_field;
    pktveil_label_name_buffers label_name_buffers;   // reused by every label-encoded name of the file
    std::size_t max_buffered_seen = 0;  // high-water mark of the queue (tests)
    std::uint64_t records_read = 0;     // records of every type read from the input
    std::uint64_t unpatchable_values_sliced = 0;   // unpatchable values payload slicing removes
    // PKTVEIL_TRACE_PACKET / PKTVEIL_TRACE_FIELDS, looked up once per file rather than per call.
    bool trace_packets = false;
    bool trace_fields = false;
};

// Empties every per-file collection (buffered packets are freed).
void pktveil_loop_state_clear(pktveil_loop_state& loop);

// Appends a frame to modified_frames unless it is there already; true when it was added.
bool pktveil_note_modified_frame(pktveil_run_context& run, std::uint32_t packet_number);

// A packet record for the next packet: a spare one (its buffers reused) or a new one without record.
std::unique_ptr<pktveil_buffered_packet> pktveil_take_spare_packet(pktveil_loop_state& loop);

// Buffered packet of a frame still held back, or null.
pktveil_buffered_packet* pktveil_find_buffered_packet(pktveil_run_context& run, std::uint32_t packet_number);

// Reads and processes every record of the open input. 0 success; 1 a stage failed or a fatal
// diagnostic was emitted; 3 the input could not be read to its end; 15 a write failed.
[[nodiscard]] int pktveil_process_packets(pktveil_run_context& run, pktveil_writer* writer);

// Sanitizes the interface descriptions the reader has newly met (buffered packets first) and adds them
// to the writer when there is one whose format can carry them. False on the first failure, with
// *err / *err_info set.
[[nodiscard]] bool pktveil_process_new_idbs(pktveil_run_context& run, pktveil_writer* writer, int* err,
                                            std::string* err_info);

// Lets the oldest buffered packet leave the queue: finalized, sliced, shown as PDML (--pdml) and
// written (when there is a writer; a PDML-only run has none). 0 also when none is held; otherwise the
// run's failure status, the failure reported.
[[nodiscard]] int pktveil_flush_one_buffered_packet(pktveil_run_context& run, pktveil_writer* writer);

// Flushes until the queue is empty or a flush fails; 0 or the failing flush's status.
[[nodiscard]] int pktveil_flush_buffered_packets(pktveil_run_context& run, pktveil_writer* writer);

// True when `abbrev` is registered and the tree holds a record of it. The id must be one the loop
// primes (prime_fields or the loop's own names), which every caller in the loop guarantees.
[[nodiscard]] bool pktveil_tree_has_field(const epan_dissect* edt, const char* abbrev);

// Distinct "tcp.segment" frame numbers of the tree in tree order, then `current` unless 0 or listed.
std::vector<std::uint32_t> pktveil_collect_frame_numbers_for_abbrev(const epan_dissect* edt,
                                                                    std::uint32_t current);

// Same for the frame-number field `abbrev` ("tcp.segment", "ip.fragment", "ipv6.fragment",
// "sctp.fragment"; primed by the loop).
std::vector<std::uint32_t> pktveil_collect_frame_numbers_for_abbrev(const epan_dissect* edt, const char* abbrev,
                                                                    std::uint32_t current);

// Field abbreviations the loop looks up in every tree besides prime_fields; primed with them.
std::span<const char* const> pktveil_loop_tree_field_names();

// One RADIUS attribute value found by pktveil_walk_radius_attributes.
struct pktveil_radius_attribute {
    std::uint8_t type = 0;
    std::uint32_t value_start = 0;   // offset in the packet bytes
    std::uint32_t value_length = 0;
};

// Attributes of the RADIUS message at payload offset p of `bytes` (RFC 2865 section 5): header of
// 20 bytes, declared length at p + 2, attributes of type, length and value up to the message end.
// Stops at the first attribute that is shorter than 2 bytes or runs past the message.
std::vector<pktveil_radius_attribute> pktveil_walk_radius_attributes(std::span<const std::uint8_t> bytes,
                                                                     std::uint32_t p);
