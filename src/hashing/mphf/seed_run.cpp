/*
 * Seeds one run of buckets greedily, in the order that SeedOrder fixes. The constructor turns the
 * slice into a delay for each size class. It splits the negated delay into a queue offset and an
 * in-slot rank, and for_each_in_seed_order uses these to visit buckets by scanning set bits. Every
 * bucket marks its slots in the shared map, so each bucket is placed around the buckets seeded
 * before it.
 */
#include "hashing/mphf/seed_run.hpp"

#include <algorithm>
#include <memory>
#include <numeric>

#include "storage/index_error.hpp"
#include "hashing/mphf/kernels.hpp"

namespace quembrel::mphf {

SeedOrder::SeedOrder(std::uint64_t slice) {
    std::array<std::int64_t, 16> early{};  // E[c] = floor(-D / 1024)
    std::array<std::int64_t, 16> late{};   // L[c] = (-D) mod 1024
    // At slice 1024 the delays equal the table. For class 0, -D = 50137 = 48 * 1024 + 985, so E =
    // 48 and L = 985. For class 15, -D = -286652 = -280 * 1024 + 68, so E = -280 and L = 68.
    for (unsigned c = 0; c < 16; ++c) {
        // Truncates toward zero, as the delays are defined.
        delay[c] = static_cast<std::int64_t>(slice) * SEED_DELAYS[c] / 1024;
        early[c] = (-delay[c]) >> 10;  // arithmetic shift: floor division
        late[c] = (-delay[c]) & 1023;
    }
    const std::int64_t min_early = *std::min_element(early.begin(), early.end());
    for (unsigned c = 0; c < 16; ++c) {
        // Subtracting the smallest E keeps every offset non-negative for the bit index. In the
        // slice-1024 example class 15 gets offset 0 and class 0 gets 328, which also becomes
        // max_offset and sizes the queue.
        queue_offset[c] = static_cast<std::uint64_t>(early[c] - min_early);
        max_offset = std::max(max_offset, queue_offset[c]);
    }
    // Within one queue slot the classes go by their remainder; equal
    // remainders mean equal priorities, and then the lower bucket index, which
    // is the class with the smaller delay.
    std::array<std::uint8_t, 16> by_rank{};
    std::iota(by_rank.begin(), by_rank.end(), std::uint8_t{0});
    std::sort(by_rank.begin(), by_rank.end(), [&](std::uint8_t x, std::uint8_t y) {
        if (late[x] != late[y]) return late[x] < late[y];
        if (delay[x] != delay[y]) return delay[x] < delay[y];
        return x < y;
    });
    // class_of_rank lets the queue scan recover a bucket's class, and so its offset, from the low
    // four bits of a set bit.
    for (unsigned r = 0; r < 16; ++r) {
        class_of_rank[r] = by_rank[r];
        sub_rank[by_rank[r]] = static_cast<std::uint8_t>(r);
    }
}

namespace {

struct RunScratch {
    LaneScratch lanes;
    BucketScratch bucket;
};

}  // namespace

void seed_run(const Level& level, std::span<const std::uint64_t> keys, std::span<const std::uint32_t> ends,
              std::span<std::uint8_t> seeds, Map& map, std::uint64_t base) {
    // An empty ends would make nb wrap around below zero.
    QM_INVARIANT(!ends.empty(), "a run has a boundary per bucket and one more");
    const std::uint64_t nb = ends.size() - 1;
    QM_INVARIANT(seeds.size() >= nb, "a run has a seed byte per bucket");
    QM_INVARIANT(ends[nb] <= keys.size(), "a run's boundaries lie inside its keys");
    for (std::uint64_t i = 0; i < nb; ++i) QM_INVARIANT(ends[i] <= ends[i + 1], "a run's boundaries never decrease");

    const SeedOrder order(level.slice);
    const bool lanes = level.mode_bits == 2 && level.slice <= 1024 && (level.slice >> level.shift) == 64;
    const LaneGeometry geometry = lanes ? LaneGeometry::make(level, map, base) : LaneGeometry{};
    (void)LOG2();
    // The scratch is allocated once and reused for every bucket of the run.
    auto scratch = std::make_unique<RunScratch>();

    for_each_in_seed_order(order, ends, [&](std::uint64_t i) {
        const std::span<const std::uint64_t> bucket = keys.subspan(ends[i], ends[i + 1] - ends[i]);
        // A bucket of at most 16 keys tries the lane kernel first. When the kernel reports no fit,
        // the general seed_bucket places the bucket instead.
        if (lanes && bucket.size() <= 16) {
            const LaneResult r = seed_bucket_lanes(geometry, bucket, map, scratch->lanes);
            if (r.fits) {
                seeds[i] = r.seed;
                return;
            }
        }
        seeds[i] = seed_bucket(level, bucket, map, base, scratch->bucket);
    });
}

}  // namespace quembrel::mphf
