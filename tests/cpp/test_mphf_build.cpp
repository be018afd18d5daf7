// Construction of the minimal perfect hash: the cost table, the occupancy map,
// the seed order, the seed kernels (against a brute-force reading of the seed
// rule), the tail, the level geometry and whole builds from every feed.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "hashing/mphf/build.hpp"
#include "hashing/mphf/kernels.hpp"
#include "hashing/mphf/levels.hpp"
#include "hashing/mphf/map.hpp"
#include "hashing/mphf/mphf.hpp"
#include "hashing/mphf/seed_run.hpp"
#include "hashing/mphf/tail.hpp"

namespace {

using namespace quembrel;
using namespace quembrel::mphf;

#if defined(__SANITIZE_ADDRESS__)
// True when built with AddressSanitizer, detected through the GCC macro or Clang's __has_feature.
// sizes_to_build and the large level-zero build read it to keep their key counts smaller.
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

std::vector<std::uint64_t> distinct_hashes(std::size_t n, std::uint64_t seed) {
    // mix is a bijection: distinct inputs give distinct hashes.
    std::vector<std::uint64_t> keys(n);
    // Inputs start at (seed << 40) + 1, so runs for different seeds do not overlap while n stays
    // below 2^40. For example, seed 1 covers 2^40 + 1 onward.
    for (std::size_t i = 0; i < n; ++i) keys[i] = mix((seed << 40) + i + 1);
    return keys;
}

// A hash whose home at a level of `slots` slots is `home`, with random low bits.
std::uint64_t hash_with_home(std::uint64_t home, std::uint64_t slots, std::mt19937_64& rng) {
    // lo is ceil(home · 2^64 / slots) and hi is the same bound for home + 1. Every x in [lo, hi)
    // therefore falls in home under a multiply-high reduction, and the EXPECT_EQ below checks that
    // fastrange agrees. Example: slots 4, home 1 gives lo = 2^62, hi = 2^63.
    const unsigned __int128 lo = ((static_cast<unsigned __int128>(home) << 64) + slots - 1) / slots;
    const unsigned __int128 hi = ((static_cast<unsigned __int128>(home + 1) << 64) + slots - 1) / slots;
    const std::uint64_t width = static_cast<std::uint64_t>(hi - lo);
    const std::uint64_t x = static_cast<std::uint64_t>(lo) + rng() % width;
    EXPECT_EQ(fastrange(x, slots), home);
    return x;
}

// Only the four geometry fields the kernels read are set; every other Level field keeps its
// default.
Level level_shape(std::uint64_t slots, std::uint64_t slice, std::uint32_t shift, std::uint32_t mode_bits) {
    Level l;
    l.slots = slots;
    l.slice = slice;
    l.shift = shift;
    l.mode_bits = mode_bits;
    return l;
}

// ---------------------------------------------------------------------------
// LOG2

TEST(MphfBuildCosts, Log2HoldsItsValues) {
    const auto& t = LOG2();
    // Entry 1023 + 95 is the cost the seed rule reads for displacement 1023, the largest in a
    // slice of 1024, once COST_BIAS of 95 is added.
    const std::vector<std::pair<std::size_t, std::uint32_t>> known = {
        {0, 0},          {1, 0},          {2, 65536},      {3, 103872},     {95, 430562},
        {96, 431552},    {128, 458752},   {1023 + 95, 663664}, {4094, 786386}, {4095, 786409},
    };
    for (auto [i, v] : known) EXPECT_EQ(t[i], v) << "entry " << i;
    // Entries 0 and 1 are both 0, so the strict rise is checked from entry 2 on, across the whole
    // table of LOG2_ENTRIES.
    for (std::size_t i = 2; i < LOG2_ENTRIES; ++i) ASSERT_LT(t[i - 1], t[i]) << "entry " << i;
    EXPECT_EQ(&LOG2(), &t);  // built once
}

// ---------------------------------------------------------------------------
// Map

TEST(MphfBuildMap, SlotsOfOneResidueShareARow) {
    Map m = Map::level(1000, 4);
    // 1000 slots spread over 16 residues put 62 slots in a row, which is under one 64-bit word, so
    // the stride is 0 + 3 = 3 words.
    EXPECT_EQ(m.stride, (1000u >> 4 >> 6) + 3);
    // With shift 4, slot s goes to row s mod 16 at bit s >> 4. So 3, 19 and 35 are bits 0, 1 and 2
    // of row 3, which starts at word 3 · stride.
    for (std::uint64_t s : {3u, 19u, 35u}) m.set(s);
    const std::uint64_t row3 = 3 * m.stride;
    EXPECT_EQ(m.words[row3], 0b111u);
    EXPECT_EQ(std::count_if(m.words.begin(), m.words.end(), [](std::uint64_t w) { return w != 0; }), 1);
}

TEST(MphfBuildMap, HolesAreTheClearSlotsInOrder) {
    // A level of no slots yields no hole at all.
    EXPECT_FALSE([] { Map m = Map::level(0, 2); std::uint64_t s; return Holes(m, 0).next(s); }());
    std::mt19937_64 rng(7);
    for (std::uint32_t shift : {2u, 3u, 4u}) {
        // Sizes 63, 64 and 4097 sit on either side of word edges, so padding bits past n must
        // never come back as holes. Density 0 leaves every slot clear; density 1 sets all of them.
        for (std::uint64_t n : {1u, 63u, 64u, 300u, 4097u, 20000u}) {
            for (double density : {0.0, 0.5, 0.97, 1.0}) {
                Map m = Map::level(n, shift);
                std::vector<std::uint64_t> want;
                for (std::uint64_t s = 0; s < n; ++s) {
                    if (density >= 1.0 || std::uniform_real_distribution<>(0, 1)(rng) < density) {
                        m.set(s);
                    } else {
                        want.push_back(s);
                    }
                }
                std::vector<std::uint64_t> got;
                Holes holes(m, n);
                // next writes the following clear slot below n into s and returns false once none
                // is left.
                for (std::uint64_t s; holes.next(s);) got.push_back(s);
                ASSERT_EQ(got, want) << "shift " << shift << " n " << n << " density " << density;
            }
        }
    }
}

TEST(MphfBuildMap, MergePlacesAWindowAtItsBaseAndDropsOverflow) {
    const std::uint32_t shift = 4;
    // Base 2048 is 128 slots into each of the 16 rows, which is exactly two words, so merge_offset
    // returns 2. Window words then land two words into each level row.
    const std::uint64_t base = 64 * 16 * 2;
    Map level = Map::level(8192, shift);
    Map window = Map::window(base, base + 3000, shift);
    const std::vector<std::uint64_t> slots = {base, base + 17, base + 1024 + 5, base + 2999};
    for (std::uint64_t s : slots) window.set(s - base);
    EXPECT_EQ(Map::merge_offset(base, 0, shift), 2);
    Map::merge(level, window, Map::merge_offset(base, 0, shift));
    std::uint64_t set = 0;
    for (std::uint64_t s = 0; s < 8192; ++s) set += level.test(s);
    EXPECT_EQ(set, slots.size());
    for (std::uint64_t s : slots) EXPECT_TRUE(level.test(s));

    // A source reaching past the destination's rows loses those words.
    Map small = Map::level(64 * 16, shift);  // stride 4
    // Level of 8192 slots at shift 4 has stride (8192 >> 10) + 3 = 11. Slot 5120 is bit 320 of row
    // 0, so it sits in word 5.
    Map wide = Map::level(64 * 16 * 8, shift);
    wide.set(0);
    wide.set(64 * 16 * 5);  // row 0, word 5
    // Offset 0 keeps source word 0 at word 0, but source word 5 lies past the destination stride
    // of 4. Only slot 0 survives.
    Map::merge(small, wide, 0);
    EXPECT_TRUE(small.test(0));
    EXPECT_EQ(std::count_if(small.words.begin(), small.words.end(), [](std::uint64_t w) { return w != 0; }), 1);
    // Words before the destination's first word are dropped as well.
    Map tail = Map::level(64 * 16, shift);
    // With offset −5, source word 5 (slot 5120) lands on destination word 0, which reads back as
    // slot 0. Source word 0 would fall before the row and is dropped, leaving one nonzero word.
    Map::merge(tail, wide, -5);
    EXPECT_TRUE(tail.test(0));
    EXPECT_EQ(std::count_if(tail.words.begin(), tail.words.end(), [](std::uint64_t w) { return w != 0; }), 1);
}

// ---------------------------------------------------------------------------
// Seed order

std::vector<std::uint64_t> seed_order_of(std::uint64_t slice, const std::vector<std::uint32_t>& sizes) {
    // Sizes become prefix sums with a leading 0, so bucket i holds keys ends[i] to ends[i + 1].
    // Example: sizes {2, 0, 16} give ends {0, 2, 2, 18}.
    std::vector<std::uint32_t> ends(sizes.size() + 1, 0);
    for (std::size_t i = 0; i < sizes.size(); ++i) ends[i + 1] = ends[i] + sizes[i];
    std::vector<std::uint64_t> order;
    for_each_in_seed_order(SeedOrder(slice), ends, [&](std::uint64_t b) { order.push_back(b); });
    return order;
}

TEST(MphfBuildSeedOrder, KnownPriorities) {
    const SeedOrder at1024(1024);
    EXPECT_EQ(at1024.priority(0, 2), -65904);
    EXPECT_EQ(at1024.priority(300, 16), 20548);
    EXPECT_EQ(at1024.priority(0, 1), 50137);
    // Bucket 5 ranks the same with 17 keys as with 64, so these two sizes are not told apart.
    EXPECT_EQ(at1024.priority(5, 17), at1024.priority(5, 64));
    const SeedOrder at256(256);
    EXPECT_EQ(at256.priority(0, 1), 12534);
    // At slice 256 a one-key bucket's priority grows by 1024 per bucket index: bucket 7 is 7 ·
    // 1024 above bucket 0.
    EXPECT_EQ(at256.priority(7, 1), 1024 * 7 + 12534);

    // Bucket 0 with two keys, bucket 300 with sixteen, single key at 0 last.
    std::vector<std::uint32_t> sizes(301, 0);
    sizes[0] = 2;
    sizes[300] = 16;
    // Lower priority comes first. Bucket 0 with two keys (−65904) goes ahead of bucket 300 with
    // sixteen (20548). With a single key (50137), bucket 0 falls behind it.
    EXPECT_EQ(seed_order_of(1024, sizes), (std::vector<std::uint64_t>{0, 300}));
    std::vector<std::uint32_t> single(301, 0);
    single[0] = 1;
    single[300] = 16;
    EXPECT_EQ(seed_order_of(1024, single), (std::vector<std::uint64_t>{300, 0}));
    // No buckets, or only empty ones, visit nothing.
    EXPECT_TRUE(seed_order_of(1024, {}).empty());
    EXPECT_TRUE(seed_order_of(1024, {0, 0, 0}).empty());
}

TEST(MphfBuildSeedOrder, MatchesASortByPriorityThenIndex) {
    std::mt19937_64 rng(11);
    for (std::uint64_t slice : {256u, 512u, 1024u}) {
        const SeedOrder order(slice);
        for (int trial = 0; trial < 20; ++trial) {
            const std::size_t nb = 1 + rng() % 5000;
            std::vector<std::uint32_t> sizes(nb);
            // A quarter of the buckets are empty. The rest hold 1 to 8 keys, or 1 to 70 one time
            // in eight, so some pass the 64 keys seed_bucket will look at.
            for (auto& s : sizes) s = rng() % 4 == 0 ? 0 : static_cast<std::uint32_t>(1 + rng() % (rng() % 8 == 0 ? 70 : 8));
            std::vector<std::uint64_t> want;
            for (std::size_t i = 0; i < nb; ++i)
                if (sizes[i]) want.push_back(i);
            // stable_sort keeps equal priorities in index order, and that is the tie rule the walk
            // must reproduce.
            std::stable_sort(want.begin(), want.end(), [&](std::uint64_t a, std::uint64_t b) {
                return order.priority(a, sizes[a]) < order.priority(b, sizes[b]);
            });
            ASSERT_EQ(seed_order_of(slice, sizes), want) << "slice " << slice;
        }
    }
}

TEST(MphfBuildSeedOrder, SeedRunChecksItsRunAndSkipsEmptyBuckets) {
    const Level l = level_shape(4000, 256, 2, 2);
    Map map = Map::level(4000, 2);
    std::vector<std::uint8_t> seeds(3, 0xAA);
    const std::vector<std::uint64_t> none;
    // ends {0} is a run of no buckets with an empty seed span.
    seed_run(l, none, std::vector<std::uint32_t>{0}, {}, map, 0);
    // Three empty buckets: the seeds keep their 0xAA fill, so no byte is written for an empty
    // bucket and no slot is marked.
    seed_run(l, none, std::vector<std::uint32_t>{0, 0, 0, 0}, seeds, map, 0);
    EXPECT_EQ(seeds, std::vector<std::uint8_t>(3, 0xAA));
    EXPECT_TRUE(std::all_of(map.words.begin(), map.words.end(), [](std::uint64_t w) { return w == 0; }));

    const std::vector<std::uint64_t> two = {1, 2};
    // The ends claim 3 keys where only two are given.
    EXPECT_THROW(seed_run(l, two, std::vector<std::uint32_t>{0, 3}, seeds, map, 0), InternalFailure);
    // The ends go down from 2 to 1.
    EXPECT_THROW(seed_run(l, two, std::vector<std::uint32_t>{0, 2, 1}, seeds, map, 0), InternalFailure);
    // Two buckets but only one seed byte to hold their seeds.
    EXPECT_THROW(seed_run(l, two, std::vector<std::uint32_t>{0, 1, 2}, std::span(seeds).first(1), map, 0),
                 InternalFailure);
    // Ends without even the leading 0 describe no run.
    EXPECT_THROW(seed_run(l, two, std::vector<std::uint32_t>{}, seeds, map, 0), InternalFailure);
}

// ---------------------------------------------------------------------------
// Seed kernels

// The seed rule read plainly: every byte, validity by definition, least cost
// then lowest byte. The cost is LOG2[d + 95], or d for mode bits 0 and 1.
std::uint8_t reference_seed(const Level& l, const std::vector<std::uint64_t>& keys, const Map& map,
                            std::uint64_t base) {
    // More than 64 keys is never searched: such a bucket gets 0, the bumped byte.
    if (keys.size() > 64) return 0;
    const std::uint64_t span = l.slots - base;
    // A byte splits into a high field of mode_bits bits and a low field of 8 − mode_bits bits. The
    // high field picks the rotation r = 8 · field mod 64; the low field is the offset o. With
    // mode_bits 2, byte 64 is rotation 1 (r = 8), offset 0; with mode_bits 8 there are no offset
    // bits and o is always 0.
    const unsigned offset_bits = 8 - l.mode_bits;
    std::uint64_t best_cost = ~std::uint64_t{0};
    std::uint8_t best = 0;
    for (unsigned b = 1; b < 256; ++b) {
        const std::uint64_t o = b & ((1u << offset_bits) - 1);
        const unsigned r = (8 * (b >> offset_bits)) & 63;
        std::vector<std::uint64_t> starts, positions;
        std::uint64_t cost = 0;
        bool free = true;
        for (std::uint64_t x : keys) {
            const std::uint64_t home = fastrange(x, l.slots) - base;
            const std::uint64_t a = (x >> r) % l.slice;
            // The offset moves the start by o << shift inside the slice. Slice 256, shift 2, a =
            // 250, o = 3 gives d = (250 + 12) mod 256 = 6. With mode_bits 2, the 64 offsets step
            // through the slice in strides of 2^shift.
            const std::uint64_t d = (a + (o << l.shift)) % l.slice;
            // Positions are relative to base and wrap once from the window's end back to its
            // start.
            std::uint64_t p = home + a, q = home + d;
            if (p >= span) p -= span;
            if (q >= span) q -= span;
            starts.push_back(p);
            positions.push_back(q);
            // A single key landing on a taken slot rules the whole byte out.
            free = free && !map.test(q);
            cost += l.mode_bits >= 2 ? LOG2()[d + COST_BIAS] : d;
        }
        // Start positions must be distinct too. Keys sharing a start, such as one hash given
        // twice, make every byte invalid.
        std::sort(starts.begin(), starts.end());
        std::sort(positions.begin(), positions.end());
        const bool valid = free && std::adjacent_find(starts.begin(), starts.end()) == starts.end() &&
                           std::adjacent_find(positions.begin(), positions.end()) == positions.end();
        // Strict less keeps the lowest byte among equal costs. Byte 0 is never tried, so a result
        // of 0 means no byte was valid.
        if (valid && cost < best_cost) {
            best_cost = cost;
            best = static_cast<std::uint8_t>(b);
        }
    }
    return best;
}

void mark_reference(const Level& l, const std::vector<std::uint64_t>& keys, Map& map, std::uint64_t base,
                    std::uint8_t b) {
    // Byte 0 means bumped and marks no slot.
    if (b == 0) return;
    const unsigned offset_bits = 8 - l.mode_bits;
    const std::uint64_t o = b & ((1u << offset_bits) - 1);
    const unsigned r = (8 * (b >> offset_bits)) & 63;
    for (std::uint64_t x : keys) {
        // The same placement as the seed rule. Taking the start mod slice before adding the offset
        // changes nothing, since the sum is reduced mod slice anyway.
        std::uint64_t q = fastrange(x, l.slots) - base + (((x >> r) + (o << l.shift)) % l.slice);
        if (q >= l.slots - base) q -= l.slots - base;
        map.set(q);
    }
}

// One level shape to exercise: slot count, slice, shift, mode bits, and the first slot of the
// window the map covers.
struct KernelCase {
    std::uint64_t slots, slice;
    std::uint32_t shift, mode_bits;
    std::uint64_t base;
};

// Random buckets against random, often dense maps; homes clustered so that
// start positions coincide and windows overlap.
template <class Check>
void random_buckets(const KernelCase& c, std::size_t max_keys, bool may_cross, int trials, std::uint64_t seed,
                    Check&& check) {
    std::mt19937_64 rng(seed);
    const Level l = level_shape(c.slots, c.slice, c.shift, c.mode_bits);
    for (int t = 0; t < trials; ++t) {
        Map map = Map::window(c.base, c.slots, c.shift);
        // Each word the OR of `layers` random words: density 1 - 2^-layers.
        const unsigned layers = static_cast<unsigned>(rng() % 6);
        for (std::uint64_t& w : map.words) {
            w = 0;
            for (unsigned i = 0; i < layers; ++i) w |= rng();
        }
        const std::size_t n = 1 + rng() % max_keys;
        // Without crossing, homes stop slice − 1 short of the level end, so no key's window passes
        // it.
        const std::uint64_t room = may_cross ? c.slots - c.base : c.slots - c.base - c.slice + 1;
        // Homes are packed into at most three slices so that start positions collide and windows
        // overlap often.
        const std::uint64_t spread = 1 + rng() % std::min<std::uint64_t>(room, 3 * c.slice);
        // centre is drawn so that centre + spread never exceeds room.
        const std::uint64_t centre = rng() % (room - spread + 1);
        std::vector<std::uint64_t> keys;
        for (std::size_t i = 0; i < n; ++i) {
            keys.push_back(hash_with_home(c.base + centre + rng() % spread, c.slots, rng));
            // A repeated hash can push the count one past max_keys; the resize below trims it
            // back.
            if (rng() % 50 == 0) keys.push_back(keys.back());  // a repeated hash now and then
        }
        if (keys.size() > max_keys) keys.resize(max_keys);
        check(l, keys, map);
    }
}

TEST(MphfBuildKernels, GeneralKernelFollowsTheSeedRule) {
    const std::vector<KernelCase> cases = {
        {3000, 256, 2, 2, 0},     {20000, 512, 3, 2, 0},   {50000, 1024, 4, 2, 0},
        {50000, 1024, 4, 2, 2048}, {9000, 512, 3, 3, 0},    {9000, 256, 2, 5, 0},
        {9000, 1024, 4, 8, 0},    {700, 256, 4, 2, 0},     // offsets wrap more than once
        {5000, 256, 0, 0, 0},     {5000, 512, 1, 0, 0},    {5000, 512, 3, 1, 0},
    };
    for (const KernelCase& c : cases) {
        for (std::size_t max_keys : {4u, 16u, 64u}) {
            // Windows that cross the level end are drawn only where base is 0. The per-case seed
            // makes each run repeatable.
            random_buckets(c, max_keys, c.base == 0, 150, c.slots + max_keys, [&](const Level& l, auto& keys, Map& map) {
                Map expected = map;
                const std::uint8_t want = reference_seed(l, keys, map, c.base);
                mark_reference(l, keys, expected, c.base, want);
                BucketScratch scratch;
                const std::uint8_t got = seed_bucket(l, keys, map, c.base, scratch);
                ASSERT_EQ(got, want) << "slots " << c.slots << " mode " << c.mode_bits << " keys " << keys.size();
                // The kernel must mark exactly the chosen byte's slots, and nothing at all when it
                // returns 0.
                ASSERT_EQ(map.words, expected.words);
            });
        }
    }
}

TEST(MphfBuildKernels, LaneKernelsChooseWhatTheGeneralKernelChooses) {
    const std::vector<KernelCase> cases = {
        {3000, 256, 2, 2, 0}, {20000, 512, 3, 2, 0}, {60000, 1024, 4, 2, 0}, {60000, 1024, 4, 2, 4096}};
    for (const KernelCase& c : cases) {
        // Buckets never cross the level end here, so the lane kernel must always accept them
        // (fits) and agree byte for byte with the general kernel.
        random_buckets(c, 16, false, 3000, c.slots ^ c.base, [&](const Level& l, auto& keys, Map& map) {
            Map general = map;
            BucketScratch bucket;
            const std::uint8_t want = seed_bucket(l, keys, general, c.base, bucket);
            LaneScratch lanes;
            // Stamps left by earlier buckets must not matter.
            lanes.stamp = 7;
            const LaneResult got = seed_bucket_lanes(LaneGeometry::make(l, map, c.base), keys, map, lanes);
            ASSERT_TRUE(got.fits);
            ASSERT_EQ(got.seed, want) << "keys " << keys.size();
            ASSERT_EQ(map.words, general.words);
        });
    }
}

TEST(MphfBuildKernels, LaneKernelDeclinesAWindowPastTheLevelEnd) {
    std::mt19937_64 rng(5);
    const Level l = level_shape(5000, 256, 2, 2);
    Map map = Map::level(5000, 2);
    // Home 4800 plus a slice of 256 reaches past slot 4999, so that key's window crosses the level
    // end.
    const std::vector<std::uint64_t> keys = {hash_with_home(100, 5000, rng), hash_with_home(4800, 5000, rng)};
    const Map before = map;
    LaneScratch lanes;
    const LaneResult r = seed_bucket_lanes(LaneGeometry::make(l, map, 0), keys, map, lanes);
    // Declining leaves the seed at 0 and the map untouched, leaving the bucket for seed_bucket.
    EXPECT_FALSE(r.fits);
    EXPECT_EQ(r.seed, 0);
    EXPECT_EQ(map.words, before.words);
    // The general kernel places the crossing key's slot at the level's start,
    // where evaluation looks for it.
    BucketScratch bucket;
    const std::uint8_t b = seed_bucket(l, keys, map, 0, bucket);
    ASSERT_NE(b, 0);
    // decoded_value gives the slot the chosen byte sends each key to, and the general kernel must
    // have marked it.
    for (std::uint64_t x : keys) EXPECT_TRUE(map.test(l.decoded_value(x, b)));
}

TEST(MphfBuildKernels, EdgeBuckets) {
    std::mt19937_64 rng(9);
    const Level l = level_shape(4000, 256, 2, 2);
    BucketScratch bucket;
    {
        // More than 64 keys: bumped without a look.
        Map map = Map::level(4000, 2);
        std::vector<std::uint64_t> keys;
        for (int i = 0; i < 65; ++i) keys.push_back(hash_with_home(1000 + i, 4000, rng));
        // 65 keys go past the limit of 64, so the result is 0 and no slot is set.
        EXPECT_EQ(seed_bucket(l, keys, map, 0, bucket), 0);
        EXPECT_TRUE(std::all_of(map.words.begin(), map.words.end(), [](std::uint64_t w) { return w == 0; }));
    }
    {
        // The same hash twice shares every start position.
        Map map = Map::level(4000, 2);
        const std::uint64_t x = hash_with_home(1000, 4000, rng);
        const std::vector<std::uint64_t> keys = {x, x};
        EXPECT_EQ(seed_bucket(l, keys, map, 0, bucket), 0);
        LaneScratch lanes;
        EXPECT_EQ(seed_bucket_lanes(LaneGeometry::make(l, map, 0), keys, map, lanes).seed, 0);
        EXPECT_TRUE(std::all_of(map.words.begin(), map.words.end(), [](std::uint64_t w) { return w == 0; }));
    }
    {
        // Every candidate taken: 0 and an unchanged map.
        Map map = Map::level(4000, 2);
        // All 4000 slots are taken, so no byte can be free.
        for (std::uint64_t s = 0; s < 4000; ++s) map.set(s);
        const Map before = map;
        const std::vector<std::uint64_t> keys = {hash_with_home(1000, 4000, rng)};
        EXPECT_EQ(seed_bucket(l, keys, map, 0, bucket), 0);
        LaneScratch lanes;
        EXPECT_EQ(seed_bucket_lanes(LaneGeometry::make(l, map, 0), keys, map, lanes).seed, 0);
        EXPECT_EQ(map.words, before.words);
    }
    {
        // One key on an empty map: displacement 0 is rotation 0 offset 0, the
        // forbidden byte, so the cheapest is a rotation whose base is 0 ...
        Map map = Map::level(4000, 2);
        // home 1000, bytes 0..3 of x chosen: rotation 1 starts at a = 0.
        std::uint64_t x = hash_with_home(1000, 4000, rng);
        // Bytes 0 and 1 of x are zero, so at slice 256 the start is 0 under rotation 0 (r = 0) and
        // rotation 1 (r = 8). Rotations 2 and 3 start at 3 and 5. The ASSERT checks that rewriting
        // the low 32 bits kept home 1000.
        x = (x & ~std::uint64_t{0xFFFFFFFF}) | 0x05030000 | 0x0000;  // a = 0 at rotations 0 and 1
        ASSERT_EQ(fastrange(x, 4000), 1000u);
        LaneScratch lanes;
        // Bytes 1 to 63 keep rotation 0 with offsets 1 to 63, giving d = 4o from 4 to 252 at a
        // larger LOG2 cost. Byte 64 is therefore the first byte reaching displacement 0.
        const LaneResult r = seed_bucket_lanes(LaneGeometry::make(l, map, 0), std::vector<std::uint64_t>{x}, map, lanes);
        EXPECT_EQ(r.seed, 64);  // rotation 1, offset 0: displacement 0, cost LOG2[95]
        EXPECT_TRUE(map.test(1000));
    }
}

// ---------------------------------------------------------------------------
// Tail

TEST(MphfBuildTail, ShapesAndSeeds) {
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> shapes = {
        {0, 0, 0},       {1, 1, 2},      {2, 1, 3},       {13, 2, 14},       {24, 4, 25},
        {25, 4, 27},     {256, 40, 267}, {1000, 154, 1042}, {10000, 1539, 10417},
    };
    // Each shape gives more slots than keys, e.g. 25 keys over 4 buckets in 27 slots. Zero keys
    // give an empty shape.
    for (auto [k, buckets, slots] : shapes) {
        EXPECT_EQ(tail_shape(k).buckets, buckets) << k;
        EXPECT_EQ(tail_shape(k).slots, slots) << k;
    }
    // Only seed 5 is checked against the mix formula. Seed 0 is checked against its value, which
    // the one-key build below ends on.
    EXPECT_EQ(tail_seed(0), 0xb0852a2a83b80083ULL);
    EXPECT_EQ(tail_seed(5), mix(0x1848d8a67f4a7c15ULL + 5));

    const Result<Tail> none = build_tail({});
    ASSERT_TRUE(none.ok());
    // No keys builds an all-zero Tail without pilots rather than failing.
    EXPECT_EQ(none->keys + none->buckets + none->slots + none->seed, 0u);
    EXPECT_TRUE(none->pilots.empty());

    const std::vector<std::uint64_t> one = {12345};
    const Result<Tail> single = build_tail(one);
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(single->seed, 0xb0852a2a83b80083ULL);
    EXPECT_EQ(single->pilots, std::vector<std::uint16_t>{0});
    EXPECT_EQ(single->slots, 2u);
}

TEST(MphfBuildTail, PlacesEveryKeyWhateverTheOrder) {
    for (std::size_t k : {2u, 25u, 256u, 1000u}) {
        std::vector<std::uint64_t> keys = distinct_hashes(k, k);
        const Result<Tail> a = build_tail(keys);
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a->pilots.size(), a->buckets);
        std::set<std::uint64_t> slots;
        for (std::uint64_t h : keys) {
            // This mirrors the lookup: bucket by fastrange of the reseeded hash, then the bucket's
            // pilot, times PHI, picks the slot.
            const std::uint64_t x = splitmix(h ^ a->seed);
            const std::uint64_t pilot = a->pilots[fastrange(x, a->buckets)];
            const std::uint64_t s = fastrange(splitmix(x + pilot * PHI), a->slots);
            EXPECT_TRUE(a->occupied(s));
            slots.insert(s);
        }
        EXPECT_EQ(slots.size(), k);
        std::uint64_t occupied = 0;
        for (std::uint64_t s = 0; s < a->slots; ++s) occupied += a->occupied(s);
        // Occupancy marks exactly k slots, one per key, so every other slot stays clear.
        EXPECT_EQ(occupied, k);

        // A shuffled input must give the same seed, pilots and occupancy, so the build cannot
        // depend on key order.
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(k));
        const Result<Tail> b = build_tail(keys);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(b->seed, a->seed);
        EXPECT_EQ(b->pilots, a->pilots);
        EXPECT_EQ(b->occupancy, a->occupancy);
    }
}

