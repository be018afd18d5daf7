/*
 * Packs a sequence of byte strings into one buffer and reads them back by index. The buffer holds
 * a u64 count of n + 1 offsets, then a tag byte that picks the offset encoding, then the offset
 * table, then the concatenated key bytes. Tags with OVERFLOW_TABLE add an overflow table after the
 * key bytes, followed by a u64 giving its size. Building (assemble, prefix_for_lengths) runs
 * through tag_for, table_size and write_offsets. Loading (from_shared) checks only the header, the
 * table size, the trailer and the first and last spans, so each later read through span_of and
 * locate checks its own bounds again.
 */
#include "storage/arena.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace quembrel {

namespace arena {

namespace {

// Totals at or above this need 8-byte offset fields instead of 4-byte ones.
constexpr std::uint64_t U32_LIMIT = std::uint64_t{1} << 32;

// The geometry a tag implies. For flat tags only `width` (offset width) and
// `per_key` matter.
struct Geometry {
    // Flat tags keep one absolute offset per key plus a closing one; block tags keep a base per K
    // keys plus small relative offsets within the block.
    bool flat;
    std::uint64_t k;      // keys per block
    std::uint64_t r;      // relative offset width
    std::uint64_t limit;  // largest block total the relative offsets express
    std::uint64_t width;  // flat offset width, or block base / overflow entry width
    // Whether each key carries one extra byte, stored in the table after its offsets.
    bool per_key;

    // Bytes per block: base, K + 1 relative offsets, K per-key bytes.
    std::uint64_t stride() const noexcept { return width + (k + 1) * r + (per_key ? k : 0); }
};

// Flat encodings use the encoding value itself as the offset width. BLOCKS16 keeps 1-byte relative
// offsets (block total up to 255) and BLOCKS256 keeps 2-byte ones (up to 65535). For example,
// narrow BLOCKS16 with per-key bytes has a stride of 4 + 17 + 16 = 37.
Geometry geometry(std::uint8_t tag) noexcept {
    const std::uint8_t enc = tag & ENCODING_MASK;
    const bool per_key = (tag & PER_KEY) != 0;
    if (enc == FLAT4 || enc == FLAT8) return Geometry{true, 0, 0, 0, enc, per_key};
    const std::uint64_t width = (tag & WIDE) ? 8 : 4;
    if (enc == BLOCKS16) return Geometry{false, 16, 1, 0xff, width, per_key};
    // Any other encoding falls through to BLOCKS256, so callers check valid_tag first.
    return Geometry{false, 256, 2, 0xffff, width, per_key};
}

// Little-endian field of width 1, 2, 4 or 8 at p; the caller has checked bounds.
std::uint64_t load(const std::uint8_t* p, std::uint64_t width) noexcept {
    switch (width) {
        case 1: return *p;
        case 2: return blob::get_u16(p);
        case 4: return blob::get_u32(p);
        default: return blob::get_u64(p);
    }
}

void store(std::uint8_t* p, std::uint64_t width, std::uint64_t v) noexcept {
    switch (width) {
        case 1: *p = static_cast<std::uint8_t>(v); break;
        case 2: blob::put_u16(p, static_cast<std::uint16_t>(v)); break;
        case 4: blob::put_u32(p, static_cast<std::uint32_t>(v)); break;
        default: blob::put_u64(p, v); break;
    }
}

// Each returns false when the result wraps; size and position arithmetic on values read from the
// buffer goes through these.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
    return !__builtin_mul_overflow(a, b, &out);
}
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
    return !__builtin_add_overflow(a, b, &out);
}

// The value of width bytes at pos, or absent when [pos, pos + width) is not
// inside bytes (overflow included).
std::optional<std::uint64_t> field(std::span<const std::uint8_t> bytes, std::uint64_t pos,
                                   std::uint64_t width) noexcept {
    std::uint64_t end;
    if (!checked_add(pos, width, end) || end > bytes.size()) return std::nullopt;
    return load(bytes.data() + pos, width);
}

