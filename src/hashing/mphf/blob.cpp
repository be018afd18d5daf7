// MPH blobs: MPH3 (every V2) written and read, MPH2 read and converted, MPH1
// (V1) read and written back byte for byte.
//
// The headers are described once (mphf::MPH3, MPH2, MPH1 in mphf.hpp); the
// writers encode them from that list and the readers read their fields through
// it. The V2 reader runs in steps, in the order its messages must come: the
// header's framing (bounds), the header's meaning (version, geometry, shape),
// the sections' sizes proven against the bytes present without overflow
// (bounds), the copy, which reads only what the sizes proved, and last the
// remap's meaning. Nothing is allocated or copied before the sizes are proven.
#include <bit>
#include <cstring>

#include "hashing/mphf/mphf.hpp"

namespace quembrel {

namespace {

using mphf::MPH1;
using mphf::MPH2;
using mphf::MPH3;

// Caps the levels a V2Header can record, since its shapes array has this many entries, and
// read_v2_header fills one entry for each group the header reports.
constexpr std::uint64_t MAX_LEVELS = MPH3.group_max;
constexpr std::size_t MPH1_HEADER = MPH1.header_len();
// The empty-table check in check_v2_shape compares the whole blob length against min_header_len,
// so a header with no levels must be exactly 68 bytes, while an MPH1 header is always a fixed 76.
static_assert(MPH3.min_header_len() == 68 && MPH1_HEADER == 76, "the MPH header lengths");
// read_v2_header reads both formats through MPH3's field list, so this pins the one offset whose
// meaning differs between them.
static_assert(MPH2.field("hole_count").offset == MPH3.field("remap_low_width").offset,
              "MPH2 and MPH3 share their header but for the name of the field at 56");

constexpr const char* BAD_MAGIC = "mphf: bad magic or truncated header";
constexpr const char* TRUNCATED = "mphf: truncated header";
constexpr const char* CHECKSUM = "mphf: header checksum mismatch";
constexpr const char* VERSION = "mphf: unsupported format version";
constexpr const char* RESERVED = "mphf: reserved header field is not zero";
constexpr const char* EMPTY_SHAPE = "mphf: empty table with a non-empty shape";
constexpr const char* TOO_BIG = "mphf: blob sections do not fit in memory";
constexpr const char* LENGTH = "mphf: blob length disagrees with the header";
constexpr const char* OUTSIDE = "mphf: a remap entry points outside the image";

// Rounds a / b up without forming a + b - 1, so it cannot overflow near the top of the range:
// ceil_div(130, 64) is 2 + 1 = 3; b must be nonzero, and every caller passes a constant.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }

// Overflow-checked size arithmetic: the first overflow sticks.
class Size {
public:
    // Starts at v, usually a header length, and stays ok until some add or multiply overflows.
    explicit Size(std::uint64_t v = 0) : v_(v) {}
    Size& add(std::uint64_t x) {
        // Once ok_ is false the short-circuit skips the builtin, so v_ keeps its last value; after
        // an overflow v_ holds a wrapped sum, so callers test ok() before trusting value().
        ok_ = ok_ && !__builtin_add_overflow(v_, x, &v_);
        return *this;
    }
    // Adds count items of width bytes.
    Size& add_items(std::uint64_t count, std::uint64_t width) {
        std::uint64_t bytes = 0;
        // If the product overflows, ok_ turns false and the add below does nothing; if ok_ was
        // already false, bytes stays 0.
        ok_ = ok_ && !__builtin_mul_overflow(count, width, &bytes);
        return add(bytes);
    }
    bool ok() const noexcept { return ok_; }
    std::uint64_t value() const noexcept { return v_; }

private:
    std::uint64_t v_;
    bool ok_ = true;
};

// Reads count little-endian items of T at offset into out and advances the
// offset; the caller has proven the bytes are present.
template <class T>
void take(std::span<const std::uint8_t> bytes, std::size_t& offset, T* out, std::size_t count) {
    // Written as a division so count * sizeof(T) is never formed before it is known to fit; this
    // also proves the offset advance below cannot overflow.
    QM_INVARIANT(offset <= bytes.size() && count <= (bytes.size() - offset) / sizeof(T),
                 "a section lies inside the blob");
    const std::uint8_t* p = bytes.data() + offset;
    // On little-endian hosts, or for bytes, the file layout is the memory layout, so one memcpy
    // suffices; the count check keeps memcpy from receiving the data() of an empty vector, which
    // may be null.
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        if (count != 0) std::memcpy(out, p, count * sizeof(T));
    } else {
        // Big-endian hosts decode item by item with the blob getters.
        for (std::size_t i = 0; i < count; ++i) {
            if constexpr (sizeof(T) == 2) out[i] = blob::get_u16(p + 2 * i);
            if constexpr (sizeof(T) == 4) out[i] = blob::get_u32(p + 4 * i);
            if constexpr (sizeof(T) == 8) out[i] = blob::get_u64(p + 8 * i);
        }
    }
    offset += count * sizeof(T);
}

template <class T>
std::vector<T> take_list(std::span<const std::uint8_t> bytes, std::size_t& offset, std::size_t count) {
    // The vector is sized first, then filled in place from the bytes.
    std::vector<T> v(count);
    take(bytes, offset, v.data(), count);
    return v;
}

template <class T>
Pages<T> take_pages(std::span<const std::uint8_t> bytes, std::size_t& offset, std::size_t count,
                    std::size_t zero_tail = 0) {
    // Allocates zero_tail items beyond what the blob stores and sets them to 0 explicitly, so the
    // padding has a known value whatever allocate leaves there.
    Pages<T> p = Pages<T>::allocate(count + zero_tail);
    take(bytes, offset, p.data(), count);
    for (std::size_t i = count; i < count + zero_tail; ++i) p[i] = 0;
    return p;
}

// Writes count items of T little-endian.
template <class T>
Status write_items(blob::Writer& w, const T* items, std::size_t count) {
    // Same fast path as take: native little-endian items go out as raw bytes.
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        return w.write(items, count * sizeof(T));
    } else {
        // Converts in 4 KiB chunks, so 1000 u64 items go out as writes of 512 and then 488 items.
        std::uint8_t buf[4096];
        constexpr std::size_t per = sizeof(buf) / sizeof(T);
        for (std::size_t i = 0; i < count; i += per) {
            const std::size_t k = std::min(per, count - i);
            for (std::size_t j = 0; j < k; ++j) {
                if constexpr (sizeof(T) == 2) blob::put_u16(buf + 2 * j, items[i + j]);
                if constexpr (sizeof(T) == 4) blob::put_u32(buf + 4 * j, items[i + j]);
                if constexpr (sizeof(T) == 8) blob::put_u64(buf + 8 * j, items[i + j]);
            }
            // The first failed write ends the loop and its status is returned.
            QM_TRY(w.write(buf, k * sizeof(T)));
        }
        return ok_status();
    }
}