TEST(MphfBuildTail, EqualHashesExhaustEverySeed) {
    const std::vector<std::uint64_t> keys = {7, 99, 7};
    Result<Tail> r = build_tail(keys);
    // Two keys with hash 7 land on one slot under any seed and pilot, so every seed fails and an
    // error comes back in place of a Tail.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), IndexError::build("minimal perfect hash: no seed placed every bucket").text());
}

// ---------------------------------------------------------------------------
// Level geometry

TEST(MphfBuildLevels, ChunkCuts) {
    // In every case shown the bucket count is 2n / 9 rounded up: 300 gives 67, 36864 gives 8192,
    // 1179648 gives 262144.
    const LevelPlan small = LevelPlan::make(300, true);
    EXPECT_EQ(small.buckets, 67u);
    EXPECT_EQ(small.slice, 256u);
    EXPECT_EQ(small.shift, 2u);
    EXPECT_EQ(small.gap, 33u);
    EXPECT_EQ(small.starts, std::vector<std::uint64_t>{0});

    EXPECT_EQ(LevelPlan::make(257, false).buckets, 58u);
    EXPECT_EQ(LevelPlan::make(8191 * 9 / 2, true).starts.size(), 1u);  // B < 8192
    const LevelPlan two = LevelPlan::make(36864, true);                // B = 8192
    EXPECT_EQ(two.buckets, 8192u);
    EXPECT_EQ(two.starts, (std::vector<std::uint64_t>{0, 4096}));

    const LevelPlan big = LevelPlan::make(1179648, false);  // B = 262,144
    EXPECT_EQ(big.buckets, 262144u);
    std::vector<std::uint64_t> want = {0, 65536, 131072};
    // The first two chunks hold 65536 buckets each, then seven chunks of 16384 cover buckets
    // 131072 to 262144.
    for (std::uint64_t j = 1; j <= 7; ++j) want.push_back(131072 + 16384 * j);
    EXPECT_EQ(big.starts, want);
    EXPECT_EQ(big.slice, 1024u);
    EXPECT_EQ(big.shift, 4u);
}

