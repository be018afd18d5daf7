// The batched lookup that every hash kind runs: keys go through in tiles of
// TILE keys; each tile is hashed (prefetching key bytes ahead), evaluated
// with one Mphf::index_all_into call, and handed to the kind's own finishing
// passes (a fingerprint compare, a stored-key compare, a rank-table read).
// The tile's arrays are allocated once per call, or once for many calls when
// the caller keeps a Tiles (the chunks of an Arrow column), and reused for
// every tile, so a batch of any length needs the same few hundred kilobytes
// beside its result and allocates nothing per key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/hash.hpp"
#include "storage/index_error.hpp"
#include "hashing/mphf/mphf.hpp"

namespace quembrel::batch {

// Keys per tile: large enough that the perfect hash's pipeline runs at full
// depth, small enough that a tile's arrays stay in the second-level cache.
inline constexpr std::size_t TILE = 4096;

inline void prefetch(const void* p) noexcept { __builtin_prefetch(p, 0, 3); }

// Brings a key's first and last byte towards the cache.
inline void prefetch_key(std::string_view key) noexcept {
    if (key.empty()) return;
    prefetch(key.data());
    prefetch(key.data() + key.size() - 1);
}

// The key accessor over a span of views.
struct ViewsAt {
    std::span<const std::string_view> keys;
    std::string_view operator()(std::size_t i) const noexcept { return keys[i]; }
};

// Where a stored key lies, found ahead of the byte comparison.
struct StoredSpan {
    const char* data = nullptr;
    std::uint64_t len = 0;
    bool found = false;
};

// The working arrays of one tile: both hash words, the slots and, for kinds
// that compare stored keys, their spans.
class Tiles {
public:
    std::span<std::uint64_t> h1() noexcept { return {h1_.data(), TILE}; }
    std::span<std::uint64_t> h2() noexcept { return {h2_.data(), TILE}; }
    std::span<std::uint64_t> slots() noexcept { return {slots_.data(), TILE}; }
    std::span<StoredSpan> spans() {
        if (spans_.empty()) spans_.resize(TILE);
        return {spans_.data(), TILE};
    }

    // Allocates the hash and slot arrays on first use.
    void ready() {
        if (h1_.empty()) {
            h1_.resize(TILE);
            h2_.resize(TILE);
            slots_.resize(TILE);
        }
    }

private:
    std::vector<std::uint64_t> h1_, h2_, slots_;
    std::vector<StoredSpan> spans_;
};

// One tile as the finishing passes see it: keys first .. first + count - 1
// of the batch, and their hash words and slots at 0 .. count - 1.
struct Tile {
    std::size_t first;
    std::size_t count;
    const std::uint64_t* h1;
    const std::uint64_t* h2;
    const std::uint64_t* slots;
};

// An engine's batched lookup over a span of views, with tile arrays of its own.
template <class Engine, class Id>
void views_into(const Engine& index, std::span<const std::string_view> keys, std::span<Id> out) {
    Tiles tiles;
    index.ids_into_with(keys.size(), ViewsAt{keys}, out, tiles);
}

// The answers that need no hashing: nothing for no keys, and `none` for every
// key when there is no perfect hash (an index of no keys). True when that
// settles the batch.
template <class Id>
bool settled(std::size_t count, std::span<Id> out, bool has_hash, Id none) {
    QM_INVARIANT(out.size() >= count, "a batch's output holds an id per key");
    if (count != 0 && !has_hash) std::fill_n(out.data(), count, none);
    return count == 0 || !has_hash;
}

// Runs `finish(tile)` over every tile of `count` keys in order, after hashing
// the tile's keys (key i + HASH_AHEAD prefetched before key i is hashed,
// across tile ends) and evaluating their first words. `key_at(i)` gives key
// i's bytes as anything convertible to std::string_view.
template <std::size_t HASH_AHEAD, class KeyAt, class Finish>
void tiled(const Mphf& mphf, std::size_t count, KeyAt& key_at, Tiles& tiles, Finish&& finish) {
    tiles.ready();
    std::uint64_t* const h1 = tiles.h1().data();
    std::uint64_t* const h2 = tiles.h2().data();
    std::uint64_t* const slots = tiles.slots().data();
    for (std::size_t first = 0; first < count; first += TILE) {
        const std::size_t c = std::min(TILE, count - first);
        for (std::size_t j = 0; j < c; ++j) {
            const std::size_t i = first + j;
            if (i + HASH_AHEAD < count) prefetch_key(std::string_view(key_at(i + HASH_AHEAD)));
            const hash::HashPair h = hash::hash_pair(std::string_view(key_at(i)));
            h1[j] = h.h1;
            h2[j] = h.h2;
        }
        mphf.index_all_into({h1, c}, {slots, c});
        finish(Tile{first, c, h1, h2, slots});
    }
}

}  // namespace quembrel::batch
