/*
 * Finds, for one bucket of a level, the seed byte chosen by the rule stated with the kernel
 * declarations, and sets the bits of the chosen keys' positions in the Map. seed_bucket_lanes
 * covers 1 to 16 keys: per rotation it builds a 64-bit word of blocked offsets from unaligned row
 * reads and resolves coinciding keys through the stamps in LaneScratch. It declines, changing
 * nothing, when a key's window leaves the level, so the caller can fall back to seed_bucket.
 * seed_bucket takes up to 64 keys at mode bits 2 to 8 and applies the same segment idea, with
 * bit-by-bit tests where row reads don't fit. seed_bucket_wide scans every byte for other mode
 * bits. The first two read their costs from the LOG2 table and all three reuse caller-owned
 * scratch across buckets.
 */
#include "hashing/mphf/kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "storage/index_error.hpp"

namespace quembrel::mphf {

const std::array<std::uint32_t, LOG2_ENTRIES>& LOG2() {
    // A function-local static is initialised once, and the language makes that first
    // initialisation thread-safe. Entries 0 and 1 keep the zero of the value-initialised array.
    static const std::array<std::uint32_t, LOG2_ENTRIES> table = [] {
        std::array<std::uint32_t, LOG2_ENTRIES> t{};
        for (std::size_t i = 2; i < LOG2_ENTRIES; ++i) {
            // std::round rounds halves away from zero; no entry lies near a half.
            t[i] = static_cast<std::uint32_t>(std::round(std::log2(static_cast<double>(i)) * 65536.0));
        }
        return t;
    }();
    return table;
}

LaneGeometry LaneGeometry::make(const Level& level, const Map& map, std::uint64_t base) {
    LaneGeometry g;
    // cost[d] reads LOG2[d + 95], so the kernels index costs directly by displacement, and even
    // displacement 0 has a nonzero cost.
    g.cost = LOG2().data() + COST_BIAS;
    g.slots = level.slots;
    g.base = base;
    g.slice = level.slice;
    g.span = level.slots - base;
    g.shift = level.shift;
    // fit_homes counts the home_rel values h with h + slice <= span. With span 1000 and slice 64
    // it is 937, and h = 936 ends its window exactly at the level's end. A span shorter than one
    // slice admits no home, so every key declines.
    g.fit_homes = g.span >= g.slice ? g.span - g.slice + 1 : 0;
    // A two-word read of a row must start at most at its second-to-last word.
    g.map_limit = map.stride >= 1 ? (map.stride - 1) << (6 + map.shift) : 0;
    return g;
}

namespace {

// The occupancy of the 64 offsets of one rotation as bit o for offset o, for
// a key whose window stays inside the map and whose offsets are 64
// consecutive bits of its row: offsets o >= w sit at bit index
// p_bit + o - 64, offsets o < w at p_bit + o. One unaligned 64-bit read from
// p_bit + w - 64 rotated left by w puts them all in place.
inline std::uint64_t rotation_occupancy(const std::uint64_t* row, std::uint64_t p_bit, std::uint64_t w) noexcept {
    // When w < 64, first lies below p_bit, and the 64 bits from first cover offsets w..63 before
    // offsets 0..w-1.
    const std::uint64_t first = p_bit + w - 64;
    const std::uint64_t* at = row + (first >> 6);
    const unsigned sh = static_cast<unsigned>(first & 63);
    // (hi << 1) << (63 - sh) is hi << (64 - sh) without the undefined shift by 64.
    const std::uint64_t run = (at[0] >> sh) | ((at[1] << 1) << (63 - sh));
    // Rotating left by w & 63 moves run bit i to bit (i + w) mod 64. For w = 64 the rotation is 0,
    // because offset o already sits at run bit o.
    return std::rotl(run, static_cast<int>(w & 63));
}

// Offsets [lo, hi) of a 64-offset rotation as a mask.
inline std::uint64_t offset_range(std::uint64_t lo, std::uint64_t hi) noexcept {
    // Example: lo 3 and hi 6 give 0b111000. hi = 64 takes the all-ones branch because shifting 1
    // by 64 is undefined.
    if (lo >= hi) return 0;
    const std::uint64_t below_hi = hi >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1;
    const std::uint64_t below_lo = (std::uint64_t{1} << lo) - 1;
    return below_hi & ~below_lo;
}

// Whether two of the first n values are equal (n <= 64).
bool any_equal(const std::uint64_t* values, std::size_t n, std::uint64_t* sorted) {
    // Up to 16 values, the pairwise scan avoids a copy. Larger n sorts a copy in the caller's
    // buffer, which must hold n values, so values keeps its order.
    if (n <= 16) {
        for (std::size_t i = 1; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (values[i] == values[j]) return true;
        return false;
    }
    std::copy(values, values + n, sorted);
    std::sort(sorted, sorted + n);
    return std::adjacent_find(sorted, sorted + n) != sorted + n;
}

// Bounds-checked access to one position's bit of a map.
struct MapBits {
    Map& map;
    std::uint64_t rows_mask;

    std::uint64_t* word(std::uint64_t q) const {
        // A position splits into a row, its bits under rows_mask, and a bit within that row, q >>
        // map.shift. The column is the word holding that bit.
        const std::uint64_t column = (q >> map.shift) >> 6;
        QM_INVARIANT(column < map.stride, "a seed candidate lies inside its map");
        return &map.words[(q & rows_mask) * map.stride + column];
    }
    bool test(std::uint64_t q) const { return (*word(q) >> ((q >> map.shift) & 63)) & 1; }
    void set(std::uint64_t q) const { *word(q) |= std::uint64_t{1} << ((q >> map.shift) & 63); }
};

// The level geometry one bucket is searched against.
struct Search {
    std::uint64_t slots, slice, mask, span;
    std::uint32_t shift;

    Search(const Level& level, std::uint64_t base)
        : slots(level.slots), slice(level.slice), mask(level.slice - 1), span(level.slots - base),
          shift(level.shift) {}

    // Position of a key (home_rel, rotation base a) at offset o.
    std::uint64_t position(std::uint64_t home_rel, std::uint64_t a, std::uint64_t o) const noexcept {
        // The displacement is reduced mod slice before the home is added. One subtraction of span
        // then wraps a window that runs past the level's end back to the map's base: span 100,
        // home_rel 90 and displacement 15 give 5.
        std::uint64_t q = home_rel + ((a + (o << shift)) & mask);
        if (q >= span) q -= span;
        return q;
    }
    std::uint64_t start(std::uint64_t home_rel, std::uint64_t a) const noexcept {
        std::uint64_t p = home_rel + a;
        if (p >= span) p -= span;
        return p;
    }
};

// home - base of every key, with the crossing flag of windows that run past
// the level's end.
void homes(const Search& s, std::span<const std::uint64_t> keys, std::uint64_t base, BucketScratch& sc) {
    QM_INVARIANT(base <= s.slots, "a map's base lies inside its level");
    for (std::size_t k = 0; k < keys.size(); ++k) {
        // fastrange spreads the key over the whole level, so home - base is only meaningful for
        // keys that belong to this map, which the invariant checks.
        const std::uint64_t home = fastrange(keys[k], s.slots);
        QM_INVARIANT(home >= base, "a key's home lies inside its map");
        sc.home_rel[k] = home - base;
        // Crossing keys are never given row reads by seed_bucket; they are tested offset by offset
        // through Search::position.
        sc.crossing[k] = sc.home_rel[k] + s.slice > s.span;
    }
}

void mark(const Search& s, std::span<const std::uint64_t> keys, const BucketScratch& sc, const MapBits& bits,
          std::uint32_t rotation_bits, std::uint8_t seed) {
    // The top rotation_bits bits of the seed pick the rotation and the rest pick the offset,
    // matching decoded_value. With 2 rotation bits, seed 133 gives l = 2, o = 5 and a 16-bit
    // shift. At 8 or more bits the whole byte is the rotation and the offset is 0.
    const std::uint64_t l = rotation_bits >= 8 ? seed : seed >> (8 - rotation_bits);
    const std::uint64_t o = rotation_bits >= 8 ? 0 : seed & ((1u << (8 - rotation_bits)) - 1);
    const unsigned r = static_cast<unsigned>((8 * l) & 63);
    for (std::size_t k = 0; k < keys.size(); ++k)
        bits.set(s.position(sc.home_rel[k], (keys[k] >> r) & s.mask, o));
}

}  // namespace

// Evaluates the 4 rotations of mode bits 2, one seed byte 64 * l + o for each of the 64 offsets.
// Per rotation it ORs each key's occupancy word into blocked, marks each key's wrap offset in
// starts and resolves keys whose starts agree mod slice, then costs the first free offset of each
// segment. The map is written only after a seed wins.
template <unsigned K>
LaneResult seed_bucket_lanes(const LaneGeometry& g, const std::uint64_t* keys, Map& map, LaneScratch& scratch) {
    static_assert(K >= 1 && K <= 16, "key masks hold one bit per key in 16 bits");
    std::uint64_t home[K];
    for (unsigned k = 0; k < K; ++k) {
        // A home below the base wraps to a huge value and declines too; the
        // general kernel then reports it.
        home[k] = fastrange(keys[k], g.slots) - g.base;
        // Passing this test keeps home + slice <= span, so no position below needs the span wrap
        // that Search::position applies.
        if (home[k] >= g.fit_homes) return {false, 0};
        QM_INVARIANT(home[k] + g.slice <= g.map_limit, "a seed window lies inside its map");
    }
    const std::uint32_t s = g.shift;
    const std::uint64_t mask = g.slice - 1;
    const std::uint64_t rows_mask = (std::uint64_t{1} << s) - 1;
    const std::uint64_t round_up = (std::uint64_t{1} << s) + g.slice - 1;
    std::uint64_t best = ~std::uint64_t{0};
    std::uint64_t a[K], p[K], w[K];
    for (unsigned l = 0; l < 4; ++l) {
        // Bumping the stamp makes entries left by earlier rotations or buckets compare unequal.
        // stamps holds 1024 entries, one per start position mod slice, so slice must not exceed
        // 1024.
        const std::uint32_t stamp = ++scratch.stamp;
        std::uint64_t blocked = l == 0 ? 1 : 0;  // seed byte 0 is never a placement
        std::uint64_t starts = 1;
        bool maybe_coincident = false;
        for (unsigned k = 0; k < K; ++k) {
            a[k] = (keys[k] >> (8 * l)) & mask;
            p[k] = home[k] + a[k];
            // w = ceil((slice - a) / 2^s) is the first offset whose displacement a + o * 2^s
            // reaches slice and wraps. With slice 1024 and s = 4, a = 100 gives w = 58: offset 57
            // lands at 1012 and offset 58 wraps to 4. a = 0 gives w = 64, whose bit 64 & 63 = 0 is
            // already set in starts.
            w[k] = (round_up - a[k]) >> s;
            const std::uint64_t* row = map.words.data() + (p[k] & rows_mask) * map.stride;
            blocked |= rotation_occupancy(row, p[k] >> s, w[k]);
            starts |= std::uint64_t{1} << (w[k] & 63);
            if constexpr (K > 1) {
                // Only when two starts agree mod slice can two keys meet at some offset, so the
                // exact check below runs only then.
                std::uint32_t& seen = scratch.stamps[p[k] & mask];
                maybe_coincident |= seen == stamp;
                seen = stamp;
            }
        }
        if constexpr (K > 1) {
            if (maybe_coincident) {
                // Positions of two keys meet only where their start positions
                // differ by 0 (everywhere) or by one slice (where exactly one
                // of them has wrapped).
                std::uint64_t written = 0;
                for (unsigned k = 0; k < K; ++k) {
                    // Keys are grouped by p mod 64. slice is 64 << s, so starts that differ by 0
                    // or by one slice fall into the same group. written marks the groups reset in
                    // this rotation, so key_masks needs no clearing.
                    const std::uint64_t gi = p[k] & 63;
                    const std::uint64_t gb = std::uint64_t{1} << gi;
                    if (written & gb) {
                        for (std::uint32_t m = scratch.key_masks[gi]; m != 0; m &= m - 1) {
                            const unsigned r = static_cast<unsigned>(std::countr_zero(m));
                            if (p[r] == p[k]) {
                                // Equal starts give equal positions at every offset, so the whole
                                // rotation is ruled out.
                                blocked = ~std::uint64_t{0};
                            } else if (p[r] + g.slice == p[k]) {
                                // Key k starts one slice above r, so they meet exactly where k has
                                // wrapped (o >= w[k]) and r has not (o < w[r]).
                                blocked |= offset_range(w[k], w[r]);
                            } else if (p[r] == p[k] + g.slice) {
                                blocked |= offset_range(w[r], w[k]);
                            }
                        }
                        scratch.key_masks[gi] = static_cast<std::uint16_t>(scratch.key_masks[gi] | (1u << k));
                    } else {
                        scratch.key_masks[gi] = static_cast<std::uint16_t>(1u << k);
                        written |= gb;
                    }
                }
            }
        }
        // Adding the blocked segment starts carries each through the blocked
        // offsets after it onto the first free one.
        std::uint64_t cand = ~blocked & (starts | (blocked + (blocked & starts)));
        // Example: blocked 0b0111 with starts 0b0001 gives blocked + 1 = 0b1000, so offset 3 is
        // the candidate. A carry out of bit 63 leaves that segment with no candidate.
        while (cand != 0) {
            const std::uint64_t o = static_cast<std::uint64_t>(std::countr_zero(cand));
            cand &= cand - 1;
            std::uint64_t cost = 0;
            for (unsigned k = 0; k < K; ++k) cost += g.cost[(a[k] + (o << s)) & mask];
            // Packing the cost above the 8-bit seed byte makes the minimum prefer the least cost,
            // then the lowest byte. Each cost entry is below 12 * 65536 < 2^20, so 16 keys sum
            // below 2^24 and the shift loses nothing.
            best = std::min(best, (cost << 8) | (64 * l + o));
        }
    }
    // No rotation produced a candidate, so the bucket is bumped and the map is left untouched.
    if (best == ~std::uint64_t{0}) return {true, 0};
    const auto seed = static_cast<std::uint8_t>(best & 255);
    const unsigned l = seed >> 6;
    const std::uint64_t o = seed & 63;
    for (unsigned k = 0; k < K; ++k) {
        // Positions are recomputed from the winning byte without a span wrap, which is sound
        // because every home passed the fit_homes test.
        const std::uint64_t q = home[k] + (((keys[k] >> (8 * l)) + (o << s)) & mask);
        map.words[(q & rows_mask) * map.stride + ((q >> s) >> 6)] |= std::uint64_t{1} << ((q >> s) & 63);
    }
    return {true, seed};
}

// One instantiation for each K the dispatcher below selects, because the template is defined only
// in this file.
template LaneResult seed_bucket_lanes<1>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<2>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<3>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<4>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<5>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<6>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<7>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<8>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<9>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<10>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<11>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<12>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<13>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<14>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<15>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);
template LaneResult seed_bucket_lanes<16>(const LaneGeometry&, const std::uint64_t*, Map&, LaneScratch&);

LaneResult seed_bucket_lanes(const LaneGeometry& g, std::span<const std::uint64_t> keys, Map& map,
                             LaneScratch& scratch) {
    const std::uint64_t* k = keys.data();
    // Sizes 0 and above 16 have no kernel and go to internal_failure.
    switch (keys.size()) {
        case 1: return seed_bucket_lanes<1>(g, k, map, scratch);
        case 2: return seed_bucket_lanes<2>(g, k, map, scratch);
        case 3: return seed_bucket_lanes<3>(g, k, map, scratch);
        case 4: return seed_bucket_lanes<4>(g, k, map, scratch);
        case 5: return seed_bucket_lanes<5>(g, k, map, scratch);
        case 6: return seed_bucket_lanes<6>(g, k, map, scratch);
        case 7: return seed_bucket_lanes<7>(g, k, map, scratch);
        case 8: return seed_bucket_lanes<8>(g, k, map, scratch);
        case 9: return seed_bucket_lanes<9>(g, k, map, scratch);
        case 10: return seed_bucket_lanes<10>(g, k, map, scratch);
        case 11: return seed_bucket_lanes<11>(g, k, map, scratch);
        case 12: return seed_bucket_lanes<12>(g, k, map, scratch);
        case 13: return seed_bucket_lanes<13>(g, k, map, scratch);
        case 14: return seed_bucket_lanes<14>(g, k, map, scratch);
        case 15: return seed_bucket_lanes<15>(g, k, map, scratch);
        case 16: return seed_bucket_lanes<16>(g, k, map, scratch);
        default: internal_failure("a lane kernel serves 1 to 16 keys");
    }
}

std::uint8_t seed_bucket(const Level& level, std::span<const std::uint64_t> keys, Map& map, std::uint64_t base,
                         BucketScratch& sc) {
    const std::uint32_t m = level.mode_bits;
    // Returning before any write keeps the map untouched for a bucket of more than 64 keys.
    if (m < 2 || m > 8) return seed_bucket_wide(level, keys, map, base, sc);
    const std::size_t n = keys.size();
    if (n > BucketScratch::MAX_KEYS) return 0;
    QM_INVARIANT(level.slice + COST_BIAS <= LOG2_ENTRIES, "a seed cost lies inside the cost table");
    const Search s(level, base);
    homes(s, keys, base, sc);
    const MapBits bits{map, map.rows() - 1};
    const std::uint32_t* cost_of = LOG2().data() + COST_BIAS;
    const std::uint64_t offsets = std::uint64_t{1} << (8 - m);  // 2 .. 64
    // A slice of at least offsets steps of 2^shift lets the displacement wrap at most once across
    // a rotation, so one wrap offset per key marks a segment start. Otherwise every falling
    // displacement is found by the scan below.
    const bool one_wrap = (s.slice >> s.shift) >= offsets;     // a displacement wraps at most once per rotation
    // row_reads means a rotation's 64 offsets cover exactly one slice, the layout
    // rotation_occupancy assumes. It implies one_wrap, so sc.wrap is filled whenever a row read
    // uses it.
    const bool row_reads = (s.slice >> s.shift) == 64;
    const std::uint64_t map_limit = map.stride >= 1 ? (map.stride - 1) << (6 + map.shift) : 0;
    // Offsets at or above offsets are blocked up front. At 64 offsets there are none, and the
    // branch avoids a shift by 64.
    const std::uint64_t unused = offsets == 64 ? 0 : ~std::uint64_t{0} << offsets;

    bool have_best = false;
    std::uint64_t best_cost = 0, best_seed = 0;
    for (std::uint64_t l = 0; l < (std::uint64_t{1} << m); ++l) {
        // For m above 3, rotations l and l + 8 read the same key byte, because the shift is taken
        // mod 64.
        const unsigned r = static_cast<unsigned>((8 * l) & 63);
        std::uint64_t starts = 1;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t a = (keys[k] >> r) & s.mask;
            sc.disp[k] = a;
            sc.position[k] = s.start(sc.home_rel[k], a);
            if (one_wrap) {
                const std::uint64_t w = ((std::uint64_t{1} << s.shift) + s.slice - 1 - a) >> s.shift;
                sc.wrap[k] = w;
                if (w < offsets) starts |= std::uint64_t{1} << w;
            } else {
                for (std::uint64_t o = 1; o < offsets; ++o)
                    if (((a + (o << s.shift)) & s.mask) < ((a + ((o - 1) << s.shift)) & s.mask))
                        starts |= std::uint64_t{1} << o;
            }
        }
        // Shared start positions rule out the whole rotation, whatever the offset.
        if (any_equal(sc.position.data(), n, sc.sorted.data())) continue;

        std::uint64_t blocked = (l == 0 ? 1 : 0) | unused;
        // The scan stops early once every offset is blocked.
        for (std::size_t k = 0; k < n && blocked != ~std::uint64_t{0}; ++k) {
            if (!sc.crossing[k] && row_reads) {
                QM_INVARIANT(sc.home_rel[k] + s.slice <= map_limit, "a seed window lies inside its map");
                const std::uint64_t p = sc.position[k];
                sc.row_word[k] = (p & (map.rows() - 1)) * map.stride;
                sc.row_bit[k] = p >> s.shift;
                blocked |= rotation_occupancy(map.words.data() + sc.row_word[k], sc.row_bit[k], sc.wrap[k]);
            } else {
                for (std::uint64_t o = 0; o < offsets; ++o)
                    if (!((blocked >> o) & 1) && bits.test(s.position(sc.home_rel[k], sc.disp[k], o)))
                        blocked |= std::uint64_t{1} << o;
            }
        }

        while (starts != 0) {
            const unsigned start = static_cast<unsigned>(std::countr_zero(starts));
            starts &= starts - 1;
            // The first unblocked offset at or after this start may lie in a later segment; it is
            // still a valid candidate.
            const std::uint64_t free = ~blocked & (~std::uint64_t{0} << start);
            if (free == 0) continue;
            const std::uint64_t o = static_cast<std::uint64_t>(std::countr_zero(free));
            std::uint64_t cost = 0;
            for (std::size_t k = 0; k < n; ++k) cost += cost_of[(sc.disp[k] + (o << s.shift)) & s.mask];
            // Checking cost before positions spares the coincidence test for candidates that are
            // not strictly cheaper; on a tie the candidate found first stays.
            if (have_best && cost >= best_cost) continue;
            for (std::size_t k = 0; k < n; ++k) sc.position[k] = s.position(sc.home_rel[k], sc.disp[k], o);
            if (any_equal(sc.position.data(), n, sc.sorted.data())) {
                // Two keys meet at o: try the next free offset of this segment.
                blocked |= std::uint64_t{1} << o;
                starts |= std::uint64_t{1} << start;
                continue;
            }
            have_best = true;
            best_cost = cost;
            // Example: m = 3, l = 5 and o = 9 give (5 << 5) | 9 = 169. Byte 0 never wins, because
            // offset 0 is blocked at l = 0.
            best_seed = (l << (8 - m)) | o;
        }
    }
    if (!have_best) return 0;
    const auto seed = static_cast<std::uint8_t>(best_seed);
    // Only the winner is marked, so a bumped bucket leaves the map unchanged.
    mark(s, keys, sc, bits, m, seed);
    return seed;
}

