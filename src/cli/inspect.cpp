// Header-only inspection of every blob format.
#include "cli/inspect.hpp"

#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "cli/keys.hpp"
#include "hashing/closed_hash.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "overlay/overlay.hpp"
#include "storage/blob.hpp"
#include "storage/file_reader.hpp"
#include "storage/retry.hpp"
#include "string_index/string_index.hpp"

namespace quembrel::inspect {

// Each BlobKind gets its name here, and the switch covers all nine enumerators, so the call after
// it is reached only by a value outside the enum.
std::string_view kind_name(BlobKind kind) {
    switch (kind) {
        case BlobKind::StringIndex: return "StringIndex";
        case BlobKind::PerfectHashIndex: return "PerfectHashIndex";
        case BlobKind::CompactHashIndex: return "CompactHashIndex";
        case BlobKind::ClosedHashIndex: return "ClosedHashIndex";
        case BlobKind::DictIndex: return "DictIndex";
        case BlobKind::Mphf: return "Mphf";
        case BlobKind::Overlay: return "Overlay";
        case BlobKind::HashedDictIndex: return "HashedDictIndex";
        case BlobKind::DoubleArrayIndex: return "DoubleArrayIndex";
    }
    internal_failure("a blob kind without a name");
}

namespace {

// Every range that runs past its window, and every length that overflows while being added up,
// fails with this same format error.
IndexError truncated() { return IndexError::format(TRUNCATED); }

// a + b, or nothing on overflow.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
// Rounds up: ceil_div(10, 4) is 2 + 1 = 3. b must not be zero; every caller passes a power of two,
// 8, or a block or micro size it has already checked is nonzero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

// ---- sources and windows ---------------------------------------------------------

Result<std::vector<std::uint8_t>> SliceSource::read(std::uint64_t offset, std::uint64_t n) const {
    // The end is summed with an overflow check and must lie within the held bytes; the range comes
    // back as a new vector.
    const auto end = add(offset, n);
    if (!end || *end > bytes_.size()) return truncated();
    return std::vector<std::uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                                     bytes_.begin() + static_cast<std::ptrdiff_t>(*end));
}

Result<std::vector<std::uint8_t>> FileSource::read(std::uint64_t offset, std::uint64_t n) const {
    // An offset above INT64_MAX cannot be an off_t for lseek, so it fails as out of range before
    // any seek.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return truncated();
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return IndexError::io_errno(errno);
    std::vector<std::uint8_t> out(n);
    std::uint64_t done = 0;
    while (done < n) {
        // One read call never asks for more than 2^31 - 1 bytes; the loop keeps going after short
        // reads until n bytes are in.
        const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, 2147483647));
        const ssize_t got = retry_interrupted([&] { return ::read(fd_, out.data() + done, ask); });
        if (got < 0) return IndexError::io_errno(errno);
        // The file is shorter than its status said: it shrank meanwhile.
        if (got == 0) return truncated();
        done += static_cast<std::uint64_t>(got);
    }
    return out;
}

// at and n are relative to the window. They are checked against the window's own length before the
// source is read at offset + at. With offset 49 and len 100, bytes(96, 8) ends at 104 and fails
// without reading.
Result<std::vector<std::uint8_t>> Window::bytes(std::uint64_t at, std::uint64_t n) const {
    const auto end = add(at, n);
    if (!end || *end > len) return truncated();
    QM_TRY_ASSIGN(std::vector<std::uint8_t> out, source->read(offset + at, n));
    QM_INVARIANT(out.size() == n, "an inspection source hands back the range it was asked for");
    return out;
}

Result<std::uint32_t> Window::u32(std::uint64_t at) const {
    // Both readers take their bytes through bytes(), so a field past the window's end fails as
    // truncated instead of reading into the next region.
    QM_TRY_ASSIGN(const std::vector<std::uint8_t> b, bytes(at, 4));
    return blob::get_u32(b.data());
}

Result<std::uint64_t> Window::u64(std::uint64_t at) const {
    QM_TRY_ASSIGN(const std::vector<std::uint8_t> b, bytes(at, 8));
    return blob::get_u64(b.data());
}

