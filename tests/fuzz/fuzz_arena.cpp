// StringArena::from_shared over hostile bytes, then every read a loaded arena
// offers. The input is the arena itself (no checksum to reseal).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/arena.hpp"
#include "fuzz_common.hpp"

using quembrel::SharedBytes;
using quembrel::StringArena;
namespace arena = quembrel::arena;

namespace fuzz {

namespace {

// An arena in a chosen encoding, laid out by the library's own offset writer.
Bytes arena_with_tag(const std::vector<std::string>& keys, std::uint8_t tag) {
    // Records each key's length and the low byte of touch(k) as that key's per-key byte. The
    // per-key bytes are only written when the tag asks for them.
    std::vector<std::uint32_t> lengths;
    Bytes per_key;
    for (const auto& k : keys) {
        lengths.push_back(static_cast<std::uint32_t>(k.size()));
        per_key.push_back(static_cast<std::uint8_t>(touch(k)));
    }
    const std::uint64_t t = arena::table_size(tag, keys.size()).value();
    // The first u64 holds keys.size()+1, byte 8 holds the tag, and the zeroed table after them is
    // filled in by write_offsets.
    Bytes b(arena::HEADER_BYTES + t, 0);
    quembrel::blob::put_u64(b.data(), keys.size() + 1);
    b[8] = tag;
    const auto extra = (tag & arena::PER_KEY) ? std::optional<std::span<const std::uint8_t>>(per_key) : std::nullopt;
    // write_offsets fills the table inside b and returns the overflow table, which goes after the
    // key data. reference_entry reads it from data_end.
    const Bytes overflow = arena::write_offsets(b, tag, lengths, extra);
    for (const auto& k : keys) b.insert(b.end(), k.begin(), k.end());
    b.insert(b.end(), overflow.begin(), overflow.end());
    return b;
}

Bytes bytes_of(const StringArena& a) { return Bytes(a.bytes().begin(), a.bytes().end()); }

}  // namespace

void write_seeds(SeedWriter& seeds) {
    // Every block encoding with every combination of its flags, over keys
    // short enough that no block needs the overflow table...
    const std::vector<std::uint8_t> block_encodings = {arena::BLOCKS16, arena::BLOCKS256};
    // 300 keys span two 256-key blocks and many 16-key blocks, and 0 and 1 keys cover the smallest
    // arenas.
    for (const std::size_t n : {0, 1, 3, 17, 40, 300}) {
        const auto keys = seed_keys(n, n + 7, 6);
        for (const std::uint8_t tag : {arena::FLAT4, arena::FLAT8, std::uint8_t(arena::FLAT4 | arena::PER_KEY),
                                       std::uint8_t(arena::FLAT8 | arena::PER_KEY)}) {
            seeds.add("flat-" + std::to_string(tag) + "-" + std::to_string(n), arena_with_tag(keys, tag));
        }
        for (const std::uint8_t enc : block_encodings) {
            // The three low bits of flags enumerate all eight combinations of WIDE, OVERFLOW_TABLE
            // and PER_KEY.
            for (std::uint8_t flags = 0; flags < 8; ++flags) {
                const std::uint8_t tag = enc | (flags & 1 ? arena::WIDE : 0) | (flags & 2 ? arena::OVERFLOW_TABLE : 0) |
                                         (flags & 4 ? arena::PER_KEY : 0);
                seeds.add("blocks-" + std::to_string(tag) + "-" + std::to_string(n), arena_with_tag(keys, tag));
            }
        }
    }
    // ... and over keys long enough that some blocks do.
    std::vector<std::string> long_keys = seed_keys(40, 3, 40);
    // A BLOCKS16 block stores one-byte relative offsets (max 255), so a 300-byte key forces its
    // block into the overflow table.
    long_keys[5] = std::string(300, 'q');
    for (const std::uint8_t tag : {std::uint8_t(arena::BLOCKS16 | arena::OVERFLOW_TABLE),
                                   std::uint8_t(arena::BLOCKS16 | arena::OVERFLOW_TABLE | arena::WIDE),
                                   std::uint8_t(arena::BLOCKS16 | arena::OVERFLOW_TABLE | arena::PER_KEY),
                                   std::uint8_t(arena::BLOCKS256 | arena::OVERFLOW_TABLE | arena::WIDE | arena::PER_KEY)}) {
        std::vector<std::string> keys = long_keys;
        // BLOCKS256 stores two-byte relative offsets, so a 66000-byte key exceeds 65535 and
        // overflows as well.
        if ((tag & arena::ENCODING_MASK) == arena::BLOCKS256) keys[7] = std::string(66000, 'z');
        seeds.add("overflow-" + std::to_string(tag), arena_with_tag(keys, tag));
    }
    // What the builders choose for themselves.
    for (const std::size_t n : {0, 5, 100, 2000}) {
        seeds.add("exact-" + std::to_string(n), bytes_of(StringArena::build_exact(seed_keys(n, n), false)));
    }
    seeds.add("exact-empty-per-key", bytes_of(StringArena::build_exact({}, true)));
    const auto keys = seed_keys(50, 9);
    const Bytes marks(keys.size(), 0x5a);
    std::size_t at = 0;
    // Pulls the keys one at a time from a callback, with a 0x5a mark as each key's per-key byte.
    auto assembled = StringArena::assemble(
        [&]() -> std::optional<std::string_view> {
            if (at == keys.size()) return std::nullopt;
            return std::string_view(keys[at++]);
        },
        keys.size(), 0, std::span<const std::uint8_t>(marks));
    seeds.add("assembled-per-key", bytes_of(assembled.value()));
}

}  // namespace fuzz

