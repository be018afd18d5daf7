// Arrow string columns (pyarrow Array / ChunkedArray, anything with
// __arrow_array__, pandas ArrowDtype columns, polars Series) copied into owned
// chunks with the lock held, so that lookups can read their keys with the lock
// released and without a Python string per element. Only the byte ranges the
// column uses are copied: its offsets, the data they reference and, when it
// reports nulls, the validity bytes covering it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/index_error.hpp"
#include "python/frame.hpp"

namespace quembrel::python {

// Offset i of raw Arrow offsets: 8-byte entries when `large`, else 4-byte
// entries sign-extended; little-endian as Arrow stores them.
inline std::int64_t raw_offset_at(std::string_view offsets, std::uint64_t i, bool large) noexcept {
    if (large) {
        std::uint64_t v;
        std::memcpy(&v, offsets.data() + i * 8, 8);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        return static_cast<std::int64_t>(v);
    }
    std::uint32_t v;
    std::memcpy(&v, offsets.data() + i * 4, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return static_cast<std::int32_t>(v);
}

// An owned copy of one Arrow utf8 or large_utf8 array. After `check`: the
// offsets never decrease, offset(0) = base, offset(n) - base <= data length,
// and validity (when present) covers n + bit_offset bits.
struct Utf8Chunk {
    std::string offsets;                  // n + 1 raw offsets, 4 or 8 bytes each
    std::string data;                     // data bytes from offset(0) to offset(n)
    std::optional<std::string> validity;  // absent when the array reports no nulls
    std::uint64_t count = 0;
    std::uint64_t bit_offset = 0;  // bit of the first validity byte for element 0
    std::int64_t base = 0;         // offset(0), subtracted from every offset
    bool large = false;

    // Copies `array` (anything with pyarrow's `type`, `offset`, `null_count`
    // and `buffers()`), raising TypeError or ValueError for what does not fit.
    static Utf8Chunk of(PyObject* array);
    // Raises ValueError when the invariants above do not hold.
    void check() const;

    std::int64_t offset(std::uint64_t i) const noexcept { return raw_offset_at(offsets, i, large); }
    bool is_null(std::uint64_t i) const noexcept {
        if (!validity) return false;
        const std::uint64_t bit = bit_offset + i;
        return ((static_cast<unsigned char>((*validity)[bit / 8]) >> (bit % 8)) & 1) == 0;
    }
    // The bytes of element i < count (validity is the caller's to test); not
    // checked to be UTF-8.
    std::string_view key(std::uint64_t i) const {
        const std::int64_t start = offset(i) - base;
        const std::int64_t end = offset(i + 1) - base;
        QM_INVARIANT(i < count && 0 <= start && start <= end && static_cast<std::uint64_t>(end) <= data.size(),
                     "an Arrow element lies outside its checked chunk");
        return std::string_view(data).substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    }
};

// The chunks of a column, in column order (a chunked array of no chunks gives
// none). Raises TypeError for anything that is not an Arrow string column.
std::vector<Utf8Chunk> utf8_chunks(PyObject* column);

// The total element count of `chunks`.
std::uint64_t element_count(const std::vector<Utf8Chunk>& chunks) noexcept;

// `count` bytes of a Python buffer from byte `start`, as an owned copy;
// ValueError with `message` when the buffer is shorter than start + count.
std::string copy_range(PyObject* buffer, std::uint64_t start, std::uint64_t count, const char* message);

}  // namespace quembrel::python
