// Seed search: for one bucket of a level, the seed byte that puts every key
// on a free slot of its own at the least cost, marked in the level's Map.
//
// The rule every kernel answers to: a byte b != 0 (rotation l, offset o) is
// valid when no two keys share a start position in b's rotation, the keys'
// positions under b are pairwise distinct and all free. Among valid bytes the
// least total cost wins, then the lowest byte; none valid gives 0 (bumped) and
// an untouched map. A key at displacement d costs LOG2[d + 95], so a bucket
// prefers short displacements without one far key dominating.
//
// Inside a rotation the offsets fall into segments between the keys' wrap
// offsets; within a segment no displacement wraps, so the cost grows with the
// offset and only the first free offset of each segment can win. The lane
// kernels (1 to 16 keys, the geometry of every built level) find all those
// first-free offsets of a rotation with one add on a 64-bit occupancy word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hashing/mphf/map.hpp"
#include "hashing/mphf/mphf.hpp"

namespace quembrel::mphf {

inline constexpr std::size_t LOG2_ENTRIES = 4096;
// Costs are read at displacement + COST_BIAS: the bias flattens the curve so
// that the cost of a bucket is not decided by its nearest key alone.
inline constexpr std::uint64_t COST_BIAS = 95;

// round(log2(i) * 65536) for i >= 2, 0 for i < 2; strictly increasing from
// entry 1 on. Built once per process on first use.
const std::array<std::uint32_t, LOG2_ENTRIES>& LOG2();

// Read-only context of the lane kernels, made once per seed run.
struct LaneGeometry {
    const std::uint32_t* cost = nullptr;  // LOG2 from entry COST_BIAS on
    std::uint64_t slots = 0;
    std::uint64_t base = 0;
    std::uint64_t slice = 0;
    std::uint64_t span = 0;       // slots - base
    std::uint32_t shift = 0;
    std::uint64_t fit_homes = 0;  // home_rel below this keeps the window inside the level
    std::uint64_t map_limit = 0;  // home_rel + slice beyond this reads past the map's rows

    static LaneGeometry make(const Level& level, const Map& map, std::uint64_t base);
};

// Reused for every bucket of a seed run. The stamp rises once per rotation a
// lane kernel evaluates, so `stamps` never needs clearing between buckets.
struct LaneScratch {
    std::array<std::uint32_t, 1024> stamps{};    // by start position mod slice
    std::array<std::uint16_t, 64> key_masks{};   // by start position mod 64, a bit per key
    std::uint32_t stamp = 0;
};

// Per-key working arrays of the general kernels, reused for every bucket.
struct BucketScratch {
    static constexpr std::size_t MAX_KEYS = 64;
    std::array<std::uint64_t, MAX_KEYS> home_rel{};
    std::array<std::uint64_t, MAX_KEYS> disp{};       // rotation base displacement a
    std::array<std::uint64_t, MAX_KEYS> wrap{};       // wrap offset w
    std::array<std::uint64_t, MAX_KEYS> row_word{};   // first word of the start position's row
    std::array<std::uint64_t, MAX_KEYS> row_bit{};    // bit index of the start position in its row
    std::array<std::uint64_t, MAX_KEYS> position{};   // start position, then candidate positions
    std::array<std::uint64_t, MAX_KEYS> sorted{};     // sorted copy for coincidence tests
    std::array<std::uint8_t, MAX_KEYS> crossing{};    // window runs past the level's end
};

struct LaneResult {
    bool fits = false;     // false: nothing changed, use seed_bucket
    std::uint8_t seed = 0; // with fits: final (0 = bumped)
};

// The lane kernel for buckets of exactly K keys (1 <= K <= 16), at mode bits
// 2, slice <= 1024 and slice >> shift = 64. Declines (fits = false) when a
// key's window runs past the end of the level.
template <unsigned K>
LaneResult seed_bucket_lanes(const LaneGeometry& g, const std::uint64_t* keys, Map& map, LaneScratch& scratch);

// The lane kernel for keys.size() keys (1 to 16).
LaneResult seed_bucket_lanes(const LaneGeometry& g, std::span<const std::uint64_t> keys, Map& map,
                             LaneScratch& scratch);

// The general kernel: up to 64 keys at mode bits 2 to 8 (more keys: 0 without
// a search); other mode bits go to seed_bucket_wide. Reads only the level's
// geometry (slots, slice, shift, mode bits), never its seed bytes.
std::uint8_t seed_bucket(const Level& level, std::span<const std::uint64_t> keys, Map& map, std::uint64_t base,
                         BucketScratch& scratch);

// Levels with mode bits 0 or 1 (only ever read from older blobs, never built):
// the same rule with the plain displacement as the cost.
std::uint8_t seed_bucket_wide(const Level& level, std::span<const std::uint64_t> keys, Map& map,
                              std::uint64_t base, BucketScratch& scratch);

}  // namespace quembrel::mphf
