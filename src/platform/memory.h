#pragma once
// Large zero-filled memory taken straight from the system: its pages are zero until first written (no
// clearing pass over them) and, where the system offers them, backed by huge pages, so that random
// access all over it does not miss the address translation cache at every step.

#include <cstddef>
#include <cstdint>
#include <memory>

struct pktveil_unmap_deleter {
    std::size_t bytes = 0;
    void operator()(std::uint64_t* words) const;
};
using pktveil_zeroed_words = std::unique_ptr<std::uint64_t[], pktveil_unmap_deleter>;

// `count` zero 64-bit words, page-aligned; throws std::bad_alloc when the system refuses, as a
// container would.
[[nodiscard]] pktveil_zeroed_words pktveil_zeroed_words_new(std::size_t count);