// A level's header fields.
struct LevelShape {
    // slots, buckets and slice are the three per-level fields of an MPH3 level group, in header
    // order.
    std::uint64_t slots, buckets, slice;
};

// Derives the fields the header does not store from the seed geometry.
Level make_level(const LevelShape& shape, bool rotation_bits, Pages<std::uint8_t> seeds) {
    Level level;
    level.seed_bytes = std::move(seeds);
    level.slots = shape.slots;
    level.buckets = shape.buckets;
    level.slice = shape.slice;
    if (rotation_bits) {
        level.mode_bits = 2;
        // The reader admits only power-of-two slices of at least 64 here, so this is log2(slice) -
        // 6 and never negative: a slice of 256 gives 8 - 6 = 2.
        level.shift = static_cast<std::uint32_t>(std::countr_zero(shape.slice)) - 6;
    } else {
        level.mode_bits = 0;
        // Without rotation bits, shift only records whether the slice is at least 512.
        level.shift = shape.slice >= 512 ? 1 : 0;
    }
    return level;
}

// ---- writing ----------------------------------------------------------------

// The MPH3 section lengths of a V2, in the order of mphf::MPH3_SECTIONS.
std::array<std::uint64_t, std::size(mphf::MPH3_SECTIONS)> v2_section_lengths(const V2& f) noexcept {
    // Seed sections hold one byte per bucket, since the reader takes buckets bytes per level, and
    // all levels' seeds form one section.
    std::uint64_t seeds = f.level0 ? f.level0->seed_bytes.size() : 0;
    for (const Level& l : f.later_levels) seeds += l.seed_bytes.size();
    const Remap& r = f.remap;
    // Byte lengths: 2 per tail pilot, 8 per remap word, 4 per super sample and 2 per sub sample;
    // high words use stored_high_words so the zero padding added on read is neither counted nor
    // written.
    return {seeds,
            2 * f.tail_pilots.size(),
            8 * r.low_words.size(),
            8 * r.stored_high_words(),
            4 * r.super_samples.size(),
            2 * r.sub_samples.size()};
}

