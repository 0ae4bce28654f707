// Known raw texts: fingerprints of the printable runs and tokens of every input file, exact while they
// fit their budget and in a Bloom filter after, and the scan of an input for them.
#include "mapping/known_texts.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/file_chunks.h"
#include "platform/memory.h"

namespace {

constexpr std::size_t kMinText = 4;
constexpr std::size_t kMaxText = 512;
constexpr std::size_t kInitialSlots = 1024;
constexpr std::size_t kBlockWords = 8;        // one 64-byte cache line per filter block
constexpr int kFilterBits = 7;                // bits set per fingerprint in its block
constexpr std::size_t kAheadSlots = 32;       // how far a pass over the slots fetches ahead (half empty)

// MurmurHash3's 64-bit finaliser: every input bit reaches every output bit. Inlined here, as the
// scan computes a fingerprint for every text of the input.
constexpr std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 33)) * 0xFF51AFD7ED558CCDULL;
    z = (z ^ (z >> 33)) * 0xC4CEB9FE1A85EC53ULL;
    return z ^ (z >> 33);
}

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

constexpr std::uint64_t length_seed(std::size_t length) { return mix64(length * kGolden + 0x51ED270B27F3A9C1ULL); }

// The seeds of the lengths the scan registers, worked out once: a short text then costs one mix less.
constexpr auto kLengthSeeds = [] {
    std::array<std::uint64_t, kMaxText + 1> seeds{};
    for (std::size_t n = 0; n <= kMaxText; ++n) seeds[n] = length_seed(n);
    return seeds;
}();

// The last 1 to 7 bytes of a text as one little-endian word, zero above them. On a little-endian host
// two loads that stay inside the text replace the byte loop; the value is the same.
std::uint64_t tail_word(const char* text, std::size_t size, std::size_t from) {
    const std::size_t rest = size - from;
    if constexpr (std::endian::native == std::endian::little) {
        if (rest >= 4) {
            std::uint32_t low = 0;
            std::uint32_t high = 0;
            std::memcpy(&low, text + from, 4);
            std::memcpy(&high, text + size - 4, 4);   // overlaps `low` where rest < 8: the same bytes
            return low | (std::uint64_t{high} << (8 * (rest - 4)));
        }
        if (size >= 8) {
            std::uint64_t last = 0;
            std::memcpy(&last, text + size - 8, 8);
            return rest == 0 ? 0 : last >> (8 * (8 - rest));
        }
    }
    std::uint64_t tail = 0;
    for (std::size_t k = 0; from + k < size; ++k) {
        tail |= std::uint64_t{static_cast<unsigned char>(text[from + k])} << (8 * k);
    }
    return tail;
}

std::uint64_t fingerprint(std::string_view text) {
    std::uint64_t h = text.size() <= kMaxText ? kLengthSeeds[text.size()] : length_seed(text.size());
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, text.data() + i, 8);
        h = mix64(h ^ w) + kGolden;
    }
    h = mix64(h ^ tail_word(text.data(), text.size(), i) ^ 0xFF);
    return h == 0 ? 1 : h;
}

// --- the set ----------------------------------------------------------------------------------------

void insert_slot(std::uint64_t* slots, std::size_t slot_count, std::uint64_t fp) {
    const std::size_t mask = slot_count - 1;
    std::size_t i = fp & mask;
    while (slots[i] != 0) {
        if (slots[i] == fp) return;
        i = (i + 1) & mask;
    }
    slots[i] = fp;
}

// First word of a fingerprint's block, chosen by its high bits (the exact slots use the low ones).
std::size_t filter_block(const pktveil_known_text_set& set, std::uint64_t fp) {
    const std::size_t blocks = set.filter_words / kBlockWords;
    return (static_cast<std::size_t>(fp >> 32) & (blocks - 1)) * kBlockWords;
}

