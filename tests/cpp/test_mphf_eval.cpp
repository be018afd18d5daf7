// Evaluation of the minimal perfect hash: helpers, seed-byte decoding, the
// remap in both forms, single-key evaluation against the plain rules, and
// batched evaluation against single evaluation for every form.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>
#include <set>

#include "mphf_test_models.hpp"

namespace {

using namespace mphf_test;
using quembrel::Feed;
using quembrel::KeyStream;
using quembrel::SortedSlice;

std::vector<std::uint64_t> strangers(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> h(count);
    for (auto& x : h) x = rng();
    return h;
}

// Every member gets its own slot and the slots are exactly 0 .. n-1.
void expect_permutation(const Mphf& m, const std::vector<std::uint64_t>& keys) {
    // The check relies on the keys being distinct. With n distinct keys, if every slot is below n
    // and none repeats, then every slot 0 .. n-1 is used exactly once.
    std::vector<bool> seen(keys.size(), false);
    for (std::uint64_t h : keys) {
        const std::uint64_t s = m.index(h);
        // The bound is asserted before seen[s] is touched, so an out-of-range slot fails the test
        // instead of indexing past the vector. A failed ASSERT leaves only this helper, so callers
        // go on unless they check for fatal failures.
        ASSERT_LT(s, keys.size());
        ASSERT_FALSE(seen[s]) << "slot " << s << " given twice";
        seen[s] = true;
    }
}

// index_all must return one slot per input, in input order, each equal to what index gives for
// that hash alone. This holds for members and non-members alike.
void expect_batch_equals_single(const Mphf& m, const std::vector<std::uint64_t>& hashes) {
    // The batch is computed once, up front, so any state the batched path keeps between keys
    // cannot leak into the single calls that follow.
    const auto batch = m.index_all(hashes);
    ASSERT_EQ(batch.size(), hashes.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        ASSERT_EQ(batch[i], m.index(hashes[i])) << "key " << i << " of " << hashes.size();
    }
}

// The fastrange answers fit the high half of a 128-bit product: (2^63 * 10) >> 64 = 5, and ((2^64
// - 1) * 1000) >> 64 = 999. A range of 0 gives 0.
TEST(MphfHelpers, KnownAnswers) {
    EXPECT_EQ(mphf::splitmix(0), 0xe220a8397b1dcdafULL);
    // The tail's first seed: splitmix(0x7a115eed00000000) = mix(0x1848d8a67f4a7c15).
    EXPECT_EQ(mphf::splitmix(0x7a115eed00000000ULL), 0xb0852a2a83b80083ULL);
    EXPECT_EQ(mphf::mix(0x1848d8a67f4a7c15ULL), 0xb0852a2a83b80083ULL);
    EXPECT_EQ(mphf::mix(0), 0u);
    EXPECT_EQ(mphf::fastrange(0, 1000), 0u);
    EXPECT_EQ(mphf::fastrange(~0ULL, 1000), 999u);
    EXPECT_EQ(mphf::fastrange(1ULL << 63, 10), 5u);
    EXPECT_EQ(mphf::fastrange(12345, 0), 0u);
    // The level re-hash multiplies modulo 2^64: from level 2 on j * phi wraps.
    EXPECT_EQ(mphf::level_hash(7, 2), mphf::mix((7 ^ (2 * mphf::PHI)) + mphf::PHI));
    // Pins the doubled constant, so any change to PHI or to the wrapping multiply shows up here
    // rather than as a moved slot.
    EXPECT_EQ(2 * mphf::PHI, 0x3c6ef372fe94f82aULL);
}

// Each geometry is tried with seed bytes 1 to 255 (byte 0 is never tried) and 40 hashes per byte.
// decoded_value and slot must both match reference_slot and stay below the slot count.
TEST(MphfLevel, SlotMatchesTheRulesForEverySeedByte) {
    struct Case {
        std::uint32_t mode_bits;
        std::uint64_t slice, slots;
    };
    const Case cases[] = {
        {2, 1024, 40000},  {2, 1024, 1024},      {2, 512, 5000},  {2, 256, 300},  {2, 64, 64},
        {2, 4096, 10007},  {2, 1ULL << 23, (1ULL << 23) + 5},  // past the table form's reach
        {2, 1ULL << 41, (1ULL << 41) + 9}, {2, 1ULL << 62, (1ULL << 62) + 1},  // offsets wrap 64 bits
        {0, 256, 300},     {0, 512, 1000},       {0, 1024, 5000}, {0, 1, 1},      {0, 32, 100},
    };
    // A single generator is seeded once and shared by all cases, so the hashes a case sees depend
    // on the order of the cases array.
    std::mt19937_64 rng(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode_bits << " slice " << c.slice << " slots " << c.slots);
        const Level l = make_level(c.slots, 1, c.slice, c.mode_bits);
        for (unsigned b = 1; b < 256; ++b) {
            for (int k = 0; k < 40; ++k) {
                // Hashes near the top of the range reach the wrap-around.
                const std::uint64_t x = k < 4 ? ~0ULL - rng() % 4096 : rng();
                const auto seed = static_cast<std::uint8_t>(b);
                const std::uint64_t expect = reference_slot(l, x, seed);
                ASSERT_EQ(l.decoded_value(x, seed), expect) << "seed byte " << b;
                ASSERT_EQ(l.slot(x, seed), expect) << "seed byte " << b;
                ASSERT_LT(expect, c.slots);
            }
        }
    }
}

