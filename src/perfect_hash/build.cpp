// In-memory construction of a perfect-hash index.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "perfect_hash.hpp"
#include "perfect_hash/common.hpp"
#include "threads.hpp"

namespace quembrel {

namespace {

using perfect_hash::KEY_TOO_LONG;
using perfect_hash::MAX_KEYS;
using perfect_hash::NOT_PERFECT;
using perfect_hash::TOO_MANY_KEYS;

// Message of the internal failure raised when the arena builder refuses the keys both with the
// counted byte total and with a total recounted in id order.
constexpr const char* ARENA_REFUSED =
    "totals came from the iterator itself, one fingerprint per string, no key past u32::MAX bytes";

// Marks an id that no key has claimed yet, so place_keys can tell when two keys land on one slot.
constexpr std::uint32_t NO_KEY = std::numeric_limits<std::uint32_t>::max();

// The arena of keys[order[0]], keys[order[1]], ...; absent if the builder refuses.
std::optional<StringArena> arena_in_order(std::span<const std::string_view> keys,
                                          std::span<const std::uint32_t> order, std::uint64_t byte_total,
                                          const std::vector<std::uint8_t>* per_key) {
    std::size_t at = 0;
    // Hands the arena one key per call in id order, advancing the shared position `at`, and
    // returns nullopt once every entry of `order` has been used.
    auto next = [&]() -> std::optional<std::string_view> {
        if (at == order.size()) return std::nullopt;
        const std::uint32_t i = order[at++];
        QM_INVARIANT(i < keys.size(), "an id's key position lies inside the key list");
        return keys[i];
    };
    std::optional<std::span<const std::uint8_t>> bytes;
    // Fingerprints are passed only when a per-id table exists; otherwise the arena is assembled
    // without them.
    if (per_key != nullptr) bytes = std::span<const std::uint8_t>(*per_key);
    return StringArena::assemble(next, order.size(), byte_total, bytes);
}

}  // namespace

// Copied into a vector because build_views sorts and removes repeats in place; no fingerprints are
// stored.
Result<PerfectHashIndex> PerfectHashIndex::build(std::span<const std::string_view> keys) {
    return build_views(std::vector<std::string_view>(keys.begin(), keys.end()), false);
}

Result<PerfectHashIndex> PerfectHashIndex::build_views(std::vector<std::string_view> keys, bool fingerprints) {
    // Sorting first makes the ids a function of the key set alone.
    if (keys.size() >= 2) {
        std::sort(keys.begin(), keys.end());
        // Repeats are dropped after the sort, so {"b", "a", "b"} becomes {"a", "b"} and a repeated
        // key gets one id.
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    // The limit counts distinct keys, after repeats are removed.
    if (keys.size() > MAX_KEYS) return IndexError::format(TOO_MANY_KEYS);
    for (const std::string_view k : keys) {
        if (k.size() > MAX_KEYS) return IndexError::format(KEY_TOO_LONG);
    }
    // With no keys the index has an empty arena, no side table and no hash function.
    if (keys.empty()) return PerfectHashIndex(StringArena::build_exact({}, fingerprints), {}, std::nullopt, 0);

    std::vector<std::uint64_t> first_words(keys.size());
    std::vector<std::uint8_t> fps(fingerprints ? keys.size() : 0);
    std::uint64_t byte_total = 0;
    // One pass gives each key its first hash word for placement and the low byte of its second
    // word as its fingerprint, and adds its length to the arena's byte total.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const hash::HashPair h = hash::hash_pair(keys[i]);
        first_words[i] = h.h1;
        if (fingerprints) fps[i] = static_cast<std::uint8_t>(h.h2);
        byte_total += keys[i].size();
    }
    const std::vector<std::uint8_t>* per_key = fingerprints ? &fps : nullptr;

    std::vector<std::uint64_t> sorted = first_words;
    std::sort(sorted.begin(), sorted.end());
    // A hash of the first word cannot tell apart two keys that share it, so equal neighbours in
    // the sorted copy send the build down the collision path. Otherwise the sorted words are the
    // distinct list and no key is a collision.
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        sorted = {};
        return build_with_collisions(keys, first_words, per_key, byte_total);
    }
    return place_keys(keys, first_words, per_key, byte_total, sorted, {});
}

