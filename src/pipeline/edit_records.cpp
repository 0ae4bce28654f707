/*
 * Keeps two books on changed packet bytes: a sorted set of patched ranges per packet, and a ledger
 * of edit records per input file. A full edit runs through pktveil_apply_packet_edit, which drops
 * stale records, records the new one, copies the bytes and marks the range. The ledger owns
 * records, field names and byte copies, while the file-wide list and the per-packet lists only
 * borrow pointers, so adding or dropping a record must update both lists. Recording needs a run
 * that validates output, but range marking happens regardless.
 */
#include "pipeline/edit_records.h"

#include <algorithm>
#include <cstring>

#include "base/run_context.h"
#include "pipeline/byte_io.h"

namespace {

// Half-open spans [a, a + alen) and [b, b + blen) share a byte; computed wide so no sum overflows.
bool spans_overlap(std::int64_t a, std::int64_t alen, std::int64_t b, std::int64_t blen) {
    // Touching spans do not overlap: [4, 8) and [8, 10) fail on 8 < 8. An empty span strictly
    // inside the other does pass: a = 5, alen = 0 against [4, 7) gives 5 < 7 and 4 < 5. Callers
    // for which that matters test the lengths themselves.
    return a < b + blen && b < a + alen;
}

// Both written spans are non-empty and overlap.
bool written_spans_overlap(const pktveil_edit_record& x, const pktveil_edit_record& y) {
    return x.new_length > 0 && y.new_length > 0 &&
           spans_overlap(x.start, x.new_length, y.start, y.new_length);
}

// A record without a field name matches no prefix, not even an empty one.
bool field_has_prefix(const pktveil_edit_record& r, std::string_view prefix) {
    return r.field != nullptr && std::string_view(*r.field).starts_with(prefix);
}

// Null stands for no run, no ledger, a packet number past the table and an emptied list alike, so
// callers need a single test. The pointer goes stale once the outer table grows.
const std::vector<pktveil_edit_record*>* packet_list(const pktveil_run_context* run,
                                                     std::uint32_t packet_number) {
    if (run == nullptr || !run->edits) return nullptr;
    const auto& lists = run->edits->packet_edit_records;
    if (packet_number >= lists.size() || lists[packet_number].empty()) return nullptr;
    return &lists[packet_number];
}

// Removes the record at position i of the packet's list from both collections.
void drop_record(pktveil_edit_ledger& ledger, std::vector<pktveil_edit_record*>& list, std::size_t i) {
    pktveil_edit_record* dropped = list[i];
    // Only records before position i can have counted the dropped one, because overwritten_count
    // covers later writes. The counts must be corrected while the dropped record's span is still
    // readable.
    for (std::size_t j = 0; j < i; ++j) {
        pktveil_edit_record* earlier = list[j];
        if (earlier->overwritten_count > 0 && written_spans_overlap(*earlier, *dropped)) {
            --earlier->overwritten_count;
        }
    }
    // Erasing in place keeps recording order, which the counting loop above relies on.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));

    // Out of the file's list by moving the last record into the freed slot.
    auto& all = ledger.edit_records;
    const auto slot = static_cast<std::size_t>(dropped->index);
    if (slot >= all.size() || all[slot] != dropped) return;  // invariant broken: leave as is
    // With five records and slot 1 dropped, the record from slot 4 moves to slot 1 and gets index
    // 1. If the dropped record was itself the last, slot equals the new size and no index is
    // rewritten.
    all[slot] = all.back();
    all.pop_back();
    if (slot < all.size()) all[slot]->index = static_cast<int>(slot);
    ledger.spare.push_back(dropped);
}

// A record of the ledger's storage, as a new one.
pktveil_edit_record* new_record(pktveil_edit_ledger& ledger) {
    if (!ledger.spare.empty()) {
        pktveil_edit_record* r = ledger.spare.back();
        ledger.spare.pop_back();
        *r = pktveil_edit_record{};
        return r;
    }
    // Both counters start at 0, so the first call allocates: 0 * 2 is clamped to 16, then blocks
    // double up to 4096. Filled blocks are never resized, which keeps earlier record pointers
    // valid.
    if (ledger.last_block_used == ledger.last_block_size) {
        ledger.last_block_size = std::clamp<std::size_t>(ledger.last_block_size * 2, 16, 4096);
        ledger.blocks.push_back(std::make_unique<pktveil_edit_record[]>(ledger.last_block_size));
        ledger.last_block_used = 0;
    }
    return &ledger.blocks.back()[ledger.last_block_used++];
}

constexpr std::size_t kByteChunk = 64 * 1024;

// Room for n bytes in the ledger's byte store.
std::uint8_t* store_bytes(pktveil_edit_ledger& ledger, std::size_t n) {
    // The current chunk's free end is left untouched here, so small requests go on filling it
    // afterwards.
    if (n > kByteChunk) {  // a chunk of its own
        ledger.byte_chunks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(n));
        return ledger.byte_chunks.back().get();
    }
    // Whatever was left in the previous chunk stays unused; stored bytes never move, so records
    // can point straight at them.
    if (n > ledger.byte_chunk_free) {
        ledger.byte_chunks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kByteChunk));
        ledger.byte_next = ledger.byte_chunks.back().get();
        ledger.byte_chunk_free = kByteChunk;
    }
    std::uint8_t* at = ledger.byte_next;
    ledger.byte_next += n;
    ledger.byte_chunk_free -= n;
    return at;
}

}  // namespace