std::array<std::uint64_t, 4> v1_section_lengths(const V1& f) noexcept {
    // Bytes: 8 per part seed, 1 per pilot, 4 per remap base and 2 per remap offset.
    return {8 * f.part_seeds.size(), f.pilots.size(), 4 * f.remap_bases.size(), 2 * f.remap_offsets.size()};
}

Status write_v2(const V2& f, blob::Writer& w) {
    QM_INVARIANT(f.level0 || f.later_levels.empty(), "later levels follow a level 0");
    const std::uint64_t levels = f.header_levels();
    // Header values in MPH3 field order, starting with version 3, so a V2 read from MPH2 is always
    // written back as MPH3, with the remap's low width at field 56 in place of the hole count.
    std::vector<std::uint64_t> values = {3,           f.seed_geometry ? 2u : 0u, f.n,          levels,
                                         f.tail_keys, f.tail_buckets,           f.tail_slots, f.tail_seed,
                                         f.remap.low_width};
    // Each level appends its three group fields after the fixed ones, level 0 first, matching the
    // order the reader uses to rebuild the levels.
    auto put_level = [&](const Level& l) { values.insert(values.end(), {l.slots, l.buckets, l.slice}); };
    if (f.level0) put_level(*f.level0);
    for (const Level& l : f.later_levels) put_level(l);
    // The header length grows with the level count, so it is sized from header_levels.
    std::vector<std::uint8_t> header(MPH3.ref().header_len(levels));
    MPH3.encode(header, values);
    QM_TRY(w.write(header));
    // Sections go out in exactly the order V2::from_bytes takes them back: level seeds, tail
    // pilots, low words, high words, super samples, sub samples.
    if (f.level0) QM_TRY(w.write(f.level0->seed_bytes.span()));
    for (const Level& l : f.later_levels) QM_TRY(w.write(l.seed_bytes.span()));
    QM_TRY(write_items(w, f.tail_pilots.data(), f.tail_pilots.size()));
    const Remap& r = f.remap;
    QM_TRY(write_items(w, r.low_words.data(), r.low_words.size()));
    QM_TRY(write_items(w, r.high_words.data(), r.stored_high_words()));
    QM_TRY(write_items(w, r.super_samples.data(), r.super_samples.size()));
    QM_TRY(write_items(w, r.sub_samples.data(), r.sub_samples.size()));
    return ok_status();
}

Status write_v1(const V1& f, blob::Writer& w) {
    std::array<std::uint8_t, MPH1_HEADER> header;
    // Version 1 and the V1 fields in header order; what the reader stored is written back
    // unchanged.
    MPH1.encode(header, {1, f.n, f.slots, f.parts, f.buckets_per_part, f.slots_per_part, f.stride, f.skew_boundary,
                         f.seed});
    QM_TRY(w.write(header));
    QM_TRY(write_items(w, f.part_seeds.data(), f.part_seeds.size()));
    QM_TRY(write_items(w, f.pilots.data(), f.pilots.size()));
    QM_TRY(write_items(w, f.remap_bases.data(), f.remap_bases.size()));
    QM_TRY(write_items(w, f.remap_offsets.data(), f.remap_offsets.size()));
    return ok_status();
}

// ---- reading MPH3 and MPH2 ------------------------------------------------------

// The fields of an MPH3 or MPH2 header whose framing is proven: the whole
// header lies in the bytes and its checksum holds.
struct V2Header {
    // Set from the magic; selects the expected version and the meaning of field 56.
    bool mph3;
    std::uint64_t version, geometry, reserved;
    std::uint64_t n, levels, tail_keys, tail_buckets, tail_slots, tail_seed;
    std::uint64_t field56;  // L (MPH3) or the hole count (MPH2)
    // Where the first section starts; read_v2_header has checked that it lies within the blob.
    std::uint64_t header_len;
    // Only the first levels entries are meaningful; the rest stay zero from v{}.
    LevelShape shapes[MAX_LEVELS];
};

