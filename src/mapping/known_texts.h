#pragma once
// Printable strings met in the inputs ("known raw texts"), kept as 64-bit fingerprints within a fixed
// memory budget: exactly while they fit, then in a filter that can answer "known" for a text never
// seen (a pseudonym candidate is then redrawn) but never "unknown" for a text that was registered.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/file_chunks.h"
#include "platform/memory.h"

// Exact fingerprints take at most this many slots (8 bytes each, 16 MiB), the filter that replaces
// them this many bytes; while the one replaces the other both exist, so the set never holds more than
// 48 MiB.
inline constexpr std::size_t PKTVEIL_KNOWN_TEXT_EXACT_SLOTS = std::size_t{1} << 21;
inline constexpr std::size_t PKTVEIL_KNOWN_TEXT_FILTER_BYTES = std::size_t{32} << 20;

// The set of known texts. Open addressing over fingerprints (0 marks an empty slot) until that would
// need more than `exact_slot_limit` slots; from then on a blocked Bloom filter of `filter_bytes` (each
// fingerprint sets 7 bits of one 64-byte block). The limits are fields so that tests can make them
// small; both must be powers of two, the filter at least one block.
struct pktveil_known_text_set {
    pktveil_zeroed_words slots;               // slot_count fingerprint slots, 0 marking an empty one
    std::size_t slot_count = 0;               // a power of two; 0 before the first add and once filtered
    std::size_t count = 0;                    // fingerprints added (distinct ones while exact)
    pktveil_zeroed_words filter;              // null while exact; 64-byte blocks
    std::size_t filter_words = 0;
    std::size_t exact_slot_limit = PKTVEIL_KNOWN_TEXT_EXACT_SLOTS;
    std::size_t filter_bytes = PKTVEIL_KNOWN_TEXT_FILTER_BYTES;
};

// Adds a non-empty string; empty strings are never registered.
void pktveil_known_text_add(pktveil_known_text_set& set, std::string_view text);
// Adds the fingerprints a batching scanner gathered (pktveil_raw_text_scanner::batch), in order.
void pktveil_known_text_add_fingerprints(pktveil_known_text_set& set, std::span<const std::uint64_t> fingerprints);
// True when the string was registered; also true, rarely, for one that was not (a 64-bit fingerprint
// collision while exact, a filter false positive after).
bool pktveil_known_text_contains(const pktveil_known_text_set& set, std::string_view text);
// An empty set with the limits of `set`.
pktveil_known_text_set pktveil_known_text_set_like(const pktveil_known_text_set& set);
// Adds every text of `from` (made by pktveil_known_text_set_like from `into` or its like) to `into`.
// Afterwards `into` answers as if the texts had been added to it one by one; only `count`, which then
// also counts repeats, may differ once the filter is in use.
void pktveil_known_text_merge(pktveil_known_text_set& into, pktveil_known_text_set&& from);
// True once the set has left exact fingerprints for the filter.
bool pktveil_known_text_is_filtered(const pktveil_known_text_set& set);
// Bytes the set holds now (slots and filter).
std::size_t pktveil_known_text_memory(const pktveil_known_text_set& set);

// Registers one printable run: the whole run when 4 to 512 bytes long, then every token of 4 to 512
// bytes between white space and the separators " ' ( ) , ; < > [ ] { }.
void pktveil_register_raw_text_tokens_from_run(pktveil_known_text_set& set, const std::uint8_t* bytes,
                                               std::size_t length);

// Incremental splitter of a byte stream into maximal printable runs (0x20 to 0x7E); runs may cross the
// chunk boundaries. Runs wholly inside a chunk are found a 64-byte block at a time and read in place;
// only a run crossing a chunk boundary goes through the byte-wise state below. A run is only needed up
// to 512 bytes for the whole-run rule; longer runs are still tokenised completely.
struct pktveil_raw_text_scanner {
    std::array<std::uint8_t, 512> run_bytes{};   // the current run's first 512 bytes
    std::size_t run_length = 0;                  // length of the current run so far
    bool run_split = false;                      // the current run has a separator
    std::array<std::uint8_t, 512> token{};       // the current token's first 512 bytes
    std::size_t token_length = 0;                // length of the current token so far
    std::vector<std::uint64_t> masks;            // printable bits of the chunk in hand, reused
    // Fingerprints whose place is being fetched, oldest at `pending_head`: each is added only when 16
    // later ones have been found, so that the memory it needs has arrived by then.
    std::array<std::uint64_t, 16> pending{};
    std::size_t pending_count = 0;
    std::size_t pending_head = 0;
    // Batching: the fingerprints go to `batch`, for the owner to add (pktveil_known_text_add_fingerprints),
    // and the set handed to the scanner's functions is not touched; so several scanners can fill one set
    // that a lock guards.
    bool batching = false;
    std::vector<std::uint64_t> batch;
};

// Feeds the next chunk of the input file; every run that ended in it is registered on return.
void pktveil_raw_text_scanner_feed(pktveil_known_text_set& set, pktveil_raw_text_scanner& scanner,
                                   std::span<const std::uint8_t> chunk);
// Ends the input: registers the run in progress.
void pktveil_raw_text_scanner_finish(pktveil_known_text_set& set, pktveil_raw_text_scanner& scanner);

// Registers the printable runs that begin in the piece [begin, end) of `file` (an `end` past the file's
// end: up to its end), through `sc`, which holds no run (new, or finished): a run going on at `begin`
// belongs to the piece it began in, a run going on at `end` is read to its end. So the pieces of a file,
// in any order, register exactly the texts of the whole file. `buffer` takes each chunk read;
// `chunk_done` is called after each chunk is fed (a batching scanner's batch then holds its texts).
// False on a read error (the texts of the chunks fed before stay registered).
[[nodiscard]] bool pktveil_register_raw_texts_of_piece(pktveil_known_text_set& set, pktveil_raw_text_scanner& sc,
                                                       const pktveil_positional_file& file, std::uint64_t begin,
                                                       std::uint64_t end, std::span<std::uint8_t> buffer,
                                                       const std::function<void()>& chunk_done);

// Reads `path` in chunks and registers its printable runs; false when it cannot be opened or read (the
// texts of the chunks read before a read error stay registered). A `stop` set meanwhile (from another
// thread) ends the reading at the next chunk.
[[nodiscard]] bool pktveil_register_raw_texts_from_file(pktveil_known_text_set& set, const char* path,
                                                        const std::atomic<bool>* stop = nullptr);