std::span<const std::uint8_t> pktveil_edit_original(const pktveil_edit_record& record) {
    if (record.bytes == nullptr || record.length <= 0) return {};
    return {record.bytes, static_cast<std::size_t>(record.length)};
}

std::span<const std::uint8_t> pktveil_edit_replacement(const pktveil_edit_record& record) {
    if (record.bytes == nullptr || record.new_length <= 0) return {};
    // The written bytes follow the replaced ones in the same allocation: with length 3 and
    // new_length 2 they are at offsets 3 and 4.
    return {record.bytes + std::max(record.length, 0), static_cast<std::size_t>(record.new_length)};
}

std::string pktveil_edit_original_hex(const pktveil_edit_record& record) {
    return pktveil_hex_lower(pktveil_edit_original(record));
}

std::string pktveil_edit_replacement_hex(const pktveil_edit_record& record) {
    return pktveil_hex_lower(pktveil_edit_replacement(record));
}

std::string pktveil_hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

bool pktveil_hex_decode(std::string_view hex, std::span<std::uint8_t> out) {
    if (hex.size() != out.size() * 2) return false;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        // A bad digit stops the decoding midway, so bytes before it have already been stored in
        // `out`.
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

void pktveil_patched_ranges_add(pktveil_patched_ranges& ranges, int start, int length) {
    // A range without bytes can never overlap anything, so it need not be kept.
    if (length <= 0) return;
    // The set stays sorted by start, then length, which the early exit in
    // pktveil_range_overlaps_patched depends on. Overlapping ranges are not merged; (10, 2) is
    // placed before (10, 4) and both remain.
    auto& v = ranges.ranges;
    const auto before = [](const pktveil_range& a, const pktveil_range& b) {
        return a.start != b.start ? a.start < b.start : a.length < b.length;
    };
    const pktveil_range r{start, length};
    const auto it = std::lower_bound(v.begin(), v.end(), r, before);
    if (it != v.end() && it->start == start && it->length == length) return;
    v.insert(it, r);
}

void pktveil_mark_range_patched(pktveil_packet_context& packet, int start, int length) {
    pktveil_patched_ranges_add(packet.patched_ranges, start, length);
}

bool pktveil_range_overlaps_patched(const pktveil_patched_ranges& ranges, int start, int length) {
    if (start < 0 || length <= 0) return false;
    const std::int64_t end = std::int64_t{start} + length;
    for (const pktveil_range& r : ranges.ranges) {
        if (r.start >= end) break;  // sorted by start: no later range can reach back
        if (r.length > 0 && spans_overlap(start, length, r.start, r.length)) return true;
    }
    return false;
}

void pktveil_record_edit_span_for_packet(pktveil_run_context* run, std::uint32_t packet_number,
                                         const char* field, int start, std::span<const std::uint8_t> original,
                                         std::span<const std::uint8_t> replacement) {
    if (run == nullptr || !run->validate_output || !run->edits) return;
    if (original.empty() && replacement.empty()) return;
    pktveil_edit_ledger& ledger = *run->edits;

    pktveil_edit_record* rec = new_record(ledger);
    rec->packet_number = packet_number;
    // The size before the push_back below is the slot this record will occupy.
    rec->index = static_cast<int>(ledger.edit_records.size());
    rec->start = start;
    rec->length = static_cast<int>(original.size());
    rec->new_length = static_cast<int>(replacement.size());
    if (field != nullptr) {
        const std::string_view name(field);
        auto it = ledger.field_names.find(name);
        if (it == ledger.field_names.end()) it = ledger.field_names.emplace(name).first;
        // Elements of an unordered_set keep their address when it rehashes, so this pointer holds
        // until the names are cleared.
        rec->field = &*it;
    }
    // Both texts are copied because the caller may overwrite the packet bytes behind `original`
    // right after this call.
    std::uint8_t* stored = store_bytes(ledger, original.size() + replacement.size());
    if (!original.empty()) std::memcpy(stored, original.data(), original.size());
    if (!replacement.empty()) std::memcpy(stored + original.size(), replacement.data(), replacement.size());
    rec->bytes = stored;

    pktveil_edit_record* added = rec;
    ledger.edit_records.push_back(rec);
    auto& lists = ledger.packet_edit_records;
    // Growth at least doubles the table: size 4 and packet 4 give max(5, 8) = 8. It must come
    // before `list` is bound, since resizing moves the inner vectors.
    if (packet_number >= lists.size()) lists.resize(std::max<std::size_t>(std::size_t{packet_number} + 1, lists.size() * 2));
    auto& list = lists[packet_number];
    if (list.empty()) list.reserve(8);  // most modified packets get a few edits: one allocation for them
    // Runs before the push_back so that the new record does not count itself.
    for (pktveil_edit_record* earlier : list) {
        if (written_spans_overlap(*earlier, *added)) ++earlier->overwritten_count;
    }
    list.push_back(added);
}

void pktveil_drop_overlapping_edit_records_for_packet(pktveil_run_context* run, std::uint32_t packet_number,
                                                      int start, int length) {
    if (run == nullptr || length <= 0 || !run->edits) return;
    pktveil_edit_ledger& ledger = *run->edits;
    if (packet_number >= ledger.packet_edit_records.size()) return;
    auto& list = ledger.packet_edit_records[packet_number];
    // Walks backwards because drop_record erases at i, which shifts only entries already visited.
    for (std::size_t i = list.size(); i-- > 0;) {
        const pktveil_edit_record& r = *list[i];
        // A record that wrote no bytes is dropped too when its start lies strictly inside the
        // range.
        if (spans_overlap(r.start, r.new_length, start, length)) drop_record(ledger, list, i);
    }
}

unsigned pktveil_count_packet_edit_field_prefix(const pktveil_run_context* run, std::uint32_t packet_number,
                                                std::string_view prefix) {
    const auto* list = packet_list(run, packet_number);
    if (list == nullptr) return 0;
    unsigned n = 0;
    for (const pktveil_edit_record* r : *list) {
        if (field_has_prefix(*r, prefix)) ++n;
    }
    return n;
}

bool pktveil_packet_edit_field_prefix_overlaps(const pktveil_run_context* run, std::uint32_t packet_number,
                                               std::string_view prefix, int start, int length) {
    if (run == nullptr || start < 0 || length <= 0) return false;
    const auto* list = packet_list(run, packet_number);
    if (list == nullptr) return false;
    for (const pktveil_edit_record* r : *list) {
        // Unlike the dropping loop, records that wrote nothing are skipped here.
        if (field_has_prefix(*r, prefix) && r->start >= 0 && r->new_length > 0 &&
            spans_overlap(r->start, r->new_length, start, length)) {
            return true;
        }
    }
    return false;
}

std::span<pktveil_edit_record* const> pktveil_packet_edit_records(const pktveil_run_context* run,
                                                                  std::uint32_t packet_number) {
    const auto* list = packet_list(run, packet_number);
    if (list == nullptr) return {};
    // The view borrows the packet's list, so adding or dropping records can invalidate it.
    return {list->data(), list->size()};
}

void pktveil_edit_ledger_clear(pktveil_edit_ledger& ledger) {
    ledger.packet_edit_records.clear();
    ledger.edit_records.clear();
    ledger.spare.clear();
    ledger.blocks.clear();
    ledger.field_names.clear();
    // Zeroing both sizes makes the next new_record allocate a fresh block; otherwise it would
    // index into the freed ones. The byte counters below do the same for store_bytes.
    ledger.last_block_size = 0;
    ledger.last_block_used = 0;
    ledger.byte_chunks.clear();
    ledger.byte_next = nullptr;
    ledger.byte_chunk_free = 0;
}

bool pktveil_apply_packet_edit(pktveil_packet_context& packet, const char* field, int start,
                               std::span<const std::uint8_t> replacement) {
    if (packet.data == nullptr || start < 0 ||
        !pktveil_range_fits(packet.len, static_cast<std::size_t>(start), replacement.size())) {
        return false;
    }
    const int length = static_cast<int>(replacement.size());
    // An empty replacement succeeds without a record, a range or the `modified` flag.
    if (length == 0) return true;
    std::uint8_t* at = packet.data + start;
    // Dropping has to precede recording, because the new record covers this very range and would
    // be removed with the old ones.
    pktveil_drop_overlapping_edit_records_for_packet(packet.run, packet.packet_number, start, length);
    // `at` still holds the old bytes at this point; recording after the copy would store the
    // replacement as the original.
    pktveil_record_edit_span_for_packet(packet.run, packet.packet_number, field, start,
                                        {at, replacement.size()}, replacement);
    std::memcpy(at, replacement.data(), replacement.size());
    pktveil_mark_range_patched(packet, start, length);
    packet.modified = 1;
    return true;
}
