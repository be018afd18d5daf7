// The minimal perfect hash: n distinct 64-bit key hashes (n < 2^32), each to
// its own slot in [0, n).
//
// Layout of the current form (V2): level 0 has one slot per key and places
// most keys with one seed byte per bucket; a bucket whose seed byte is 0 is
// bumped and its keys go on to level 1, 2, ... (each fed its own re-hash of
// the key), and what no level places lands in a tail placed by 16-bit pilots.
// The slots of the later levels and of the tail, laid end to end, are the
// extension positions; level 0 has exactly one free slot (hole) per key placed
// outside it, and the Remap (an Elias-Fano sequence) sends each extension
// position to its hole. Most keys therefore cost one seed-byte load and two
// multiplies; only bumped keys pay for later levels and the remap.
//
// V1 is the legacy partitioned form, only ever read from an MPH1 blob and
// written back unchanged.
//
// Evaluation never fails and never reports absence: a stranger gets some slot
// in [0, n), so callers that must reject strangers compare a stored key or
// fingerprint at the slot. Everything is immutable once built or loaded, and
// owns its arrays (a loaded Mphf never refers to the bytes it came from).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "storage/blob.hpp"
#include "storage/format.hpp"
#include "storage/index_error.hpp"
#include "storage/pages.hpp"

namespace quembrel {

namespace mphf {

inline constexpr std::uint64_t PHI = 0x9e3779b97f4a7c15ULL;

// The SplitMix64 finaliser.
inline constexpr std::uint64_t mix(std::uint64_t z) noexcept {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

// The SplitMix64 output for state x.
inline constexpr std::uint64_t splitmix(std::uint64_t x) noexcept { return mix(x + PHI); }

// A value in [0, m): the high half of x * m.
inline constexpr std::uint64_t fastrange(std::uint64_t x, std::uint64_t m) noexcept {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * m) >> 64);
}

// The re-hash that feeds later level j (j * PHI wraps from level 2 on).
inline constexpr std::uint64_t level_hash(std::uint64_t h, std::uint64_t j) noexcept {
    return splitmix(h ^ (j * PHI));
}

// a - b: folds a slot that ran past the end of its level back to the start.
// Out of line because it is the rare path.
[[gnu::noinline]] std::uint64_t wrapped(std::uint64_t a, std::uint64_t b) noexcept;

// Seed-byte decoding tables for two rotation bits: ROTATION[b] = 8 * (b >> 6),
// OFFSET[b] = (b & 63) << (ROTATION[b] + 2); both 0 for b = 0. Adding a
// multiple of 2^r before shifting right by r adds the offset after the shift,
// which turns a seed byte into one table load and an add.
struct SeedTables {
    std::array<std::uint8_t, 256> rotation;
    std::array<std::uint32_t, 256> offset;
};
inline constexpr SeedTables SEED_TABLES = [] {
    SeedTables t{};
    for (unsigned b = 1; b < 256; ++b) {
        t.rotation[b] = static_cast<std::uint8_t>(8 * (b >> 6));
        t.offset[b] = static_cast<std::uint32_t>(b & 63) << (t.rotation[b] + 2);
    }
    return t;
}();

// The highest shift for which the table form is exact: the offset added
// before the rotation must stay inside 64 bits and the slice must not reach
// the bits that the rotation shifts in as zeros.
inline constexpr std::uint32_t MAX_TABLED_SHIFT = 16;

}  // namespace mphf

// One seed-byte level (level 0 or a later one).
struct Level {
    Pages<std::uint8_t> seed_bytes;  // one per bucket; 0 = bumped
    std::uint64_t slots = 0;         // level 0: n; later: keys routed to it
    std::uint64_t buckets = 0;       // = seed_bytes.size()
    std::uint64_t slice = 0;         // window of candidate slots; power of two <= slots
    std::uint32_t shift = 0;         // log2(slice / 64) with two rotation bits
    std::uint32_t mode_bits = 0;     // rotation bits per seed byte: 2 or 0