TEST(MphfLevel, SlotPastTheEndWrapsToTheStart) {
    const Level l = make_level(5000, 1, 1024, 2);
    const std::uint64_t x = ~0ULL;  // fastrange gives slots - 1
    // Seed byte 63: rotation 0, offset 63, so d = (x + (63 << 4)) mod 1024 = 1007.
    EXPECT_EQ(l.slot(x, 63), 4999 + 1007 - 5000);
    // 6006 is the unwrapped position traced above (4999 + 1007). wrapped takes the slot count off
    // once, leaving 1006.
    EXPECT_EQ(mphf::wrapped(6006, 5000), 1006u);
}

// ---- remap ------------------------------------------------------------------

std::vector<std::uint64_t> ascending(std::size_t e, std::uint64_t n, std::uint64_t seed) {
    // Values are drawn modulo n and then sorted, so they are non-decreasing, may repeat and are
    // all below n. n must be nonzero.
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> v(e);
    for (auto& x : v) x = rng() % n;
    std::sort(v.begin(), v.end());
    return v;
}

// For every stored position, the fallback, the popcount form (only when remap_uses_popcnt allows
// it) and get must all return the plain value. Positions at or past the count must read 0,
// including ~0, where p + 1 would overflow.
void expect_remap_answers(const Remap& r, const std::vector<std::uint64_t>& values) {
    const bool popcnt = mphf::remap_uses_popcnt();
    for (std::uint64_t p = 0; p < values.size(); ++p) {
        ASSERT_EQ(r.get_fallback(p), values[p]) << "entry " << p;
        if (popcnt) { ASSERT_EQ(r.get_popcnt(p), values[p]) << "entry " << p; }
        ASSERT_EQ(r.get(p), values[p]);
    }
    const std::uint64_t e = values.size();
    for (std::uint64_t p : {e, e + 1, std::uint64_t{~0ULL}}) {
        EXPECT_EQ(r.get_fallback(p), 0u);
        if (popcnt) { EXPECT_EQ(r.get_popcnt(p), 0u); }
    }
}