// Bounds of the header: the magic, the fixed part, the level count, the
// whole header and its checksum.
Result<V2Header> read_v2_header(std::span<const std::uint8_t> bytes) {
    // The magic is tested first, so a blob of neither kind reports BAD_MAGIC rather than
    // TRUNCATED.
    const bool mph3 = MPH3.has_magic(bytes);
    if (!mph3 && !MPH2.has_magic(bytes)) return IndexError::format(BAD_MAGIC);
    // Both formats are viewed through MPH3's layout; the view is empty when the fixed part is
    // absent.
    const std::optional<blob::HeaderView> h = MPH3.view(bytes);
    if (!h) return IndexError::format(TRUNCATED);
    // The header length depends on the level count, and an empty result means the count exceeds
    // what a header may carry.
    const std::optional<std::uint64_t> header_len = h->len();
    if (!header_len) return IndexError::format("mphf: too many levels");
    // The level groups must also lie in the bytes before the checksum, which covers them, is
    // computed.
    if (bytes.size() < *header_len) return IndexError::format(TRUNCATED);
    // The checksum is tested before any field is interpreted, so every error after this point
    // concerns a header that was intact.
    if (!h->checksum_ok()) return IndexError::format(CHECKSUM);

    // MPH2's fields sit where MPH3's do (static_assert above).
    constexpr blob::Field SLOTS = MPH3.group_field("slots"), BUCKETS = MPH3.group_field("buckets"),
                          SLICE = MPH3.group_field("slice");
    V2Header v{};
    v.mph3 = mph3;
    v.version = (*h)[MPH3.field("version")];
    v.geometry = (*h)[MPH3.field("seed_geometry")];
    v.reserved = (*h)[MPH3.field("reserved")];
    v.n = (*h)[MPH3.field("keys")];
    v.levels = h->groups();
    v.tail_keys = (*h)[MPH3.field("tail_keys")];
    v.tail_buckets = (*h)[MPH3.field("tail_buckets")];
    v.tail_slots = (*h)[MPH3.field("tail_slots")];
    v.tail_seed = (*h)[MPH3.field("tail_seed")];
    v.field56 = (*h)[MPH3.field("remap_low_width")];
    v.header_len = *header_len;
    for (std::uint64_t j = 0; j < v.levels; ++j) v.shapes[j] = {h->group(j, SLOTS), h->group(j, BUCKETS), h->group(j, SLICE)};
    return v;
}

// Meaning of the header: the version and geometry this reader knows, the
// empty table's shape, each level's shape and the tail's. Gives the extension
// count E (later levels' slots plus the tail's), or nothing for an empty table.
Result<std::optional<std::uint64_t>> check_v2_shape(const V2Header& h, std::size_t blob_len) {
    // The version must match the magic: 3 for MPH3 and 2 for MPH2.
    if (h.version != (h.mph3 ? 3u : 2u)) return IndexError::format(VERSION);
    // MPH3 accepts seed geometry 0 or 2, MPH2 only 0.
    if (h.mph3 ? (h.geometry != 0 && h.geometry != 2) : h.geometry != 0) {
        return IndexError::format("mphf: unsupported seed geometry");
    }
    if (h.reserved != 0) return IndexError::format(RESERVED);
    const bool rotation_bits = h.geometry == 2;
    // An empty table must be a bare 68-byte header with every shape field zero; the empty optional
    // tells V2::from_bytes to skip the sections.
    if (h.n == 0) {
        if (h.levels != 0 || blob_len != MPH3.min_header_len() || h.tail_keys != 0 || h.tail_buckets != 0 ||
            h.tail_slots != 0 || h.tail_seed != 0 || h.field56 != 0) {
            return IndexError::format(EMPTY_SHAPE);
        }
        return std::optional<std::uint64_t>();
    }
    // E counts the positions past level 0: the later levels' slots plus the tail's. Level 0 is
    // left out because its slots must equal n.
    Size extension;
    for (std::uint64_t j = 0; j < h.levels; ++j) {
        const LevelShape& s = h.shapes[j];
        // has_single_bit(0) is false, so a zero slice is rejected too.
        if (s.slice > s.slots || s.slots == 0 || s.buckets == 0 || !std::has_single_bit(s.slice)) {
            return IndexError::format("mphf: a level's shape is inconsistent");
        }
        // This lower bound is what keeps make_level's countr_zero(slice) - 6 non-negative.
        if (rotation_bits && s.slice < 64) {
            return IndexError::format("mphf: a level's slice is too narrow for its mode bits");
        }
        // For example, n = 1000 with level 1 holding 300 slots and tail slots 40 gives E = 340.
        if (j == 0) {
            if (s.slots != h.n) return IndexError::format("mphf: the first level does not cover the table");
        } else if (!extension.add(s.slots).ok()) {
            return IndexError::format(TOO_BIG);
        }
    }
    // The tail seed is not part of this test; only the three counts must be all zero or all
    // nonzero.
    const bool tail_none = h.tail_keys == 0 && h.tail_buckets == 0 && h.tail_slots == 0;
    const bool tail_all = h.tail_keys != 0 && h.tail_buckets != 0 && h.tail_slots != 0;
    if (!tail_none && !tail_all) return IndexError::format("mphf: the tail's shape is inconsistent");
    // With neither levels nor a tail every hash falls through to slot 0, so
    // such a table places one key at most; no build writes one with more.
    if (h.levels == 0 && tail_none && h.n > 1) {
        return IndexError::format("mphf: a table without levels or tail cannot place more than one key");
    }
    if (!extension.add(h.tail_slots).ok()) return IndexError::format(TOO_BIG);
    // E may be 0, for example a single level and no tail.
    return std::optional<std::uint64_t>(extension.value());
}