    // The seed byte of the bucket hash x falls into.
    std::uint8_t seed_of(std::uint64_t x) const noexcept {
        return seed_bytes[mphf::fastrange(x, buckets)];
    }

    // The slot of x for seed byte b (b != 0), straight from the definition:
    // any mode bits, any shift.
    std::uint64_t decoded_value(std::uint64_t x, std::uint8_t b) const noexcept;

    // The same slot, through the seed tables wherever they are exact (every
    // level a build makes); hot path of every evaluation.
    std::uint64_t slot(std::uint64_t x, std::uint8_t b) const noexcept {
        if (mode_bits == 2 && shift <= mphf::MAX_TABLED_SHIFT) [[likely]] {
            const std::uint64_t add = (std::uint64_t{mphf::SEED_TABLES.offset[b]} << shift) >> 2;
            const std::uint64_t d = ((x + add) >> mphf::SEED_TABLES.rotation[b]) & (slice - 1);
            return place(x, d);
        }
        return decoded_value(x, b);
    }

    // fastrange(x, slots) + d, folded back into the level.
    std::uint64_t place(std::uint64_t x, std::uint64_t d) const noexcept {
        const std::uint64_t s = mphf::fastrange(x, slots) + d;
        if (s >= slots) [[unlikely]] return mphf::wrapped(s, slots);
        return s;
    }
};

// Extension position -> level-0 slot: a non-decreasing sequence of E values
// below n as Elias-Fano with sampled select. A lookup reads two samples, a
// window of four adjacent high words and one or two low words.
struct Remap {
    Pages<std::uint64_t> low_words;      // low L bits of entry i at bit i * L
    Pages<std::uint64_t> high_words;     // bit (v >> L) + i per entry; + 4 zero words when E > 0
    Pages<std::uint32_t> super_samples;  // set-bit position of entry 2048 k
    Pages<std::uint16_t> sub_samples;    // set-bit position of entry 64 m, less its super sample
    std::uint64_t count = 0;             // E
    std::uint32_t low_width = 0;         // L

    // The four zero words behind the high words let the select window read
    // without bounds checks.
    static constexpr std::size_t EXTRA_HIGH_WORDS = 4;

    // Builds the sequence over universe n; values must be non-decreasing and below n.
    static Result<Remap> encode(std::span<const std::uint64_t> values, std::uint64_t n);

    // Entry p, or 0 when p >= E. Identical answers; the first uses the POPCNT
    // instruction and may only run where the processor has it.
    std::uint64_t get_popcnt(std::uint64_t p) const noexcept;
    std::uint64_t get_fallback(std::uint64_t p) const noexcept;
    // Entry p through the form the processor supports (probed once per process).
    std::uint64_t get(std::uint64_t p) const noexcept;

    // Finishes a select the four-word window did not settle: the position of
    // the set bit of rank r counted from high word `word`; 0 if the words run out.
    std::uint64_t beyond(std::uint64_t word, std::uint64_t r) const noexcept;

    // Whether a loaded remap is well formed over universe n.
    bool validate(std::uint64_t n) const noexcept;

    // Converts the older hole-list form (occupancy bits plus an Elias-Fano
    // list of holes) into per-position values.
    static Result<Remap> from_v2(std::span<const std::uint64_t> occupancy,
                                 std::span<const std::uint64_t> hole_low,
                                 std::span<const std::uint64_t> hole_high, std::uint64_t holes,
                                 std::uint32_t hole_low_width, std::uint64_t extension_count,
                                 std::uint64_t n);

    // The stored high words (without the four appended zero words).
    std::size_t stored_high_words() const noexcept {
        return high_words.size() >= EXTRA_HIGH_WORDS ? high_words.size() - EXTRA_HIGH_WORDS : 0;
    }
};