TEST(MphfRemap, AnswersEqualThePlainValuesInBothForms) {
    // The counts straddle 64 and 2048, the entry spans of a sub-sample and a super-sample (as the
    // size checks below show). n = e/2 + 1 forces duplicates and n/e < 2, while 2^40 forces wide
    // low parts.
    const std::size_t counts[] = {0, 1, 63, 64, 65, 2047, 2048, 2049, 5000};
    for (std::size_t e : counts) {
        for (std::uint64_t n : {std::uint64_t{e / 2 + 1}, std::uint64_t{10 * e + 7}, std::uint64_t{1} << 40}) {
            SCOPED_TRACE(::testing::Message() << "E " << e << " n " << n);
            const auto values = ascending(e, n, e * 31 + n);
            auto encoded = Remap::encode(values, n);
            ASSERT_TRUE(encoded.ok());
            const Remap& r = encoded.value();
            EXPECT_EQ(r.count, e);
            EXPECT_EQ(r.sub_samples.size(), (e + 63) / 64);
            EXPECT_EQ(r.super_samples.size(), (e + 2047) / 2048);
            EXPECT_EQ(r.high_words.size() == 0, e == 0);
            // max with 1 keeps e = 0 from dividing by zero.
            if (n / std::max<std::size_t>(e, 1) < 2) {
                EXPECT_EQ(r.low_width, 0u);
                EXPECT_TRUE(r.low_words.empty());
            }
            // Thirty-two sub-samples of 64 entries make one 2048-entry super block. The first
            // sub-sample of each block reads 0, so sub-samples count from their super-sample.
            for (std::size_t k = 0; k < r.sub_samples.size(); k += 32) EXPECT_EQ(r.sub_samples[k], 0u);
            EXPECT_TRUE(r.validate(n));
            expect_remap_answers(r, values);
        }
    }
}

TEST(MphfRemap, RunsAndJumpsPastTheWindow) {
    // 32 equal values, then a jump of about E high positions: the select for
    // entries 32..63 of the first block lies beyond the four-word window.
    const std::uint64_t n = 1 << 20;
    // The values start as 1000 copies of n - 1; overwriting the first 32 with 0 keeps the sequence
    // non-decreasing.
    std::vector<std::uint64_t> values(1000, n - 1);
    std::fill(values.begin(), values.begin() + 32, 0);
    auto r = Remap::encode(values, n);
    ASSERT_TRUE(r.ok());
    expect_remap_answers(r.value(), values);
    // In the high bits, entry i's set bit sits at (value >> low_width) + i; this is entry 32's.
    // beyond(0, 1000) asks for more entries than exist and reads 0.
    const std::uint64_t first_far = (values[32] >> r->low_width) + 32;
    EXPECT_EQ(r->beyond(0, 32), first_far);
    EXPECT_EQ(r->beyond(0, 1000), 0u) << "words run out";

    // Long runs of one value and L = 0.
    std::vector<std::uint64_t> runs;
    // Value v * 3 is repeated 100 + v times for v = 0..49. That makes 6225 entries with a largest
    // value of 147 < 200, so n / E is 0 and the low width must be 0.
    for (std::uint64_t v = 0; v < 50; ++v) runs.insert(runs.end(), 100 + v, v * 3);
    auto r2 = Remap::encode(runs, 200);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->low_width, 0u);
    expect_remap_answers(r2.value(), runs);
}

TEST(MphfRemap, SubSampleOverflowIsRefused) {
    // Within one super block the 65th entry's bit lies more than 65,535 past
    // entry 0's.
    const std::uint64_t n = 1ULL << 40;
    // There are 64 zeros, then 39936 entries of n - 1. Entry 64 opens the second sub-sample of the
    // first super block, and its high bit lands far past entry 0's, so encode must return an error
    // result.
    std::vector<std::uint64_t> values(40000, n - 1);
    std::fill(values.begin(), values.begin() + 64, 0);
    auto r = Remap::encode(values, n);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "format error: mphf: a remap block outruns its super-sample");
}

