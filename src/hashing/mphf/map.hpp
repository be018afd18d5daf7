// The occupancy bitmap a seed-byte level is built against: one bit per slot,
// set when the slot is taken (by a placed key or by a slot held back).
//
// Rows are laid out by slot residue: slot s lives in row s mod 2^shift at bit
// s >> shift of that row. The 64 candidate slots of one seed rotation of a key
// lie 2^shift apart, so they are 64 consecutive bits of one row and a
// candidate test is one or two word reads. Every row keeps three spare words
// past the last word a covered slot uses, so a two-word read that starts at
// any covered word never runs past its row.
//
// A window map covers slots [base, end) of a level (base a multiple of
// 64 * 2^shift, so rows keep their residue); slot s is stored at s - base.
#pragma once

#include <cstdint>
#include <vector>

namespace quembrel::mphf {

struct Map {
    std::vector<std::uint64_t> words;  // rows * stride, row after row
    std::uint64_t stride = 0;          // words per row
    std::uint32_t shift = 0;           // rows = 2^shift

    static constexpr std::uint64_t SPARE_WORDS = 3;

    // A zeroed map of slots 0 .. k - 1.
    static Map level(std::uint64_t k, std::uint32_t shift);
    // A zeroed map of slots [base, end), stored from base on.
    static Map window(std::uint64_t base, std::uint64_t end, std::uint32_t shift);

    std::uint64_t rows() const noexcept { return std::uint64_t{1} << shift; }

    // Word index and bit of the (map-relative) position q.
    std::uint64_t word_of(std::uint64_t q) const noexcept {
        return (q & (rows() - 1)) * stride + ((q >> shift) >> 6);
    }
    static std::uint64_t bit_of(std::uint64_t q, std::uint32_t shift) noexcept {
        return std::uint64_t{1} << ((q >> shift) & 63);
    }
    bool test(std::uint64_t q) const noexcept { return (words[word_of(q)] & bit_of(q, shift)) != 0; }
    void set(std::uint64_t q) noexcept { words[word_of(q)] |= bit_of(q, shift); }
    void clear(std::uint64_t q) noexcept { words[word_of(q)] &= ~bit_of(q, shift); }

    // ORs every row of src into the same row of dst, src word i going to dst
    // word offset + i; words that fall outside dst's row are dropped.
    static void merge(Map& dst, const Map& src, std::int64_t offset);

    // The word offset at which a window of base `src_base` merges into a map of
    // base `dst_base` (both multiples of 64 * 2^shift).
    static std::int64_t merge_offset(std::uint64_t src_base, std::uint64_t dst_base, std::uint32_t shift) noexcept {
        return static_cast<std::int64_t>((src_base >> shift) >> 6) -
               static_cast<std::int64_t>((dst_base >> shift) >> 6);
    }
};

// The free slots of [0, n) of a level map, in increasing order. Scans one word
// column of all rows at a time, so a column whose slots are all taken costs
// one OR per row.
class Holes {
public:
    Holes(const Map& map, std::uint64_t n) noexcept;
    // Writes the next hole and returns true, or returns false at the end.
    bool next(std::uint64_t& slot) noexcept;

private:
    bool load_column() noexcept;

    const Map& map_;
    std::uint64_t n_;
    std::uint64_t columns_;
    std::uint64_t column_ = 0;      // the column of `free_`
    std::uint64_t free_ = 0;        // bits of the column still to visit
    std::uint64_t row_ = 0;         // next row to try for the lowest bit of free_
    bool started_ = false;
};

}  // namespace quembrel::mphf