Result<PerfectHashIndex> PerfectHashIndex::build_with_collisions(std::span<const std::string_view> keys,
                                                                 std::span<const std::uint64_t> first_words,
                                                                 const std::vector<std::uint8_t>* fingerprints,
                                                                 std::uint64_t byte_total) {
    QM_INVARIANT(first_words.size() == keys.size(), "one first word per key");
    QM_INVARIANT(fingerprints == nullptr || fingerprints->size() == keys.size(), "one fingerprint per key");
    if (keys.size() > MAX_KEYS) return IndexError::format(TOO_MANY_KEYS);
    if (keys.empty()) {
        return PerfectHashIndex(StringArena::build_exact({}, fingerprints != nullptr), {}, std::nullopt, 0);
    }
    // Splits the first words into those the hash function will place and the collided keys, which
    // get ids after them.
    const hash::Split split = hash::split_collisions(first_words);
    return place_keys(keys, first_words, fingerprints, byte_total, split.distinct, split.collisions);
}

Result<PerfectHashIndex> PerfectHashIndex::place_keys(std::span<const std::string_view> keys,
                                                      std::span<const std::uint64_t> first_words,
                                                      const std::vector<std::uint8_t>* fingerprints,
                                                      std::uint64_t byte_total,
                                                      std::span<const std::uint64_t> distinct,
                                                      std::span<const hash::Collision> collisions) {
    const std::size_t n = keys.size();
    const std::size_t d = distinct.size();
    QM_INVARIANT(d + collisions.size() == n, "every key is distinct or a collision");
    // The minimal perfect hash is built over the distinct words only, on as many threads as are
    // available.
    QM_TRY_ASSIGN(Mphf mphf, Mphf::build_with_threads(distinct, available_threads()));

    std::vector<std::uint8_t> collided;
    // A flag per key position marks collided keys; it stays empty when there are none, and the
    // placement loop then skips the check.
    if (!collisions.empty()) {
        collided.assign(n, 0);
        for (const hash::Collision& c : collisions) {
            QM_INVARIANT(c.index < n, "a collided key index lies inside the key list");
            collided[c.index] = 1;
        }
    }

    // order[id] = the position of the key that gets id: slots first, then the
    // collisions in build order.
    std::vector<std::uint32_t> order(n, NO_KEY);
    for (std::size_t i = 0; i < n; ++i) {
        if (!collided.empty() && collided[i] != 0) continue;
        const std::uint64_t s = mphf.index(first_words[i]);
        // A slot past d, or one already taken, means the hash function is not perfect on these
        // words; this is reported as a format error.
        if (s >= d || order[s] != NO_KEY) return IndexError::format(NOT_PERFECT);
        order[s] = static_cast<std::uint32_t>(i);
    }
    // Collided keys take the ids after the slots, in collision order: with n = 5 and d = 3 they
    // get ids 3 and 4.
    for (std::size_t j = 0; j < collisions.size(); ++j) order[d + j] = collisions[j].index;
    collided = {};

    std::vector<std::uint8_t> per_key_by_id;
    if (fingerprints != nullptr) {
        // Fingerprints move from key-position order to id order, the order in which the arena
        // stores keys.
        per_key_by_id.resize(n);
        for (std::size_t id = 0; id < n; ++id) per_key_by_id[id] = (*fingerprints)[order[id]];
    }
    const std::vector<std::uint8_t>* per_key = fingerprints != nullptr ? &per_key_by_id : nullptr;

    std::optional<StringArena> arena = arena_in_order(keys, order, byte_total, per_key);
    // If the builder refuses, the byte total is recounted over the keys in id order and the
    // assembly is tried once more.
    if (!arena) {
        std::uint64_t recounted = 0;
        for (const std::uint32_t i : order) recounted += keys[i].size();
        arena = arena_in_order(keys, order, recounted, per_key);
        if (!arena) internal_failure(ARENA_REFUSED);
    }

    return PerfectHashIndex(std::move(*arena), perfect_hash::side_table(collisions, d), std::move(mphf), n);
}

std::vector<perfect_hash::SideEntry> perfect_hash::side_table(std::span<const hash::Collision> collisions,
                                                              std::uint64_t d) {
    // Entry k gets id d + k, the same id place_keys gave collision k; sorting by word then id puts
    // entries with equal words next to each other.
    std::vector<SideEntry> side;
    side.reserve(collisions.size());
    for (std::size_t k = 0; k < collisions.size(); ++k) {
        side.push_back({collisions[k].h1, static_cast<std::uint32_t>(d + k)});
    }
    std::sort(side.begin(), side.end(), by_word_then_id);
    return side;
}

}  // namespace quembrel
