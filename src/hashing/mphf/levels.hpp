// Construction of one seed-byte level, in parallel, with a result that does
// not depend on the thread count.
//
// The buckets are cut into contiguous chunks; each chunk is seeded by one
// worker against a private window of slots that starts empty. The last G
// buckets of a chunk (its gap) are held back: G is large enough that their
// keys' candidate slots reach the next chunk's first slots. A gap is seeded as
// soon as both neighbouring chunks are, against the union of their windows;
// the gap at the end of the level, whose slots may wrap to the level's start,
// goes last against the whole level. While it seeds, a chunk holds back a
// random, thinning selection of its first slice slots (the ramp) for the gap
// before it and the end gap, and frees them afterwards.
//
// A chunk's seed bytes depend only on its keys and its ramp, a gap's only on
// its keys and its neighbours' windows, and merges are ORs, so every schedule
// yields the same level.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hashing/mphf/map.hpp"
#include "hashing/mphf/mphf.hpp"

namespace quembrel::mphf {

// Geometry and chunk cut of a level of k keys.
struct LevelPlan {
    std::uint64_t k = 0;
    std::uint64_t buckets = 0;
    std::uint64_t slice = 0;
    std::uint32_t shift = 0;
    std::uint64_t gap = 0;              // G
    std::vector<std::uint64_t> starts;  // first bucket of each chunk; starts[0] = 0

    static LevelPlan make(std::uint64_t k, bool later_level);

    std::uint64_t chunks() const noexcept { return starts.size(); }
    std::uint64_t chunk_end(std::uint64_t i) const noexcept { return i + 1 < starts.size() ? starts[i + 1] : buckets; }
    std::uint64_t max_chunk_buckets() const noexcept;
    // The lowest home slot a key of bucket b can have.
    std::uint64_t base(std::uint64_t b) const noexcept {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(b) * k) / buckets);
    }
    // s rounded down to a multiple of 64 rows, the alignment of every window.
    std::uint64_t align(std::uint64_t s) const noexcept { return s & ~((std::uint64_t{64} << shift) - 1); }
    std::uint64_t bucket_of(std::uint64_t x) const noexcept { return fastrange(x, buckets); }
};

struct BuiltLevel {
    Level level;
    Map map;
    std::vector<std::uint64_t> bumped;  // the keys' values at this level, of buckets with seed byte 0
    std::uint64_t delivered = 0;        // keys the feed delivered
};

// Builds one level over k keys (k > 256). Later levels always come as a slice
// grouped by bucket; level 0 may come sorted, unsorted or streamed in
// non-decreasing bucket order. The caller compares `delivered` with k.
BuiltLevel build_level(std::uint64_t k, Feed& feed, std::uint64_t threads, bool later_level);

// ends[j + 1] = one past the last key of bucket first + j (running maximum, so
// empty buckets repeat the previous end); ends[0] = 0. Keys must come in
// non-decreasing bucket order inside the run.
void bucket_ends(std::span<const std::uint64_t> keys, std::uint64_t buckets, std::uint64_t first,
                 std::span<std::uint32_t> ends);

// Appends, bucket by bucket, the keys of every bucket whose seed byte is 0.
void bumped_keys(std::span<const std::uint64_t> keys, std::span<const std::uint32_t> ends,
                 std::span<const std::uint8_t> seeds, std::vector<std::uint64_t>& out);

}  // namespace quembrel::mphf
