// The order in which one run of consecutive buckets is seeded.
//
// Placement is greedy, so large buckets go ahead of the buckets around them
// and single keys after them: bucket i of size n has the seed priority
// 1024 * i - D[min(n, 16) - 1], lower first, ties by index, where the delay D
// of a size class scales with the slice. The order comes from a bit queue in
// which bucket i of class c is bit 16 * (i + O[c]) + R[c]; bit order equals
// priority order, so no sort is needed.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "hashing/mphf/map.hpp"
#include "hashing/mphf/mphf.hpp"

namespace quembrel::mphf {

// Per size class (1, 2, ... 15 keys, 16 or more): the delay at slice 1024.
inline constexpr std::array<std::int64_t, 16> SEED_DELAYS = {
    -50137, 65904,  111782, 139890, 159029, 175922, 186995, 198068,
    209141, 220214, 231287, 242360, 253433, 264506, 275579, 286652,
};

// The bucket queue's placement of each size class at one slice.
struct SeedOrder {
    std::array<std::int64_t, 16> delay{};        // D[c]
    std::array<std::uint64_t, 16> queue_offset{}; // O[c], in buckets
    std::array<std::uint8_t, 16> sub_rank{};     // R[c]
    std::array<std::uint8_t, 16> class_of_rank{};  // inverse of sub_rank
    std::uint64_t max_offset = 0;

    explicit SeedOrder(std::uint64_t slice);

    static unsigned size_class(std::uint64_t keys) noexcept { return keys >= 16 ? 15 : static_cast<unsigned>(keys - 1); }
    // 1024 * i - D[class]: the order the queue reproduces.
    std::int64_t priority(std::uint64_t bucket, std::uint64_t keys) const noexcept {
        return 1024 * static_cast<std::int64_t>(bucket) - delay[size_class(keys)];
    }
};

// Seeds every non-empty bucket of a run: bucket i holds keys[ends[i] ..
// ends[i + 1]); its byte goes to seeds[i] (left alone for an empty bucket,
// 0 for a bumped one) and its keys' slots are marked in `map`, whose slot 0
// is the level's slot `base`.
void seed_run(const Level& level, std::span<const std::uint64_t> keys, std::span<const std::uint32_t> ends,
              std::span<std::uint8_t> seeds, Map& map, std::uint64_t base);

// Calls visit(bucket) for every non-empty bucket of the run in seed order
// (the order seed_run seeds them).
template <class Visit>
void for_each_in_seed_order(const SeedOrder& order, std::span<const std::uint32_t> ends, Visit&& visit) {
    const std::uint64_t nb = ends.size() - 1;
    // Bit 16 * (i + O[c]) + R[c] for bucket i of class c.
    std::vector<std::uint64_t> queue((16 * (nb + order.max_offset) + 16 + 63) / 64, 0);
    for (std::uint64_t i = 0; i < nb; ++i) {
        const std::uint64_t n = ends[i + 1] - ends[i];
        if (n == 0) continue;
        const unsigned c = SeedOrder::size_class(n);
        const std::uint64_t bit = 16 * (i + order.queue_offset[c]) + order.sub_rank[c];
        queue[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    for (std::uint64_t w = 0; w < queue.size(); ++w) {
        for (std::uint64_t word = queue[w]; word != 0; word &= word - 1) {
            const std::uint64_t bit = 64 * w + static_cast<std::uint64_t>(std::countr_zero(word));
            const unsigned c = order.class_of_rank[bit & 15];
            visit((bit >> 4) - order.queue_offset[c]);
        }
    }
}

}  // namespace quembrel::mphf
