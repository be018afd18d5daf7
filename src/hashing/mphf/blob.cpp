// MPH blobs: MPH3 (every V2) written and read, MPH2 read and converted, MPH1
// (V1) read and written back byte for byte.
//
// The reader proves every size from the header first, against the bytes
// present and without overflow, before it allocates or copies anything; only
// then are the sections copied (each once) and the remap validated.
#include <bit>
#include <cstring>

#include "hashing/mphf/mphf.hpp"

namespace quembrel {

namespace {

constexpr std::size_t MPH3_HEADER = 68;  // without the per-level fields
constexpr std::size_t LEVEL_FIELDS = 24;
constexpr std::size_t MPH1_HEADER = 76;
constexpr std::uint64_t MAX_LEVELS = 16;

constexpr const char* BAD_MAGIC = "mphf: bad magic or truncated header";
constexpr const char* TRUNCATED = "mphf: truncated header";
constexpr const char* CHECKSUM = "mphf: header checksum mismatch";
constexpr const char* VERSION = "mphf: unsupported format version";
constexpr const char* RESERVED = "mphf: reserved header field is not zero";
constexpr const char* EMPTY_SHAPE = "mphf: empty table with a non-empty shape";
constexpr const char* TOO_BIG = "mphf: blob sections do not fit in memory";
constexpr const char* LENGTH = "mphf: blob length disagrees with the header";
constexpr const char* OUTSIDE = "mphf: a remap entry points outside the image";

bool has_magic(std::span<const std::uint8_t> b, const char* magic) {
    return b.size() >= 4 && std::memcmp(b.data(), magic, 4) == 0;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }

// Overflow-checked size arithmetic: the first overflow sticks.
class Size {
public:
    explicit Size(std::uint64_t v = 0) : v_(v) {}
    Size& add(std::uint64_t x) {
        ok_ = ok_ && !__builtin_add_overflow(v_, x, &v_);
        return *this;
    }
    // Adds count items of width bytes.
    Size& add_items(std::uint64_t count, std::uint64_t width) {
        std::uint64_t bytes = 0;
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
    QM_INVARIANT(offset <= bytes.size() && count <= (bytes.size() - offset) / sizeof(T),
                 "a section lies inside the blob");
    const std::uint8_t* p = bytes.data() + offset;
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        if (count != 0) std::memcpy(out, p, count * sizeof(T));
    } else {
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
    std::vector<T> v(count);
    take(bytes, offset, v.data(), count);
    return v;
}

template <class T>
Pages<T> take_pages(std::span<const std::uint8_t> bytes, std::size_t& offset, std::size_t count,
                    std::size_t zero_tail = 0) {
    Pages<T> p = Pages<T>::allocate(count + zero_tail);
    take(bytes, offset, p.data(), count);
    for (std::size_t i = count; i < count + zero_tail; ++i) p[i] = 0;
    return p;
}

// Writes count items of T little-endian.
template <class T>
Status write_items(blob::Writer& w, const T* items, std::size_t count) {
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        return w.write(items, count * sizeof(T));
    } else {
        std::uint8_t buf[4096];
        constexpr std::size_t per = sizeof(buf) / sizeof(T);
        for (std::size_t i = 0; i < count; i += per) {
            const std::size_t k = std::min(per, count - i);
            for (std::size_t j = 0; j < k; ++j) {
                if constexpr (sizeof(T) == 2) blob::put_u16(buf + 2 * j, items[i + j]);
                if constexpr (sizeof(T) == 4) blob::put_u32(buf + 4 * j, items[i + j]);
                if constexpr (sizeof(T) == 8) blob::put_u64(buf + 8 * j, items[i + j]);
            }
            QM_TRY(w.write(buf, k * sizeof(T)));
        }
        return ok_status();
    }
}

// A level's header fields.
struct LevelShape {
    std::uint64_t slots, buckets, slice;
};

Level make_level(const LevelShape& shape, bool rotation_bits, Pages<std::uint8_t> seeds) {
    Level level;
    level.seed_bytes = std::move(seeds);
    level.slots = shape.slots;
    level.buckets = shape.buckets;
    level.slice = shape.slice;
    if (rotation_bits) {
        level.mode_bits = 2;
        level.shift = static_cast<std::uint32_t>(std::countr_zero(shape.slice)) - 6;
    } else {
        level.mode_bits = 0;
        level.shift = shape.slice >= 512 ? 1 : 0;
    }
    return level;
}

std::uint64_t level_header_len(std::uint64_t levels) { return MPH3_HEADER + LEVEL_FIELDS * levels; }

Status write_v2(const V2& f, blob::Writer& w) {
    QM_INVARIANT(f.level0 || f.later_levels.empty(), "later levels follow a level 0");
    const std::uint64_t levels = f.header_levels();
    std::vector<std::uint8_t> header(level_header_len(levels), 0);
    std::memcpy(header.data(), "MPH3", 4);
    blob::put_u16(header.data() + 4, 3);
    header[6] = f.seed_geometry ? 2 : 0;
    header[7] = 0;
    blob::put_u64(header.data() + 8, f.n);
    blob::put_u64(header.data() + 16, levels);
    blob::put_u64(header.data() + 24, f.tail_keys);
    blob::put_u64(header.data() + 32, f.tail_buckets);
    blob::put_u64(header.data() + 40, f.tail_slots);
    blob::put_u64(header.data() + 48, f.tail_seed);
    blob::put_u64(header.data() + 56, f.remap.low_width);
    std::size_t at = 64;
    auto put_level = [&](const Level& l) {
        blob::put_u64(header.data() + at, l.slots);
        blob::put_u64(header.data() + at + 8, l.buckets);
        blob::put_u64(header.data() + at + 16, l.slice);
        at += LEVEL_FIELDS;
    };
    if (f.level0) put_level(*f.level0);
    for (const Level& l : f.later_levels) put_level(l);
    blob::seal_header(header.data(), at);
    QM_TRY(w.write(header));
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
    std::uint8_t header[MPH1_HEADER] = {};
    std::memcpy(header, "MPH1", 4);
    blob::put_u16(header + 4, 1);
    blob::put_u16(header + 6, 0);
    const std::uint64_t fields[8] = {f.n,      f.slots,         f.parts, f.buckets_per_part, f.slots_per_part,
                                     f.stride, f.skew_boundary, f.seed};
    for (std::size_t i = 0; i < 8; ++i) blob::put_u64(header + 8 + 8 * i, fields[i]);
    blob::seal_header(header, 72);
    QM_TRY(w.write(header, sizeof(header)));
    QM_TRY(write_items(w, f.part_seeds.data(), f.part_seeds.size()));
    QM_TRY(write_items(w, f.pilots.data(), f.pilots.size()));
    QM_TRY(write_items(w, f.remap_bases.data(), f.remap_bases.size()));
    QM_TRY(write_items(w, f.remap_offsets.data(), f.remap_offsets.size()));
    return ok_status();
}

}  // namespace

std::uint64_t V2::byte_len() const noexcept {
    std::uint64_t len = level_header_len(header_levels());
    if (level0) len += level0->seed_bytes.size();
    for (const Level& l : later_levels) len += l.seed_bytes.size();
    len += 2 * tail_pilots.size();
    len += 8 * (remap.low_words.size() + remap.stored_high_words());
    len += 4 * remap.super_samples.size() + 2 * remap.sub_samples.size();
    return len;
}

std::uint64_t V1::byte_len() const noexcept {
    return MPH1_HEADER + 8 * part_seeds.size() + pilots.size() + 4 * remap_bases.size() +
           2 * remap_offsets.size();
}

std::vector<std::uint8_t> V1::to_bytes() const {
    blob::VecWriter w(byte_len());
    const Status s = write_v1(*this, w);
    QM_INVARIANT(s.ok(), "writing to memory cannot fail");
    return w.take();
}

std::uint64_t Mphf::byte_len() const noexcept { return is_v2() ? v2()->byte_len() : v1()->byte_len(); }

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
    if (has_magic(bytes, "MPH1")) {
        QM_TRY_ASSIGN(V1 f, V1::from_bytes(bytes));
        return Mphf(std::move(f));
    }
    QM_TRY_ASSIGN(V2 f, V2::from_bytes(bytes));
    return Mphf(std::move(f));
}