// Entry e holds K + 1 running totals of width bytes each, so key j spans [base + total j, base +
// total j+1). The span is absent for an entry index past the table, for totals that decrease, or
// for an end that wraps.
std::optional<Span> overflow_span(std::span<const std::uint8_t> table, std::uint64_t e, std::uint64_t k,
                                  std::uint64_t j, std::uint64_t base, std::uint64_t width) noexcept {
    // Narrow BLOCKS16 gives 17 * 4 = 68 bytes per entry.
    const std::uint64_t entry = (k + 1) * width;
    // (e + 1) * entry <= size, without forming the product.
    if (j + 1 > k || e >= table.size() / entry) return std::nullopt;
    const std::uint8_t* at = table.data() + e * entry + j * width;
    const std::uint64_t a = load(at, width);
    const std::uint64_t c = load(at + width, width);
    if (c < a) return std::nullopt;
    std::uint64_t end;
    if (!checked_add(base, c, end)) return std::nullopt;
    return Span{base + a, end};
}

// The span of key i relative to the data region, over bytes holding the count,
// tag and offset table from position 0 (a whole arena or a prefix) and the
// overflow table without its trailer. Absent when it cannot be read.
std::optional<Span> span_of(std::span<const std::uint8_t> bytes, std::uint8_t tag,
                            std::span<const std::uint8_t> overflow, std::uint64_t i) noexcept {
    if (!valid_tag(tag)) return std::nullopt;
    const Geometry g = geometry(tag);
    if (g.flat) {
        // Per-key bytes follow all count offsets, so key i's byte sits at HEADER_BYTES + count *
        // width + i. Count comes from the buffer's own header, with 1 used when the header is
        // absent or zero, and that position must lie inside bytes.
        if (g.per_key) {
            // The per-key byte of i must be readable too.
            std::uint64_t count = bytes.size() >= 8 ? blob::get_u64(bytes.data()) : 1;
            if (count == 0) count = 1;
            std::uint64_t pos;
            if (!checked_mul(count, g.width, pos) || !checked_add(pos, HEADER_BYTES, pos) ||
                !checked_add(pos, i, pos) || pos >= bytes.size())
                return std::nullopt;
        }
        // A flat key reads two adjacent absolute offsets, i and i + 1.
        std::uint64_t at;
        if (!checked_mul(i, g.width, at) || !checked_add(at, HEADER_BYTES, at)) return std::nullopt;
        const auto a = field(bytes, at, g.width);
        if (!a) return std::nullopt;
        const auto c = field(bytes, at + g.width, g.width);  // at + width fit: the read above did
        if (!c || *c < *a) return std::nullopt;
        return Span{*a, *c};
    }
    // Block b holds keys b*K through b*K + K - 1; under BLOCKS16, key 20 is j = 4 of block 1.
    const std::uint64_t b = i / g.k;
    const std::uint64_t j = i % g.k;
    const std::uint64_t stride = g.stride();
    std::uint64_t start, end;
    // The whole block must lie inside bytes, because its fields are then loaded without further
    // checks.
    if (!checked_mul(b, stride, start) || !checked_add(start, HEADER_BYTES, start) ||
        !checked_add(start, stride, end) || end > bytes.size())
        return std::nullopt;
    const std::uint8_t* block = bytes.data() + start;
    const std::uint64_t base = load(block, g.width);
    const std::uint8_t* rel = block + g.width;
    // The first running total of a normal block is always 0, so a nonzero first field marks a
    // block whose totals did not fit in r bytes. The next width bytes then hold its overflow entry
    // index.
    if (load(rel, g.r) != 0) {
        const std::uint64_t e = load(rel + g.r, g.width);
        return overflow_span(overflow, e, g.k, j, base, g.width);
    }
    // Relative totals are added to the block base: lengths {3, 5} at j = 1 give [base + 3, base +
    // 8).
    const std::uint64_t a = load(rel + j * g.r, g.r);
    const std::uint64_t c = load(rel + (j + 1) * g.r, g.r);
    std::uint64_t last;
    if (c < a || !checked_add(base, c, last)) return std::nullopt;
    return Span{base + a, last};
}

// The running totals of a block's lengths before positions 0..K, positions
// past the last key repeating the total, written as fields of width w.
void write_running(std::uint8_t* at, std::uint64_t w, std::span<const std::uint32_t> block, std::uint64_t k) {
    // For lengths {3, 5} and K = 16 this writes 0, 3 and 8, then 8 at each of the remaining 14
    // positions, so a short last block still reads correctly.
    std::uint64_t total = 0;
    for (std::uint64_t j = 0; j <= k; ++j) {
        store(at + j * w, w, total);
        if (j < block.size()) total += block[j];
    }
}

}  // namespace

