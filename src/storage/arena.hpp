// String arena: n byte strings addressed by index 0..n-1, laid out to be read
// in place from a blob or a memory map without building anything in memory.
//
// Layout (little-endian):
//   [0, 8)        u64 offset count n + 1 (at least 1)
//   [8]           u8 tag
//   [9, 9 + T)    offset table (and per-key bytes), T fixed by tag and n
//   [9 + T, ...)  key bytes back to back (the data region, D bytes)
//   then          overflow table of V bytes and V as u64 (only with tag 0x40)
//
// Tag: low 5 bits 4 or 8 = flat offsets of that width, 0x11 = blocks of 16
// keys with 1-byte relative offsets, 0x12 = blocks of 256 keys with 2-byte
// relative offsets; 0x20 = 8-byte bases and overflow entries (blocks only);
// 0x40 = overflow table present (blocks only); 0x80 = one extra byte per key.
// A block whose keys total more than its relative offsets can express marks
// rel[0] with all ones and keeps its offsets in the overflow table instead.
//
// Offsets are positions within the data region; key i is [start(i), end(i)).
// Reads never fail loudly: a span that cannot be read is simply absent, and no
// read ever leaves the arena's bytes, whatever they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/blob.hpp"
#include "storage/index_error.hpp"

namespace quembrel {

namespace arena {

inline constexpr std::uint8_t FLAT4 = 0x04;
inline constexpr std::uint8_t FLAT8 = 0x08;
inline constexpr std::uint8_t BLOCKS16 = 0x11;
inline constexpr std::uint8_t BLOCKS256 = 0x12;
inline constexpr std::uint8_t WIDE = 0x20;      // 8-byte bases and overflow entries
inline constexpr std::uint8_t OVERFLOW_TABLE = 0x40;  // an overflow table follows the key bytes
inline constexpr std::uint8_t PER_KEY = 0x80;   // one extra byte per key
inline constexpr std::uint8_t ENCODING_MASK = 0x1f;

inline constexpr std::size_t HEADER_BYTES = 9;

// A key's [start, end) within the data region (or, from locate, within the
// arena's bytes).
struct Span {
    std::uint64_t start;
    std::uint64_t end;
    bool operator==(const Span&) const = default;
};

// 0x04, 0x08, 0x84, 0x88, and 0x11 or 0x12 with any of 0x20, 0x40, 0x80.
bool valid_tag(std::uint8_t tag) noexcept;

// T, the offset table's size (per-key bytes included) for a valid tag and n
// keys; absent when it does not fit 64 bits.
std::optional<std::uint64_t> table_size(std::uint8_t tag, std::uint64_t n) noexcept;

// Chooses the encoding by exact size for keys of these lengths (total = their
// sum); 16-key blocks when no 16-key block would overflow.
std::uint8_t tag_for(std::span<const std::uint32_t> lengths, std::uint64_t total, bool per_key);

// Writes the offset table (and per-key bytes) of a valid tag into
// buffer[9, 9 + T); returns the overflow table followed by its byte length as
// u64 when the tag has 0x40, else nothing. buffer holds at least 9 + T bytes.
std::vector<std::uint8_t> write_offsets(std::span<std::uint8_t> buffer, std::uint8_t tag,
                                        std::span<const std::uint32_t> lengths,
                                        std::optional<std::span<const std::uint8_t>> per_key);

// Moves the len key bytes at position from to position to; afterwards the
// vector ends right after them.
void move_data(std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t len, std::size_t to);

// The little-endian value of width 4 or 8 at pos: Format "arena: offset
// overflow" when pos + width overflows, "arena: unexpected end of buffer" when
// it passes the end.
Result<std::uint64_t> read_offset(std::span<const std::uint8_t> bytes, std::uint64_t pos, unsigned width);

// (base + entry_e[j], base + entry_e[j + 1]) from an overflow table without its
// trailer, or absent when entry e lies past the table, decreases at j, or (8-byte
// form) the sum overflows.
std::optional<Span> overflow_span4(std::span<const std::uint8_t> table, std::uint64_t e, std::uint64_t k,
                                   std::uint64_t j, std::uint64_t base) noexcept;
std::optional<Span> overflow_span8(std::span<const std::uint8_t> table, std::uint64_t e, std::uint64_t k,
                                   std::uint64_t j, std::uint64_t base) noexcept;

// What prefix_for_lengths returns: the arena is prefix, then the data_len key
// bytes in id order, then overflow.
struct Prefix {
    std::vector<std::uint8_t> prefix;    // header and offset table, per-key bytes in place
    std::uint64_t data_len = 0;          // D, the total of the key lengths
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> overflow;  // overflow table with its u64 trailer, or empty
};

// A source of keys for assemble: fills key and returns true, or returns false
// at the end. The key must stay valid until the next call.
using NextKey = bool (*)(void* context, std::string_view& key);

}  // namespace arena

class StringArena {
public:
    // Validates the layout and takes over the reference; Format "arena: ..." on
    // a malformed arena (the reference is released).
    static Result<StringArena> from_shared(SharedBytes bytes);