// Every case damages a fresh encoding, and only "intact" may validate. "value at n" changes
// nothing but the universe, which it sets to the largest value, so values must be strictly below
// the universe.
TEST(MphfRemap, ValidateRefusesEachInconsistency) {
    const std::uint64_t n = 3000;
    const auto values = ascending(2100, n, 5);
    struct Case {
        const char* what;
        std::function<void(Remap&)> damage;
        std::uint64_t universe;
    };
    const Case cases[] = {
        {"intact", [](Remap&) {}, n},
        {"value at n", [](Remap&) {}, values.back()},
        {"low width 64", [](Remap& r) { r.low_width = 64; }, n},
        {"a low word too many",
         [](Remap& r) {
             // The low words are replaced by a zeroed array one word longer than the encoding
             // produced.
             auto p = Pages<std::uint64_t>::allocate(r.low_words.size() + 1);
             std::fill(p.begin(), p.end(), 0);
             r.low_words = std::move(p);
         },
         n},
        {"extra high word set", [](Remap& r) { r.high_words[r.high_words.size() - 1] = 1; }, n},
        {"super sample off", [](Remap& r) { r.super_samples[1] += 1; }, n},
        {"sub sample off", [](Remap& r) { r.sub_samples[3] += 1; }, n},
        {"a set bit too many",
         [](Remap& r) {
             // Setting the top bit of the last stored high word adds one set bit beyond the count.
             const std::size_t last = r.stored_high_words() - 1;
             r.high_words[last] |= 1ULL << 63;
         },
         n},
        {"a set bit missing",
         [](Remap& r) {
             // The loop scans stored words from the last down to the first and clears the highest
             // set bit of the first nonzero one. For word 0b1010, countl_zero is 60, so bit 3 is
             // cleared.
             for (std::size_t k = r.stored_high_words(); k-- > 0;) {
                 if (r.high_words[k] != 0) {
                     r.high_words[k] &= ~(1ULL << (63 - std::countl_zero(r.high_words[k])));
                     return;
                 }
             }
         },
         n},
        {"count too small", [](Remap& r) { r.count -= 1; }, n},
    };
    for (const Case& c : cases) {
        auto r = Remap::encode(values, n);
        ASSERT_TRUE(r.ok());
        c.damage(r.value());
        // Comparing the result to the "intact" name expects true for the undamaged case and false
        // for every damaged one.
        EXPECT_EQ(r->validate(c.universe), std::string(c.what) == "intact") << c.what;
    }
    // A default-constructed remap with no entries validates against any universe, 0 included.
    Remap empty;
    EXPECT_TRUE(empty.validate(0));
    EXPECT_TRUE(empty.validate(10));
}

// The MPH2 hole list as an Elias-Fano sequence with low width L2.
struct HoleList {
    // low packs width bits per entry, least significant first. high holds one set bit per entry,
    // at (value >> width) + index.
    std::vector<std::uint64_t> low, high;
    std::uint32_t width = 0;
};
// With no holes, the list stays empty with width 0. Otherwise width is floor(log2(n / h)) when n /
// h > 1. For n = 1000 and h = 5, the ratio 200 has bit_width 8, so width is 7.
HoleList encode_holes(const std::vector<std::uint64_t>& holes, std::uint64_t n) {
    HoleList out;
    const std::uint64_t h = holes.size();
    if (h == 0) return out;
    const std::uint64_t ratio = n / h;
    out.width = ratio <= 1 ? 0 : std::bit_width(ratio) - 1;
    out.low.assign((h * out.width + 63) / 64, 0);
    // The high part needs (n >> width) bucket positions, plus one bit per hole, plus one, rounded
    // up to words. For 1000 and 5 holes at width 7 that is 7 + 5 + 1 = 13 bits, which is one word.
    out.high.assign(((n >> out.width) + h + 1 + 63) / 64, 0);
    for (std::uint64_t e = 0; e < h; ++e) {
        const std::uint64_t v = holes[e];
        for (std::uint32_t b = 0; b < out.width; ++b) {
            // Low bits are written one at a time because an entry's field may straddle two words.
            // For example, entry 9 at width 7 covers bits 63..69.
            if ((v >> b) & 1) out.low[(e * out.width + b) / 64] |= 1ULL << ((e * out.width + b) % 64);
        }
        const std::uint64_t q = (v >> out.width) + e;
        out.high[q / 64] |= 1ULL << (q % 64);
    }
    return out;
}