// Takes each length from total in turn and fails on the first one that exceeds what is left. Total
// 100 with {48, 40} leaves 12; with {48, 60} it fails at the second.
Result<std::uint64_t> rest(std::uint64_t total, std::span<const std::uint64_t> lengths) {
    for (const std::uint64_t l : lengths) {
        if (l > total) return truncated();
        total -= l;
    }
    return total;
}

// Counts the set bits in `words` 64-bit words from offset. It reads 8192 words (64 KiB) at a time,
// so memory stays bounded however large the count is, and it checks each chunk's range against the
// window before reading it.
Result<std::uint64_t> popcount(const Window& window, std::uint64_t offset, std::uint64_t words) {
    constexpr std::uint64_t CHUNK_WORDS = 8192;
    std::uint64_t bits = 0;
    for (std::uint64_t done = 0; done < words;) {
        const std::uint64_t chunk = std::min(CHUNK_WORDS, words - done);
        const auto at = add(offset, done * 8);  // done < words < 2^61 by the callers
        if (!at) return truncated();
        const auto end = add(*at, chunk * 8);
        if (!end || *end > window.len) return truncated();
        QM_TRY_ASSIGN(const std::vector<std::uint8_t> b, window.bytes(*at, chunk * 8));
        for (std::uint64_t i = 0; i < chunk; ++i) bits += std::popcount(blob::get_u64(b.data() + 8 * i));
        done += chunk;
    }
    return bits;
}

// ---- per kind ------------------------------------------------------------------

