// What the in-memory build, the streamed file build and the blob of a
// perfect-hash index share. The streamed build must write the very bytes that
// the in-memory build followed by save writes, so the side table is made and
// serialised in one place, and both builds refuse with the same words.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "storage/hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"

namespace quembrel::perfect_hash {

// Ids are u32 and all of them are real ids: at most 2^32 - 1 keys, each
// shorter than 2^32 bytes.
inline constexpr std::uint64_t MAX_KEYS = 0xFFFFFFFFu;

inline constexpr const char* TOO_MANY_KEYS = "perfect-hash: more than u32::MAX keys; ids are u32";
inline constexpr const char* KEY_TOO_LONG = "perfect-hash: a key is longer than u32::MAX bytes";
inline constexpr const char* NOT_PERFECT = "perfect-hash: construction was not minimal/perfect";

// The order of the side table, which lookups binary search on the first word.
bool by_word_then_id(const SideEntry& a, const SideEntry& b) noexcept;

// The side table of a build: the k-th collision takes the tail id d + k; the
// entries sorted by first word, then id.
std::vector<SideEntry> side_table(std::span<const hash::Collision> collisions, std::uint64_t d);

// The side table as stored: per entry its first word (u64) then its id (u32),
// little-endian, 12 bytes.
std::vector<std::uint8_t> side_bytes(std::span<const SideEntry> side);

}  // namespace quembrel::perfect_hash