namespace mphf {
// Whether this process runs the POPCNT form of the remap lookup (probed once).
bool remap_uses_popcnt() noexcept;
}  // namespace mphf

// A source of keys that promises its count (construction reads it to its end).
class KeySource {
public:
    virtual ~KeySource() = default;
    // The next key, or nothing at the end.
    virtual std::optional<std::uint64_t> next() = 0;
    // A lower bound of the keys still to come; may size buffers.
    virtual std::uint64_t size_hint() const { return 0; }
};

// Where construction takes its keys from. The alternatives are in this order
// (index 1 is the stream).
struct SortedSlice {
    std::span<const std::uint64_t> keys;  // non-decreasing
};
struct KeyStream {
    std::unique_ptr<KeySource> source;  // non-decreasing level-0 bucket when > 256 keys
};
struct UnsortedSlice {
    std::span<const std::uint64_t> keys;
};
using Feed = std::variant<SortedSlice, KeyStream, UnsortedSlice>;


// The current form; every build makes one and it is written as MPH3.
struct V2 {
    std::vector<Level> later_levels;        // levels 1, 2, ... (at most 15)
    std::vector<std::uint16_t> tail_pilots;  // one per tail bucket
    std::uint64_t tail_keys = 0;             // kept for the blob only
    std::uint64_t tail_buckets = 0;          // 0: no tail
    std::uint64_t tail_slots = 0;
    std::uint64_t tail_seed = 0;
    Remap remap;  // E = sum of later levels' slots + tail slots entries
    std::uint64_t n = 0;
    std::optional<Level> level0;  // absent when n <= 256
    bool seed_geometry = true;    // seed bytes carry two rotation bits

    // The slot of one key hash.
    std::uint64_t index(std::uint64_t h) const noexcept {
        if (level0) [[likely]] {
            const std::uint8_t b = level0->seed_of(h);
            if (b != 0) [[likely]] return level0->slot(h, b);
        }
        return index_bumped(h);
    }

    // The part past level 0: later levels, tail, remap.
    std::uint64_t index_bumped(std::uint64_t h) const noexcept;

    // The extension position a bumped hash lands on, or NO_POSITION when every
    // later level bumps it and there is no tail (it then evaluates to 0).
    static constexpr std::uint64_t NO_POSITION = ~std::uint64_t{0};
    std::uint64_t extension_position(std::uint64_t h) const noexcept;

    // A bumped key of a batch block, set aside by the level-0 pass: its
    // number inside the block and, once resolved, its extension position.
    struct BumpedKey {
        std::uint32_t key;
        std::uint64_t position;
    };
    // The level-0 pass of the pipelined batch (batch.cpp) over one block:
    // answers every key whose seed byte is not 0 and lists the others in
    // `bumped`. `ahead` holds the hashes from the look-ahead distance on, of
    // which the first `with_ahead` belong to block keys; the ring of 64 bucket
    // indices is indexed by key number (`ring_start` is the block's first).
    // DefaultGeometry: level 0 has mode bits 2, shift 4, slice 1024.
    // DeepLookahead: level 0 has 2^24 buckets or more (56 ahead, re-prefetched).
    template <bool DefaultGeometry, bool DeepLookahead>
    static void answer_block(const Level& level0, std::span<const std::uint64_t> block,
                             std::span<const std::uint64_t> ahead, std::size_t with_ahead, std::size_t ring_start,
                             std::uint64_t* ring, std::uint64_t* out, std::vector<BumpedKey>& bumped);

    // Builds over n distinct hashes drawn from the feed with up to `threads`
    // workers (implemented with the construction, src/hashing/mphf/build*).
    static Result<V2> build_from(std::uint64_t n, Feed feed, std::uint64_t threads);

    // Reads an MPH3 blob, or an MPH2 blob converted to the current form.
    static Result<V2> from_bytes(std::span<const std::uint8_t> bytes);