// The item counts of every section after the header, in file order. What an
// MPH2 blob stores for its samples is skipped, not read.
struct V2Sections {
    // The extension count E from check_v2_shape.
    std::uint64_t e = 0;
    std::uint64_t tail_pilots = 0;
    // MPH3: the remap's words and samples.
    std::uint64_t low_words = 0, high_words = 0, super_samples = 0, sub_samples = 0;
    // MPH2: the occupancy bits and the hole list.
    std::uint64_t holes = 0, occupancy_words = 0, occupancy_samples = 0, hole_low_words = 0, hole_high_words = 0;
    // Bit width of each hole's low part in an MPH2 hole list.
    std::uint32_t hole_width = 0;
};

// Bounds of the sections: every size follows from the header without
// overflow and together they are exactly the blob, so the copy that follows
// stays inside the bytes.
Result<V2Sections> prove_v2_sections(const V2Header& h, std::uint64_t e, std::size_t blob_len) {
    V2Sections s;
    s.e = e;
    Size total(h.header_len);
    // One seed byte per bucket of each level; an overflow here sticks and is caught by the ok()
    // test below.
    for (std::uint64_t j = 0; j < h.levels; ++j) total.add(h.shapes[j].buckets);
    if (h.tail_buckets >= (std::uint64_t{1} << 63)) return IndexError::format(TOO_BIG);
    s.tail_pilots = h.tail_buckets;
    // Two bytes per tail pilot.
    total.add_items(h.tail_buckets, 2);
    if (!total.ok()) return IndexError::format(TOO_BIG);

    if (h.mph3) {
        const std::uint64_t low_width = h.field56;
        // Keeps the shift by low_width below defined and narrows safely to 32 bits later.
        if (low_width >= 64) return IndexError::format("mphf: remap low bits out of range");
        std::uint64_t low_bits;
        // E * L bits in whole words: E = 340 and L = 3 give 1020 bits, so 16 words.
        if (__builtin_mul_overflow(e, low_width, &low_bits)) return IndexError::format(TOO_BIG);
        s.low_words = ceil_div(low_bits, 64);
        if (e > 0) {
            std::uint64_t high_bits;
            // The high part has E + ((n - 1) >> L) bits, and n is at least 1 here: n = 1000 and L
            // = 3 give 340 + 124 = 464 bits, so 8 words. When E is 0 there are no high words.
            if (__builtin_add_overflow(e, (h.n - 1) >> low_width, &high_bits)) return IndexError::format(TOO_BIG);
            s.high_words = ceil_div(high_bits, 64);
        }
        // One super sample per 2048 positions and one sub sample per 64: E = 340 gives 1 and 6.
        s.super_samples = ceil_div(e, 2048);
        s.sub_samples = ceil_div(e, 64);
        total.add_items(s.low_words, 8).add_items(s.high_words, 8);
        total.add_items(s.super_samples, 4).add_items(s.sub_samples, 2);
    } else {
        s.holes = h.field56;
        // Holes are capped at n and need at least one level.
        if ((s.holes != 0 && h.levels == 0) || s.holes > h.n) return IndexError::format("mphf: hole count out of range");
        // Without levels an MPH2 table has no holes, so the tail's positions
        // could only all remap to slot 0: every key but one would read absent.
        if (h.levels == 0 && h.n > 1) {
            return IndexError::format("mphf: a table without levels cannot place more than one key");
        }
        if (s.holes != 0) {
            // The hole width is floor(log2(n / holes)), or 0 when the ratio is at most 1: n = 1000
            // with 100 holes gives ratio 10, width 3, a low part of 300 bits (5 words) and a high
            // part of 125 + 100 + 1 = 226 bits (4 words).
            const std::uint64_t ratio = h.n / s.holes;
            s.hole_width = ratio <= 1 ? 0u : static_cast<std::uint32_t>(std::bit_width(ratio) - 1);
            std::uint64_t low_bits, high_bits;
            if (__builtin_mul_overflow(s.holes, std::uint64_t{s.hole_width}, &low_bits) ||
                __builtin_add_overflow(h.n >> s.hole_width, s.holes, &high_bits) ||
                __builtin_add_overflow(high_bits, std::uint64_t{1}, &high_bits)) {
                return IndexError::format(TOO_BIG);
            }
            s.hole_low_words = ceil_div(low_bits, 64);
            s.hole_high_words = ceil_div(high_bits, 64);
        }
        // One occupancy bit per extension position, plus a 4-byte sample per 512 positions.
        s.occupancy_words = ceil_div(e, 64);
        s.occupancy_samples = ceil_div(e, 512);
        total.add_items(s.occupancy_words, 8).add_items(s.occupancy_samples, 4);
        // The last term counts a 4-byte entry per 128 holes, which lies at the end of the blob and
        // is only measured here, never copied.
        total.add_items(s.hole_low_words, 8).add_items(s.hole_high_words, 8).add_items(ceil_div(s.holes, 128), 4);
    }
    if (!total.ok()) return IndexError::format(TOO_BIG);
    // The sections must end exactly at the blob's end, so trailing bytes are rejected as firmly as
    // missing ones.
    if (total.value() != blob_len) return IndexError::format(LENGTH);
    return s;
}

}  // namespace