// The bits of a fingerprint in its block, 9 bits of a remix each.
template <typename Visit>
void for_each_filter_bit(std::uint64_t fp, Visit visit) {
    std::uint64_t h = mix64(fp ^ 0xC2B2AE3D27D4EB4FULL);
    for (int k = 0; k < kFilterBits; ++k, h >>= 9) {
        const unsigned bit = static_cast<unsigned>(h & 511);
        visit(bit >> 6, std::uint64_t{1} << (bit & 63));
    }
}

void filter_insert(pktveil_known_text_set& set, std::uint64_t fp) {
    std::uint64_t* block = set.filter.get() + filter_block(set, fp);
    for_each_filter_bit(fp, [block](unsigned word, std::uint64_t bit) { block[word] |= bit; });
}

bool filter_contains(const pktveil_known_text_set& set, std::uint64_t fp) {
    const std::uint64_t* block = set.filter.get() + filter_block(set, fp);
    bool all = true;
    for_each_filter_bit(fp, [block, &all](unsigned word, std::uint64_t bit) { all = all && (block[word] & bit) != 0; });
    return all;
}

// Past the exact budget: every fingerprint so far goes into the filter and the slots are given back.
void switch_to_filter(pktveil_known_text_set& set) {
    set.filter_words = set.filter_bytes / sizeof(std::uint64_t);
    set.filter = pktveil_zeroed_words_new(set.filter_words);
    const std::uint64_t* slots = set.slots.get();
    for (std::size_t i = 0; i < set.slot_count; ++i) {
        // A million blocks at random: fetched some slots ahead so that their misses overlap.
        if (i + kAheadSlots < set.slot_count && slots[i + kAheadSlots] != 0) {
            __builtin_prefetch(set.filter.get() + filter_block(set, slots[i + kAheadSlots]), 1);
        }
        if (slots[i] != 0) filter_insert(set, slots[i]);
    }
    set.slots.reset();
    set.slot_count = 0;
}

void add_fingerprint(pktveil_known_text_set& set, std::uint64_t fp) {
    if (set.filter) {
        filter_insert(set, fp);
        ++set.count;
        return;
    }
    // Tables come zeroed from the system: no clearing pass, and huge pages once they are large.
    if (set.slot_count == 0) {
        set.slot_count = std::min(kInitialSlots, set.exact_slot_limit);
        set.slots = pktveil_zeroed_words_new(set.slot_count);
    }
    if ((set.count + 1) * 2 > set.slot_count) {
        if (set.slot_count * 2 > set.exact_slot_limit) {
            switch_to_filter(set);
            filter_insert(set, fp);
            ++set.count;
            return;
        }
        const std::size_t bigger_count = set.slot_count * 2;
        pktveil_zeroed_words bigger = pktveil_zeroed_words_new(bigger_count);
        const std::size_t bigger_mask = bigger_count - 1;
        for (std::size_t i = 0; i < set.slot_count; ++i) {
            if (i + kAheadSlots < set.slot_count) {
                __builtin_prefetch(bigger.get() + (set.slots[i + kAheadSlots] & bigger_mask), 1);
            }
            if (set.slots[i] != 0) insert_slot(bigger.get(), bigger_count, set.slots[i]);
        }
        set.slots = std::move(bigger);
        set.slot_count = bigger_count;
    }
    const std::size_t mask = set.slot_count - 1;
    std::size_t i = fp & mask;
    while (set.slots[i] != 0) {
        if (set.slots[i] == fp) return;
        i = (i + 1) & mask;
    }
    set.slots[i] = fp;
    ++set.count;
}

// Where a fingerprint will land (null for an empty set), to be fetched ahead so that several misses
// overlap. The prefetch itself stays in the caller: a function doing nothing but prefetch counts as
// free of effects to the compiler, which then drops the calls.
const void* landing_place(const pktveil_known_text_set& set, std::uint64_t fp) {
    if (set.filter) return set.filter.get() + filter_block(set, fp);
    if (set.slot_count == 0) return nullptr;
    return set.slots.get() + (fp & (set.slot_count - 1));
}

// --- the scan ---------------------------------------------------------------------------------------

bool is_printable(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// ASCII white space and the separators that split a printable run into tokens (only the printable ones
// can occur inside a run).
constexpr std::array<bool, 256> kSeparators = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view(" \t\n\v\f\r\"'(),;<>[]{}")) t[c] = true;
    return t;
}();

