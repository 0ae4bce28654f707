// Mapping registry: one entry per distinct mapping with its counts, and the mapping report.
#include "mapping/mapping_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/run_outputs.h"
#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/text_pseudonym.h"
#include "platform/json_writer.h"

namespace {

// A null string has no prefix, so an optional field name can be passed in unchecked.
bool starts_with(const char* s, std::string_view prefix) {
    return s != nullptr && std::string_view(s).starts_with(prefix);
}

// The hash of an entry's five texts; the transform of an entry without one counts as "".
std::uint64_t event_hash(std::string_view type, std::string_view transform, std::string_view family,
                         std::string_view original, std::string_view pseudonym) {
    // Each text is hashed on its own and folded in by position, so the same bytes split
    // differently between two neighbouring texts, or two texts swapped, normally give another
    // hash. Equal hashes still prove nothing; find_slot compares the texts themselves.
    std::uint64_t h = 0;
    for (std::string_view part : {type, transform, family, original, pseudonym}) {
        h = (h ^ std::hash<std::string_view>{}(part)) * 0x9E3779B97F4A7C15u;
        // The multiplication carries differences only towards the high bits. The shift brings them
        // back down, which matters because find_slot takes the starting slot from the low bits.
        h ^= h >> 29;
    }
    return h;
}

bool entry_is(const pktveil_map_entry& e, std::string_view type, std::string_view transform, std::string_view family,
              std::string_view original, std::string_view pseudonym) {
    // An entry without a transform equals one recorded with "". The view over the transform may
    // point into a temporary string that lives only to the end of this expression, so the
    // comparison has to stay inside it.
    return e.original == original && e.anonymized == pseudonym && e.family == family && e.type == type &&
           std::string_view(e.transform ? *e.transform : std::string()) == transform;
}

// The slot of the entry with these texts, or the free slot where it belongs.
pktveil_map_event_slot& find_slot(std::vector<pktveil_map_event_slot>& slots, std::uint64_t hash,
                                  std::string_view type, std::string_view transform, std::string_view family,
                                  std::string_view original, std::string_view pseudonym) {
    // The mask replaces a modulo and is right only for a power-of-two size; an empty index would
    // make it all ones and the first access out of range. grow_index, run beforehand, ensures both
    // the size and the free slot that ends the probing.
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        pktveil_map_event_slot& slot = slots[i];
        if (slot.entry == nullptr) return slot;
        // Comparing the stored hash first spares the five text comparisons for nearly every
        // unrelated entry met while probing.
        if (slot.hash == hash && entry_is(*slot.entry, type, transform, family, original, pseudonym)) return slot;
    }
}

// Doubles the index (or makes its first 1,024 slots) once it would be more than half full.
void grow_index(pktveil_mapping_registry& reg) {
    // The test counts one entry more than there are, to leave room for the one about to be added.
    // With 1,024 slots, 511 entries still pass (512 * 2 = 1,024), while 512 entries give 1,026 and
    // double the index to 2,048. An empty index fails at once, since 2 > 0.
    if ((reg.map_entries.size() + 1) * 2 <= reg.map_event_slots.size()) return;
    std::vector<pktveil_map_event_slot> slots(std::max<std::size_t>(1024, reg.map_event_slots.size() * 2));
    const std::size_t mask = slots.size() - 1;
    for (const pktveil_map_event_slot& old : reg.map_event_slots) {
        if (old.entry == nullptr) continue;
        // The kept hash gives the new place without reading the texts again. The entries are
        // already distinct, so the first free slot will do.
        std::size_t i = old.hash & mask;
        while (slots[i].entry != nullptr) i = (i + 1) & mask;
        slots[i] = old;
    }
    reg.map_event_slots = std::move(slots);
}

// The slot of a byte-keyed rewrite, or the free slot where it belongs; `slots` is not empty.
pktveil_map_bytes_slot& find_bytes_slot(std::vector<pktveil_map_bytes_slot>& slots, std::uint64_t hash,
                                        std::uint8_t tag, std::span<const std::uint8_t> key) {
    // The size must be a power of two here as well, and at least one slot must be free or a search
    // for an unknown key would not end; pktveil_map_bytes_note keeps the table at most half full.
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        pktveil_map_bytes_slot& slot = slots[i];
        if (slot.length == 0) return slot;
        // A slot's length counts the original alone, while the key holds original and pseudonym,
        // hence the doubling: a 4-byte rewrite has length 4 and a key of 8 bytes.
        if (slot.hash == hash && slot.tag == tag && 2 * std::size_t{slot.length} == key.size() &&
            std::equal(key.begin(), key.end(), slot.bytes.begin())) {
            return slot;
        }
    }
}