Result<V2> V2::from_bytes(std::span<const std::uint8_t> bytes) {
    const bool mph3 = has_magic(bytes, "MPH3");
    if (!mph3 && !has_magic(bytes, "MPH2")) return IndexError::format(BAD_MAGIC);
    if (bytes.size() < MPH3_HEADER) return IndexError::format(TRUNCATED);
    const std::uint8_t* h = bytes.data();
    const std::uint64_t levels = blob::get_u64(h + 16);
    if (levels > MAX_LEVELS) return IndexError::format("mphf: too many levels");
    const std::size_t header_len = level_header_len(levels);
    if (bytes.size() < header_len) return IndexError::format(TRUNCATED);
    if (blob::get_u32(h + header_len - 4) != blob::header_checksum(h, header_len - 4)) {
        return IndexError::format(CHECKSUM);
    }
    if (blob::get_u16(h + 4) != (mph3 ? 3 : 2)) return IndexError::format(VERSION);
    const std::uint8_t geometry = h[6];
    if (mph3 ? (geometry != 0 && geometry != 2) : geometry != 0) {
        return IndexError::format("mphf: unsupported seed geometry");
    }
    if (h[7] != 0) return IndexError::format(RESERVED);
    const bool rotation_bits = geometry == 2;

    const std::uint64_t n = blob::get_u64(h + 8);
    const std::uint64_t tail_keys = blob::get_u64(h + 24);
    const std::uint64_t tail_buckets = blob::get_u64(h + 32);
    const std::uint64_t tail_slots = blob::get_u64(h + 40);
    const std::uint64_t tail_seed = blob::get_u64(h + 48);
    const std::uint64_t field56 = blob::get_u64(h + 56);  // L (MPH3) or the hole count (MPH2)
    if (n == 0) {
        if (levels != 0 || bytes.size() != MPH3_HEADER || tail_keys != 0 || tail_buckets != 0 ||
            tail_slots != 0 || tail_seed != 0 || field56 != 0) {
            return IndexError::format(EMPTY_SHAPE);
        }
        V2 empty;
        empty.seed_geometry = rotation_bits;
        return empty;
    }

    // Shapes and the extension count E.
    LevelShape shapes[MAX_LEVELS];
    Size extension;
    for (std::uint64_t j = 0; j < levels; ++j) {
        const std::uint8_t* f = h + 64 + LEVEL_FIELDS * j;
        LevelShape& s = shapes[j];
        s = {blob::get_u64(f), blob::get_u64(f + 8), blob::get_u64(f + 16)};
        if (s.slice > s.slots || s.slots == 0 || s.buckets == 0 || !std::has_single_bit(s.slice)) {
            return IndexError::format("mphf: a level's shape is inconsistent");
        }
        if (rotation_bits && s.slice < 64) {
            return IndexError::format("mphf: a level's slice is too narrow for its mode bits");
        }
        if (j == 0) {
            if (s.slots != n) return IndexError::format("mphf: the first level does not cover the table");
        } else if (!extension.add(s.slots).ok()) {
            return IndexError::format(TOO_BIG);
        }
    }
    const bool tail_none = tail_keys == 0 && tail_buckets == 0 && tail_slots == 0;
    const bool tail_all = tail_keys != 0 && tail_buckets != 0 && tail_slots != 0;
    if (!tail_none && !tail_all) return IndexError::format("mphf: the tail's shape is inconsistent");
    // With neither levels nor a tail every hash falls through to slot 0, so
    // such a table places one key at most; no build writes one with more.
    if (levels == 0 && tail_none && n > 1) {
        return IndexError::format("mphf: a table without levels or tail cannot place more than one key");
    }
    if (!extension.add(tail_slots).ok()) return IndexError::format(TOO_BIG);
    const std::uint64_t e = extension.value();

    // Section sizes.
    Size total(header_len);
    for (std::uint64_t j = 0; j < levels; ++j) total.add(shapes[j].buckets);
    if (tail_buckets >= (std::uint64_t{1} << 63)) return IndexError::format(TOO_BIG);
    total.add_items(tail_buckets, 2);
    if (!total.ok()) return IndexError::format(TOO_BIG);

    // MPH3 remap section counts, in words or samples.
    std::uint64_t low_words = 0, high_words = 0;
    // MPH2 hole-list counts.
    std::uint64_t holes = 0, occupancy_words = 0, hole_low_words = 0, hole_high_words = 0;
    std::uint32_t hole_width = 0;
    if (mph3) {
        if (field56 >= 64) return IndexError::format("mphf: remap low bits out of range");
        std::uint64_t low_bits;
        if (__builtin_mul_overflow(e, field56, &low_bits)) return IndexError::format(TOO_BIG);
        low_words = ceil_div(low_bits, 64);
        if (e > 0) {
            std::uint64_t high_bits;
            if (__builtin_add_overflow(e, (n - 1) >> field56, &high_bits)) return IndexError::format(TOO_BIG);
            high_words = ceil_div(high_bits, 64);
        }
        total.add_items(low_words, 8).add_items(high_words, 8);
        total.add_items(ceil_div(e, 2048), 4).add_items(ceil_div(e, 64), 2);
    } else {
        holes = field56;
        if ((holes != 0 && levels == 0) || holes > n) return IndexError::format("mphf: hole count out of range");
        // Without levels an MPH2 table has no holes, so the tail's positions
        // could only all remap to slot 0: every key but one would read absent.
        if (levels == 0 && n > 1) {
            return IndexError::format("mphf: a table without levels cannot place more than one key");
        }
        if (holes != 0) {
            const std::uint64_t ratio = n / holes;
            hole_width = ratio <= 1 ? 0u : static_cast<std::uint32_t>(std::bit_width(ratio) - 1);
            std::uint64_t low_bits, high_bits;
            if (__builtin_mul_overflow(holes, std::uint64_t{hole_width}, &low_bits) ||
                __builtin_add_overflow(n >> hole_width, holes, &high_bits) ||
                __builtin_add_overflow(high_bits, std::uint64_t{1}, &high_bits)) {
                return IndexError::format(TOO_BIG);
            }
            hole_low_words = ceil_div(low_bits, 64);
            hole_high_words = ceil_div(high_bits, 64);
        }
        occupancy_words = ceil_div(e, 64);
        total.add_items(occupancy_words, 8).add_items(ceil_div(e, 512), 4);
        total.add_items(hole_low_words, 8).add_items(hole_high_words, 8).add_items(ceil_div(holes, 128), 4);
    }
    if (!total.ok()) return IndexError::format(TOO_BIG);
    if (total.value() != bytes.size()) return IndexError::format(LENGTH);

    // Every section is present: copy them in order.
    std::size_t at = header_len;
    V2 f;
    f.n = n;
    f.seed_geometry = rotation_bits;
    f.tail_keys = tail_keys;
    f.tail_buckets = tail_buckets;
    f.tail_slots = tail_slots;
    f.tail_seed = tail_seed;
    for (std::uint64_t j = 0; j < levels; ++j) {
        Level level = make_level(shapes[j], rotation_bits, take_pages<std::uint8_t>(bytes, at, shapes[j].buckets));
        if (j == 0) {
            f.level0.emplace(std::move(level));
        } else {
            f.later_levels.push_back(std::move(level));
        }
    }
    f.tail_pilots = take_list<std::uint16_t>(bytes, at, tail_buckets);
    if (mph3) {
        Remap& r = f.remap;
        r.count = e;
        r.low_width = static_cast<std::uint32_t>(field56);
        r.low_words = take_pages<std::uint64_t>(bytes, at, low_words);
        r.high_words = take_pages<std::uint64_t>(bytes, at, high_words, e > 0 ? Remap::EXTRA_HIGH_WORDS : 0);
        r.super_samples = take_pages<std::uint32_t>(bytes, at, ceil_div(e, 2048));
        r.sub_samples = take_pages<std::uint16_t>(bytes, at, ceil_div(e, 64));
    } else {
        const auto occupancy = take_list<std::uint64_t>(bytes, at, occupancy_words);
        at += 4 * ceil_div(e, 512);
        const auto hole_low = take_list<std::uint64_t>(bytes, at, hole_low_words);
        const auto hole_high = take_list<std::uint64_t>(bytes, at, hole_high_words);
        QM_TRY_ASSIGN(f.remap, Remap::from_v2(occupancy, hole_low, hole_high, holes, hole_width, e, n));
    }
    if (!f.remap.validate(n)) return IndexError::format(OUTSIDE);
    return f;
}