bool is_token_separator(std::uint8_t b) { return kSeparators[b]; }

void flush_pending(pktveil_known_text_set& set, pktveil_raw_text_scanner& sc) {
    for (std::size_t k = 0; k < sc.pending_count; ++k) {
        add_fingerprint(set, sc.pending[(sc.pending_head + k) % sc.pending.size()]);
    }
    sc.pending_count = 0;
    sc.pending_head = 0;
}

void register_text(pktveil_known_text_set& set, pktveil_raw_text_scanner& sc, const std::uint8_t* bytes,
                   std::size_t length) {
    if (length < kMinText || length > kMaxText) return;
    const std::uint64_t fp = fingerprint(std::string_view(reinterpret_cast<const char*>(bytes), length));
    if (sc.batching) {
        sc.batch.push_back(fp);
        return;
    }
    if (const void* place = landing_place(set, fp)) __builtin_prefetch(place);
    if (sc.pending_count < sc.pending.size()) {
        sc.pending[(sc.pending_head + sc.pending_count++) % sc.pending.size()] = fp;
        return;
    }
    add_fingerprint(set, sc.pending[sc.pending_head]);
    sc.pending[sc.pending_head] = fp;
    sc.pending_head = (sc.pending_head + 1) % sc.pending.size();
}

// A whole printable run held in memory: the run, then its tokens (the one token of a run without
// separators is the run itself).
void register_run(pktveil_known_text_set& set, pktveil_raw_text_scanner& sc, const std::uint8_t* bytes,
                  std::size_t length) {
    register_text(set, sc, bytes, length);
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (is_token_separator(bytes[i])) {
            register_text(set, sc, bytes + start, i - start);
            start = i + 1;
        }
    }
    if (start > 0) register_text(set, sc, bytes + start, length - start);
}

// Byte-wise state for a run that crosses a chunk boundary.
void end_token(pktveil_known_text_set& set, pktveil_raw_text_scanner& sc) {
    register_text(set, sc, sc.token.data(), sc.token_length);
    sc.token_length = 0;
}

void end_run(pktveil_known_text_set& set, pktveil_raw_text_scanner& sc) {
    if (sc.run_split) end_token(set, sc);
    register_text(set, sc, sc.run_bytes.data(), sc.run_length);
    sc.token_length = 0;
    sc.run_length = 0;
    sc.run_split = false;
}

void step_printable(pktveil_known_text_set& set, pktveil_raw_text_scanner& sc, std::uint8_t b) {
    if (sc.run_length < kMaxText) sc.run_bytes[sc.run_length] = b;
    ++sc.run_length;
    if (is_token_separator(b)) {
        sc.run_split = true;
        end_token(set, sc);
    } else {
        if (sc.token_length < kMaxText) sc.token[sc.token_length] = b;
        ++sc.token_length;
    }
}

// Bit i set when p[i] is printable, for the `n` (at most 64) bytes at p.
std::uint64_t printable_bits(const std::uint8_t* p, std::size_t n) {
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    if (n == 64) {
        // Signed compares: bytes from 0x80 on are negative, so "above 0x1F and below 0x7F" is exactly
        // the printable range.
        const __m128i low = _mm_set1_epi8(0x1F);
        const __m128i high = _mm_set1_epi8(0x7F);
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(v, low), _mm_cmplt_epi8(v, high));
            bits |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(ok))} << (16 * k);
        }
        return bits;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) bits |= std::uint64_t{is_printable(p[i])} << i;
    return bits;
}