// Flat tags may not carry WIDE or OVERFLOW_TABLE, because their width comes from the encoding and
// they have no overflow entries; block tags accept either bit, and all tags accept PER_KEY.
bool valid_tag(std::uint8_t tag) noexcept {
    const std::uint8_t enc = tag & ENCODING_MASK;
    if (enc == FLAT4 || enc == FLAT8) return (tag & (WIDE | OVERFLOW_TABLE)) == 0;
    return enc == BLOCKS16 || enc == BLOCKS256;
}

// Bytes of the offset table for n keys, excluding the header and the overflow table; absent for an
// invalid tag or when the size wraps. FLAT4 with per-key bytes and n = 3 gives 4 * 4 + 3 = 19;
// narrow BLOCKS16 without them and n = 20 gives two blocks of 21 bytes, 42 in all.
std::optional<std::uint64_t> table_size(std::uint8_t tag, std::uint64_t n) noexcept {
    if (!valid_tag(tag)) return std::nullopt;
    const Geometry g = geometry(tag);
    std::uint64_t t;
    if (g.flat) {
        // At the largest n, n + 1 would wrap.
        if (n == std::numeric_limits<std::uint64_t>::max() || !checked_mul(n + 1, g.width, t) ||
            (g.per_key && !checked_add(t, n, t)))
            return std::nullopt;
        return t;
    }
    // A partial last block still takes a whole stride.
    const std::uint64_t blocks = n / g.k + (n % g.k != 0);
    if (!checked_mul(blocks, g.stride(), t)) return std::nullopt;
    return t;
}

// Picks the encoding by estimated byte cost. If no 16-key block reaches 256 bytes, BLOCKS16 with
// no overflow table wins outright. Otherwise each cost counts the table blocks, one overflow entry
// per overflowing block and the 8-byte trailer, and flat is taken only when it is strictly cheaper
// than both block forms.
std::uint8_t tag_for(std::span<const std::uint32_t> lengths, std::uint64_t total, bool per_key) {
    const bool wide = total >= U32_LIMIT;
    const std::uint64_t w = wide ? 8 : 4;
    const std::uint8_t wide_bit = wide ? WIDE : 0;
    const std::uint8_t per_key_bit = per_key ? PER_KEY : 0;
    // Blocks of `size` lengths whose sum reaches `threshold`.
    auto overflowing = [&](std::size_t size, std::uint64_t threshold) {
        std::uint64_t count = 0;
        for (std::size_t at = 0; at < lengths.size(); at += size) {
            const std::size_t end = std::min(lengths.size(), at + size);
            std::uint64_t sum = 0;
            for (std::size_t i = at; i < end; ++i) sum += lengths[i];
            count += sum >= threshold;
        }
        return count;
    };
    const std::uint64_t ov16 = overflowing(16, 256);
    if (ov16 == 0) return BLOCKS16 | wide_bit | per_key_bit;
    const std::uint64_t n = lengths.size();
    const std::uint64_t x = per_key ? 1 : 0;
    const std::uint64_t ov256 = overflowing(256, 65536);
    // Example with 32 keys of 20 bytes, narrow, no per-key bytes: ov16 = 2, so cost16 = 2 * 21 +
    // 17 * 4 * 2 + 8 = 186; ov256 = 0, so cost256 = 518 with no trailer; cost_flat = 33 * 4 = 132,
    // so the flat tag is chosen.
    const std::uint64_t cost16 = (n + 15) / 16 * (w + 17 + 16 * x) + 17 * w * ov16 + 8;
    const std::uint64_t cost256 = (n + 255) / 256 * (w + 514 + 256 * x) + (ov256 > 0 ? 257 * w * ov256 + 8 : 0);
    const std::uint64_t cost_flat = (n + 1) * w + x * n;
    std::uint8_t tag;
    if (cost256 < cost16) {
        // BLOCKS256 carries no overflow table when no 256-key block reaches 65536 bytes.
        tag = BLOCKS256 | (ov256 > 0 ? OVERFLOW_TABLE : 0) | wide_bit;
    } else {
        tag = BLOCKS16 | OVERFLOW_TABLE | wide_bit;
    }
    // The flat tag is the width value itself, which geometry reads back as the flat offset width.
    if (cost_flat < std::min(cost16, cost256)) tag = static_cast<std::uint8_t>(w);
    return tag | per_key_bit;
}