namespace {

using u128 = unsigned __int128;

// Reads width bytes as a little-endian integer. Callers must have checked that the bytes lie
// inside the span.
std::uint64_t field(std::span<const std::uint8_t> all, u128 at, unsigned width) {
    std::uint64_t v = 0;
    for (unsigned k = 0; k < width; ++k) v |= std::uint64_t{all[static_cast<std::size_t>(at) + k]} << (8 * k);
    return v;
}

// Key i's bytes read plainly off the format, in 128-bit arithmetic: absent when
// a field lies outside the arena, an end precedes its start, or the key
// reaches past the data region.
std::optional<std::string_view> reference_entry(const StringArena& a, std::uint64_t i) {
    if (i >= a.len()) return std::nullopt;
    const auto all = a.bytes().bytes();
    const std::uint8_t tag = a.tag();
    const bool per_key = (tag & arena::PER_KEY) != 0;
    const unsigned enc = tag & arena::ENCODING_MASK;
    u128 start, end;
    if (enc == arena::FLAT4 || enc == arena::FLAT8) {
        // Flat offsets are enc bytes wide, with key i's start at 9 + i·enc and its end in the next
        // offset. For FLAT4 and i = 2, that is bytes 17–20 and 21–24.
        const u128 at = 9 + u128{i} * enc;
        if (at + 2 * enc > all.size()) return std::nullopt;
        // Per-key bytes follow the len+1 offsets, one byte per key.
        if (per_key && 9 + u128{a.len() + 1} * enc + i >= all.size()) return std::nullopt;
        start = field(all, at, enc);
        end = field(all, at + enc, enc);
    } else {
        const unsigned k = enc == arena::BLOCKS16 ? 16 : 256;
        const unsigned r = enc == arena::BLOCKS16 ? 1 : 2;
        const unsigned w = (tag & arena::WIDE) ? 8 : 4;
        // Each block holds a w-byte base, k+1 relative offsets of r bytes and, optionally, k
        // per-key bytes. For BLOCKS16, not wide, with per-key bytes: 4 + 17 + 16 = 37.
        const u128 stride = w + (k + 1) * r + (per_key ? k : 0);
        const u128 block = 9 + u128{i / k} * stride;
        const unsigned j = static_cast<unsigned>(i % k);
        if (block + stride > all.size()) return std::nullopt;
        const u128 base = field(all, block, w);
        // A nonzero first relative offset marks an overflowed block. The next w bytes give its
        // entry index in the table at data_end, and each entry holds k+1 offsets of w bytes.
        if (field(all, block + w, r) != 0) {
            const u128 e = field(all, block + w + r, w);
            const u128 entry = (k + 1) * w;
            const u128 table = a.data_end();
            if (table + (e + 1) * entry > a.overflow_end()) return std::nullopt;
            start = base + field(all, table + e * entry + j * w, w);
            end = base + field(all, table + e * entry + (j + 1) * w, w);
        } else {
            start = base + field(all, block + w + j * r, r);
            end = base + field(all, block + w + (j + 1) * r, r);
        }
        // A sum past 64 bits cannot be a real offset, so the key is treated as absent.
        if (end >> 64) return std::nullopt;
    }
    if (end < start) return std::nullopt;
    // Offsets count from data_start, and the key must end within the data region.
    if (a.data_start() + end > a.data_end()) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(all.data()) + static_cast<std::size_t>(a.data_start() + start),
                            static_cast<std::size_t>(end - start));
}