// Runs of at least 4 printable bytes of a region that ends with a non-printable byte, so that each
// is complete. Shorter runs hold no text to register and are passed over a 64-bit word at a time:
// `four` marks the bytes that begin 4 printable bytes.
void scan_region(pktveil_known_text_set& set, pktveil_raw_text_scanner& sc, const std::uint8_t* p, std::size_t n) {
    const std::size_t words = (n + 63) / 64;
    sc.masks.resize(words + 1);
    for (std::size_t w = 0; w < words; ++w) {
        sc.masks[w] = printable_bits(p + 64 * w, std::min<std::size_t>(64, n - 64 * w));
    }
    sc.masks[words] = 0;
    const std::uint64_t* m = sc.masks.data();
    std::size_t pos = 0;
    for (std::size_t w = 0; w < words;) {
        const std::uint64_t a = m[w];
        const std::uint64_t b = m[w + 1];
        std::uint64_t four = a & ((a >> 1) | (b << 63)) & ((a >> 2) | (b << 62)) & ((a >> 3) | (b << 61));
        if (pos > 64 * w) four &= ~std::uint64_t{0} << (pos - 64 * w);
        if (four == 0) {
            ++w;
            continue;
        }
        const std::size_t start = 64 * w + static_cast<std::size_t>(std::countr_zero(four));
        // The run ends at the next non-printable byte; the region's last byte is one.
        std::size_t end = start + 4;
        for (;;) {
            const std::size_t ew = end / 64;
            const std::uint64_t gaps = ~m[ew] & (~std::uint64_t{0} << (end % 64));
            if (gaps != 0) {
                end = 64 * ew + static_cast<std::size_t>(std::countr_zero(gaps));
                break;
            }
            end = 64 * (ew + 1);
        }
        register_run(set, sc, p + start, end - start);
        pos = end;
        w = end / 64;
    }
}

}  // namespace

void pktveil_known_text_add(pktveil_known_text_set& set, std::string_view text) {
    if (text.empty()) return;
    add_fingerprint(set, fingerprint(text));
}

void pktveil_known_text_add_fingerprints(pktveil_known_text_set& set, std::span<const std::uint64_t> fingerprints) {
    // As the scanner's own adds: each place fetched some adds before it is written.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < fingerprints.size(); ++i) {
        if (i + kAhead < fingerprints.size()) {
            if (const void* place = landing_place(set, fingerprints[i + kAhead])) __builtin_prefetch(place, 1);
        }
        add_fingerprint(set, fingerprints[i]);
    }
}

bool pktveil_known_text_contains(const pktveil_known_text_set& set, std::string_view text) {
    if (set.count == 0 || text.empty()) return false;
    const std::uint64_t fp = fingerprint(text);
    if (set.filter) return filter_contains(set, fp);
    const std::size_t mask = set.slot_count - 1;
    for (std::size_t i = fp & mask;; i = (i + 1) & mask) {
        if (set.slots[i] == fp) return true;
        if (set.slots[i] == 0) return false;
    }
}

pktveil_known_text_set pktveil_known_text_set_like(const pktveil_known_text_set& set) {
    pktveil_known_text_set empty;
    empty.exact_slot_limit = set.exact_slot_limit;
    empty.filter_bytes = set.filter_bytes;
    return empty;
}

void pktveil_known_text_merge(pktveil_known_text_set& into, pktveil_known_text_set&& from) {
    if (into.count == 0) {
        into = std::move(from);
        return;
    }
    if (!from.filter) {
        for (std::size_t i = 0; i < from.slot_count; ++i) {
            if (from.slots[i] != 0) add_fingerprint(into, from.slots[i]);
        }
        return;
    }
    // Both filters have one geometry (same limits), so a text's bits lie at the same place in each.
    if (!into.filter) switch_to_filter(into);
    for (std::size_t w = 0; w < into.filter_words; ++w) into.filter[w] |= from.filter[w];
    into.count += from.count;
}

bool pktveil_known_text_is_filtered(const pktveil_known_text_set& set) { return set.filter != nullptr; }

std::size_t pktveil_known_text_memory(const pktveil_known_text_set& set) {
    return (set.slot_count + set.filter_words) * sizeof(std::uint64_t);
}

void pktveil_register_raw_text_tokens_from_run(pktveil_known_text_set& set, const std::uint8_t* bytes,
                                               std::size_t length) {
    if (bytes == nullptr || length == 0) return;
    pktveil_raw_text_scanner sc;
    register_run(set, sc, bytes, length);
    flush_pending(set, sc);
}