TEST(MphfBuildLevels, BucketEndsAndBumpedKeys) {
    const std::uint64_t buckets = 10;
    auto in_bucket = [&](std::uint64_t b, std::uint64_t i) {
        // The smallest hash whose bucket is b, plus i. With 10 buckets, i = 0 and 1 both stay in
        // b.
        return static_cast<std::uint64_t>(((static_cast<unsigned __int128>(b) << 64) + buckets - 1) / buckets) + i;
    };
    const std::vector<std::uint64_t> keys = {in_bucket(3, 0), in_bucket(3, 1), in_bucket(5, 0), in_bucket(6, 0)};
    std::vector<std::uint32_t> ends(5);
    // ends has one entry more than the four buckets 3 to 6: bucket 3 holds keys 0 and 1, bucket 4
    // none, buckets 5 and 6 one each.
    bucket_ends(keys, buckets, 3, ends);  // buckets 3 .. 6
    EXPECT_EQ(ends, (std::vector<std::uint32_t>{0, 2, 2, 3, 4}));
    std::vector<std::uint64_t> bumped;
    // Buckets whose seed is 0 give up their keys in order. Bucket 5, seeded 9, keeps its key, and
    // empty bucket 4 adds nothing.
    bumped_keys(keys, ends, std::vector<std::uint8_t>{0, 0, 9, 0}, bumped);
    EXPECT_EQ(bumped, (std::vector<std::uint64_t>{keys[0], keys[1], keys[3]}));

    std::vector<std::uint32_t> short_ends(3);
    // Three ends cover only buckets 3 and 4, while the keys reach bucket 6.
    EXPECT_THROW(bucket_ends(keys, buckets, 3, short_ends), InternalFailure);
    const std::vector<std::uint64_t> backwards = {in_bucket(5, 0), in_bucket(3, 0)};
    // Keys must come in bucket order; 5 before 3 breaks it.
    EXPECT_THROW(bucket_ends(backwards, buckets, 3, ends), InternalFailure);
}