// Fills the offset table after the header in buffer and returns the overflow table for the caller
// to append after the key bytes, ending in its u64 size trailer when the tag has OVERFLOW_TABLE.
// Per-key bytes come from per_key in key order; an absent or short span leaves the missing ones as
// 0.
std::vector<std::uint8_t> write_offsets(std::span<std::uint8_t> buffer, std::uint8_t tag,
                                        std::span<const std::uint32_t> lengths,
                                        std::optional<std::span<const std::uint8_t>> per_key) {
    QM_INVARIANT(valid_tag(tag), "offsets are written for a valid tag");
    const Geometry g = geometry(tag);
    const std::uint64_t n = lengths.size();
    const std::span<const std::uint8_t> extra = per_key.value_or(std::span<const std::uint8_t>{});
    const std::optional<std::uint64_t> t = table_size(tag, n);
    QM_INVARIANT(t && buffer.size() >= HEADER_BYTES && *t <= buffer.size() - HEADER_BYTES,
                 "the buffer holds the offset table");
    std::uint8_t* table = buffer.data() + HEADER_BYTES;
    std::vector<std::uint8_t> overflow;

    if (g.flat) {
        std::uint64_t total = 0;
        store(table, g.width, 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            total += lengths[i];
            store(table + (i + 1) * g.width, g.width, total);  // 4-byte totals never pass 2^32 here
        }
        if (g.per_key) {
            std::uint8_t* bytes = table + (n + 1) * g.width;
            const std::uint64_t given = std::min<std::uint64_t>(n, extra.size());
            if (given > 0) std::memcpy(bytes, extra.data(), given);
            std::memset(bytes + given, 0, n - given);
        }
        return overflow;
    }

    const std::uint64_t stride = g.stride();
    const std::uint64_t entry = (g.k + 1) * g.width;
    // base is the sum of all earlier blocks' lengths, so each block's base is the absolute start
    // of its first key.
    std::uint64_t base = 0;
    for (std::uint64_t first = 0, b = 0; first < n; first += g.k, ++b) {
        const std::uint64_t count = std::min(g.k, n - first);
        const std::span<const std::uint32_t> block = lengths.subspan(first, count);
        std::uint8_t* at = table + b * stride;
        store(at, g.width, base);
        std::uint8_t* rel = at + g.width;
        std::uint64_t m = 0;
        for (const std::uint32_t len : block) m += len;
        // A block whose total exceeds what r bytes can hold puts all-ones in its first relative
        // field, its overflow entry index after that, and zeros in the rest. Its full-width
        // running totals go into a new overflow entry instead.
        if (m > g.limit) {
            QM_INVARIANT(tag & OVERFLOW_TABLE, "an overflowing block has an overflow table");
            std::memset(rel, 0xff, g.r);
            // The entry index is the number of entries written so far.
            store(rel + g.r, g.width, overflow.size() / entry);
            std::memset(rel + g.r + g.width, 0, (g.k + 1) * g.r - g.r - g.width);
            const std::size_t old = overflow.size();
            overflow.resize(old + entry);
            write_running(overflow.data() + old, g.width, block, g.k);
        } else {
            write_running(rel, g.r, block, g.k);
        }
        if (g.per_key) {
            std::uint8_t* bytes = rel + (g.k + 1) * g.r;
            const std::uint64_t given = first < extra.size() ? std::min<std::uint64_t>(count, extra.size() - first) : 0;
            if (given > 0) std::memcpy(bytes, extra.data() + first, given);
            std::memset(bytes + given, 0, g.k - given);
        }
        base += m;
    }
    // The trailer records the overflow table's byte size; from_shared reads it from the arena's
    // last 8 bytes to find where the key data ends.
    if (tag & OVERFLOW_TABLE) blob::push_u64(overflow, overflow.size());
    return overflow;
}

// Moves the len bytes at from to position to and leaves the vector ending right after them.
// Growing first when moving right gives memmove room, and memmove copes with the overlap. The
// final resize drops everything past the moved bytes, so callers pass the vector's tail.
void move_data(std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t len, std::size_t to) {
    if (to > from) bytes.resize(to + len);
    std::memmove(bytes.data() + to, bytes.data() + from, len);
    bytes.resize(to + len);
}