// Each flag becomes bit p % 64 of word p / 64; trailing bits of the last word stay 0.
std::vector<std::uint64_t> occupancy_words(const std::vector<bool>& occupied) {
    std::vector<std::uint64_t> w((occupied.size() + 63) / 64, 0);
    for (std::size_t p = 0; p < occupied.size(); ++p) {
        if (occupied[p]) w[p / 64] |= 1ULL << (p % 64);
    }
    return w;
}

TEST(MphfRemap, FromHoleListGivesPerPositionValues) {
    const std::uint64_t n = 1000;
    const std::vector<std::uint64_t> holes = {3, 17, 17 + 1, 400, 999};
    // The occupied positions are 2, 4, 5, 7 and 8: five of them, one per hole. Each occupied
    // position takes the next hole in order, each unoccupied one repeats the last value, and the
    // positions before the first occupied one read 0.
    const std::vector<bool> occupied = {false, false, true, false, true, true, false, true, true, false};
    const HoleList list = encode_holes(holes, n);
    auto r = Remap::from_v2(occupancy_words(occupied), list.low, list.high, holes.size(), list.width,
                            occupied.size(), n);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Before the first occupied position: 0 (not the first hole).
    expect_remap_answers(r.value(), {0, 0, 3, 3, 17, 18, 18, 400, 999, 999});

    // No holes and no occupied positions: all zero.
    auto zero = Remap::from_v2(occupancy_words(std::vector<bool>(70, false)), {}, {}, 0, 0, 70, n);
    // Seventy positions span two occupancy words, none set, with H = 0 and empty low and high
    // lists.
    ASSERT_TRUE(zero.ok());
    expect_remap_answers(zero.value(), std::vector<std::uint64_t>(70, 0));
}

TEST(MphfRemap, FromHoleListRefusesInconsistentLists) {
    const std::uint64_t n = 1000;
    const std::vector<bool> three = {true, false, true, true};
    struct Case {
        const char* message;
        std::vector<std::uint64_t> holes;
        std::uint64_t declared;  // H
        std::vector<bool> occupied;
        std::uint64_t universe;
    };
    // The positions 0, 2 and 3 are occupied, so every list must hold exactly three holes, all
    // below the universe. The cases break the declared count, the universe bound, or the match
    // with the occupied count.
    const Case cases[] = {
        {"mphf: a remap entry points outside the image", {1, 2, 3}, 2, three, n},        // more bits than H
        {"mphf: a remap entry points outside the image", {1, 2}, 3, three, n},           // fewer bits than H
        {"mphf: a remap entry points outside the image", {1, 2, 999}, 3, three, 999},    // a hole at n
        {"mphf: occupied values disagree with the hole count", {1, 2}, 2, three, n},     // a hole short
        {"mphf: occupied values disagree with the hole count", {1, 2, 3, 4}, 4, three, n},  // one left over
    };
    for (const Case& c : cases) {
        const HoleList list = encode_holes(c.holes, n);
        auto r = Remap::from_v2(occupancy_words(c.occupied), list.low, list.high, c.declared, list.width,
                                c.occupied.size(), c.universe);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().text(), std::string("format error: ") + c.message);
    }
    // Two holes in one high bucket whose low bits read 15, then 8.
    HoleList list = encode_holes({9, 15}, 32);  // width 4: both in high bucket 0
    // 32 / 2 = 16 has bit_width 5, so width is 4. Both 9 >> 4 and 15 >> 4 are 0, which puts both
    // holes in bucket 0.
    ASSERT_EQ(list.width, 4u);
    list.low[0] = 15 | (8 << 4);  // entries read 15 then 8
    auto back = Remap::from_v2(occupancy_words({true, true}), list.low, list.high, 2, 4, 2, 32);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().text(), "format error: mphf: a remap's entries run backwards");
}

// ---- single-key evaluation ---------------------------------------------------

