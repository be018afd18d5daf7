/*
 * Keeps slot occupancy as rows of stride 64-bit words, stride << shift words in all. As Holes'
 * indexing shows, slot s sits in row s mod 2^shift, word column (s >> shift) / 64 and bit (s >>
 * shift) % 64. Windows and level maps share this layout: merge ORs one into another at a
 * word-column offset, and Holes walks the clear slots below n in increasing order.
 */
#include "hashing/mphf/map.hpp"

#include <algorithm>
#include <bit>

namespace quembrel::mphf {

Map Map::level(std::uint64_t k, std::uint32_t shift) {
    Map m;
    m.shift = shift;
    // Each row gets floor(k / 2^shift / 64) words plus SPARE_WORDS. Example: k = 1000000 and shift
    // 4 give 976 words plus the spares.
    m.stride = ((k >> shift) >> 6) + SPARE_WORDS;
    m.words.assign(m.stride << shift, 0);
    return m;
}

Map Map::window(std::uint64_t base, std::uint64_t end, std::uint32_t shift) {
    // An empty or inverted range yields a map of only the spare words.
    return level(end > base ? end - base : 0, shift);
}

void Map::merge(Map& dst, const Map& src, std::int64_t offset) {
    const auto dst_stride = static_cast<std::int64_t>(dst.stride);
    const auto src_stride = static_cast<std::int64_t>(src.stride);
    // The source words i with 0 <= offset + i < dst.stride.
    const std::int64_t first = std::max<std::int64_t>(0, -offset);
    const std::int64_t last = std::min<std::int64_t>(src_stride, dst_stride - offset);
    // Example: offset -2, source stride 10 and destination stride 5 give first = 2 and last = 7,
    // so source words 2..6 land on destination words 0..4.
    if (first >= last) return;
    const std::uint64_t rows = std::min(src.rows(), dst.rows());
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::uint64_t* d = dst.words.data() + r * dst.stride + (first + offset);
        const std::uint64_t* s = src.words.data() + r * src.stride + first;
        for (std::int64_t i = 0; i < last - first; ++i) d[i] |= s[i];
    }
}

Holes::Holes(const Map& map, std::uint64_t n) noexcept
    : map_(map), n_(n), columns_(n == 0 ? 0 : (((n - 1) >> map.shift) >> 6) + 1) {}

bool Holes::load_column() noexcept {
    while (column_ < columns_) {
        std::uint64_t free = 0;
        const std::uint64_t rows = map_.rows();
        // A bit is worth visiting when any row has it clear, so columns that are full in every row
        // are skipped.
        for (std::uint64_t r = 0; r < rows; ++r) free |= ~map_.words[r * map_.stride + column_];
        if (free != 0) {
            free_ = free;
            row_ = 0;
            return true;
        }
        ++column_;
    }
    return false;
}

bool Holes::next(std::uint64_t& slot) noexcept {
    if (!started_) {
        started_ = true;
        if (!load_column()) return false;
    }
    const std::uint64_t rows = map_.rows();
    for (;;) {
        if (free_ == 0) {
            ++column_;
            if (!load_column()) return false;
        }
        const auto t = static_cast<std::uint64_t>(std::countr_zero(free_));
        const std::uint64_t bit = std::uint64_t{1} << t;
        // Slots come out in increasing order, bit by bit and then row by row within a column. row_
        // resumes where the previous call stopped.
        const std::uint64_t first_slot = (64 * column_ + t) << map_.shift;
        while (row_ < rows) {
            const std::uint64_t r = row_++;
            const std::uint64_t s = first_slot | r;
            if (s >= n_) {
                // Every later row and bit of this and later columns is past n.
                columns_ = column_;
                free_ = 0;
                return false;
            }
            if ((map_.words[r * map_.stride + column_] & bit) == 0) {
                slot = s;
                return true;
            }
        }
        free_ &= free_ - 1;
        row_ = 0;
    }
}

}  // namespace quembrel::mphf
