#pragma once
// Open-addressing hash map for small fixed-size keys (addresses as integers or byte arrays).
//
// The address tables are looked up for nearly every field of every packet; a node-based map costs a
// cache miss per node of the bucket chain, while here key and value sit in one flat array probed
// linearly. Values move when the table grows: callers keep no pointers across an insertion.
// Iteration order follows the slots (fixed for a given sequence of insertions).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Hash for integer keys: the flat map scrambles it itself.
struct pktveil_int_key_hash {
    template <class T>
    std::size_t operator()(T key) const noexcept {
        return static_cast<std::size_t>(key);
    }
};

template <class K, class V, class Hash>
struct pktveil_flat_map {
    struct slot {
        std::pair<K, V> kv{};
        bool used = false;
    };

    struct const_iterator {
        const slot* at;
        const slot* end;
        const std::pair<K, V>& operator*() const { return at->kv; }
        const std::pair<K, V>* operator->() const { return &at->kv; }
        const_iterator& operator++() {
            ++at;
            skip();
            return *this;
        }
        bool operator==(const const_iterator& o) const { return at == o.at; }
        void skip() {
            while (at != end && !at->used) ++at;
        }
    };

    // Value stored for key, or null.
    const V* find(const K& key) const {
        if (count_ == 0) return nullptr;
        for (std::size_t i = index_of(key);; i = (i + 1) & mask_) {
            const slot& s = slots_[i];
            if (!s.used) return nullptr;
            if (s.kv.first == key) return &s.kv.second;
        }
    }
    V* find(const K& key) { return const_cast<V*>(std::as_const(*this).find(key)); }
    bool contains(const K& key) const { return find(key) != nullptr; }

    // Stores value under key unless key is present; returns the stored value and whether it was new.
    std::pair<V*, bool> try_emplace(const K& key, const V& value = V{}) {
        // Grows at half full so that probe runs stay short.
        if ((count_ + 1) * 2 > slots_.size()) grow();
        std::size_t i = index_of(key);
        for (;; i = (i + 1) & mask_) {
            slot& s = slots_[i];
            if (!s.used) break;
            if (s.kv.first == key) return {&s.kv.second, false};
        }
        slots_[i].kv = {key, value};
        slots_[i].used = true;
        ++count_;
        return {&slots_[i].kv.second, true};
    }
    // Alias matching the standard maps (no replacement of an existing value).
    std::pair<V*, bool> emplace(const K& key, const V& value) { return try_emplace(key, value); }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() {
        slots_.clear();
        count_ = 0;
        mask_ = 0;
    }

    const_iterator begin() const {
        const_iterator it{slots_.data(), slots_.data() + slots_.size()};
        it.skip();
        return it;
    }
    const_iterator end() const {
        return const_iterator{slots_.data() + slots_.size(), slots_.data() + slots_.size()};
    }

private:
    std::size_t index_of(const K& key) const {
        // Fibonacci hashing spreads the high bits of a weak hash over the table.
        const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9e3779b97f4a7c15ULL;
        return static_cast<std::size_t>(h >> shift_) & mask_;
    }

    void grow() {
        std::vector<slot> old = std::move(slots_);
        const std::size_t capacity = old.empty() ? 64 : old.size() * 2;
        slots_.assign(capacity, slot{});
        mask_ = capacity - 1;
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        count_ = 0;
        for (const slot& s : old) {
            if (s.used) try_emplace(s.kv.first, s.kv.second);
        }
    }

    std::vector<slot> slots_;
    std::size_t count_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};