// A bounds-checked load that reports a wrapping position or a short buffer as an IndexError
// instead of returning absent.
Result<std::uint64_t> read_offset(std::span<const std::uint8_t> bytes, std::uint64_t pos, unsigned width) {
    std::uint64_t end;
    if (!checked_add(pos, width, end)) return IndexError::format("arena: offset overflow");
    if (end > bytes.size()) return IndexError::format("arena: unexpected end of buffer");
    return load(bytes.data() + pos, width);
}

// Fixed-width entry points to overflow_span for 4-byte and 8-byte entries.
std::optional<Span> overflow_span4(std::span<const std::uint8_t> table, std::uint64_t e, std::uint64_t k,
                                   std::uint64_t j, std::uint64_t base) noexcept {
    return overflow_span(table, e, k, j, base, 4);
}

std::optional<Span> overflow_span8(std::span<const std::uint8_t> table, std::uint64_t e, std::uint64_t k,
                                   std::uint64_t j, std::uint64_t base) noexcept {
    return overflow_span(table, e, k, j, base, 8);
}

}  // namespace arena

// ---- loading and reads ----

Result<StringArena> StringArena::from_shared(SharedBytes bytes) {
    using arena::HEADER_BYTES;
    const std::span<const std::uint8_t> all = bytes.bytes();
    const std::uint64_t size = all.size();
    // The count field alone needs 8 bytes.
    if (size < 8) return IndexError::format("arena: unexpected end of buffer");
    const std::uint64_t count = blob::get_u64(all.data());
    // The count is n + 1 offsets, so even an empty arena stores 1.
    if (count == 0) return IndexError::format("arena: zero offsets (need at least 1)");
    if (size == 8 || !arena::valid_tag(all[8])) return IndexError::format("arena: unknown offset encoding");
    const std::uint8_t tag = all[8];
    const std::uint64_t n = count - 1;
    const std::optional<std::uint64_t> t = arena::table_size(tag, n);
    std::uint64_t data_start;
    // data_start is where the key bytes begin, right after the header and the table.
    if (!t || __builtin_add_overflow(*t, HEADER_BYTES, &data_start))
        return IndexError::format("arena: offset table too large");
    if (size < data_start) return IndexError::format("arena: truncated offset table");

    std::uint64_t data_end = size;
    std::uint64_t overflow_end = size;
    if (tag & arena::OVERFLOW_TABLE) {
        // The trailer needs 8 bytes after the table. Its value v, the overflow table size, must
        // fit between the table and the trailer and be a whole number of entries: 17 or 257 totals
        // of 4 or 8 bytes each.
        if (size - 8 < data_start) return IndexError::format("arena: truncated overflow table");
        const std::uint64_t v = blob::get_u64(all.data() + size - 8);
        const std::uint64_t entry = ((tag & arena::ENCODING_MASK) == arena::BLOCKS16 ? 17 : 257) *
                                    ((tag & arena::WIDE) ? 8 : 4);
        if (v > size - 8 - data_start || v % entry != 0)
            return IndexError::format("arena: overflow table does not fit");
        data_end = size - 8 - v;
        overflow_end = size - 8;
    }
    // With no keys, the data region must be empty.
    if (n == 0) {
        if (data_end != data_start) return IndexError::format("arena: offsets do not span the data");
        return StringArena(std::move(bytes), 0, data_start, data_end, overflow_end, tag);
    }
    const std::span<const std::uint8_t> overflow = all.subspan(data_end, overflow_end - data_end);
    // Only the first and last spans are checked here, which fixes where the data region starts and
    // ends; middle offsets are checked as they are read, in locate.
    const auto first = arena::span_of(all, tag, overflow, 0);
    if (!first) return IndexError::format("arena: unreadable first offset");
    const auto last = arena::span_of(all, tag, overflow, n - 1);
    if (!last) return IndexError::format("arena: unreadable last offset");
    if (first->start != 0 || last->end != data_end - data_start)
        return IndexError::format("arena: offsets do not span the data");
    return StringArena(std::move(bytes), n, data_start, data_end, overflow_end, tag);
}