// For any index, including out-of-range ones, entry, locate and per_key_byte must agree with each
// other and with the reference. prefetch must accept every index.
void check_reads(const StringArena& a, std::span<const std::uint8_t> input, std::uint64_t i) {
    const auto entry = a.entry(i);
    const auto where = a.locate(i);
    const auto fp = a.per_key_byte(i);
    a.prefetch(i);
    FUZZ_CHECK(entry.has_value() == where.has_value());
    const auto expected = reference_entry(a, i);
    FUZZ_CHECK(entry.has_value() == expected.has_value());
    // The view must point into the arena itself at the reference position, not merely hold equal
    // bytes.
    if (entry) FUZZ_CHECK(entry->data() == expected->data() && entry->size() == expected->size());
    if (i >= a.len()) {
        FUZZ_CHECK(!entry && !fp);
        return;
    }
    // For an in-range index, a per-key byte is returned exactly when the arena has per-key bytes,
    // even if the span itself is absent.
    FUZZ_CHECK(fp.has_value() == a.has_per_key_bytes());
    if (!entry) return;
    fuzz::touch(*entry);
    FUZZ_CHECK(where->start <= where->end && where->end <= a.byte_len());
    FUZZ_CHECK(entry->size() == where->end - where->start);
    FUZZ_CHECK(entry->data() == reinterpret_cast<const char*>(a.bytes().data()) + where->start);
    // The streamed build's read over the table held apart gives the same span.
    const auto all = a.bytes().bytes();
    const auto prefix = all.first(a.data_start());
    const auto overflow = (a.tag() & arena::OVERFLOW_TABLE) ? all.subspan(a.data_end()) : std::span<const std::uint8_t>{};
    // span_at sees only the bytes before the data and the overflow table, and returns offsets
    // relative to data_start.
    const auto apart = StringArena::span_at(prefix, overflow, a.tag(), i);
    FUZZ_CHECK(apart.has_value());
    FUZZ_CHECK(apart->start + a.data_start() == where->start && apart->end + a.data_start() == where->end);
    (void)input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto loaded = StringArena::from_shared(fuzz::exact_shared(input));
    if (!loaded.ok()) {
        // A refusal must be a format error whose static message starts with "arena: ".
        FUZZ_CHECK(loaded.error().is_format());
        FUZZ_CHECK(std::string(loaded.error().static_message()).rfind("arena: ", 0) == 0);
        return 0;
    }
    const StringArena& a = loaded.value();
    FUZZ_CHECK(a.byte_len() == size);
    // The loaded arena splits its bytes into table, data and overflow regions, in this order.
    FUZZ_CHECK(a.data_start() <= a.data_end() && a.data_end() <= a.overflow_end() && a.overflow_end() <= size);
    if (a.len() == 1) {
        // The loader proved the only key spans the whole data region.
        const auto only = a.entry(0);
        FUZZ_CHECK(only && only->size() == a.data_end() - a.data_start());
    }
    const std::uint64_t n = a.len();
    // At most 4096 indices are checked in order, which bounds the time spent on arenas that claim
    // huge counts.
    const std::uint64_t walk = std::min<std::uint64_t>(n, 4096);
    for (std::uint64_t i = 0; i < walk; ++i) check_reads(a, input, i);
    // n−1 wraps to the largest index when n is 0. The huge indices exercise the overflow of
    // i·stride, which the reference avoids with 128-bit sums.
    for (const std::uint64_t i : {n - 1, n, n + 1, n / 2, ~std::uint64_t{0}, std::uint64_t{1} << 63}) {
        check_reads(a, input, i);
    }
    // Up to eight u64 words from the input's start serve as arbitrary indices, and each is also
    // reduced modulo n so that it lands in range.
    for (std::size_t at = 0; at + 8 <= size && at < 64; at += 8) {
        const std::uint64_t i = quembrel::blob::get_u64(data + at);
        check_reads(a, input, i);
        check_reads(a, input, n == 0 ? i : i % n);
    }
    return 0;
}