    std::uint64_t byte_len() const noexcept;
    // The MPH3 blob's bytes by named section.
    std::vector<blob::SectionSize> sections() const;
    // Levels in the header: later levels + 1 when level 0 exists.
    std::uint64_t header_levels() const noexcept {
        return level0 ? later_levels.size() + 1 : later_levels.size();
    }
};

// The legacy partitioned form, read from and written back to MPH1.
struct V1 {
    std::vector<std::uint64_t> part_seeds;     // one per part
    std::vector<std::uint8_t> pilots;          // parts * buckets_per_part
    std::vector<std::uint32_t> remap_bases;    // one per 256 remap entries
    std::vector<std::uint16_t> remap_offsets;  // slots - n
    std::uint64_t n = 0;
    std::uint64_t slots = 0;
    std::uint64_t parts = 0;
    std::uint64_t buckets_per_part = 0;
    std::uint64_t slots_per_part = 0;
    std::uint64_t stride = 0;
    std::uint64_t skew_boundary = 0;
    std::uint64_t seed = 0;

    static constexpr std::uint64_t SEED_MULTIPLIER = 0x6a09e667f3bcc909ULL;
    // SHA-512's H0..H3, H0 with its lowest bit set.
    static constexpr std::array<std::uint64_t, 4> MULTIPLIERS = {
        0x6a09e667f3bcc909ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL};
    // Three fifths of the 64-bit range: the share of the skewed buckets.
    static constexpr std::uint64_t SKEW_SPLIT = 0x9999999999999999ULL;

    // The index into `pilots` of hash h's bucket (an empty V1 has none).
    std::uint64_t global_bucket(std::uint64_t h, std::uint64_t& part, std::uint64_t& e) const noexcept {
        e = (h ^ seed) * SEED_MULTIPLIER;
        part = mphf::fastrange(e, parts);
        const std::uint64_t r = std::rotl(e, 17);
        const std::uint64_t e40 = std::rotl(e, 40);
        std::uint64_t bucket;
        if (skew_boundary == 0) {
            bucket = mphf::fastrange(r, buckets_per_part);
        } else if (r < SKEW_SPLIT) {
            bucket = mphf::fastrange(e40, skew_boundary);
        } else {
            bucket = skew_boundary + mphf::fastrange(e40, buckets_per_part - skew_boundary);
        }
        return part * buckets_per_part + bucket;
    }

    std::uint64_t index(std::uint64_t h) const noexcept {
        if (n == 0) [[unlikely]] return 0;
        std::uint64_t part, e;
        const std::uint8_t q = pilots[global_bucket(h, part, e)];
        const std::uint64_t x = (h ^ part_seeds[part]) * MULTIPLIERS[q >> 6];
        const std::uint64_t pos = part * stride + (q & 63) + mphf::fastrange(x, slots_per_part);
        if (pos < n) [[likely]] return pos;
        const std::uint64_t i = pos - n;
        return std::uint64_t{remap_bases[i >> 8]} + remap_offsets[i];
    }

    static Result<V1> from_bytes(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> to_bytes() const;
    std::uint64_t byte_len() const noexcept;
    // The MPH1 blob's bytes by named section.
    std::vector<blob::SectionSize> sections() const;
};

// The minimal perfect hash in either form. An index with no keys holds none
// (std::optional<Mphf>).
class Mphf {
public:
    explicit Mphf(V2 v2) : form_(std::in_place_index<0>, std::move(v2)) {}
    explicit Mphf(V1 v1) : form_(std::in_place_index<1>, std::move(v1)) {}

    bool is_v2() const noexcept { return form_.index() == 0; }
    const V2* v2() const noexcept { return std::get_if<0>(&form_); }
    const V1* v1() const noexcept { return std::get_if<1>(&form_); }
    std::uint64_t key_count() const noexcept { return is_v2() ? v2()->n : v1()->n; }