// Turns key i's relative span into absolute buffer positions. The result is absent for i past the
// count, for an unreadable table entry, for a wrapping sum, or for an end beyond the data region.
std::optional<arena::Span> StringArena::locate(std::uint64_t i) const noexcept {
    if (i >= keys_) return std::nullopt;
    const std::span<const std::uint8_t> all = bytes_.bytes();
    const auto span = arena::span_of(all, tag_, all.subspan(data_end_, overflow_end_ - data_end_), i);
    if (!span) return std::nullopt;
    std::uint64_t s, e;
    // A corrupt middle offset may name any range; only the data region is handed out.
    if (__builtin_add_overflow(data_start_, span->start, &s) || __builtin_add_overflow(data_start_, span->end, &e) ||
        e > data_end_)
        return std::nullopt;
    return arena::Span{s, e};
}

// A view into the arena's own buffer, not a copy.
std::optional<std::string_view> StringArena::entry(std::uint64_t i) const noexcept {
    const auto span = locate(i);
    if (!span) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + span->start, span->end - span->start);
}

namespace {

// Position of key i's per-key byte, for i < n of a loaded arena with the flag
// (the loader proved the whole table lies inside the bytes).
std::uint64_t per_key_position(std::uint8_t tag, std::uint64_t n, std::uint64_t i) noexcept {
    // Example with narrow BLOCKS16, per-key bytes and i = 20: block 1 starts at HEADER_BYTES + 37,
    // and its per-key bytes start after 4 + 17 bytes, so key 20's byte is at HEADER_BYTES + 37 +
    // 21 + 4.
    const arena::Geometry g = arena::geometry(tag);
    if (g.flat) return arena::HEADER_BYTES + (n + 1) * g.width + i;
    return arena::HEADER_BYTES + (i / g.k) * g.stride() + g.width + (g.k + 1) * g.r + i % g.k;
}

}  // namespace

std::optional<std::uint8_t> StringArena::per_key_byte(std::uint64_t i) const noexcept {
    if (!has_per_key_bytes() || i >= keys_) return std::nullopt;
    // This read relies on the loader's table-size check rather than checking bounds again.
    return bytes_[per_key_position(tag_, keys_, i)];
}

// A cache hint for the offset record (the flat offset or the block start) and, with per-key bytes,
// the key's byte, ahead of locate or per_key_byte. The key bytes themselves are not prefetched.
void StringArena::prefetch(std::uint64_t i) const noexcept {
    if (i >= keys_) return;
    const arena::Geometry g = arena::geometry(tag_);
    const std::uint64_t record =
        g.flat ? arena::HEADER_BYTES + i * g.width : arena::HEADER_BYTES + (i / g.k) * g.stride();
    __builtin_prefetch(bytes_.data() + record);
    if (g.per_key) __builtin_prefetch(bytes_.data() + per_key_position(tag_, keys_, i));
}

std::optional<arena::Span> StringArena::span_at(std::span<const std::uint8_t> prefix,
                                                std::span<const std::uint8_t> overflow, std::uint8_t tag,
                                                std::uint64_t i) noexcept {
    // Reads key i's span from a buffer holding only the header and table, as prefix_for_lengths
    // produces. The overflow vector still ends in its 8-byte trailer, which is stripped here; with
    // fewer than 8 bytes, no overflow table is used.
    const std::span<const std::uint8_t> table =
        overflow.size() < 8 ? std::span<const std::uint8_t>{} : overflow.first(overflow.size() - 8);
    return arena::span_of(prefix, tag, table, i);
}

// ---- building ----