// The key of a byte-keyed rewrite (original then pseudonym) and its hash; false when it does not fit.
bool bytes_key(std::uint8_t tag, std::span<const std::uint8_t> original, std::span<const std::uint8_t> pseudonym,
               std::array<std::uint8_t, 32>& key, std::uint64_t& hash) {
    // Both halves share the 32 bytes, so each can have at most 16. Empty input is refused because
    // length 0 marks a free slot. The two sizes must match, since a slot keeps only one length.
    if (original.empty() || original.size() != pseudonym.size() || original.size() > key.size() / 2) return false;
    std::copy(original.begin(), original.end(), key.begin());
    std::copy(pseudonym.begin(), pseudonym.end(), key.begin() + static_cast<std::ptrdiff_t>(original.size()));
    const std::string_view text(reinterpret_cast<const char*>(key.data()), 2 * original.size());
    // The tag moves equal bytes of different kinds to different starting slots; find_bytes_slot
    // still compares the tag itself.
    hash = std::hash<std::string_view>{}(text) ^ (std::uint64_t{tag} * 0x9E3779B97F4A7C15u);
    return true;
}

// Higher count first, then name in ascending byte order.
std::vector<const pktveil_map_counter*> sorted_counters(const pktveil_map_counters& counters) {
    // The pointers refer into the counter list, so they hold only until a name is added to it.
    std::vector<const pktveil_map_counter*> out;
    out.reserve(counters.list.size());
    for (const pktveil_map_counter& c : counters.list) out.push_back(&c);
    std::stable_sort(out.begin(), out.end(), [](const pktveil_map_counter* a, const pktveil_map_counter* b) {
        if (a->count != b->count) return a->count > b->count;
        return a->name < b->name;
    });
    return out;
}

// `member` is the key under which each name is written, "field" or "source" in the report.
void write_counters(pktveil_json_writer& w, const pktveil_map_counters& counters, std::string_view member) {
    pktveil_json_begin_array(w);
    for (const pktveil_map_counter* c : sorted_counters(counters)) {
        pktveil_json_begin_object(w);
        pktveil_json_member(w, member);
        pktveil_json_value_string(w, c->name);
        pktveil_json_member(w, "count");
        pktveil_json_value_u64(w, c->count);
        pktveil_json_end_object(w);
    }
    pktveil_json_end_array(w);
}

void write_report(pktveil_json_writer& w, const pktveil_run_context& run) {
    const pktveil_mapping_registry& reg = *run.mapping_registry;
    std::vector<const pktveil_map_entry*> entries;
    entries.reserve(reg.map_entries.size());
    std::uint64_t total = 0;
    for (const auto& e : reg.map_entries) {
        entries.push_back(e.get());
        total += e->count;
    }
    // Entries equal in all four keys can still differ in family or transform. The stable sort
    // leaves those in the order they were first recorded, so the report's order depends only on
    // the order of the events.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const pktveil_map_entry* a, const pktveil_map_entry* b) {
                         if (a->count != b->count) return a->count > b->count;
                         if (a->type != b->type) return a->type < b->type;
                         if (a->original != b->original) return a->original < b->original;
                         return a->anonymized < b->anonymized;
                     });

    pktveil_json_begin_object(w);
    pktveil_json_member(w, "version");
    pktveil_json_value_u64(w, 2);
    pktveil_json_member(w, "summary");
    pktveil_json_begin_object(w);
    pktveil_json_member(w, "unique_replacements");
    // This counts entries, so one original and pseudonym pair recorded under two families counts
    // twice.
    pktveil_json_value_u64(w, entries.size());
    pktveil_json_member(w, "total_occurrences");
    pktveil_json_value_u64(w, total);
    pktveil_json_member(w, "packets_modified");
    pktveil_json_value_u64(w, run.counters.packets_modified);
    pktveil_json_end_object(w);
    pktveil_json_member(w, "replacements");
    pktveil_json_begin_array(w);
    for (const pktveil_map_entry* e : entries) {
        pktveil_json_begin_object(w);
        pktveil_json_member(w, "type");
        pktveil_json_value_string(w, e->type);
        pktveil_json_member(w, "family");
        pktveil_json_value_string(w, e->family);
        pktveil_json_member(w, "transform");
        pktveil_json_value_string_or_null(w, e->transform ? e->transform->c_str() : nullptr);
        pktveil_json_member(w, "original");
        pktveil_json_value_string(w, e->original);
        pktveil_json_member(w, "anonymized");
        pktveil_json_value_string(w, e->anonymized);
        pktveil_json_member(w, "total_occurrences");
        pktveil_json_value_u64(w, e->count);
        pktveil_json_member(w, "fields");
        write_counters(w, e->fields, "field");
        pktveil_json_member(w, "sources");
        write_counters(w, e->sources, "source");
        pktveil_json_end_object(w);
    }
    pktveil_json_end_array(w);
    pktveil_json_end_object(w);
}

}  // namespace

