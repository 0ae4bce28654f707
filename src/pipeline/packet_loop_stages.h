#pragma once
// The stages of other subsystems the packet loop calls, in one place: field dispatch, payload
// recognisers and rewriters, checksum repair, payload slicing and the transport-only marker. Payload
// rewriters whose subsystem is not part of this build are not run: their switches are refused by the
// rules loader or stay off.

#include <cstdint>

struct pktveil_run_context;
struct pktveil_packet_context;
struct pktveil_buffered_packet;
struct pktveil_record;
struct pktveil_field_view;
struct epan_dissect;

// Hands one field record to the field dispatch.
void pktveil_loop_dispatch_field(pktveil_packet_context& pkt, const pktveil_field_view& field);

// Payload recognisers run on every packet context the loop builds (RADIUS always, Diameter only
// when a Diameter rewrite is switched on).
void pktveil_loop_recognise_payload(pktveil_packet_context& pkt);

// Offset of the transport payload of the packet's working bytes; false when there is none.
[[nodiscard]] bool pktveil_loop_transport_payload_offset(const pktveil_packet_context& pkt, std::uint32_t* out);

// True when a dissected layer lies above the transport.
[[nodiscard]] bool pktveil_loop_has_upper_layer(const epan_dissect* edt);

// Checksum repair of a modified packet; false when a header broken by rewriting was reported.
[[nodiscard]] bool pktveil_loop_repair_checksums(pktveil_packet_context& pkt);

// Last restorations and checksum repair of a modified packet leaving the queue.
[[nodiscard]] bool pktveil_loop_finalize_flushed_packet(pktveil_packet_context& pkt);

// A packet context over a held-back packet's stored bytes, with its bytes as read, modified flag and
// the two loop flags it keeps.
void pktveil_loop_buffered_context(pktveil_run_context& run, pktveil_buffered_packet& bp, pktveil_packet_context& pkt);

// Replaces the transport payload of a held-back packet by the sanitized marker and repairs it.
[[nodiscard]] bool pktveil_loop_mark_transport_only(pktveil_run_context& run, pktveil_buffered_packet& bp);

// The unsupported-payload policy on a record about to be written.
[[nodiscard]] bool pktveil_loop_apply_payload_policy(pktveil_run_context& run, pktveil_record& rec);