std::optional<StringArena> StringArena::assemble(void* context, arena::NextKey next, std::uint64_t n,
                                                 std::uint64_t estimate,
                                                 std::optional<std::span<const std::uint8_t>> per_key) {
    using arena::HEADER_BYTES;
    // When per_key is given, it needs exactly one byte per key.
    if (per_key && per_key->size() != n) return std::nullopt;
    // A provisional 16-key block table, so that in the common case the key
    // bytes are copied straight to their final place.
    const std::uint64_t w = estimate < arena::U32_LIMIT ? 4 : 8;
    const std::uint64_t x = per_key ? 1 : 0;
    std::uint64_t provisional;
    if (!arena::checked_mul(n / 16 + (n % 16 != 0), w + 17 + 16 * x, provisional) ||
        provisional > std::numeric_limits<std::size_t>::max() / 2)
        return std::nullopt;  // no iterator can deliver that many keys
    const std::size_t p = static_cast<std::size_t>(provisional);

    std::vector<std::uint8_t> bytes;
    std::uint64_t room;
    if (arena::checked_add(estimate, provisional + HEADER_BYTES, room)) {
        // The estimate only sizes the first allocation; one far too large must not fail the build.
        try {
            bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.max_size())));
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    // Key bytes are appended after the header and the zeroed provisional table.
    bytes.resize(HEADER_BYTES + p, 0);
    std::vector<std::uint32_t> lengths;
    // Capped so that a huge n does not reserve memory up front.
    lengths.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{1} << 24)));

    std::string_view key;
    while (next(context, key)) {
        // More keys than n, or a key whose length does not fit a u32, fails the build.
        if (lengths.size() == n || key.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        bytes.insert(bytes.end(), key.begin(), key.end());
        lengths.push_back(static_cast<std::uint32_t>(key.size()));
    }
    // Fewer keys than n also fails the build.
    if (lengths.size() != n) return std::nullopt;

    const std::uint64_t d = bytes.size() - HEADER_BYTES - p;
    const std::uint8_t tag = arena::tag_for(lengths, d, per_key.has_value());
    const std::optional<std::uint64_t> t = arena::table_size(tag, n);
    QM_INVARIANT(t && *t <= bytes.max_size(), "an arena's table fits an address");
    // When the real table differs in size from the provisional one, the data slides to its final
    // start. write_offsets then overwrites the whole table region, so bytes left behind there do
    // not matter.
    if (*t != p) arena::move_data(bytes, HEADER_BYTES + p, d, HEADER_BYTES + *t);
    // The count is stored as n + 1, as from_shared expects.
    blob::put_u64(bytes.data(), n + 1);
    bytes[8] = tag;
    const std::vector<std::uint8_t> overflow = arena::write_offsets(bytes, tag, lengths, per_key);
    bytes.insert(bytes.end(), overflow.begin(), overflow.end());

    // Reloading through from_shared sets the arena's fields exactly as for a read arena; a failure
    // here is treated as an internal error.
    Result<StringArena> arena = from_shared(SharedBytes::from_owned(std::move(bytes)));
    if (!arena.ok()) internal_failure("freshly built arena is valid");
    return std::move(arena).value();
}

// Hands the keys to assemble in vector order, with their exact byte total as the estimate; if
// assemble fails, that is treated as an internal error.
StringArena StringArena::build_exact(const std::vector<std::string>& keys, bool per_key) {
    std::uint64_t total = 0;
    for (const auto& k : keys) total += k.size();
    std::size_t at = 0;
    const std::optional<std::span<const std::uint8_t>> marks =
        per_key ? std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>{}) : std::nullopt;
    std::optional<StringArena> arena = assemble(
        [&]() -> std::optional<std::string_view> {
            if (at == keys.size()) return std::nullopt;
            return std::string_view(keys[at++]);
        },
        keys.size(), total, marks);
    if (!arena) internal_failure("totals came from the iterator itself, one fingerprint per string, no key past u32::MAX bytes");
    return std::move(*arena);
}

// Builds only the header and offset table for keys of the given lengths, with no key bytes, plus
// the overflow table with its trailer. data_len is the byte count the key data must fill after the
// prefix; span_at reads spans from this prefix and overflow.
arena::Prefix StringArena::prefix_for_lengths(std::span<const std::uint32_t> lengths,
                                              std::optional<std::span<const std::uint8_t>> per_key) {
    arena::Prefix out;
    for (const std::uint32_t len : lengths) out.data_len += len;
    out.tag = arena::tag_for(lengths, out.data_len, per_key.has_value());
    const std::optional<std::uint64_t> t = arena::table_size(out.tag, lengths.size());
    QM_INVARIANT(t && *t <= out.prefix.max_size() - arena::HEADER_BYTES, "lengths came from a real corpus");
    out.prefix.assign(arena::HEADER_BYTES + *t, 0);
    blob::put_u64(out.prefix.data(), lengths.size() + 1);
    out.prefix[8] = out.tag;
    out.overflow = arena::write_offsets(out.prefix, out.tag, lengths, per_key);
    return out;
}

}  // namespace quembrel