std::uint64_t V2::byte_len() const noexcept {
    // Header length for this level count plus the section lengths; the optional total is
    // dereferenced directly.
    return *MPH3.total(MPH3.ref().header_len(header_levels()), v2_section_lengths(*this));
}

std::vector<blob::SectionSize> V2::sections() const {
    return MPH3.breakdown(MPH3.ref().header_len(header_levels()), v2_section_lengths(*this));
}

std::uint64_t V1::byte_len() const noexcept { return *MPH1.total(MPH1_HEADER, v1_section_lengths(*this)); }

std::vector<blob::SectionSize> V1::sections() const { return MPH1.breakdown(MPH1_HEADER, v1_section_lengths(*this)); }

std::vector<std::uint8_t> V1::to_bytes() const {
    // The writer is sized with byte_len up front, so the writes below fill it exactly.
    blob::VecWriter w(byte_len());
    const Status s = write_v1(*this, w);
    QM_INVARIANT(s.ok(), "writing to memory cannot fail");
    return w.take();
}

std::uint64_t Mphf::byte_len() const noexcept { return is_v2() ? v2()->byte_len() : v1()->byte_len(); }

std::vector<blob::SectionSize> Mphf::sections() const { return is_v2() ? v2()->sections() : v1()->sections(); }

// v2() is null for an MPH1 table, which falls through to the V1 writer.
Status Mphf::write_into(blob::Writer& writer) const {
    if (const V2* f = v2()) return write_v2(*f, writer);
    return write_v1(*v1(), writer);
}

std::vector<std::uint8_t> Mphf::to_bytes() const {
    blob::VecWriter w(byte_len());
    const Status s = write_into(w);
    QM_INVARIANT(s.ok(), "writing to memory cannot fail");
    return w.take();
}

