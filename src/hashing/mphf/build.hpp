// Steps of construction that the driver (build.cpp) shares with its tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quembrel::mphf {

// At most this many keys: no levels, everything in the tail.
inline constexpr std::uint64_t TAIL_ONLY_KEYS = 256;
// Level 0 and at most 15 later levels.
inline constexpr std::uint64_t MAX_LEVELS = 16;

// Whether hashes is non-decreasing; checked in parallel pieces when each of
// the threads gets at least 2^20 hashes.
bool is_sorted(std::span<const std::uint64_t> hashes, std::uint64_t threads);

// The level-j values of keys grouped by their bucket among `buckets`, in
// increasing bucket order and key-list order within a bucket: a counting
// sort whose scatter is split over workers by bucket range, each scanning the
// whole list and writing only its own buckets.
std::vector<std::uint64_t> group_by_bucket(std::span<const std::uint64_t> keys, std::uint64_t level,
                                           std::uint64_t buckets, std::uint64_t threads);

}  // namespace quembrel::mphf
