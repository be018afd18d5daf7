/*
 * Searches for the tail's seed and pilots. Each attempt rehashes every key and sorts the (bucket,
 * hash) pairs so that keys of one bucket form runs. It orders the runs largest first and tries
 * pilots for each run against one shared occupancy bitmap. The first attempt that places every run
 * returns with its seed.
 */
#include "hashing/mphf/tail.hpp"

#include <algorithm>
#include <utility>

#include "hashing/mphf/mphf.hpp"

namespace quembrel::mphf {

TailShape tail_shape(std::uint64_t k) noexcept {
    if (k == 0) return {};
    // For k = 100 this gives 212 / 13 = 16 buckets and 2523 / 24 = 105 slots. For k = 1 it gives
    // one bucket and 48 / 24 = 2 slots.
    return {std::max<std::uint64_t>((2 * k + 12) / 13, 1), std::max<std::uint64_t>((25 * k + 23) / 24, k)};
}

std::uint64_t tail_seed(unsigned attempt) noexcept { return splitmix(TAIL_SEED_BASE + attempt); }

namespace {

struct Run {
    std::uint64_t bucket;
    std::uint64_t first;  // index into the sorted pairs
    std::uint64_t size;
};

// The tail slot of a key with re-hash a under pilot p.
inline std::uint64_t tail_slot(std::uint64_t a, std::uint64_t pilot, std::uint64_t slots) noexcept {
    // Adding (pilot + 1) * PHI before mixing changes the mixed input for every pilot, pilot 0
    // included.
    return fastrange(mix(a + (pilot + 1) * PHI), slots);
}

}  // namespace

Result<Tail> build_tail(std::span<const std::uint64_t> keys) {
    Tail tail;
    const std::uint64_t k = keys.size();
    // With no keys the tail stays all zero, and no seed is searched.
    if (k == 0) return tail;
    const TailShape shape = tail_shape(k);
    tail.keys = k;
    tail.buckets = shape.buckets;
    tail.slots = shape.slots;

    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(k);  // (bucket, a)
    std::vector<Run> runs;
    std::vector<std::uint64_t> taken;  // the slots of the run being tried
    for (unsigned attempt = 0; attempt < TAIL_ATTEMPTS; ++attempt) {
        const std::uint64_t seed = tail_seed(attempt);
        for (std::uint64_t i = 0; i < k; ++i) {
            const std::uint64_t a = splitmix(keys[i] ^ seed);
            pairs[i] = {fastrange(a, tail.buckets), a};
        }
        // Sorting the whole pairs, not only their buckets, makes the runs and the key order inside
        // them depend only on the key set, so the input order cannot change the result.
        std::sort(pairs.begin(), pairs.end());
        runs.clear();
        for (std::uint64_t i = 0; i < k;) {
            std::uint64_t j = i + 1;
            while (j < k && pairs[j].first == pairs[i].first) ++j;
            runs.push_back({pairs[i].first, i, j - i});
            i = j;
        }
        // Runs of equal size go by lower bucket, which keeps the placement order deterministic.
        std::sort(runs.begin(), runs.end(), [](const Run& x, const Run& y) {
            return x.size != y.size ? x.size > y.size : x.bucket < y.bucket;
        });

        // The bitmap and pilots are reset on every attempt, so a failed attempt leaves no marks
        // behind.
        tail.occupancy.assign((tail.slots >> 6) + 3, 0);
        tail.pilots.assign(tail.buckets, 0);
        bool placed_all = true;
        for (const Run& run : runs) {
            bool placed = false;
            // The pilot stops at 0xFFFF so that it fits the 16-bit pilots. A run still unplaced
            // after all 65536 tries fails the whole attempt.
            for (std::uint64_t pilot = 0; pilot <= 0xFFFF && !placed; ++pilot) {
                taken.clear();
                bool fits = true;
                for (std::uint64_t t = 0; t < run.size; ++t) {
                    const std::uint64_t s = tail_slot(pairs[run.first + t].second, pilot, tail.slots);
                    std::uint64_t& word = tail.occupancy[s >> 6];
                    const std::uint64_t bit = std::uint64_t{1} << (s & 63);
                    // Slots marked earlier in this run make two keys meet.
                    if (word & bit) {
                        fits = false;
                        break;
                    }
                    word |= bit;
                    taken.push_back(s);
                }
                if (fits) {
                    tail.pilots[run.bucket] = static_cast<std::uint16_t>(pilot);
                    placed = true;
                } else {
                    // Only the slots this pilot set are cleared. The key that hit a marked bit
                    // never set it, and slots held by earlier runs stay marked.
                    for (std::uint64_t s : taken) tail.occupancy[s >> 6] &= ~(std::uint64_t{1} << (s & 63));
                }
            }
            if (!placed) {
                placed_all = false;
                break;
            }
        }
        if (placed_all) {
            tail.seed = seed;
            return tail;
        }
    }
    // Reached only after all TAIL_ATTEMPTS seeds have failed.
    return IndexError::build("minimal perfect hash: no seed placed every bucket");
}

}  // namespace quembrel::mphf