    // The slot of one key hash (inline at every call site).
    std::uint64_t index(std::uint64_t h) const noexcept {
        if (const V2* f = std::get_if<0>(&form_)) [[likely]] return f->index(h);
        return std::get_if<1>(&form_)->index(h);
    }

    // Every hash's slot, equal to index() key by key, pipelined with prefetch.
    std::vector<std::uint64_t> index_all(std::span<const std::uint64_t> hashes) const;
    // The same into a caller buffer of at least hashes.size() slots.
    void index_all_into(std::span<const std::uint64_t> hashes, std::span<std::uint64_t> out) const;

    // Builds a V2 over a slice of distinct hashes (sorted or not); implemented
    // with the construction.
    static Result<Mphf> build_with_threads(std::span<const std::uint64_t> hashes, std::uint64_t threads);

    // Reads an MPH3, MPH2 or MPH1 blob that is exactly these bytes.
    static Result<Mphf> from_bytes(std::span<const std::uint8_t> bytes);
    // MPH3 for V2, MPH1 for V1.
    std::vector<std::uint8_t> to_bytes() const;
    // The same bytes into a writer; its first failure is returned and
    // nothing more is written.
    Status write_into(blob::Writer& writer) const;
    std::uint64_t byte_len() const noexcept;
    // The blob's bytes by named section (MPH3 or MPH1).
    std::vector<blob::SectionSize> sections() const;

private:
    std::variant<V2, V1> form_;
};

namespace mphf {

// The MPH3 header (and MPH2's, which names the field at 56 the hole count):
// fixed fields, then slots, buckets and slice of every level (level 0 first),
// then the header checksum. Every section's length follows from the shape.
template <std::size_t S>
consteval auto v2_format(std::string_view magic, std::string_view field56, const blob::Section (&sections)[S]) {
    return blob::format(magic,
                        {
                            {"version", 4, 2},
                            {"seed_geometry", 6, 1},
                            {"reserved", 7, 1, blob::Field::Reserved},
                            {"keys", 8, 8},
                            {"levels", 16, 8},
                            {"tail_keys", 24, 8},
                            {"tail_buckets", 32, 8},
                            {"tail_slots", 40, 8},
                            {"tail_seed", 48, 8},
                            {field56, 56, 8},
                        },
                        sections)
        .repeated("levels", 16, {{"slots", 0, 8}, {"buckets", 8, 8}, {"slice", 16, 8}});
}
inline constexpr blob::Section MPH3_SECTIONS[] = {
    {"seeds"}, {"tail_pilots"}, {"remap_low"}, {"remap_high"}, {"remap_super"}, {"remap_sub"},
};
inline constexpr blob::Section MPH2_SECTIONS[] = {
    {"seeds"}, {"tail_pilots"}, {"occupancy"}, {"occupancy_samples"}, {"hole_low"}, {"hole_high"}, {"hole_samples"},
};
inline constexpr auto MPH3 = v2_format("MPH3", "remap_low_width", MPH3_SECTIONS);
inline constexpr auto MPH2 = v2_format("MPH2", "hole_count", MPH2_SECTIONS);

// The legacy MPH1 header; its sections' lengths follow from the shape.
inline constexpr auto MPH1 = blob::format("MPH1",
    {
        {"version", 4, 2},
        {"reserved", 6, 2, blob::Field::Reserved},
        {"keys", 8, 8},
        {"slots", 16, 8},
        {"parts", 24, 8},
        {"buckets_per_part", 32, 8},
        {"slots_per_part", 40, 8},
        {"stride", 48, 8},
        {"skew_boundary", 56, 8},
        {"seed", 64, 8},
    },
    {
        {"part_seeds", blob::Section::Items, "parts", 8},
        {"pilots"},
        {"remap_bases"},
        {"remap_offsets"},
    });

// The blob length of an optional Mphf: 0 when there is none.
inline std::uint64_t byte_len(const std::optional<Mphf>& m) noexcept { return m ? m->byte_len() : 0; }
}  // namespace mphf

}  // namespace quembrel
