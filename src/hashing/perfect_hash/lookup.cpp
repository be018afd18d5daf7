// Lookups of a perfect-hash index: every answer compares the stored key.
#include <algorithm>

#include "storage/utf8.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"

namespace quembrel {

// Fingerprints are kept exactly when the arena stores one extra byte per key.
bool PerfectHashIndex::has_fingerprints() const noexcept { return arena_.has_per_key_bytes(); }

std::optional<std::uint32_t> PerfectHashIndex::slot_match(std::uint64_t h1, std::uint8_t fp,
                                                          std::string_view key) const noexcept {
    // An index of no keys has no perfect hash, so every key is answered absent.
    if (!mphf_) return std::nullopt;
    const std::uint64_t s = mphf_->index(h1);
    // A slot past the stored keys answers absent instead of reading out of range.
    if (s >= arena_.len()) return std::nullopt;
    if (arena_.has_per_key_bytes()) {
        // A differing fingerprint rejects a stranger before any offset is read.
        const std::optional<std::uint8_t> stored = arena_.per_key_byte(s);
        if (!stored || *stored != fp) return std::nullopt;
    }
    // The key comparison is what keeps a non-member that lands on a member's slot from receiving
    // that member's id.
    const std::optional<std::string_view> stored = arena_.entry(s);
    if (!stored || *stored != key) return std::nullopt;
    return static_cast<std::uint32_t>(s);
}

// The low byte of the second hash word serves as the fingerprint; a key whose first word an
// earlier key already owns misses its slot and is found in the side table.
std::optional<std::uint32_t> PerfectHashIndex::id_with_side(std::string_view key) const noexcept {
    const hash::HashPair h = hash::hash_pair(key);
    if (const auto id = slot_match(h.h1, static_cast<std::uint8_t>(h.h2), key)) return id;
    return side_lookup(h.h1, key);
}

std::optional<std::uint32_t> PerfectHashIndex::id(std::string_view key) const noexcept {
    // With no side table every key holds its own slot, so the slot path alone gives the same
    // answer.
    if (!side_.empty()) return id_with_side(key);
    const hash::HashPair h = hash::hash_pair(key);
    return slot_match(h.h1, static_cast<std::uint8_t>(h.h2), key);
}

bool PerfectHashIndex::contains(std::string_view key) const noexcept { return id(key).has_value(); }

std::optional<std::uint32_t> PerfectHashIndex::side_lookup(std::uint64_t first_word,
                                                           std::string_view key) const noexcept {
    // The side table is sorted by first word, so lower_bound finds the first entry of this word
    // and the loop walks that run, comparing stored keys.
    auto it = std::lower_bound(side_.begin(), side_.end(), first_word,
                               [](const perfect_hash::SideEntry& e, std::uint64_t w) { return e.first_word < w; });
    for (; it != side_.end() && it->first_word == first_word; ++it) {
        // An entry whose id lies outside the arena is skipped rather than read.
        if (it->id >= arena_.len()) continue;
        const std::optional<std::string_view> stored = arena_.entry(it->id);
        if (stored && *stored == key) return it->id;
    }
    return std::nullopt;
}

std::uint32_t PerfectHashIndex::id_unchecked(std::string_view key) const noexcept {
    const std::uint64_t h1 = hash::hash_pair(key).h1;
    // The side table goes first because a tail key's slot belongs to the earlier key with its
    // first word; the slot path alone would return that key's id.
    if (!side_.empty()) {
        if (const auto id = side_lookup(h1, key)) return *id;
    }
    if (!mphf_) return 0;
    return static_cast<std::uint32_t>(mphf_->index(h1));
}

std::optional<std::string_view> PerfectHashIndex::key_bytes(std::uint32_t id) const noexcept {
    if (id >= arena_.len()) return std::nullopt;
    return arena_.entry(id);
}

std::optional<std::string_view> PerfectHashIndex::key(std::uint32_t id) const noexcept {
    // The loader does not look at the text of the keys; a blob from elsewhere
    // may store bytes that are not UTF-8.
    const std::optional<std::string_view> bytes = key_bytes(id);
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    return bytes;
}

// The tiled batch path writes MISSING_ID for absent keys, which ids_of_with turns back into empty
// optionals.
std::vector<std::optional<std::uint32_t>> PerfectHashIndex::ids_of(std::span<const std::string_view> keys) const {
    return ids_of_with(keys.size(), [keys](std::size_t i) { return keys[i]; });
}

void PerfectHashIndex::resolve_spans(const batch::Tile& tile, std::span<batch::StoredSpan> spans) const noexcept {
    // Arena entries are prefetched 16 slots ahead so their bytes are near at hand when the loop
    // reaches them.
    constexpr std::size_t AHEAD = 16;
    const std::size_t m = tile.count;
    const std::uint64_t* const slots = tile.slots;
    const std::uint64_t n = arena_.len();
    const bool with_fp = arena_.has_per_key_bytes();
    const auto* base = reinterpret_cast<const char*>(arena_.bytes().data());
    for (std::size_t i = 0; i < m; ++i) {
        if (i + AHEAD < m && slots[i + AHEAD] < n) arena_.prefetch(slots[i + AHEAD]);
        // Each slot starts as not found, so every early continue below leaves a span that the
        // caller treats as no slot match.
        spans[i] = batch::StoredSpan{};
        const std::uint64_t s = slots[i];
        if (s >= n) continue;
        if (with_fp) {
            const std::optional<std::uint8_t> stored = arena_.per_key_byte(s);
            if (!stored || *stored != static_cast<std::uint8_t>(tile.h2[i])) continue;
        }
        const std::optional<arena::Span> at = arena_.locate(s);
        if (!at) continue;
        // The span points into the arena's bytes; the caller still compares them with the key.
        spans[i] = batch::StoredSpan{base + at->start, at->end - at->start, true};
    }
}

}  // namespace quembrel
