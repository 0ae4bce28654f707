#pragma once
// The two ledgers every byte writer keeps: the packet's patched ranges (so later writers leave
// rewritten bytes alone) and the file's edit records (replayed by output validation).
//
// Edit sequence, kept by every writer that changes packet bytes (pktveil_apply_packet_edit does it):
//   1. drop the packet's edit records overlapping the target range (its original length);
//   2. record the edit with the bytes still in place as the original bytes;
//   3. copy the new bytes in;  4. mark the range patched;  5. set `modified`.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mapping/text_table.h"
#include "pipeline/packet_context.h"

struct pktveil_run_context;

// One recorded write.
struct pktveil_edit_record {
    std::uint32_t packet_number = 0;
    int index = 0;                     // position in the ledger's edit_records; kept true on removal
    int overwritten_count = 0;         // later records of the packet whose written span overlaps this one's
    int start = 0;                     // offset of the write in the working bytes
    int length = 0;                    // original bytes replaced
    int new_length = 0;                // bytes written
    const std::string* field = nullptr;  // field or pseudo-field name (the ledger's copy); null when none was given
    // The `length` replaced bytes followed by the `new_length` written ones, in the ledger's byte store
    // (null: not recorded, and the record cannot be checked). Their hexadecimal texts are built only
    // where a report needs them (pktveil_edit_original_hex).
    const std::uint8_t* bytes = nullptr;
};

// Edit records of the current input file (run context `edits`).
struct pktveil_edit_ledger {
    std::vector<pktveil_edit_record*> edit_records;  // recording order (a dropped one's slot takes the last)
    // Indexed by packet number: that packet's records in recording order (borrowed). Packet numbers
    // run from 1 through the file, and a validated run of millions of packets paid more for a hash
    // map's nodes and rehashing than for the records themselves.
    std::vector<std::vector<pktveil_edit_record*>> packet_edit_records;
    // The records' storage: blocks of growing size, so that a validated run of millions of edits
    // does not allocate once per edit; dropped records are reused.
    std::vector<std::unique_ptr<pktveil_edit_record[]>> blocks;
    std::size_t last_block_size = 0;
    std::size_t last_block_used = 0;
    std::vector<pktveil_edit_record*> spare;
    // One copy of each field name the records point to: a name per record was most of a record's size.
    std::unordered_set<std::string, pktveil_text_key_hash, std::equal_to<>> field_names;
    // The records' bytes, packed into chunks (a dropped record's bytes stay until the ledger is cleared).
    std::vector<std::unique_ptr<std::uint8_t[]>> byte_chunks;
    std::uint8_t* byte_next = nullptr;  // the unused end of the current chunk
    std::size_t byte_chunk_free = 0;
};

// ---- Patched ranges ----

// Adds [start, start + length) to the packet's patched ranges; an existing identical range is kept once.
void pktveil_mark_range_patched(pktveil_packet_context& packet, int start, int length);

// Adds a range to a patched-range set (the operation behind pktveil_mark_range_patched).
void pktveil_patched_ranges_add(pktveil_patched_ranges& ranges, int start, int length);

// Whether [start, start + length) touches a patched range; false for start < 0 or length <= 0.
[[nodiscard]] bool pktveil_range_overlaps_patched(const pktveil_patched_ranges& ranges, int start,
                                                  int length);

// ---- Edit records ----

// Appends an edit record when the run validates output and (length > 0 or new_length != 0);
// `original` holds the `length` replaced bytes, `replacement` the new_length written ones.
void pktveil_record_edit_span_for_packet(pktveil_run_context* run, std::uint32_t packet_number,
                                         const char* field, int start, std::span<const std::uint8_t> original,
                                         std::span<const std::uint8_t> replacement);

// Removes the packet's records whose written span overlaps [start, start + length).
void pktveil_drop_overlapping_edit_records_for_packet(pktveil_run_context* run, std::uint32_t packet_number,
                                                      int start, int length);

// Number of the packet's records whose field starts with `prefix` (0 when it has none).
[[nodiscard]] unsigned pktveil_count_packet_edit_field_prefix(const pktveil_run_context* run,
                                                              std::uint32_t packet_number,
                                                              std::string_view prefix);

// Whether a record of the packet whose field starts with `prefix` overlaps [start, start + length).
[[nodiscard]] bool pktveil_packet_edit_field_prefix_overlaps(const pktveil_run_context* run,
                                                             std::uint32_t packet_number,
                                                             std::string_view prefix, int start, int length);

// The packet's records in recording order; empty when it has none.
[[nodiscard]] std::span<pktveil_edit_record* const> pktveil_packet_edit_records(
    const pktveil_run_context* run, std::uint32_t packet_number);

// Empties the ledger (start of every input file).
void pktveil_edit_ledger_clear(pktveil_edit_ledger& ledger);

// ---- The whole edit sequence ----

// Writes `replacement` over [start, start + replacement.size()) of the packet's working bytes
// following the edit sequence, recording the edit under `field`. False (nothing written) when the
// range does not lie in the packet.
[[nodiscard]] bool pktveil_apply_packet_edit(pktveil_packet_context& packet, const char* field, int start,
                                             std::span<const std::uint8_t> replacement);

// The bytes a record replaced and the bytes it wrote; empty when the record holds none.
[[nodiscard]] std::span<const std::uint8_t> pktveil_edit_original(const pktveil_edit_record& record);
[[nodiscard]] std::span<const std::uint8_t> pktveil_edit_replacement(const pktveil_edit_record& record);

// The same as lower-case hexadecimal texts, two digits per byte.
[[nodiscard]] std::string pktveil_edit_original_hex(const pktveil_edit_record& record);
[[nodiscard]] std::string pktveil_edit_replacement_hex(const pktveil_edit_record& record);

// Lower-case hexadecimal of bytes, two digits per byte.
[[nodiscard]] std::string pktveil_hex_lower(std::span<const std::uint8_t> bytes);

// Bytes of a hexadecimal text (either case) of exactly 2 * out.size() digits; false otherwise.
[[nodiscard]] bool pktveil_hex_decode(std::string_view hex, std::span<std::uint8_t> out);
