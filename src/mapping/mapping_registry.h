#pragma once
// Registry of every original-to-pseudonym mapping, the per-family counters and the mapping report.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mapping/text_table.h"

struct pktveil_run_context;

// String-keyed map looked up by string_view without building a string.
template <class V>
using pktveil_string_map = std::unordered_map<std::string, V, pktveil_text_key_hash, std::equal_to<>>;

// A name (field abbreviation or processing stage) and how often a mapping was applied under it.
struct pktveil_map_counter {
    std::string name;
    std::uint64_t count = 0;
};

// Counters in first-seen order with a lookup by name.
struct pktveil_map_counters {
    std::vector<pktveil_map_counter> list;
    pktveil_string_map<std::size_t> index;
};

// One distinct (type, transform, family, original, pseudonym) mapping.
struct pktveil_map_entry {
    std::string type;
    std::string family;
    std::optional<std::string> transform;
    std::string original;
    std::string anonymized;
    std::uint64_t count = 0;
    pktveil_map_counters fields;   // field abbreviations where it was applied
    pktveil_map_counters sources;  // "structured" or "payload-postprocess"
};

// A slot of the entry index: the hash of the entry's five texts, and the entry (null: free).
struct pktveil_map_event_slot {
    std::uint64_t hash = 0;
    pktveil_map_entry* entry = nullptr;
};

// A slot of the set of byte-keyed rewrites already recorded: a tag telling the value kinds apart, the
// original and the pseudonym side by side (2 * length bytes; length 0: free), and their hash.
struct pktveil_map_bytes_slot {
    std::uint64_t hash = 0;
    std::uint8_t tag = 0;
    std::uint8_t length = 0;
    std::array<std::uint8_t, 32> bytes{};
};

// Kept for the whole process (shared by all files of --batch-coherent).
struct pktveil_mapping_registry {
    std::vector<std::unique_ptr<pktveil_map_entry>> map_entries;  // first-seen order
    // Open addressing over the entries (a power of two, at most half full): every rewrite looks its
    // mapping up, and a flat table of hashes costs one memory access where a node-based map with
    // keys built per event cost several.
    std::vector<pktveil_map_event_slot> map_event_slots;
    pktveil_text_table<std::uint64_t> family_counters;  // family -> next counter
    // Binary rewrites (addresses) already recorded, by their bytes: without the mapping report's
    // counts a repeated one adds nothing, and rendering its texts and finding its entry was most of
    // what recording cost (open addressing, a power of two, at most half full).
    std::vector<pktveil_map_bytes_slot> recorded_bytes;
    std::size_t recorded_bytes_count = 0;
};

// True when rewrites are recorded: for the mapping report (--map-out), the leak-check filter
// (--display-filter) or the byte audit of --paranoid, which searches the output for every original.
[[nodiscard]] bool pktveil_map_events_recorded(const pktveil_run_context& run);

// Reports one rewrite (the call every patcher makes): recorded only with --map-out, --display-filter or
// the byte audit of --paranoid, when both texts are present and differ; type and family are both
// `family`. The stage is "payload-postprocess" for fields under "payload.force.generic" or
// "payload.transport-only", else "structured".
void pktveil_record_reverse_map(pktveil_run_context& run, const char* family, const char* field,
                                const char* transform, const char* original, const char* pseudonym);

// Byte-keyed rewrites: `tag` names the value kind (its family, type and transform), original and
// pseudonym are at most 16 bytes each and their texts follow from them. True when the rewrite need not
// be recorded: counts are not kept (no mapping report) and the same rewrite was noted before.
[[nodiscard]] bool pktveil_map_bytes_recorded(const pktveil_run_context& run, std::uint8_t tag,
                                              std::span<const std::uint8_t> original,
                                              std::span<const std::uint8_t> pseudonym);
// Notes a byte-keyed rewrite as recorded (after pktveil_record_reverse_map took its texts).
void pktveil_map_bytes_note(pktveil_run_context& run, std::uint8_t tag, std::span<const std::uint8_t> original,
                            std::span<const std::uint8_t> pseudonym);

// Finds or creates the entry of (type, transform, family, original, pseudonym) and counts one
// application under the field and the stage; a null type is the family's report type.
void pktveil_record_map_event(pktveil_run_context& run, const char* type, const char* family,
                              const char* field, const char* transform, const char* stage,
                              std::string_view original, std::string_view pseudonym);

// Adds one to the counter called `name`, creating it on first use; empty or null names are not counted.
void pktveil_map_counter_increment(pktveil_map_counters& counters, const char* name);

// The family's current counter (1 when it has none); the stored counter becomes that value plus one.
[[nodiscard]] std::uint64_t pktveil_next_counter(pktveil_run_context& run, std::string_view family);

// Writes the mapping report into the run's temporary for map_out_path when that is set (it reaches
// the path with the run's commit, app/run_outputs.h). False after MAP_WRITE_FAILED: the temporary
// could not be made or written.
[[nodiscard]] bool pktveil_write_reverse_map(pktveil_run_context& run);
