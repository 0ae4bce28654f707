#pragma once
// Open-addressing hash table keyed by text, for the pseudonym tables that every text rewrite consults.
//
// A node-based map keyed by std::string costs an allocation per key and a chain of cache misses per
// lookup. Here the key bytes sit in an arena (one allocation per growth), the slots are one flat array
// of (stored hash, entry number) probed linearly, and a lookup by string_view compares the stored hash
// before any key byte. Entries live in insertion order in a deque: their addresses never change (other
// tables keep pointers to them) and iteration follows insertion, whatever the hash function. Entries are
// never removed.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

// Hash of text keys, for these tables and for standard containers looked up by string_view (transparent,
// so a lookup needs no key of its own). Deliberately not noexcept: the standard library then stores each
// node's hash, so a bucket walk and a rehash compare stored hashes instead of hashing every key they pass
// again (without it, lookups in sets of a million names rehashed whole keys per step).
struct pktveil_text_key_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// Hash of "family|original" keys taken in two parts, the family (up to the first '|') and the rest, so
// that a lookup by family and original (find_parts) needs no joined key built for it.
struct pktveil_family_key_hash {
    static std::uint64_t of_parts(std::string_view family, std::string_view rest) {
        return (pktveil_text_key_hash{}(family) * 0x9e3779b97f4a7c15ULL) ^ pktveil_text_key_hash{}(rest);
    }
    std::uint64_t operator()(std::string_view key) const {
        const std::size_t bar = key.find('|');
        if (bar == std::string_view::npos) return pktveil_text_key_hash{}(key);
        return of_parts(key.substr(0, bar), key.substr(bar + 1));
    }
};

template <class V, class Hash = pktveil_text_key_hash>
class pktveil_text_table {
public:
    using value_type = std::pair<const std::string_view, V>;
    using const_iterator = typename std::deque<value_type>::const_iterator;
    using iterator = typename std::deque<value_type>::iterator;

    static std::uint64_t hash_of(std::string_view key) { return Hash{}(key); }

    // Entry stored under key, or null.
    const value_type* find(std::string_view key) const { return find_hashed(key, hash_of(key)); }
    value_type* find(std::string_view key) {
        return const_cast<value_type*>(std::as_const(*this).find_hashed(key, hash_of(key)));
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Entry stored under the key `family` '|' `rest`, for a Hash with of_parts (pktveil_family_key_hash);
    // `family` holds no '|'.
    const value_type* find_parts(std::string_view family, std::string_view rest) const {
        return find_if_hashed(Hash::of_parts(family, rest), [&](std::string_view key) {
            return key.size() == family.size() + 1 + rest.size() && key[family.size()] == '|' &&
                   key.substr(0, family.size()) == family && key.substr(family.size() + 1) == rest;
        });
    }

    // Stores V(args...) under key unless key is present; returns the entry and whether it was new.
    template <class... Args>
    std::pair<value_type*, bool> try_emplace(std::string_view key, Args&&... args) {
        const std::uint64_t hash = hash_of(key);
        if (value_type* found = const_cast<value_type*>(find_hashed(key, hash))) return {found, false};
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(store_key(key)),
                              std::forward_as_tuple(std::forward<Args>(args)...));
        place(hash, static_cast<std::uint32_t>(entries_.size() - 1));
        return {&entries_.back(), true};
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }

private:
    struct slot {
        std::uint64_t hash = 0;
        std::uint32_t entry = kFree;
    };
    static constexpr std::uint32_t kFree = UINT32_MAX;

    std::size_t index_of(std::uint64_t hash) const {
        // Fibonacci hashing: the top bits of the product decide, so a weak hash still spreads.
        return static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15ULL) >> shift_);
    }

    const value_type* find_hashed(std::string_view key, std::uint64_t hash) const {
        return find_if_hashed(hash, [key](std::string_view stored) { return stored == key; });
    }

    template <class Same>
    const value_type* find_if_hashed(std::uint64_t hash, Same same) const {
        if (entries_.empty()) return nullptr;
        for (std::size_t i = index_of(hash);; i = (i + 1) & mask_) {
            const slot& s = slots_[i];
            if (s.entry == kFree) return nullptr;
            if (s.hash == hash && same(entries_[s.entry].first)) return &entries_[s.entry];
        }
    }

    void place(std::uint64_t hash, std::uint32_t entry) {
        std::size_t i = index_of(hash);
        while (slots_[i].entry != kFree) i = (i + 1) & mask_;
        slots_[i] = slot{hash, entry};
    }

    // Grows at half full so that probe runs stay short; the stored hashes spare rehashing the keys.
    void grow() {
        const std::size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
        std::vector<slot> old(capacity);
        old.swap(slots_);
        mask_ = capacity - 1;
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        for (const slot& s : old) {
            if (s.entry != kFree) place(s.hash, s.entry);
        }
    }

    // Copies the key into the arena; a full block is kept (views into it stay valid) and a new one,
    // twice as large or as large as the key, takes its place.
    std::string_view store_key(std::string_view key) {
        if (key.empty()) return {};
        if (key.size() > block_size_ - block_used_) {
            block_size_ = std::max(block_size_ * 2, key.size());
            blocks_.push_back(std::make_unique<char[]>(block_size_));
            block_used_ = 0;
        }
        char* at = blocks_.back().get() + block_used_;
        std::memcpy(at, key.data(), key.size());
        block_used_ += key.size();
        return {at, key.size()};
    }

    std::deque<value_type> entries_;
    std::vector<slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_size_ = 2048;  // doubled before the first block: 4 KiB
    std::size_t block_used_ = 2048;
};