// ---------------------------------------------------------------------------
// Whole builds

class VectorSource final : public KeySource {
public:
    explicit VectorSource(std::vector<std::uint64_t> keys) : keys_(std::move(keys)) {}
    // Hands out the keys once each in vector order, then nullopt for every later call.
    std::optional<std::uint64_t> next() override {
        if (at_ == keys_.size()) return std::nullopt;
        return keys_[at_++];
    }
    // The count of keys not yet read.
    std::uint64_t size_hint() const override { return keys_.size() - at_; }

private:
    std::vector<std::uint64_t> keys_;
    std::size_t at_ = 0;
};

Feed stream_of(std::vector<std::uint64_t> keys) {
    // Wraps the vector as a streamed feed, the same way V2::build_from reads any KeySource.
    return Feed{KeyStream{std::make_unique<VectorSource>(std::move(keys))}};
}

void expect_minimal_perfect(const Mphf& f, const std::vector<std::uint64_t>& keys) {
    const std::uint64_t n = keys.size();
    // With n keys, n distinct indices below n mean the hash is a bijection onto 0 to n − 1.
    ASSERT_EQ(f.key_count(), n);
    std::vector<std::uint8_t> seen(n, 0);
    for (std::uint64_t h : keys) {
        const std::uint64_t s = f.index(h);
        ASSERT_LT(s, n);
        ASSERT_EQ(seen[s], 0) << "slot " << s << " taken twice";
        seen[s] = 1;
    }
}

