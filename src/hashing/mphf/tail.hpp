// The tail: the keys no seed-byte level placed (all keys of a set of at most
// 256) are scattered by one 64-bit seed into small buckets, and each bucket
// gets the first 16-bit pilot that sends all its keys to free slots of their
// own among slightly more slots than keys. Buckets go largest first, so the
// hard ones meet an emptier table. A failed attempt starts over with the next
// seed; 64 failures (equal hashes always fail) end the build.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "storage/index_error.hpp"

namespace quembrel::mphf {

inline constexpr unsigned TAIL_ATTEMPTS = 64;
inline constexpr std::uint64_t TAIL_SEED_BASE = 0x7a115eed00000000ULL;

struct TailShape {
    std::uint64_t buckets = 0;  // max(ceil(2k / 13), 1); 0 for no keys
    std::uint64_t slots = 0;    // max(ceil(25k / 24), k); always above k; 0 for no keys
};
TailShape tail_shape(std::uint64_t keys) noexcept;

// The seed of attempt q.
std::uint64_t tail_seed(unsigned attempt) noexcept;

struct Tail {
    std::uint64_t keys = 0;
    std::uint64_t buckets = 0;
    std::uint64_t slots = 0;
    std::uint64_t seed = 0;
    std::vector<std::uint16_t> pilots;     // one per bucket
    std::vector<std::uint64_t> occupancy;  // bit s set where a key landed (not stored)

    bool occupied(std::uint64_t slot) const noexcept { return (occupancy[slot >> 6] >> (slot & 63)) & 1; }
};

// Places the tail keys (level-0 hashes, in any order: the result does not
// depend on it). Fails with "minimal perfect hash: no seed placed every bucket".
Result<Tail> build_tail(std::span<const std::uint64_t> keys);

}  // namespace quembrel::mphf
