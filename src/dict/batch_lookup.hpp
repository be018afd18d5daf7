// Batched exact lookups of a dictionary: keys go through in groups of 32,
// and every stage of the lookup (character-code probe, head-prefix test,
// head-word searches, tie tree or head boundary, in-block search) runs over
// the whole group before the next one starts. The memory reads of one stage
// are then independent of each other, and the block offsets and the first
// bytes of every key's block are prefetched one stage before they are read.
// Each answer equals DictIndex::id of the same key.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dict/dict_index.hpp"
#include "hashing/batch_lookup.hpp"
#include "storage/index_error.hpp"

namespace quembrel::dict_index {

// Keys per group.
inline constexpr std::size_t GROUP = 32;

// The packed answer for an absent key.
inline constexpr std::uint64_t ABSENT = ~std::uint64_t{0};

// What one batch keeps between its groups: the coded-key buffer of a
// character-coded dictionary, grown to the largest group's need.
struct BatchScratch {
    std::vector<std::uint8_t> coded;
};

// One group of at most GROUP keys: the id of each into out[i], ABSENT where
// absent. With `any_bytes` the keys need not be UTF-8 (Arrow elements): in a
// character-coded dictionary one that is not is absent.
void lookup_group(const DictIndex& d, std::span<const std::string_view> keys, bool any_bytes, std::uint64_t* out,
                  BatchScratch& scratch);

// The ids of `count` keys, key_at(i) giving key i's bytes, into out[0 .. count).
template <class KeyAt>
void ids_into(const DictIndex& d, std::size_t count, KeyAt&& key_at, std::span<std::uint64_t> out, bool any_bytes) {
    QM_INVARIANT(out.size() >= count, "a batch's output holds an id per key");
    if (d.n == 0) {
        std::fill_n(out.data(), count, ABSENT);
        return;
    }
    BatchScratch scratch;
    // The keys of the group after the one being looked up are gathered, and
    // their bytes prefetched, first: otherwise every key's first read is a
    // cache miss of its own in the group's first stages.
    std::array<std::array<std::string_view, GROUP>, 2> groups;
    auto gather = [&](std::array<std::string_view, GROUP>& group, std::size_t first) {
        const std::size_t c = std::min(GROUP, count - first);
        for (std::size_t j = 0; j < c; ++j) {
            group[j] = std::string_view(key_at(first + j));
            batch::prefetch_key(group[j]);
        }
        return c;
    };
    std::size_t c = gather(groups[0], 0);
    for (std::size_t first = 0, g = 0; first < count; first += GROUP, g ^= 1) {
        const std::size_t next = first + GROUP < count ? gather(groups[g ^ 1], first + GROUP) : 0;
        lookup_group(d, {groups[g].data(), c}, any_bytes, out.data() + first, scratch);
        c = next;
    }
}

// The text form: one optional id per key, aligned with the keys.
std::vector<std::optional<std::uint64_t>> ids_of(const DictIndex& d, std::span<const std::string_view> keys);

}  // namespace quembrel::dict_index