std::vector<std::uint64_t> sizes_to_build() {
    // 255, 256 and 257 straddle the point where level 0 appears (n > 256); 0 and 1 cover the empty
    // and single-key tails.
    std::vector<std::uint64_t> sizes = {0, 1, 2, 255, 256, 257, 4096, 100000};
    if (!SANITIZED) sizes.push_back(1000000);
    return sizes;
}

TEST(MphfBuildWhole, EveryFeedGivesTheSameMinimalPerfectHash) {
    for (std::uint64_t n : sizes_to_build()) {
        std::vector<std::uint64_t> unsorted = distinct_hashes(n, n + 1);
        std::vector<std::uint64_t> sorted = unsorted;
        std::sort(sorted.begin(), sorted.end());

        // Unsorted input, sorted input and a sorted stream must serialize to the same bytes.
        Result<Mphf> a = Mphf::build_with_threads(unsorted, 4);
        ASSERT_TRUE(a.ok()) << n;
        expect_minimal_perfect(*a, unsorted);
        const std::vector<std::uint8_t> bytes = a->to_bytes();

        Result<Mphf> b = Mphf::build_with_threads(sorted, 4);
        ASSERT_TRUE(b.ok()) << n;
        EXPECT_EQ(b->to_bytes(), bytes) << "sorted, n " << n;

        // The stream is fed sorted keys, since a stream must arrive in bucket order.
        Result<V2> c = V2::build_from(n, stream_of(sorted), 4);
        ASSERT_TRUE(c.ok()) << n;
        EXPECT_EQ(Mphf(std::move(c).value()).to_bytes(), bytes) << "stream, n " << n;

        const V2& v = *a->v2();
        // Up to 256 keys everything goes to the tail; from 257 keys on there is a level 0.
        EXPECT_EQ(v.level0.has_value(), n > 256);
        EXPECT_LE(v.later_levels.size(), 15u);
        if (n > 0 && n <= 256) {
            EXPECT_EQ(v.tail_keys, n);
            EXPECT_EQ(v.tail_buckets, tail_shape(n).buckets);
            EXPECT_EQ(v.tail_slots, tail_shape(n).slots);
        }
        if (n == 0) {
            EXPECT_EQ(v.tail_buckets + v.tail_slots + v.tail_keys + v.tail_seed, 0u);
            EXPECT_EQ(v.remap.count, 0u);
        }
        if (n == 257) {
            EXPECT_EQ(v.level0->slots, 257u);
            // 58 buckets matches LevelPlan::make(257, false) above, with one slot per key.
            EXPECT_EQ(v.level0->buckets, 58u);
        }
    }
}

