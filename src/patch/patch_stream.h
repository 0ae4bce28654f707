#pragma once
// Cross-segment patching: a value the engine shows in reassembled data (TCP segments, IPv4 or IPv6
// fragments, SCTP fragments) is written piece by piece where its bytes travel: in the current packet
// and in earlier packets still held back. Packets already written out cannot be reached.
//
// Every writer takes a replacement of the original's length and keeps the edit bookkeeping: the current
// packet through the whole edit sequence, a held-back packet by its edit records, `modified` flag and
// modified_frames (its checksums are repaired when it is written out).

#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/packet_context.h"
#include "platform/field_tree.h"

// What carries the pieces of a reassembly: TCP segments ("tcp.segment"), IPv4 or IPv6 fragments
// ("ip.fragment", "ipv6.fragment"; the datagram from its transport header on) or SCTP DATA chunk
// fragments ("sctp.fragment"; the user data).
enum class pktveil_reassembly_kind { tcp, ipv4, ipv6, sctp };

// One packet of a reassembly: the stretch [start, start + length) of its bytes carrying reassembled data.
struct pktveil_reassembly_piece {
    std::uint32_t frame = 0;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};

// The packets of the reassembly the current packet completes that are still within reach, in the
// order their data is laid out (frame order, IP fragments by fragment offset); packets without
// reassembled data are left out.
[[nodiscard]] std::vector<pktveil_reassembly_piece> pktveil_reassembly_pieces(pktveil_packet_context& packet,
                                                                              pktveil_reassembly_kind kind);

// Writes `piece` at offset `at` of frame `frame`: the current packet with the whole edit sequence, a
// held-back packet by its edit records, `modified` flag and modified_frames. True also when the bytes
// already equal the piece (*wrote tells whether a byte changed); false when the frame is no longer held
// or the piece does not fit in it.
[[nodiscard]] bool pktveil_write_piece_into_frame(pktveil_packet_context& packet, std::uint32_t frame,
                                                  std::uint32_t at, std::span<const std::uint8_t> piece,
                                                  const char* field, bool* wrote);

// Writes `replacement` at `stream_offset` of the TCP payloads of the current reassembly laid end to
// end. False with fewer than two segments holding payload, or a stream too short for the span.
[[nodiscard]] bool pktveil_patch_tcp_stream_span_across_segments(pktveil_packet_context& packet,
                                                                 std::uint64_t stream_offset,
                                                                 std::span<const std::uint8_t> replacement,
                                                                 const char* field);

// Finds `original` in the reassembly's payloads laid end to end (fragments in fragment-offset order;
// the first occurrence) and writes `replacement` over it, each packet taking its piece. True when a
// byte changed; false with fewer than two packets within reach or when the original is not there.
[[nodiscard]] bool pktveil_patch_bytes_across_tcp_segments(pktveil_packet_context& packet,
                                                           std::span<const std::uint8_t> original,
                                                           std::span<const std::uint8_t> replacement,
                                                           const char* field);
[[nodiscard]] bool pktveil_patch_bytes_across_ipv4_fragments(pktveil_packet_context& packet,
                                                             std::span<const std::uint8_t> original,
                                                             std::span<const std::uint8_t> replacement,
                                                             const char* field);
[[nodiscard]] bool pktveil_patch_bytes_across_ipv6_fragments(pktveil_packet_context& packet,
                                                             std::span<const std::uint8_t> original,
                                                             std::span<const std::uint8_t> replacement,
                                                             const char* field);
[[nodiscard]] bool pktveil_patch_bytes_across_sctp_fragments(pktveil_packet_context& packet,
                                                             std::span<const std::uint8_t> original,
                                                             std::span<const std::uint8_t> replacement,
                                                             const char* field);

// Places the field exactly: finds its whole data source inside the TCP payloads laid end to end and
// writes at that position plus the field's start, provided the bytes there are the field's value.
[[nodiscard]] bool pktveil_patch_reassembled_tvb_span_across_tcp_segments(pktveil_packet_context& packet,
                                                                          const pktveil_field_view& field,
                                                                          std::span<const std::uint8_t> replacement);

// The writers in turn, first success wins: the exact reassembled span (with a field), then the bytes
// across TCP segments, IPv4 fragments, IPv6 fragments and SCTP fragments. A value whose replacement
// already stands where the original no longer is counts as placed (*changed false): the engine shows
// some values under several names. Debug record AUTHORITATIVE_STREAM_PATCH tells which writer succeeded.
[[nodiscard]] bool pktveil_patch_authoritative_bytes_across_backing_streams(
    pktveil_packet_context& packet, const pktveil_field_view* field, std::span<const std::uint8_t> original,
    std::span<const std::uint8_t> replacement, bool* changed = nullptr);

// The current packet's reassembly as read: the pieces carried by its packets still held back (and by
// itself), laid end to end, from the bytes as read. Empty with fewer than two packets carrying a piece,
// or for fragments that do not lie end to end from offset 0. Rewriters work on a copy and hand it to
// pktveil_write_reassembly_changes.
[[nodiscard]] std::vector<std::uint8_t> pktveil_reassembly_as_read(pktveil_packet_context& packet,
                                                                   pktveil_reassembly_kind kind);

// Writes every run of bytes where `rewritten` differs from `as_read` (both from the call above) into the
// packets carrying them, current or held back. Comparing with the bytes as read, not with the packets
// as they stand, keeps what field rules already wrote where the rewriter left the original. False when
// the reassembly no longer matches `as_read`; *wrote tells whether a byte changed.
[[nodiscard]] bool pktveil_write_reassembly_changes(pktveil_packet_context& packet, pktveil_reassembly_kind kind,
                                                    std::span<const std::uint8_t> as_read,
                                                    std::span<const std::uint8_t> rewritten, const char* field,
                                                    bool* wrote);

// The transport checksum (TCP, UDP, ICMP, ICMPv6) of an IP datagram reassembled from fragments that
// are all within reach: recomputed over the fragments' data as they now stand and written into the
// first fragment, when it was right as read. Checksum repair of single packets cannot see it.
[[nodiscard]] bool pktveil_repair_reassembled_datagram_checksum(pktveil_packet_context& packet);
