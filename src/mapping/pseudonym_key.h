#pragma once
// Keyed mode and exhaustion reporting shared by every pseudonym family.
//
// How a family uses it: compute the seed, rotation, mask or counter start it has always used (the
// unkeyed value) and pass it through pktveil_keyed_seed with the family's name and the original value
// (or the context the counter belongs to, such as an original /24) as material. Without a key the
// unkeyed value comes back unchanged, so unkeyed pseudonyms stay exactly as they were; with a key the
// result is the first 64 bits of HMAC-SHA-256(run key, family NUL material): independent per family
// and per original, and unknown without the key. Seeds that lead to a rotation shared by many
// originals must instead draw per original (keyed mode never uses a shared shift or mask).
//
// Injectivity: a family checks every candidate against the pseudonyms it has handed out and, when no
// value of the class is left, calls pktveil_report_pseudonym_exhausted (the run then fails) instead
// of handing out a pseudonym twice.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct pktveil_run_context;

// The run's pseudonym key: a 32-byte pseudo-random key extracted from the key file (never the file's
// bytes themselves). Wiped when destroyed.
struct pktveil_pseudonym_key {
    std::array<std::uint8_t, 32> prk{};
    pktveil_pseudonym_key() = default;
    pktveil_pseudonym_key(const pktveil_pseudonym_key&) = delete;
    pktveil_pseudonym_key& operator=(const pktveil_pseudonym_key&) = delete;
    ~pktveil_pseudonym_key();
};

inline constexpr std::size_t PKTVEIL_MIN_KEY_BYTES = 32;

// Reads the key file at `path` (a private regular file of 32 or more bytes) into run.pseudonym_key;
// false with `error` set (it names the path, never the key) when the file is refused.
[[nodiscard]] bool pktveil_pseudonym_key_load(pktveil_run_context& run, const std::string& path,
                                              std::string& error);

// True when pseudonyms are keyed.
bool pktveil_pseudonym_keyed(const pktveil_run_context& run);

// `unkeyed` without a key; otherwise 64 bits of HMAC-SHA-256(key, family NUL material).
std::uint64_t pktveil_keyed_seed(const pktveil_run_context& run, std::string_view family,
                                 std::span<const std::uint8_t> material, std::uint64_t unkeyed);
std::uint64_t pktveil_keyed_seed(const pktveil_run_context& run, std::string_view family,
                                 std::string_view material, std::uint64_t unkeyed);

// A family has no unused pseudonym left for a value: emits the fatal PSEUDONYM_SPACE_EXHAUSTED
// diagnostic naming the family and the class (once per family and class), so the run fails rather
// than give two originals one pseudonym.
void pktveil_report_pseudonym_exhausted(pktveil_run_context& run, std::string_view family,
                                        std::string_view what);
// True when that diagnostic was emitted already: a family may then skip a costly search it knows fails.
bool pktveil_pseudonym_exhaustion_reported(const pktveil_run_context& run, std::string_view family,
                                           std::string_view what);