// Counts one more occurrence of `name`. A missing or empty name is skipped, so the field counts of
// an entry can add up to less than its total.
void pktveil_map_counter_increment(pktveil_map_counters& counters, const char* name) {
    if (name == nullptr || name[0] == '\0') return;
    auto it = counters.index.find(std::string_view(name));
    if (it == counters.index.end()) {
        // The index keeps the position in the list, not a pointer, because appending may move the
        // counters. The new counter starts at 0 and the increment below makes it 1.
        counters.list.push_back(pktveil_map_counter{name, 0});
        it = counters.index.emplace(name, counters.list.size() - 1).first;
    }
    ++counters.list[it->second].count;
}

// Finds or creates the entry for these five texts, then counts the event under its field and
// stage. The field and stage are not part of the entry's identity: the same rewrite seen in two
// fields is one entry with two field counters.
void pktveil_record_map_event(pktveil_run_context& run, const char* type_or_null, const char* family,
                              const char* field, const char* transform, const char* stage,
                              std::string_view original, std::string_view pseudonym) {
    pktveil_mapping_registry& reg = *run.mapping_registry;
    const std::string_view family_text = family != nullptr ? family : "";
    // Without an explicit type, the type is derived from the family, where a null family counts as
    // "".
    const std::string_view type = type_or_null != nullptr
                                      ? std::string_view(type_or_null)
                                      : std::string_view(pktveil_map_type_for_family(family_text));
    const std::string_view transform_text = transform != nullptr ? transform : "";
    const std::uint64_t hash = event_hash(type, transform_text, family_text, original, pseudonym);
    // Growth must come before the search, because it replaces the slot vector and would leave a
    // slot reference found earlier dangling.
    grow_index(reg);
    pktveil_map_event_slot& slot =
        find_slot(reg.map_event_slots, hash, type, transform_text, family_text, original, pseudonym);
    if (slot.entry == nullptr) {
        auto created = std::make_unique<pktveil_map_entry>();
        created->type = type;
        created->family = family_text;
        // The transform stays unset when null, so the report can write null instead of an empty
        // string. For events differing only in that, the first one recorded decides.
        if (transform != nullptr) created->transform = transform;
        created->original = original;
        created->anonymized = pseudonym;
        // The slot's raw pointer stays good when ownership moves into map_entries and when that
        // vector grows, since the entry itself stays where it was allocated.
        slot = {hash, created.get()};
        reg.map_entries.push_back(std::move(created));
    }
    pktveil_map_entry* entry = slot.entry;
    // The counts are for the mapping report alone; the leak-check filter and the byte audit need only
    // the distinct values, and counting under every rewrite is a measurable part of --paranoid.
    if (!run.map_out_path) return;
    ++entry->count;
    pktveil_map_counter_increment(entry->fields, field);
    pktveil_map_counter_increment(entry->sources, stage);
}

// Tells whether this exact rewrite was already noted under `tag`. False can also mean that the
// pair does not fit a key or that nothing may be skipped, so it is no proof that the rewrite is
// new.
bool pktveil_map_bytes_recorded(const pktveil_run_context& run, std::uint8_t tag, std::span<const std::uint8_t> original,
                                std::span<const std::uint8_t> pseudonym) {
    if (run.map_out_path) return false;  // every rewrite counts in the mapping report
    std::vector<pktveil_map_bytes_slot>& slots = run.mapping_registry->recorded_bytes;
    std::array<std::uint8_t, 32> key{};
    std::uint64_t hash = 0;
    // The emptiness test comes first because find_bytes_slot needs a table with slots.
    if (slots.empty() || !bytes_key(tag, original, pseudonym, key, hash)) return false;
    return find_bytes_slot(slots, hash, tag, std::span(key).first(2 * original.size())).length != 0;
}