namespace {

// These tie the literal header lengths that parse passes for BMP8, BCH8 and BCL2 (36, 40, 36) to
// the index modules' own constants, so a change there stops the build.
static_assert(perfect_hash::HEADER_LEN == 36 && compact_hash::HEADER_BYTES == 40 && closed_hash::HEADER_BYTES == 36,
              "the hash indexes' headers are the lengths inspection reads");
static_assert(overlay::HEADER_LEN == 49 && overlay::V1_HEADER_LEN == 21, "the overlay headers are 49 and 21 bytes");

// Fixed header lengths of the BHD1 and BDA1 formats, read whole before any field.
constexpr std::uint64_t BHD1_HEADER = 48;
constexpr std::uint64_t BDA1_HEADER = 64;

// A minimum-length check and one read of the whole fixed header, so that a
// file shorter than its status (or failing to read) fails before the fields.
Status read_header(const Window& w, std::uint64_t min) {
    if (w.len < min) return truncated();
    QM_TRY(w.bytes(0, min));
    return ok_status();
}

// x <= remaining, then remaining -= x.
Status take(std::uint64_t& remaining, std::uint64_t x) {
    if (x > remaining) return truncated();
    remaining -= x;
    return ok_status();
}

// Layout: the key count is a u64 at 4. When fingerprints is set, a u32 of fingerprint bits sits at
// 12 and the next fields move to 16. Then come the mph byte length (u64) and the side-entry count
// (u32). Past the header, the mph bytes and side_bytes per side entry must fit, and what is left
// is the arena. For BMP8 at 1000 bytes with mph 500 and 10 side entries: 964 - 500 - 120 = 344
// arena bytes.
Result<BlobInfo> hash_kind(const Window& w, BlobInfo info, std::uint64_t header, bool fingerprints,
                           std::uint64_t side_bytes, bool arena) {
    QM_TRY(read_header(w, header));
    QM_TRY_ASSIGN(const std::uint64_t n, w.u64(4));
    std::uint64_t at = 12;
    if (fingerprints) {
        QM_TRY_ASSIGN(const std::uint32_t bits, w.u32(12));
        info.fingerprint_bits = bits;
        at = 16;
    }
    QM_TRY_ASSIGN(const std::uint64_t mph, w.u64(at));
    QM_TRY_ASSIGN(const std::uint32_t side, w.u32(at + 8));
    // This cannot wrap: read_header has already failed any window shorter than header.
    std::uint64_t remaining = w.len - header;
    QM_TRY(take(remaining, mph));
    QM_TRY(take(remaining, side_bytes * side));
    info.keys = n;
    info.mph_bytes = mph;
    info.side_entries = side;
    if (arena) info.arena_bytes = remaining;
    return info;
}

// Past the 48-byte header come the shared dictionary (length u64 at 16), the mph (u64 at 24) and
// 24 bytes per side entry (u32 at 32), in that order. Whatever follows them is reported as arena.
Result<BlobInfo> hashed_dict(const Window& w, BlobInfo info) {
    QM_TRY(read_header(w, BHD1_HEADER));
    QM_TRY_ASSIGN(const std::uint64_t n, w.u64(4));
    QM_TRY_ASSIGN(const std::uint32_t bits, w.u32(12));
    QM_TRY_ASSIGN(const std::uint64_t dict_len, w.u64(16));
    QM_TRY_ASSIGN(const std::uint64_t mph, w.u64(24));
    QM_TRY_ASSIGN(const std::uint32_t side, w.u32(32));
    std::uint64_t remaining = w.len - BHD1_HEADER;
    QM_TRY(take(remaining, dict_len));
    QM_TRY(take(remaining, mph));
    QM_TRY(take(remaining, 24 * std::uint64_t{side}));
    info.keys = n;
    info.fingerprint_bits = bits;
    info.mph_bytes = mph;
    info.side_entries = side;
    info.arena_bytes = remaining;
    return info;
}

Result<BlobInfo> double_array(const Window& w, BlobInfo info) {
    QM_TRY(read_header(w, BDA1_HEADER));
    QM_TRY_ASSIGN(const std::uint64_t n, w.u64(4));
    QM_TRY_ASSIGN(const std::uint64_t slots, w.u64(20));
    QM_TRY_ASSIGN(const std::uint32_t codes, w.u32(28));
    QM_TRY_ASSIGN(const std::uint32_t supplementary, w.u32(32));
    // Bounding slots below 2^61 keeps 8 * slots within 64 bits; codes and supplementary are u32,
    // so their products cannot overflow.
    if (slots >= (std::uint64_t{1} << 61)) return truncated();
    std::uint64_t remaining = w.len - BDA1_HEADER;
    QM_TRY(take(remaining, 8 * slots));
    QM_TRY(take(remaining, 2 * std::uint64_t{codes}));
    QM_TRY(take(remaining, 8 * std::uint64_t{supplementary}));
    info.keys = n;
    // The arena reported is the slot array alone, not whatever follows the code and supplementary
    // tables.
    info.arena_bytes = 8 * slots;
    return info;
}

// The bytes of a packed offsets array of c values at width w with anchors
// every 2^s values.
std::optional<std::uint64_t> offsets_len(std::uint64_t c, std::uint64_t w, std::uint32_t s) {
    // Example: c = 1000, w = 17, s = 6. That gives ceil(1000 / 64) = 16 anchors, so 128 bytes. The
    // packed part is 17000 bits, so 2125 bytes plus 8, which is 2133. The total is 2261. With c =
    // 0 there are no anchors and no packed part, so the result is 0.
    const std::uint64_t anchors = ceil_div(c, std::uint64_t{1} << s);
    if (anchors >= (std::uint64_t{1} << 61)) return std::nullopt;
    std::uint64_t total = 8 * anchors;
    if (c == 0) return total;
    const auto bits = mul(c, w);
    if (!bits) return std::nullopt;
    const auto packed = add(ceil_div(*bits, 8), 8);
    if (!packed) return std::nullopt;
    return add(total, *packed);
}

Result<BlobInfo> dictionary(const Window& w, BlobInfo info, char version) {
    // Version 1 has a 48-byte header, version 2 has 56, and versions 3 and 4 have 72.
    const std::uint64_t header = version == '1' ? 48 : version == '2' ? 56 : 72;
    QM_TRY(read_header(w, header));
    QM_TRY_ASSIGN(const std::uint64_t n, w.u64(4));
    QM_TRY_ASSIGN(const std::uint32_t block, w.u32(12));
    QM_TRY_ASSIGN(const std::uint64_t heads, w.u64(16));
    QM_TRY_ASSIGN(const std::uint64_t entries, w.u64(24));
    QM_TRY_ASSIGN(const std::uint32_t tables, w.u32(32));
    info.keys = n;
    const auto arena = add(heads, entries);
    if (!arena) return truncated();
    info.arena_bytes = *arena;

    // A block size of zero yields no blocks, which also keeps ceil_div from dividing by zero.
    const std::uint64_t blocks = block == 0 ? 0 : ceil_div(n, block);
    std::uint64_t arrays = 0;
    if (version == '1') {
        const auto a = mul(20, blocks);
        if (!a) return truncated();
        arrays = *a;
    } else {
        // The four bytes at 44 are the widths of head ends, block offsets, the anchor shift and
        // micro offsets, in that order.
        QM_TRY_ASSIGN(const std::vector<std::uint8_t> widths, w.bytes(44, 4));
        const std::uint32_t shift = widths[2];
        if (shift > 31) return truncated();
        std::uint64_t micro = 0;
        // The micro size is a u16 at 48. A failed read leaves micro at zero instead of failing the
        // inspection.
        if (Result<std::vector<std::uint8_t>> u = w.bytes(48, 2); u.ok()) {
            const std::uint64_t size = blob::get_u16(u.value().data());
            if (blocks != 0 && size != 0 && size < block) {
                // Every block but the last holds block keys split into ceil(block / size) micro
                // blocks; the last one splits only the keys left over. For n = 1000, block = 256
                // and size = 64: blocks = 4, full = 3 * 4 = 12, last_keys = 768, and the 232 keys
                // left give 4 more, so micro = 16.
                const auto full = mul(blocks - 1, ceil_div(block, size));
                const auto last_keys = mul(block, blocks - 1);
                if (!full || !last_keys || *last_keys > n) return truncated();
                const auto m = add(*full, ceil_div(n - *last_keys, size));
                if (!m) return truncated();
                micro = *m;
            }
        }
        const auto head_ends = offsets_len(blocks, widths[0], shift);
        const auto block_offsets = offsets_len(blocks, widths[1], shift);
        if (!head_ends || !block_offsets) return truncated();
        std::uint64_t micro_len = 0;
        if (micro != 0) {
            // Version 2 stores micro offsets with anchors like the other arrays. Versions 3 and 4
            // pack them without anchors, which is only the bits rounded up to bytes plus 8.
            if (version == '2') {
                const auto m = offsets_len(micro, widths[3], shift);
                if (!m) return truncated();
                micro_len = *m;
            } else {
                const auto bits = mul(micro, widths[3]);
                if (!bits) return truncated();
                micro_len = ceil_div(*bits, 8) + 8;
            }
        }
        const auto a = add(*head_ends, *block_offsets);
        const auto b = a ? add(*a, micro_len) : std::nullopt;
        if (!b) return truncated();
        arrays = *b;
    }
    std::uint64_t codes = 0, phrases = 0, chars = 0;
    // Versions 3 and 4 add code and phrase table lengths (u32 at 52 and 58); version 4 also adds a
    // character table length at 62.
    if (version == '3' || version == '4') {
        QM_TRY_ASSIGN(const std::uint32_t c, w.u32(52));
        QM_TRY_ASSIGN(const std::uint32_t p, w.u32(58));
        codes = c;
        phrases = p;
    }
    if (version == '4') {
        QM_TRY_ASSIGN(const std::uint32_t k, w.u32(62));
        chars = k;
    }
    const std::array<std::uint64_t, 6> lengths = {header + tables, *arena, codes, phrases, arrays, chars};
    // The result of rest is only a fit check: the regions must not add up to more than the blob,
    // and bytes left over are not an error.
    QM_TRY(rest(w.len, lengths));
    return info;
}

Result<BlobInfo> string_index(const Window& w, BlobInfo info) {
    // From version 3 on, the footer is 20 bytes instead of 16, and the key count is the u64 that
    // opens it. Reading the version already requires at least 12 bytes.
    QM_TRY_ASSIGN(const std::uint64_t version, w.u64(4));
    const std::uint64_t footer = version >= 3 ? 20 : 16;
    if (w.len < footer) return truncated();
    QM_TRY_ASSIGN(const std::uint64_t keys, w.u64(w.len - footer));
    info.keys = keys;
    return info;
}

Result<BlobInfo> mph(const Window& w, BlobInfo info) {
    // An Mphf blob is all hash: its key count is a u64 at 8, and its whole length counts as mph
    // bytes.
    QM_TRY_ASSIGN(const std::uint64_t keys, w.u64(8));
    info.keys = keys;
    info.mph_bytes = w.len;
    return info;
}

// The base region of an overlay and the counts that follow from it.
Result<BlobInfo> finish_overlay(const Window& w, BlobInfo info, std::uint8_t tag, std::uint64_t base_offset,
                                std::uint64_t base_len, std::uint64_t additions, std::uint64_t retired) {
    OverlayInfo o{tag, additions, retired, nullptr};
    // Only tags 1 to 3 have a base region, which dump reads as a StringIndex for tag 1 and a
    // PerfectHashIndex for tag 2. That region is parsed as nested, so an overlay inside it is
    // refused. Keys are base keys plus additions less retired: 100 + 5 - 7 = 98. Retired beyond
    // that sum is inconsistent. Other tags get no base, and their key count stays unset.
    if (tag >= 1 && tag <= 3) {
        const auto end = add(base_offset, base_len);
        if (!end || *end > w.len) return truncated();
        QM_TRY_ASSIGN(BlobInfo base, parse(Window{w.source, w.offset + base_offset, base_len}, true));
        if (base.keys) {
            const auto total = add(*base.keys, additions);
            if (!total || *total < retired) return IndexError::format(INCONSISTENT);
            info.keys = *total - retired;
        }
        o.base = std::make_unique<BlobInfo>(std::move(base));
    }
    info.overlay = std::move(o);
    return info;
}

Result<BlobInfo> overlay_v2(const Window& w, BlobInfo info) {
    // Header fields: the tag byte at 4, base length at 5, addition count at 13, added-region
    // length at 21 and tombstone word count at 29. After the header come the base, the added
    // region and then exactly 8 * words bytes of tombstones.
    QM_TRY(read_header(w, overlay::HEADER_LEN));
    QM_TRY_ASSIGN(const std::vector<std::uint8_t> tag, w.bytes(4, 1));
    QM_TRY_ASSIGN(const std::uint64_t base_len, w.u64(5));
    QM_TRY_ASSIGN(const std::uint64_t additions, w.u64(13));
    QM_TRY_ASSIGN(const std::uint64_t added_bytes, w.u64(21));
    QM_TRY_ASSIGN(const std::uint64_t words, w.u64(29));
    std::uint64_t remaining = w.len - overlay::HEADER_LEN;
    QM_TRY(take(remaining, base_len));
    QM_TRY(take(remaining, added_bytes));
    // Each addition takes at least 4 bytes of the added region, so more additions than added_bytes
    // / 4 cannot be right; the 2^62 bound keeps 4 * additions from wrapping.
    if (additions >= (std::uint64_t{1} << 62) || 4 * additions > added_bytes) return IndexError::format(INCONSISTENT);
    if (words >= (std::uint64_t{1} << 61)) return truncated();
    if (remaining != 8 * words) return IndexError::format(TOMBSTONES_DISAGREE);
    // base_len + added_bytes fit below the blob's length, checked above.
    QM_TRY_ASSIGN(const std::uint64_t retired, popcount(w, overlay::HEADER_LEN + base_len + added_bytes, words));
    return finish_overlay(w, std::move(info), tag[0], overlay::HEADER_LEN, base_len, additions, retired);
}

Result<BlobInfo> overlay_v1(const Window& w, BlobInfo info) {
    QM_TRY(read_header(w, overlay::V1_HEADER_LEN));
    QM_TRY_ASSIGN(const std::vector<std::uint8_t> tag, w.bytes(4, 1));
    QM_TRY_ASSIGN(const std::uint64_t base_len, w.u64(5));
    QM_TRY_ASSIGN(const std::uint64_t additions, w.u64(13));
    // This keeps header plus base_len from wrapping before p is formed.
    if (base_len >= UINT64_MAX - overlay::V1_HEADER_LEN) return truncated();
    std::uint64_t p = overlay::V1_HEADER_LEN + base_len;
    // Every record read moves p on by at least 4 bytes inside the window,
    // so a huge count ends at the window's end.
    for (std::uint64_t i = 0; i < additions; ++i) {
        QM_TRY_ASSIGN(const std::uint32_t len, w.u32(p));
        const auto next = add(p, 4 + std::uint64_t{len});
        if (!next) return truncated();
        p = *next;
    }
    QM_TRY_ASSIGN(const std::uint64_t words, w.u64(p));
    if (words >= (std::uint64_t{1} << 61)) return truncated();
    // This subtraction cannot wrap, because reading the count at p has already proven p + 8 is
    // within the window. The bitmap must fill exactly the rest of the blob.
    if (w.len - p - 8 != 8 * words) return IndexError::format(TOMBSTONES_DISAGREE);
    QM_TRY_ASSIGN(const std::uint64_t retired, popcount(w, p + 8, words));
    return finish_overlay(w, std::move(info), tag[0], overlay::V1_HEADER_LEN, base_len, additions, retired);
}

// Magics ending in these digits belong to older perfect-hash and compact-hash formats, which parse
// refuses with errors of their own.
bool is_digit_1_to_7(char c) { return c >= '1' && c <= '7'; }

}  // namespace