TEST(MphfBuildWhole, RemapSendsOccupiedPositionsToHolesInOrder) {
    for (std::uint64_t n : {3u, 257u, 4096u, 100000u}) {
        const std::vector<std::uint64_t> keys = distinct_hashes(n, 5 * n);
        Result<Mphf> f = Mphf::build_with_threads(keys, 3);
        ASSERT_TRUE(f.ok());
        const V2& v = *f->v2();
        // Level-0 slots of the keys it places; the rest are holes.
        std::vector<std::uint8_t> taken(n, 0);
        // remap has one position per extension slot; occupied marks those some key lands on.
        std::vector<std::uint8_t> occupied(v.remap.count, 0);
        for (std::uint64_t h : keys) {
            // A nonzero seed means level 0 placed the bucket; seed 0 sends the key on to the
            // extension.
            if (v.level0 && v.level0->seed_of(h) != 0) {
                taken[v.level0->slot(h, v.level0->seed_of(h))] = 1;
            } else {
                const std::uint64_t p = v.extension_position(h);
                ASSERT_LT(p, v.remap.count);
                occupied[p] = 1;
            }
        }
        std::vector<std::uint64_t> holes;
        for (std::uint64_t s = 0; s < n; ++s)
            if (!taken[s]) holes.push_back(s);
        std::size_t next = 0;
        // Each occupied position takes the next level-0 hole. Unoccupied ones repeat the last
        // value, or the first hole before any. Example: holes {4, 9} with positions 1 and 3
        // occupied out of 5 give 4, 4, 4, 9, 9.
        std::uint64_t value = holes.empty() ? 0 : holes[0];
        for (std::uint64_t p = 0; p < v.remap.count; ++p) {
            if (occupied[p]) value = holes.at(next++);
            ASSERT_EQ(v.remap.get(p), value) << "n " << n << ", position " << p;
        }
        // Every hole is handed out exactly once, so the n indices stay distinct.
        EXPECT_EQ(next, holes.size());
    }
}