Result<Mphf> Mphf::from_bytes(std::span<const std::uint8_t> bytes) {
    // MPH1 is recognized first; anything else goes to the V2 reader, which reports BAD_MAGIC when
    // it is neither MPH3 nor MPH2.
    if (MPH1.has_magic(bytes)) {
        QM_TRY_ASSIGN(V1 f, V1::from_bytes(bytes));
        return Mphf(std::move(f));
    }
    QM_TRY_ASSIGN(V2 f, V2::from_bytes(bytes));
    return Mphf(std::move(f));
}

Result<V2> V2::from_bytes(std::span<const std::uint8_t> bytes) {
    QM_TRY_ASSIGN(const V2Header h, read_v2_header(bytes));
    // The blob length is passed along because the empty-table rule depends on it.
    QM_TRY_ASSIGN(const std::optional<std::uint64_t> e, check_v2_shape(h, bytes.size()));
    const bool rotation_bits = h.geometry == 2;
    // An empty table keeps only its seed geometry, with no levels, tail or remap.
    if (!e) {
        V2 empty;
        empty.seed_geometry = rotation_bits;
        return empty;
    }
    QM_TRY_ASSIGN(const V2Sections s, prove_v2_sections(h, *e, bytes.size()));

    // Every section is present: copy them in order.
    std::size_t at = h.header_len;
    // The cursor at starts at the header's end, and each take advances it past the section just
    // read.
    V2 f;
    f.n = h.n;
    f.seed_geometry = rotation_bits;
    f.tail_keys = h.tail_keys;
    f.tail_buckets = h.tail_buckets;
    f.tail_slots = h.tail_slots;
    f.tail_seed = h.tail_seed;
    for (std::uint64_t j = 0; j < h.levels; ++j) {
        // Each level takes buckets seed bytes, in level order, as write_v2 laid them out.
        Level level = make_level(h.shapes[j], rotation_bits, take_pages<std::uint8_t>(bytes, at, h.shapes[j].buckets));
        if (j == 0) {
            f.level0.emplace(std::move(level));
        } else {
            f.later_levels.push_back(std::move(level));
        }
    }
    f.tail_pilots = take_list<std::uint16_t>(bytes, at, s.tail_pilots);
    if (h.mph3) {
        Remap& r = f.remap;
        // The count is E, and the low width is field 56, already checked to be below 64.
        r.count = s.e;
        r.low_width = static_cast<std::uint32_t>(h.field56);
        r.low_words = take_pages<std::uint64_t>(bytes, at, s.low_words);
        // When E > 0, EXTRA_HIGH_WORDS zeros are appended past the stored words; the writer's
        // stored_high_words leaves them out again.
        r.high_words = take_pages<std::uint64_t>(bytes, at, s.high_words, s.e > 0 ? Remap::EXTRA_HIGH_WORDS : 0);
        r.super_samples = take_pages<std::uint32_t>(bytes, at, s.super_samples);
        r.sub_samples = take_pages<std::uint16_t>(bytes, at, s.sub_samples);
    } else {
        // MPH2: the occupancy samples are skipped by moving the cursor, the hole lists are read,
        // and Remap::from_v2 rebuilds an MPH3 remap, with any failure it reports returned as is.
        const auto occupancy = take_list<std::uint64_t>(bytes, at, s.occupancy_words);
        at += 4 * s.occupancy_samples;
        const auto hole_low = take_list<std::uint64_t>(bytes, at, s.hole_low_words);
        const auto hole_high = take_list<std::uint64_t>(bytes, at, s.hole_high_words);
        QM_TRY_ASSIGN(f.remap, Remap::from_v2(occupancy, hole_low, hole_high, s.holes, s.hole_width, s.e, h.n));
    }

    // Meaning of the remap: every entry names a hole of level 0.
    if (!f.remap.validate(h.n)) return IndexError::format(OUTSIDE);
    return f;
}

// ---- reading MPH1 ---------------------------------------------------------------

