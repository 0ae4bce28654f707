#pragma once
// Printable strings met in the inputs ("known raw texts"), kept as fixed-size fingerprints so that the
// memory grows with the number of distinct strings, not with their length or the file size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

struct pktveil_run_context;

// Open-addressing set of 64-bit fingerprints of strings (0 marks an empty slot).
struct pktveil_known_text_set {
    std::vector<std::uint64_t> slots;
    std::size_t count = 0;
};

// Adds a non-empty string; empty strings are never registered.
void pktveil_known_text_add(pktveil_known_text_set& set, std::string_view text);
// True when the string was registered (a false positive needs a 64-bit fingerprint collision).
bool pktveil_known_text_contains(const pktveil_known_text_set& set, std::string_view text);

// Registers one printable run: the whole run when 4 to 512 bytes long, then every token of 4 to 512
// bytes between white space and the separators " ' ( ) , ; < > [ ] { }.
void pktveil_register_raw_text_tokens_from_run(pktveil_run_context& run, const std::uint8_t* bytes,
                                               std::size_t length);

// Incremental splitter of a byte stream into maximal printable runs (0x20 to 0x7E); runs may cross the
// chunk boundaries. A run is only needed up to 512 bytes for the whole-run rule; longer runs are still
// tokenised completely.
struct pktveil_raw_text_scanner {
    std::vector<std::uint8_t> run_bytes;  // the current run's first 512 bytes
    std::size_t run_length = 0;           // length of the current run so far
    std::vector<std::uint8_t> token;      // the current token's first 512 bytes
    std::size_t token_length = 0;         // length of the current token so far
};

// Feeds the next chunk of the input file.
void pktveil_raw_text_scanner_feed(pktveil_run_context& run, pktveil_raw_text_scanner& scanner,
                                   std::span<const std::uint8_t> chunk);
// Ends the input: registers the run in progress.
void pktveil_raw_text_scanner_finish(pktveil_run_context& run, pktveil_raw_text_scanner& scanner);

// Reads `path` in chunks and registers its printable runs; false (nothing else done) when it cannot be
// opened or read.
[[nodiscard]] bool pktveil_register_raw_texts_from_file(pktveil_run_context& run, const char* path);