TEST(MphfBuildWhole, ThreadCountDoesNotChangeTheBytes) {
    for (std::uint64_t n : sizes_to_build()) {
        // Below 257 keys only the tail is built, with no level 0 to split across workers.
        if (n < 257) continue;
        const std::vector<std::uint64_t> unsorted = distinct_hashes(n, 3 * n);
        std::vector<std::uint64_t> sorted = unsorted;
        std::sort(sorted.begin(), sorted.end());
        Result<Mphf> one = Mphf::build_with_threads(unsorted, 1);
        ASSERT_TRUE(one.ok());
        const std::vector<std::uint8_t> bytes = one->to_bytes();
        // Thread count 0 is accepted as well and must match the one-thread bytes.
        for (std::uint64_t threads : {0u, 2u, 3u, 8u, 64u}) {
            Result<Mphf> u = Mphf::build_with_threads(unsorted, threads);
            ASSERT_TRUE(u.ok());
            EXPECT_EQ(u->to_bytes(), bytes) << "unsorted, n " << n << ", threads " << threads;
            Result<Mphf> s = Mphf::build_with_threads(sorted, threads);
            ASSERT_TRUE(s.ok());
            EXPECT_EQ(s->to_bytes(), bytes) << "sorted, n " << n << ", threads " << threads;
            Result<V2> streamed = V2::build_from(n, stream_of(sorted), threads);
            ASSERT_TRUE(streamed.ok());
            EXPECT_EQ(Mphf(std::move(streamed).value()).to_bytes(), bytes)
                << "stream, n " << n << ", threads " << threads;
        }
    }
}