std::uint8_t seed_bucket_wide(const Level& level, std::span<const std::uint64_t> keys, Map& map,
                              std::uint64_t base, BucketScratch& sc) {
    const std::size_t n = keys.size();
    if (n > BucketScratch::MAX_KEYS) return 0;
    const std::uint32_t m = level.mode_bits;
    // Above 8 mode bits the offset field would have no bits.
    if (m > 8) return 0;  // no offsets at all
    const Search s(level, base);
    homes(s, keys, base, sc);
    const MapBits bits{map, map.rows() - 1};
    const std::uint64_t offsets = std::uint64_t{1} << (8 - m);

    // Never built, only read from older blobs: a plain scan of every seed byte
    // is the whole rule and costs nothing that matters.
    bool have_best = false;
    std::uint64_t best_cost = 0, best_seed = 0;
    for (std::uint64_t l = 0; l < (std::uint64_t{1} << m); ++l) {
        const unsigned r = static_cast<unsigned>((8 * l) & 63);
        for (std::size_t k = 0; k < n; ++k) {
            sc.disp[k] = (keys[k] >> r) & s.mask;
            sc.position[k] = s.start(sc.home_rel[k], sc.disp[k]);
        }
        if (any_equal(sc.position.data(), n, sc.sorted.data())) continue;
        // Every offset of every rotation is tried in turn, with no segment skipping.
        for (std::uint64_t o = 0; o < offsets; ++o) {
            const std::uint64_t seed = (l << (8 - m)) | o;
            if (seed == 0) continue;
            std::uint64_t cost = 0;
            // The cost here is the plain displacement sum rather than the LOG2 curve.
            for (std::size_t k = 0; k < n; ++k) cost += (sc.disp[k] + (o << s.shift)) & s.mask;
            if (have_best && cost >= best_cost) continue;
            // The start positions were only needed for the test above.
            bool free = true;
            for (std::size_t k = 0; k < n && free; ++k) {
                sc.position[k] = s.position(sc.home_rel[k], sc.disp[k], o);
                free = !bits.test(sc.position[k]);
            }
            // Positions that are each free can still coincide between keys, which the second test
            // rejects.
            if (!free || any_equal(sc.position.data(), n, sc.sorted.data())) continue;
            have_best = true;
            best_cost = cost;
            best_seed = seed;
        }
    }
    if (!have_best) return 0;
    const auto seed = static_cast<std::uint8_t>(best_seed);
    mark(s, keys, sc, bits, m, seed);
    return seed;
}

}  // namespace quembrel::mphf
