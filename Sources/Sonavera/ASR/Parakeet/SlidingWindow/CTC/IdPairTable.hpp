#pragma once

// A hash table from a pair of 32-bit ids to a value, for the language model's bigrams and
// the beam search's prefix tree: open addressing over one flat array of keys, at most half
// full, so a lookup touches one or two cache lines and the table costs no node per entry.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace sonavera {

template <class Value>
class IdPairTable {
public:
    std::size_t size() const { return count_; }

    // Room for `count` pairs without growing.
    void reserve(std::size_t count) {
        if (2 * count > keys_.size()) rehash(capacityFor(count));
    }

    // The value of the pair, or null.
    const Value* find(std::uint32_t first, std::uint32_t second) const {
        if (keys_.empty()) return nullptr;
        const std::uint64_t key = keyOf(first, second);
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t slot = mixed(key) & mask; keys_[slot] != emptyKey; slot = (slot + 1) & mask) {
            if (keys_[slot] == key) return &values_[slot];
        }
        return nullptr;
    }

    // Sets the value of the pair, replacing an earlier one. The pair of two all-ones ids
    // marks a free slot and cannot be stored.
    void set(std::uint32_t first, std::uint32_t second, const Value& value) {
        if (2 * (count_ + 1) > keys_.size()) rehash(capacityFor(count_ + 1) * 2);
        const std::uint64_t key = keyOf(first, second);
        const std::size_t mask = keys_.size() - 1;
        std::size_t slot = mixed(key) & mask;
        while (keys_[slot] != emptyKey && keys_[slot] != key) slot = (slot + 1) & mask;
        if (keys_[slot] == emptyKey) {
            keys_[slot] = key;
            ++count_;
        }
        values_[slot] = value;
    }

private:
    static constexpr std::uint64_t emptyKey = ~std::uint64_t{0};

    static std::uint64_t keyOf(std::uint32_t first, std::uint32_t second) { return std::uint64_t{first} << 32 | second; }

    static std::uint64_t mixed(std::uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        return x ^ (x >> 33);
    }

    // A power of two with room for `count` at most half full.
    static std::size_t capacityFor(std::size_t count) { return std::bit_ceil(std::max<std::size_t>(16, 2 * count)); }

    void rehash(std::size_t capacity) {
        std::vector<std::uint64_t> keys(capacity, emptyKey);
        std::vector<Value> values(capacity);
        const std::size_t mask = capacity - 1;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == emptyKey) continue;
            std::size_t slot = mixed(keys_[i]) & mask;
            while (keys[slot] != emptyKey) slot = (slot + 1) & mask;
            keys[slot] = keys_[i];
            values[slot] = values_[i];
        }
        keys_ = std::move(keys);
        values_ = std::move(values);
    }

    std::vector<std::uint64_t> keys_;
    std::vector<Value> values_;
    std::size_t count_ = 0;
};

}  // namespace sonavera