TEST(MphfBuildWhole, ALargeLevelZeroWithManyChunks) {
    // Past 262,144 level-0 buckets the chunk cut changes; build it once with
    // several workers and check the result with the evaluation.
    const std::uint64_t n = SANITIZED ? 100000 : 1200000;
    const std::vector<std::uint64_t> keys = distinct_hashes(n, 77);
    Result<Mphf> f = Mphf::build_with_threads(keys, 8);
    ASSERT_TRUE(f.ok());
    expect_minimal_perfect(*f, keys);
    const V2& v = *f->v2();
    std::uint64_t bumped_slots = v.tail_slots;
    for (const Level& l : v.later_levels) bumped_slots += l.slots;
    // Extension positions cover every later-level slot and the tail's slots, one remap entry each.
    EXPECT_EQ(v.remap.count, bumped_slots);
}

TEST(MphfBuildWhole, ACountedStreamMustYieldItsCount) {
    const std::string message =
        IndexError::build("minimal perfect hash: the source yielded other than the promised number of keys").text();
    for (std::uint64_t n : {3u, 256u, 257u, 5000u}) {
        // n + 1 sorted distinct keys, so dropping from the end keeps bucket order.
        std::vector<std::uint64_t> keys = distinct_hashes(n + 1, n);
        std::sort(keys.begin(), keys.end());
        // n + 1 keys promised as n, and n - 1 keys promised as n (the largest
        // kept or dropped, so the stream stays in bucket order).
        Result<V2> more = V2::build_from(n, stream_of(keys), 2);
        ASSERT_FALSE(more.ok()) << n;
        EXPECT_EQ(more.error().text(), message);
        // Dropping the last two leaves n − 1 keys against a promise of n.
        std::vector<std::uint64_t> fewer(keys.begin(), keys.end() - 2);
        Result<V2> less = V2::build_from(n, stream_of(fewer), 2);
        ASSERT_FALSE(less.ok()) << n;
        EXPECT_EQ(less.error().text(), message);
        keys.pop_back();
        // With exactly n keys the same stream builds.
        EXPECT_TRUE(V2::build_from(n, stream_of(keys), 2).ok()) << n;
    }
}

TEST(MphfBuildWhole, AStreamOutOfBucketOrderStopsTheBuild) {
    // Level 0 of 200,000 keys has two chunks; a stream in input order breaks
    // the bucket order inside a chunk or across chunks. Either is a violated
    // invariant that must reach the caller, whichever worker meets it.
    const std::vector<std::uint64_t> keys = distinct_hashes(200000, 13);
    // Keys in input order are not sorted, so the stream breaks bucket order. The failure comes as
    // a thrown InternalFailure, not as an error Result.
    ASSERT_EQ(LevelPlan::make(keys.size(), false).chunks(), 2u);
    for (std::uint64_t threads : {1u, 2u, 8u})
        EXPECT_THROW((void)V2::build_from(keys.size(), stream_of(keys), threads), InternalFailure) << threads;
}

TEST(MphfBuildWhole, RefusesTooManyKeysBeforeReading) {
    class Untouchable final : public KeySource {
    public:
        std::optional<std::uint64_t> next() override {
            ADD_FAILURE() << "read a key";
            return std::nullopt;
        }
    };
    // A count of 2^32 is refused at once; any read of Untouchable would fail the test.
    Result<V2> r = V2::build_from(std::uint64_t{1} << 32, Feed{KeyStream{std::make_unique<Untouchable>()}}, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), IndexError::build("minimal perfect hash: more than u32::MAX keys").text());
}

TEST(MphfBuildWhole, RepeatedHashesFailInTheTail) {
    std::vector<std::uint64_t> keys = distinct_hashes(1000, 5);
    // 1001 keys where two share a hash. The build returns the tail's error, so the pair reaches
    // the tail.
    keys.push_back(keys[10]);
    Result<Mphf> r = Mphf::build_with_threads(keys, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), IndexError::build("minimal perfect hash: no seed placed every bucket").text());
}

TEST(MphfBuildWhole, SortednessCheck) {
    std::vector<std::uint64_t> keys(3 << 20);
    std::iota(keys.begin(), keys.end(), 0);
    EXPECT_TRUE(is_sorted(keys, 3));
    EXPECT_TRUE(is_sorted(keys, 1));
    // Swapping keys 2^20 − 1 and 2^20 puts the one descent exactly on a piece boundary, and both
    // thread counts must find it.
    std::swap(keys[(1 << 20) - 1], keys[1 << 20]);  // across a piece boundary
    EXPECT_FALSE(is_sorted(keys, 3));
    EXPECT_FALSE(is_sorted(keys, 1));
    // An empty input counts as sorted.
    EXPECT_TRUE(is_sorted({}, 8));
}

}  // namespace