// Remembers a rewrite for pktveil_map_bytes_recorded. It creates no map entry, and a pair that
// bytes_key refuses is silently left out.
void pktveil_map_bytes_note(pktveil_run_context& run, std::uint8_t tag, std::span<const std::uint8_t> original,
                            std::span<const std::uint8_t> pseudonym) {
    pktveil_mapping_registry& reg = *run.mapping_registry;
    std::array<std::uint8_t, 32> key{};
    std::uint64_t hash = 0;
    if (!bytes_key(tag, original, pseudonym, key, hash)) return;
    // Keeps the table at most half full: with 512 keys in 1,024 slots, the next call doubles it to
    // 2,048. The test runs before the search, so even a repeated key can trigger the growth.
    if ((reg.recorded_bytes_count + 1) * 2 > reg.recorded_bytes.size()) {
        std::vector<pktveil_map_bytes_slot> grown(std::max<std::size_t>(1024, reg.recorded_bytes.size() * 2));
        for (const pktveil_map_bytes_slot& old : reg.recorded_bytes) {
            if (old.length == 0) continue;
            // The keys being moved are distinct, so the search in the new table ends at a free
            // slot, which takes the old one whole.
            find_bytes_slot(grown, old.hash, old.tag, std::span(old.bytes).first(2 * std::size_t{old.length})) = old;
        }
        reg.recorded_bytes = std::move(grown);
    }
    const std::span<const std::uint8_t> k = std::span(key).first(2 * original.size());
    pktveil_map_bytes_slot& slot = find_bytes_slot(reg.recorded_bytes, hash, tag, k);
    if (slot.length != 0) return;
    slot.hash = hash;
    slot.tag = tag;
    slot.length = static_cast<std::uint8_t>(original.size());
    slot.bytes = key;
    ++reg.recorded_bytes_count;
}

// Any one of the three settings needs the entries. pktveil_record_map_event does not ask this
// itself and would add an entry regardless.
bool pktveil_map_events_recorded(const pktveil_run_context& run) {
    return run.map_out_path || run.display_filter || run.audit_output;
}

void pktveil_record_reverse_map(pktveil_run_context& run, const char* family, const char* field,
                                const char* transform, const char* original, const char* pseudonym) {
    if (!pktveil_map_events_recorded(run)) return;
    // A value that came out unchanged is no replacement and gets no entry.
    if (original == nullptr || pseudonym == nullptr || std::strcmp(original, pseudonym) == 0) return;
    // The stage follows from the field name's prefix: "payload.force.generic" with any ending
    // gives "payload-postprocess", while other names and a null field give "structured".
    const char* stage =
        starts_with(field, "payload.force.generic") || starts_with(field, "payload.transport-only")
            ? "payload-postprocess"
            : "structured";
    // The family serves as the type too; when it is null, the type is derived from the empty
    // family.
    pktveil_record_map_event(run, family, family, field, transform, stage, original, pseudonym);
}

std::uint64_t pktveil_next_counter(pktveil_run_context& run, std::string_view family) {
    // An existing counter is left as it is and a new one starts at 1, so each family gets 1, 2, 3
    // and so on, independent of the others.
    std::uint64_t& counter = run.mapping_registry->family_counters.try_emplace(family, 1U).first->second;
    const std::uint64_t value = counter;
    counter = value + 1;
    return value;
}

bool pktveil_write_reverse_map(pktveil_run_context& run) {
    // No report was asked for, which counts as success.
    if (!run.map_out_path) return true;
    int err = 0;
    std::FILE* out = pktveil_run_output_stream(run, pktveil_run_output_kind::map, &err);
    if (out == nullptr) {
        pktveil_diag_emit(run, PKTVEIL_SEV_ERROR, "MAP_WRITE_FAILED", 0, nullptr, -1, -1,
                          "Failed to open reverse-map output.");
        return false;
    }
    {
        // The block ends the writer's life before the stream is flushed and tested for errors.
        pktveil_json_writer w = pktveil_json_writer_to_file(out);
        write_report(w, run);
        (void)pktveil_json_finish(w);
    }
    // A full disk must not pass for a complete report; the commit checks the rest of the way down.
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        pktveil_diag_emit(run, PKTVEIL_SEV_ERROR, "MAP_WRITE_FAILED", 0, nullptr, -1, -1,
                          "Failed to write reverse-map output.");
        return false;
    }
    return true;
}