void pktveil_raw_text_scanner_feed(pktveil_known_text_set& set, pktveil_raw_text_scanner& sc,
                                   std::span<const std::uint8_t> chunk) {
    const std::uint8_t* p = chunk.data();
    const std::size_t n = chunk.size();
    std::size_t i = 0;
    // The run the previous chunk ended in.
    if (sc.run_length > 0) {
        while (i < n && is_printable(p[i])) step_printable(set, sc, p[i++]);
        if (i < n) end_run(set, sc);
    }
    // Past the last non-printable byte is a run that may go on in the next chunk.
    std::size_t tail = n;
    while (tail > i && is_printable(p[tail - 1])) --tail;
    if (tail > i) scan_region(set, sc, p + i, tail - i);
    for (std::size_t k = std::max(tail, i); k < n; ++k) step_printable(set, sc, p[k]);
    flush_pending(set, sc);
}

void pktveil_raw_text_scanner_finish(pktveil_known_text_set& set, pktveil_raw_text_scanner& sc) {
    if (sc.run_length > 0) end_run(set, sc);
    flush_pending(set, sc);
}

bool pktveil_register_raw_texts_of_piece(pktveil_known_text_set& set, pktveil_raw_text_scanner& sc,
                                         const pktveil_positional_file& file, std::uint64_t begin, std::uint64_t end,
                                         std::span<std::uint8_t> buffer, const std::function<void()>& chunk_done) {
    auto read_at = [&file, &buffer](std::uint64_t at, std::uint64_t limit) {
        const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), limit - at);
        return pktveil_positional_read(file, at, buffer.first(static_cast<std::size_t>(want)));
    };
    auto printable_prefix = [&buffer](long n) {
        std::size_t j = 0;
        while (j < static_cast<std::size_t>(n) && is_printable(buffer[j])) ++j;
        return j;
    };
    std::uint64_t pos = begin;
    // A run going on at `begin` is the earlier piece's: its bytes are passed over.
    if (begin > 0) {
        std::uint8_t before = 0;
        const long got = pktveil_positional_read(file, begin - 1, std::span<std::uint8_t>(&before, 1));
        if (got < 0) return false;
        if (got == 1 && is_printable(before)) {
            for (;;) {
                if (pos >= end) return true;
                const long n = read_at(pos, end);
                if (n <= 0) return n == 0;
                const std::size_t j = printable_prefix(n);
                pos += j;
                if (j < static_cast<std::size_t>(n)) break;
            }
        }
    }
    while (pos < end) {
        const long n = read_at(pos, end);
        if (n < 0) return false;
        if (n == 0) break;   // the end of the file
        pktveil_raw_text_scanner_feed(set, sc, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        chunk_done();
        pos += static_cast<std::uint64_t>(n);
    }
    // A run going on at `end` is this piece's: read up to its first non-printable byte.
    while (pos >= end && sc.run_length > 0) {
        const long n = read_at(pos, std::numeric_limits<std::uint64_t>::max());
        if (n < 0) return false;
        if (n == 0) break;
        const std::size_t j = printable_prefix(n);
        const std::size_t fed = j < static_cast<std::size_t>(n) ? j + 1 : static_cast<std::size_t>(n);
        pktveil_raw_text_scanner_feed(set, sc, std::span<const std::uint8_t>(buffer.data(), fed));
        chunk_done();
        pos += fed;
    }
    pktveil_raw_text_scanner_finish(set, sc);
    chunk_done();
    return true;
}

bool pktveil_register_raw_texts_from_file(pktveil_known_text_set& set, const char* path,
                                          const std::atomic<bool>* stop) {
    auto sc = std::make_unique<pktveil_raw_text_scanner>();
    const bool read = pktveil_read_file_in_chunks(path, [&set, &sc, stop](std::span<const std::uint8_t> chunk) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
        pktveil_raw_text_scanner_feed(set, *sc, chunk);
        return true;
    });
    if (!read) return false;
    pktveil_raw_text_scanner_finish(set, *sc);
    return true;
}