Result<V1> V1::from_bytes(std::span<const std::uint8_t> bytes) {
    if (!has_magic(bytes, "MPH1") || bytes.size() < MPH1_HEADER) return IndexError::format(BAD_MAGIC);
    const std::uint8_t* h = bytes.data();
    if (blob::get_u32(h + 72) != blob::header_checksum(h, 72)) return IndexError::format(CHECKSUM);
    if (blob::get_u16(h + 4) != 1) return IndexError::format(VERSION);
    if (blob::get_u16(h + 6) != 0) return IndexError::format(RESERVED);
    V1 f;
    f.n = blob::get_u64(h + 8);
    f.slots = blob::get_u64(h + 16);
    f.parts = blob::get_u64(h + 24);
    f.buckets_per_part = blob::get_u64(h + 32);
    f.slots_per_part = blob::get_u64(h + 40);
    f.stride = blob::get_u64(h + 48);
    f.skew_boundary = blob::get_u64(h + 56);
    f.seed = blob::get_u64(h + 64);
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
    if (f.slots_per_part > ~std::uint64_t{0} - 64) return IndexError::format("mphf: slots per part out of range");
    if (f.stride % 64 != 0 || f.stride < f.slots_per_part + 63) {
        return IndexError::format("mphf: stride too small for a key's window");
    }
    std::uint64_t covered;
    if (f.slots < f.n || __builtin_mul_overflow(f.parts, f.stride, &covered) || covered != f.slots) {
        return IndexError::format("mphf: slot count disagrees with the parts");
    }
    std::uint64_t pilot_count;
    if (__builtin_mul_overflow(f.parts, f.buckets_per_part, &pilot_count)) {
        return IndexError::format("mphf: bucket count out of range");
    }
    const std::uint64_t remap_entries = f.slots - f.n;
    if (remap_entries >= (std::uint64_t{1} << 63)) return IndexError::format(TOO_BIG);
    const std::uint64_t base_count = ceil_div(remap_entries, 256);
    Size total(MPH1_HEADER);
    total.add_items(f.parts, 8).add(pilot_count).add_items(base_count, 4).add_items(remap_entries, 2);
    if (!total.ok()) return IndexError::format(TOO_BIG);
    if (total.value() != bytes.size()) return IndexError::format(LENGTH);

    std::size_t at = MPH1_HEADER;
    f.part_seeds = take_list<std::uint64_t>(bytes, at, f.parts);
    f.pilots = take_list<std::uint8_t>(bytes, at, pilot_count);
    f.remap_bases = take_list<std::uint32_t>(bytes, at, base_count);
    f.remap_offsets = take_list<std::uint16_t>(bytes, at, remap_entries);
    for (std::uint64_t i = 0; i < remap_entries; ++i) {
        if (std::uint64_t{f.remap_bases[i >> 8]} + f.remap_offsets[i] >= f.n) return IndexError::format(OUTSIDE);
    }
    return f;
}

}  // namespace quembrel