// The first four bytes choose the format. A failed read of them is reported like a blob shorter
// than the magic.
Result<BlobInfo> parse(const Window& window, bool nested) {
    if (window.len < 4) return IndexError::format(SHORTER_THAN_MAGIC);
    Result<std::vector<std::uint8_t>> head = window.bytes(0, 4);
    if (!head.ok()) return IndexError::format(SHORTER_THAN_MAGIC);
    const std::string magic(head.value().begin(), head.value().end());

    const std::string_view stem = std::string_view(magic).substr(0, 3);
    if (stem == "BMP" && is_digit_1_to_7(magic[3])) return IndexError::format(OLD_PERFECT_HASH);
    if (stem == "BCH" && is_digit_1_to_7(magic[3])) return IndexError::format(OLD_COMPACT_HASH);
    if (magic == "BCL1") return IndexError::format(OLD_CLOSED_HASH);

    BlobInfo info;
    info.format = magic;
    info.bytes = window.len;
    // Sets the kind and hands over info. Each branch below calls it at most once, so info is never
    // used after being moved.
    const auto as = [&](BlobKind kind) {
        info.kind = kind;
        return std::move(info);
    };
    if (magic == string_index::BIX4.magic) return string_index(window, as(BlobKind::StringIndex));
    if (magic == "BMP8") return hash_kind(window, as(BlobKind::PerfectHashIndex), 36, false, 12, true);
    if (magic == "BCH8") return hash_kind(window, as(BlobKind::CompactHashIndex), 40, true, 20, true);
    if (magic == "BCL2") return hash_kind(window, as(BlobKind::ClosedHashIndex), 36, false, 20, false);
    if (stem == "BDX" && magic[3] >= '1' && magic[3] <= '4') return dictionary(window, as(BlobKind::DictIndex), magic[3]);
    if (magic == "BHD1") return hashed_dict(window, as(BlobKind::HashedDictIndex));
    if (magic == "BDA1") return double_array(window, as(BlobKind::DoubleArrayIndex));
    if (stem == "MPH" && magic[3] >= '1' && magic[3] <= '3') return mph(window, as(BlobKind::Mphf));
    if (magic == "OVL1" || magic == "OVL2") {
        // An overlay found inside another overlay's base is refused, so the nesting never goes
        // deeper than one level.
        if (nested) return IndexError::format(NESTED_OVERLAY);
        return magic == "OVL2" ? overlay_v2(window, as(BlobKind::Overlay)) : overlay_v1(window, as(BlobKind::Overlay));
    }
    return IndexError::format(UNKNOWN_MAGIC);
}

Result<BlobInfo> inspect_file(const std::string& path) {
    // A path holding a NUL byte is refused before any open, since the system call would see only
    // the part before the NUL.
    QM_TRY(cli::refuse_nul(path));
    // The loaders' open: a FIFO or a device is refused without waiting. A
    // directory, which the loaders let fail at their read, has no header to
    // read here, so it is refused with the same error.
    QM_TRY_ASSIGN(const RegularFile file, open_regular(path));
    if (file.is_directory) return not_a_regular_file();
    // The size from open_regular bounds the whole window. If the file has shrunk since then,
    // FileSource's read reports it as truncated.
    const FileSource source(file.fd.get(), file.size);
    return parse(Window::whole(source), false);
}

}  // namespace quembrel::inspect