TEST(MphfEval, HandBuiltFunctionsAreMinimalAndPerfect) {
    // Shapes use designated initializers, so unnamed fields keep their defaults; each case changes
    // only the geometry its name gives.
    struct Case {
        const char* what;
        std::size_t n;
        Shape shape;
    };
    const Case cases[] = {
        {"one key, tail only", 1, {.level0 = false}},
        {"two keys, tail only", 2, {.level0 = false}},
        {"256 keys, tail only", 256, {.level0 = false}},
        {"default geometry", 40000, {}},
        {"slice 256", 3000, {.slice = 256}},
        {"slice 512", 20000, {.slice = 512}},
        {"slice 64, shift 0", 4000, {.slice = 64}},
        {"crowded buckets, many later levels", 6000, {.slice = 256, .keys_per_bucket = 9, .tail_below = 16}},
        {"no rotation bits, slice 512", 5000, {.mode_bits = 0, .slice = 512}},
        {"no rotation bits, slice 256", 3000, {.mode_bits = 0, .slice = 256, .keys_per_bucket = 6}},
        {"no later level", 3000, {.max_later_levels = 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto keys = random_keys(c.n, c.n);
        Built built = build_valid(keys, c.shape);
        const V2& f = built.mphf;
        if (c.shape.level0) { EXPECT_TRUE(f.level0.has_value()); }
        if (std::string(c.what).find("many later") != std::string::npos) { EXPECT_GE(f.later_levels.size(), 2u); }
        // The remap values are copied out before built.mphf is moved into the Mphf.
        const std::vector<std::uint64_t> values = built.remap_values;
        const Mphf m(std::move(built.mphf));
        expect_permutation(m, keys);
        // Members must match reference_index. Non-members must match it too, and must also land
        // below n.
        for (std::uint64_t h : keys) ASSERT_EQ(m.index(h), reference_index(*m.v2(), values, h));
        for (std::uint64_t h : strangers(2000, c.n)) {
            const std::uint64_t s = m.index(h);
            ASSERT_EQ(s, reference_index(*m.v2(), values, h));
            ASSERT_LT(s, c.n);
        }
        expect_batch_equals_single(m, keys);
    }
}

// With no later levels and no tail, and half the level-0 seeds at 0, every hash whose level-0 seed
// reads 0 must get index 0. The count check ensures the branch was actually reached.
TEST(MphfEval, StrangerBumpedEverywhereWithoutTailGetsZero) {
    ModelShape s;
    s.later_slots = {};
    s.tail_buckets = 0;
    s.zero_share = 0.5;
    const Mphf m(random_model(s, 3));
    std::size_t bumped = 0;
    for (std::uint64_t h : strangers(5000, 9)) {
        if (m.v2()->level0->seed_of(h) == 0) {
            ++bumped;
            ASSERT_EQ(m.index(h), 0u);
        }
    }
    EXPECT_GT(bumped, 1000u);
}

TEST(MphfEval, EmptyFunctionGivesZero) {
    // An empty function reports zero keys and gives 0 for any hash. A batch of zeros comes back
    // the same length, and an empty batch stays empty.
    const Mphf m{V2{}};
    EXPECT_EQ(m.key_count(), 0u);
    EXPECT_EQ(m.index(12345), 0u);
    EXPECT_EQ(m.index_all(std::vector<std::uint64_t>{1, 2, 3}), (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_TRUE(m.index_all({}).empty());
}

TEST(MphfEval, RandomModelsFollowTheRules) {
    // Both mode-bit settings are run, and random_model fills values with the remap it used, which
    // is needed for reference_index.
    for (std::uint32_t mode : {2u, 0u}) {
        ModelShape s;
        s.mode_bits = mode;
        s.n = 20000;
        s.level0_buckets = 3000;
        s.later_slots = {5000, 900, 120};
        s.tail_slots = 300;
        s.tail_buckets = 40;
        s.zero_share = 0.4;
        std::vector<std::uint64_t> values;
        const Mphf m(random_model(s, mode + 11, &values));
        for (std::uint64_t h : strangers(20000, mode)) ASSERT_EQ(m.index(h), reference_index(*m.v2(), values, h));
    }
}

// ---- batched evaluation ------------------------------------------------------

const std::size_t BATCH_LENGTHS[] = {0, 1, 13, 55, 56, 57, 63, 64, 65, 1023, 1024, 1025, 3 * 1024 + 17};

// Every length is a prefix of one pool whose size equals the largest length, so begin() + len
// never passes the end.
void expect_all_lengths(const Mphf& m, std::uint64_t seed) {
    const auto pool = strangers(3 * 1024 + 17, seed);
    for (std::size_t len : BATCH_LENGTHS) {
        SCOPED_TRACE(::testing::Message() << "batch of " << len);
        expect_batch_equals_single(m, std::vector<std::uint64_t>(pool.begin(), pool.begin() + len));
    }
}

TEST(MphfBatch, EqualsSingleForEveryForm) {
    struct Case {
        const char* what;
        ModelShape shape;
    };
    auto shape = [](std::uint64_t n, std::uint64_t buckets, std::uint64_t slice, std::uint32_t mode, double zeros,
                    std::vector<std::uint64_t> later, std::uint64_t tail) {
        ModelShape s;
        s.n = n;
        s.level0_buckets = buckets;
        s.level0_slice = slice;
        s.mode_bits = mode;
        s.zero_share = zeros;
        s.later_slots = std::move(later);
        s.tail_buckets = tail;
        // tail_slots is tail * 6 + 1, so a shape with no tail buckets still gets one tail slot.
        s.tail_slots = tail * 6 + 1;
        return s;
    };
    const std::uint64_t big = 300000;         // pipelined
    const std::uint64_t deep = 1ULL << 24;    // deep look-ahead
    const Case cases[] = {
        {"no level 0", shape(200, 0, 1024, 2, 0.2, {}, 30)},
        {"no level 0, later levels", shape(900, 0, 1024, 2, 0.3, {500, 100}, 20)},
        {"small level 0", shape(5000, 1000, 1024, 2, 0.2, {800, 200}, 10)},
        {"small level 0, no rotation bits", shape(5000, 1000, 512, 0, 0.2, {800}, 10)},
        {"pipelined, default geometry", shape(1500000, big, 1024, 2, 0.2, {20000, 3000}, 40)},
        {"pipelined, nothing bumped", shape(1500000, big, 1024, 2, 0.0, {20000}, 40)},
        {"pipelined, everything bumped", shape(1500000, big, 1024, 2, 1.0, {20000, 3000}, 40)},
        {"pipelined, few bumped", shape(1500000, big, 1024, 2, 0.003, {20000}, 40)},
        {"pipelined, bumped fall through", shape(1500000, big, 1024, 2, 0.3, {}, 0)},
        {"pipelined, tail only past level 0", shape(1500000, big, 1024, 2, 0.3, {}, 50)},
        {"pipelined, slice 256", shape(1500000, big, 256, 2, 0.2, {20000}, 40)},
        {"pipelined, no rotation bits", shape(1500000, big, 512, 0, 0.2, {20000}, 40)},
        {"deep look-ahead, default geometry", shape(80000000, deep, 1024, 2, 0.2, {40000, 4000}, 40)},
        {"deep look-ahead, slice 512", shape(80000000, deep, 512, 2, 0.2, {40000}, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The model seed is level0_buckets + 1 and the stranger pool seed is n, so each case gets
        // its own fixed hashes.
        const Mphf m(random_model(c.shape, c.shape.level0_buckets + 1));
        expect_all_lengths(m, c.shape.n);
    }
}

TEST(MphfBatch, IntoACallerBuffer) {
    ModelShape s;
    s.n = 1500000;
    s.level0_buckets = 300000;
    const Mphf m(random_model(s, 4));
    const auto hashes = strangers(5000, 4);
    // The buffer has three spare entries pre-set to 77. index_all_into fills only the first
    // hashes.size() entries, and the first spare must still read 77.
    std::vector<std::uint64_t> out(hashes.size() + 3, 77);
    m.index_all_into(hashes, out);
    for (std::size_t i = 0; i < hashes.size(); ++i) ASSERT_EQ(out[i], m.index(hashes[i]));
    EXPECT_EQ(out[hashes.size()], 77u) << "nothing written past the batch";
}

TEST(MphfBatch, LegacyForm) {
    struct Case {
        const char* what;
        V1Shape shape;
    };
    const Case cases[] = {
        {"even buckets", {}},
        {"skewed buckets", {.skew_boundary = 120}},
        {"one part, wide stride", {.n = 900, .parts = 1, .buckets_per_part = 50, .slots_per_part = 1000,
                                   .extra_stride = 128}},
        {"no remap", {.n = 3 * 1920, .parts = 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // from_bytes parses the serialized legacy form, so this path also covers loading. A parse
        // failure reports its error text.
        auto m = Mphf::from_bytes(make_mph1(c.shape, 8));
        ASSERT_TRUE(m.ok()) << m.error().text();
        const V1& f = *m->v1();
        for (std::uint64_t h : strangers(20000, 5)) {
            const std::uint64_t s = m->index(h);
            // Each result must equal reference_v1 and stay below the key count n.
            ASSERT_EQ(s, reference_v1(f, h));
            ASSERT_LT(s, f.n);
        }
        expect_all_lengths(m.value(), 6);
    }
}

TEST(MphfBatch, LegacySkewSplitsTheHashRange) {
    const V1Shape shape{.skew_boundary = 100};
    auto m = Mphf::from_bytes(make_mph1(shape, 2));
    ASSERT_TRUE(m.ok());
    const V1& f = *m->v1();
    for (std::uint64_t h : strangers(5000, 3)) {
        std::uint64_t part, e;
        // global_bucket also sets part and e through its reference arguments. Subtracting part *
        // buckets_per_part gives the bucket within its part.
        const std::uint64_t bucket = f.global_bucket(h, part, e) - part * f.buckets_per_part;
        // A hash belongs to the lower range exactly when rotl(e, 17) < SKEW_SPLIT, and those
        // buckets must lie below skew_boundary.
        const bool lower = std::rotl(e, 17) < V1::SKEW_SPLIT;
        ASSERT_EQ(bucket < shape.skew_boundary, lower);
    }
}

}  // namespace

namespace {

// ---- built functions -------------------------------------------------------------

TEST(MphfBuilt, EvaluateToPermutationsSingleAndBatched) {
    // 1,179,648 keys give level 0 its 262,144 buckets: the pipelined batch.
    const std::size_t sizes[] = {1, 100, 256, 257, 5000, 40000, 1179648 + 1000};
    // 256 and 257 straddle the size at which level 0 first appears. The largest size reaches the
    // level-0 bucket count named above, at which the batch runs pipelined.
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        const auto keys = random_keys(n, n * 3 + 1);
        // The build runs with four threads; the checks cover only the result, not how the work was
        // split.
        auto built = Mphf::build_with_threads(keys, 4);
        ASSERT_TRUE(built.ok()) << built.error().text();
        const Mphf& m = built.value();
        const V2& f = *m.v2();
        // Level 0 exists only above 256 keys. Tail buckets from 5000 keys, later levels from
        // 40000, and at least 262,144 level-0 buckets at the largest size are checked as well.
        EXPECT_EQ(f.level0.has_value(), n > 256);
        if (n >= 5000) { EXPECT_GT(f.tail_buckets, 0u); }
        if (n >= 40000) { EXPECT_FALSE(f.later_levels.empty()); }
        if (n > 1179648) { EXPECT_GE(f.level0->buckets, 262144u); }
        expect_permutation(m, keys);
        expect_batch_equals_single(m, keys);
        // Twenty thousand non-member hashes must agree between batch and single evaluation, and
        // each must get a slot below n.
        const auto others = strangers(20000, n);
        expect_batch_equals_single(m, others);
        for (std::uint64_t h : others) ASSERT_LT(m.index(h), n);
    }
}

}  // namespace