Result<V1> V1::from_bytes(std::span<const std::uint8_t> bytes) {
    const std::optional<blob::HeaderView> h = MPH1.view(bytes);
    // A missing magic and a too-short header give the same message.
    if (!MPH1.has_magic(bytes) || !h) return IndexError::format(BAD_MAGIC);
    if (!h->checksum_ok()) return IndexError::format(CHECKSUM);
    if ((*h)[MPH1.field("version")] != 1) return IndexError::format(VERSION);
    if ((*h)[MPH1.field("reserved")] != 0) return IndexError::format(RESERVED);
    V1 f;
    f.n = (*h)[MPH1.field("keys")];
    f.slots = (*h)[MPH1.field("slots")];
    f.parts = (*h)[MPH1.field("parts")];
    f.buckets_per_part = (*h)[MPH1.field("buckets_per_part")];
    f.slots_per_part = (*h)[MPH1.field("slots_per_part")];
    f.stride = (*h)[MPH1.field("stride")];
    f.skew_boundary = (*h)[MPH1.field("skew_boundary")];
    f.seed = (*h)[MPH1.field("seed")];
    // An empty MPH1 table must be exactly the 76-byte header with every dimension zero; the seed
    // is not checked.
    if (f.n == 0) {
        if (bytes.size() != MPH1_HEADER || f.slots != 0 || f.parts != 0 || f.buckets_per_part != 0 ||
            f.slots_per_part != 0 || f.stride != 0 || f.skew_boundary != 0) {
            return IndexError::format(EMPTY_SHAPE);
        }
        return f;
    }
    if (f.parts == 0 || f.buckets_per_part == 0 || f.slots_per_part == 0) {
        return IndexError::format("mphf: a table dimension is zero");
    }
    if (f.skew_boundary >= f.buckets_per_part) {
        return IndexError::format("mphf: skew boundary outside the bucket range");
    }
    // Keeps slots_per_part + 63 in the next test from overflowing.
    if (f.slots_per_part > ~std::uint64_t{0} - 64) return IndexError::format("mphf: slots per part out of range");
    // For example, slots_per_part = 1000 needs a stride of at least 1063 that is a multiple of 64,
    // so 1088 or more.
    if (f.stride % 64 != 0 || f.stride < f.slots_per_part + 63) {
        return IndexError::format("mphf: stride too small for a key's window");
    }
    std::uint64_t covered;
    // Slots must equal parts * stride exactly and be at least n: 4 parts with stride 1088 give
    // 4352 slots.
    if (f.slots < f.n || __builtin_mul_overflow(f.parts, f.stride, &covered) || covered != f.slots) {
        return IndexError::format("mphf: slot count disagrees with the parts");
    }
    std::uint64_t pilot_count;
    // One single-byte pilot per bucket of every part.
    if (__builtin_mul_overflow(f.parts, f.buckets_per_part, &pilot_count)) {
        return IndexError::format("mphf: bucket count out of range");
    }
    // It cannot underflow, because slots >= n was checked above.
    const std::uint64_t remap_entries = f.slots - f.n;
    if (remap_entries >= (std::uint64_t{1} << 63)) return IndexError::format(TOO_BIG);
    // One 4-byte base per 256 remap entries: 4352 - 1000 = 3352 entries need 14 bases.
    const std::uint64_t base_count = ceil_div(remap_entries, 256);
    Size total(MPH1_HEADER);
    total.add_items(f.parts, 8).add(pilot_count).add_items(base_count, 4).add_items(remap_entries, 2);
    if (!total.ok()) return IndexError::format(TOO_BIG);
    // As for V2, the sections must end exactly at the blob's end.
    if (total.value() != bytes.size()) return IndexError::format(LENGTH);

    std::size_t at = MPH1_HEADER;
    f.part_seeds = take_list<std::uint64_t>(bytes, at, f.parts);
    f.pilots = take_list<std::uint8_t>(bytes, at, pilot_count);
    f.remap_bases = take_list<std::uint32_t>(bytes, at, base_count);
    f.remap_offsets = take_list<std::uint16_t>(bytes, at, remap_entries);
    for (std::uint64_t i = 0; i < remap_entries; ++i) {
        // Entry i uses base i >> 8, which is always below base_count; the sum is formed in 64 bits
        // so a 32-bit base plus a 16-bit offset cannot wrap.
        if (std::uint64_t{f.remap_bases[i >> 8]} + f.remap_offsets[i] >= f.n) return IndexError::format(OUTSIDE);
    }
    return f;
}

}  // namespace quembrel