    // Builds an arena from exactly n keys in id order. estimate (of the total
    // key bytes) only sizes the first allocation. per_key, when given, holds
    // one byte per key. Absent when the source gives more or fewer than n
    // keys, per_key does not hold n bytes, or a key is 4 GiB or longer.
    static std::optional<StringArena> assemble(void* context, arena::NextKey next, std::uint64_t n,
                                               std::uint64_t estimate,
                                               std::optional<std::span<const std::uint8_t>> per_key);

    // The same from a callable returning std::optional<std::string_view> (absent
    // at the end).
    template <class F>
        requires std::is_invocable_v<F&>
    static std::optional<StringArena> assemble(F&& next, std::uint64_t n, std::uint64_t estimate,
                                               std::optional<std::span<const std::uint8_t>> per_key) {
        using Fn = std::remove_reference_t<F>;
        return assemble(
            const_cast<void*>(static_cast<const void*>(&next)),
            [](void* c, std::string_view& key) -> bool {
                auto got = (*static_cast<Fn*>(c))();
                if (!got) return false;
                key = *got;
                return true;
            },
            n, estimate, per_key);
    }

    // Builds the arena of an owned key list; the per-key flag may be set only
    // for an empty list (the arena of an empty index that keeps fingerprints).
    static StringArena build_exact(const std::vector<std::string>& keys, bool per_key);

    // The header and offset table for keys of these lengths (and per-key bytes),
    // for writers that place the key bytes themselves.
    static arena::Prefix prefix_for_lengths(std::span<const std::uint32_t> lengths,
                                            std::optional<std::span<const std::uint8_t>> per_key);

    // The span of key i relative to the data region, read from a prefix and an
    // overflow table with its trailer held apart from the key bytes. The tag
    // byte inside the prefix is not consulted.
    static std::optional<arena::Span> span_at(std::span<const std::uint8_t> prefix,
                                              std::span<const std::uint8_t> overflow, std::uint8_t tag,
                                              std::uint64_t i) noexcept;

    // The bytes of key i, or absent when i >= len() or its span cannot be read.
    std::optional<std::string_view> entry(std::uint64_t i) const noexcept;

    // Where entry(i) lies within bytes(): [start, end), checked to lie inside.
    std::optional<arena::Span> locate(std::uint64_t i) const noexcept;

    // The per-key byte of key i; absent without per-key bytes or when i >= len().
    std::optional<std::uint8_t> per_key_byte(std::uint64_t i) const noexcept;

    // Hints the processor to fetch key i's offset record (and per-key byte).
    void prefetch(std::uint64_t i) const noexcept;

    std::uint64_t len() const noexcept { return keys_; }
    bool empty() const noexcept { return keys_ == 0; }
    bool has_per_key_bytes() const noexcept { return (tag_ & arena::PER_KEY) != 0; }
    std::uint8_t tag() const noexcept { return tag_; }
    const SharedBytes& bytes() const noexcept { return bytes_; }
    std::size_t byte_len() const noexcept { return bytes_.size(); }
    std::uint64_t data_start() const noexcept { return data_start_; }
    std::uint64_t data_end() const noexcept { return data_end_; }
    std::uint64_t overflow_end() const noexcept { return overflow_end_; }

private:
    StringArena(SharedBytes bytes, std::uint64_t keys, std::uint64_t data_start, std::uint64_t data_end,
                std::uint64_t overflow_end, std::uint8_t tag) noexcept
        : bytes_(std::move(bytes)),
          keys_(keys),
          data_start_(data_start),
          data_end_(data_end),
          overflow_end_(overflow_end),
          tag_(tag) {}

    SharedBytes bytes_;
    std::uint64_t keys_;
    std::uint64_t data_start_;
    std::uint64_t data_end_;
    std::uint64_t overflow_end_;
    std::uint8_t tag_;
};

}  // namespace quembrel
