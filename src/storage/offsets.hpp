// A non-decreasing sequence of 64-bit values stored compactly and read in
// place: one full value (anchor) per group of 2^shift values, and for every
// value its difference from the group's anchor in `width` bits, least
// significant bit first from bit i * width. Eight slack bytes follow the packed
// bits so that every read is one unaligned 8-byte load, a shift and a mask,
// with no branch on the width; a width of at most 56 keeps a field shifted by
// up to 7 bits inside that one word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/blob.hpp"

namespace quembrel {

namespace offsets {

inline constexpr std::uint32_t MAX_WIDTH = 56;
inline constexpr std::uint8_t SHIFT = 6;  // every writer groups 64 values
inline constexpr std::size_t SLACK = 8;

// The width bits at bit i * width of packed bytes (which end in the slack).
inline std::uint64_t field(const std::uint8_t* packed, std::uint64_t i, std::uint32_t width) noexcept {
    const std::uint64_t bit = i * width;
    const std::uint64_t word = blob::get_u64(packed + (bit >> 3));
    return (word >> (bit & 7)) & ((std::uint64_t{1} << width) - 1);
}

// Bytes of the packed form of n values at a width: ceil(n * width / 8) + 8,
// none for n = 0. False when the size does not fit 64 bits.
bool packed_len(std::uint64_t n, std::uint32_t width, std::uint64_t& out) noexcept;
// Bytes of the anchors of n values: 8 * ceil(n / 2^shift). False on overflow.
bool anchors_len(std::uint64_t n, std::uint8_t shift, std::uint64_t& out) noexcept;

// The bits needed for v (0 for 0): the width a writer chooses.
inline std::uint32_t bit_length(std::uint64_t v) noexcept {
    return v == 0 ? 0 : 64 - static_cast<std::uint32_t>(__builtin_clzll(v));
}

struct Packed {
    std::vector<std::uint8_t> anchors;
    std::vector<std::uint8_t> packed;
};

// Anchors and packed differences of non-decreasing values, groups of 64.
// Every difference must fit in width bits (width at most 56).
Packed pack(std::span<const std::uint64_t> values, std::uint32_t width);

// The values themselves bit-packed the same way, with no anchors. Every value
// must fit in width bits (width at most 56).
std::vector<std::uint8_t> packed_pack(std::span<const std::uint64_t> values, std::uint32_t width);

// The width pack needs for these values: the bit length of the largest
// difference from a group's anchor.
std::uint32_t delta_width(std::span<const std::uint64_t> values) noexcept;

}  // namespace offsets

struct Offsets {
    SharedBytes anchors;
    SharedBytes packed;
    std::uint32_t width = 0;
    std::uint8_t shift = offsets::SHIFT;

    // Value i; the caller keeps i below a count that covers() has accepted.
    std::uint64_t value(std::uint64_t i) const noexcept {
        return blob::get_u64(anchors.data() + ((i >> shift) << 3)) + offsets::field(packed.data(), i, width);
    }

    // Whether the stored bytes hold n values: width at most 56, shift below
    // 64, and both byte strings at least as long as n values need. A loader
    // calls this before any value() on bytes it did not write itself.
    bool covers(std::uint64_t n) const noexcept;

    // Wraps the output of offsets::pack.
    static Offsets from_packed(offsets::Packed packed, std::uint32_t width);
};

}  // namespace quembrel
