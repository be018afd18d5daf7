// The planner: candidates and widening, the corpus shape and the draws
// against brute force, the latency model against its formula, ranking and
// warnings, the report's exact lines, trial builds against the real blobs, and
// the two entry points against each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dict/dict_index.hpp"
#include "hashing/closed_hash.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "planner/planner.hpp"
#include "string_index/string_index.hpp"
#include "temp_dir.hpp"

namespace quembrel {
namespace {

using K = IndexKind;
namespace fs = std::filesystem;

// The views point into the strings of keys, so that vector must outlive the returned views and
// must not be resized while they are in use.
std::vector<std::string_view> views_of(const std::vector<std::string>& keys) {
    return {keys.begin(), keys.end()};
}

// Distinct random keys over a small alphabet, so that neighbours share prefixes.
std::vector<std::string> random_keys(std::size_t n, std::uint32_t seed, std::size_t max_len = 12) {
    // Keys are 1 to max_len letters from 'a' to 'f'. The loop ends only once n distinct strings
    // exist, so n must not exceed how many such strings there are.
    std::mt19937 rng(seed);
    std::set<std::string> set;
    while (set.size() < n) {
        std::string k(1 + rng() % max_len, 'a');
        for (char& c : k) c = static_cast<char>('a' + rng() % 6);
        set.insert(k);
    }
    // The set hands the keys back sorted. Shuffling with the same rng undoes that order while
    // keeping each seed's output reproducible.
    std::vector<std::string> out(set.begin(), set.end());
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// Numbered keys "prefix000123", already distinct.
std::vector<std::string> numbered(std::size_t n, const std::string& prefix = "key") {
    std::vector<std::string> out;
    out.reserve(n);
    char buf[32];
    for (std::size_t i = 0; i < n; ++i) {
        // Seven zero-padded digits make lexicographic order match numeric order for n up to ten
        // million. Multiplying by 7919 modulo n scatters the numbers, and every value is distinct
        // as long as n shares no factor with 7919.
        std::snprintf(buf, sizeof buf, "%07zu", (i * 7919) % n);
        out.push_back(prefix + buf);
    }
    return out;
}

void write_file(const std::string& path, std::string_view bytes) {
    // Binary mode writes the bytes exactly as given, so the CR and LF sequences that
    // KeysFileLineRules depends on reach the file without translation.
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string lines_of(const std::vector<std::string>& keys) {
    std::string out;
    // Every key ends with a newline, including the last one.
    for (const std::string& k : keys) out += k + "\n";
    return out;
}

std::size_t entries_in(const fs::path& dir) {
    // Only top-level entries are counted. The tests use this to confirm that a plan leaves nothing
    // beside its keys file in the temp directory.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// ---- needs and candidates -----------------------------------------------------------

TEST(PlannerNeeds, CandidatesForEveryCombinationOfNeeds) {
    // For every need combination except fuzzy, these three dictionary blocks are expected at the
    // end of the list, in this order.
    const std::vector<Candidate> dicts = {{K::DictIndex, 32}, {K::DictIndex, 256}, {K::DictIndex, 1024}};
    // Each of the 32 values sets one combination of the five need flags, with bit i filling the
    // i-th field in declaration order.
    for (std::uint32_t bits = 0; bits < 32; ++bits) {
        const Needs n{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0};
        std::vector<Candidate> want;
        // The expected list is compared exactly, order included. Fuzzy leaves StringIndex alone.
        // No needs at all puts the two general hashes first. The perfect hash drops out on ordered
        // or prefix. StringIndex and the dictionaries are always present.
        if (n.fuzzy) {
            want = {{K::StringIndex, std::nullopt}};
        } else {
            if (!n.any()) want = {{K::CompactHashIndex, std::nullopt}, {K::ClosedHashIndex, std::nullopt}};
            if (!n.ordered && !n.prefix) want.push_back({K::PerfectHashIndex, std::nullopt});
            want.push_back({K::StringIndex, std::nullopt});
            want.insert(want.end(), dicts.begin(), dicts.end());
        }
        EXPECT_EQ(estimate::candidates(n), want) << "needs " << bits;
        EXPECT_EQ(Needs::from_word(n.word()), n);
        // The mask sets only bits 40 to 63, so the word keeps its flags in the low five bytes.
        EXPECT_EQ(Needs::from_word(n.word() | 0xFFFFFF0000000000ULL), n) << "bytes 5 to 7 are ignored";
    }
    EXPECT_EQ(Needs{}.word(), 0u);
    // The fifth flag lands at bit 32, the start of the fifth byte.
    EXPECT_EQ((Needs{false, false, false, false, true}.word()), 1ULL << 32);
}

TEST(PlannerNeeds, WorkloadWeightsWidenNeeds) {
    // Workload fields run hits, misses, reverse, prefix, common_prefix, longest_prefix, batch.
    // Each case widens from no needs.
    struct Case {
        Workload w;
        Needs want;
    };
    const Case cases[] = {
        {{9, 1, 0, 0, 0, 0, 16}, {}},
        {{0, 0, 5, 0, 0, 0, 0}, {.reverse = true}},
        {{0, 0, 0, 1, 0, 0, 0}, {.prefix = true}},
        {{0, 0, 0, 0, 1, 0, 0}, {.prefix = true}},
        {{0, 0, 0, 0, 0, 1, 0}, {.prefix = true}},
        {{1, 1, 1, 1, 1, 1, 1}, {.reverse = true, .prefix = true}},
    };
    // Hits, misses and batch add no need. Reverse adds reverse, and any of the three prefix-style
    // weights adds prefix.
    for (const Case& c : cases) EXPECT_EQ(estimate::widen({}, Objective::of_workload(c.w)), c.want);
    const Needs fuzzy{.fuzzy = true};
    // A plain latency objective carries no weights, so fuzzy passes through unchanged.
    EXPECT_EQ(estimate::widen(fuzzy, Objective::latency()), fuzzy);
    // A weight of 0 never removes a need.
    EXPECT_EQ(estimate::widen({.reverse = true}, Objective::of_workload({})), (Needs{.reverse = true}));
}

// ---- shape and draws --------------------------------------------------------------

TEST(PlannerShape, WalkMatchesBruteForce) {
    // Sizes 32 and 33 straddle the first pair at distance 32, which gives pairs32 of 0 and then 1
    // before the three extra keys are added.
    for (std::size_t n : {0, 1, 2, 32, 33, 300}) {
        std::vector<std::string> keys = random_keys(n, 7 + static_cast<std::uint32_t>(n), 20);
        keys.push_back("\xc3\xa9t\xc3\xa9");  // two high bytes twice
        keys.push_back(std::string(40, 'a'));  // longer than a word
        keys.push_back(std::string(40, 'a') + "b");
        // The walk is fed sorted, distinct keys, because the brute force below compares each key
        // with its neighbours in that order.
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        ShapeWalk walk;
        for (const std::string& k : keys) walk.push(k);
        const auto lcp = [](const std::string& a, const std::string& b) {
            std::size_t i = 0;
            while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
            return i;
        };
        // The brute force sums each key's common prefix with the key before it into shared. It
        // sums the prefix with the key 32 places back into shared32 and counts those comparisons
        // in pairs32.
        Shape want;
        want.keys = keys.size();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            want.bytes += keys[i].size();
            for (unsigned char c : keys[i]) want.high_bytes += c >= 0x80;
            if (i > 0) want.shared += lcp(keys[i], keys[i - 1]);
            if (i >= 32) {
                want.shared32 += lcp(keys[i], keys[i - 32]);
                want.pairs32 += 1;
            }
        }
        EXPECT_EQ(walk.shape(), want) << n;
    }
    // A single key has no neighbour at either distance, so both sums stay zero.
    ShapeWalk one;
    one.push("solo");
    EXPECT_EQ(one.shape().shared, 0u);
    EXPECT_EQ(one.shape().pairs32, 0u);
}

TEST(PlannerDraws, SampleHashIsFnvThenFinaliser) {
    // FNV-1a of "" is the offset basis; of "a" the known 0xaf63dc4c8601ec8c.
    const auto fin = [](std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    };
    EXPECT_EQ(estimate::sampling_hash(""), fin(0xcbf29ce484222325ULL));
    EXPECT_EQ(estimate::sampling_hash("a"), fin(0xaf63dc4c8601ec8cULL));
}

TEST(PlannerDraws, SamplesKeepWhatBruteForceKeeps) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        std::vector<std::string> keys = random_keys(50 + seed * 13, seed);
        std::sort(keys.begin(), keys.end());
        // Across the 20 seeds, the hash draw size k ranges over 1 to 7, the run length over 1 to
        // 5, and the runs kept over 1 to 4.
        const std::uint64_t k = 1 + seed % 7, run = 1 + seed % 5, runs_kept = 1 + seed % 4;
        // RunSample takes the number of runs to keep first and the run length second.
        HashSample<std::string> hs(k);
        RunSample<std::string> rs(runs_kept, run);
        for (const std::string& key : keys) {
            hs.offer(estimate::sampling_hash(key), key);
            rs.offer(key);
        }
        // Hash draw: the k keys of smallest hash.
        std::vector<std::pair<std::uint64_t, std::string>> by_hash;
        for (const std::string& key : keys) by_hash.emplace_back(estimate::sampling_hash(key), key);
        std::sort(by_hash.begin(), by_hash.end());
        std::vector<std::string> want_hash;
        // The min clips k to the number of keys available.
        for (std::size_t i = 0; i < std::min<std::size_t>(k, by_hash.size()); ++i) want_hash.push_back(by_hash[i].second);
        // finish returns the kept keys sorted, so the expected keys are sorted too.
        std::sort(want_hash.begin(), want_hash.end());
        EXPECT_EQ(std::move(hs).finish(), want_hash) << seed;
        // Run draw: the runs whose first key hashes smallest.
        std::vector<std::pair<std::uint64_t, std::size_t>> starts;
        // Runs start at every run-th index of the sorted keys, so the last run may be short.
        for (std::size_t i = 0; i < keys.size(); i += run) starts.emplace_back(estimate::sampling_hash(keys[i]), i);
        std::sort(starts.begin(), starts.end());
        std::vector<std::string> want_runs;
        for (std::size_t r = 0; r < std::min<std::size_t>(runs_kept, starts.size()); ++r) {
            // The inner min clips the short final run at the end of the keys.
            for (std::size_t i = starts[r].second; i < std::min(keys.size(), starts[r].second + run); ++i) {
                want_runs.push_back(keys[i]);
            }
        }
        std::sort(want_runs.begin(), want_runs.end());
        EXPECT_EQ(std::move(rs).finish(), want_runs) << seed;
    }
}

TEST(PlannerDraws, TrimBelowTheBoundKeepsTheThreshold) {
    // The bound is 4 but only two keys are offered. Trimming then leaves the threshold at its
    // all-ones value, refusing nothing, and both keys stay.
    HashSample<std::string_view> hs(4);
    hs.offer(5, "a");
    hs.offer(9, "b");
    hs.trim();
    EXPECT_EQ(hs.threshold(), ~std::uint64_t{0});
    EXPECT_EQ(hs.size(), 2u);
}

TEST(PlannerDraws, RunWhoseFirstKeyIsRefusedContributesNothing) {
    // Runs of 2, one kept: once the threshold falls, a later run whose first
    // key hashes above it is refused whole, whatever its second key hashes.
    std::vector<std::string> keys = random_keys(400, 99);
    std::sort(keys.begin(), keys.end());
    RunSample<std::string> rs(1, 2);
    for (const std::string& k : keys) rs.offer(k);
    const std::vector<std::string> kept = std::move(rs).finish();
    ASSERT_EQ(kept.size(), 2u);
    const auto first = std::find(keys.begin(), keys.end(), kept[0]);
    // With runs of 2 starting at index 0, an even index marks a run's first key. The kept pair
    // must be that key and the one right after it.
    EXPECT_EQ((first - keys.begin()) % 2, 0);
    EXPECT_EQ(*(first + 1), kept[1]);
}

TEST(PlannerDraws, DrawsOfOneMoreThanTheWeighLimit) {
    // Sorting matters because the run draw cuts consecutive runs out of sorted keys.
    std::vector<std::string> keys = numbered(100'001);
    std::sort(keys.begin(), keys.end());
    const std::vector<std::string_view> v = views_of(keys);
    // The hash draw holds exactly the 100,000-key limit out of 100,001.
    const auto [hash_draw, run_draw] = estimate::draws(v);
    EXPECT_EQ(hash_draw.size(), 100'000u);
    EXPECT_TRUE(std::is_sorted(hash_draw.begin(), hash_draw.end()));
    // 25 runs, the last of 1,697 keys: 24 kept, all whole unless the short one is among them.
    const bool short_kept = std::binary_search(run_draw.begin(), run_draw.end(), std::string_view(keys[24 * 4096]));
    EXPECT_EQ(run_draw.size(), short_kept ? 23 * 4096 + (100'001 - 24 * 4096) : 24 * 4096);
    EXPECT_TRUE(std::is_sorted(run_draw.begin(), run_draw.end()));
}

// ---- latency model ------------------------------------------------------------------

double formula(double b, double l, double c, double x, double y, double z) { return b + l * y + c * z + x * y * z; }

// Memory and balanced objectives both price the identity lookup. A block of none is the 256 row; 8
// falls back to the 32 row and 4096 to the 1024 row.
TEST(PlannerLatency, IdTimeOfEveryMemoryEstimate) {
    // 10,000 keys in 65,536 bytes scale up to 655,360 bytes: Y = log2 10,
    // above every floor; a mean length of 3 is taken as 4.89.
    const double y = std::log2(10.0), z = 4.89;
    struct Case {
        Estimate e;
        double want;
    };
    const Case cases[] = {
        {{std::nullopt, 65536, true, K::CompactHashIndex}, formula(43.1, 16.1, 0.095, 0, y, z)},
        {{std::nullopt, 65536, true, K::ClosedHashIndex}, formula(47.4, 8.87, 0.06, 0, y, z)},
        {{std::nullopt, 65536, true, K::PerfectHashIndex}, formula(-7.7, 22.55, 0, 0, y, z)},
        {{std::nullopt, 65536, true, K::StringIndex}, formula(152.2, 15.3, 0, 1.209, y, z)},
        {{32, 65536, true, K::DictIndex}, formula(147.3, 34.02, 0, 0.358, y, z)},
        {{256, 65536, true, K::DictIndex}, formula(222, 22.85, 0, 0.419, y, z)},
        {{1024, 65536, true, K::DictIndex}, formula(289.2, 18.6, 0, 0.428, y, z)},
        {{std::nullopt, 65536, true, K::DictIndex}, formula(222, 22.85, 0, 0.419, y, z)},
        {{8, 65536, true, K::DictIndex}, formula(147.3, 34.02, 0, 0.358, y, z)},
        {{4096, 65536, true, K::DictIndex}, formula(289.2, 18.6, 0, 0.428, y, z)},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(estimate::nanos_of(Objective::memory(), c.e, 10'000, 3.0), c.want)
            << estimate::kind_name(c.e.kind) << " " << c.e.block.value_or(0);
        EXPECT_DOUBLE_EQ(estimate::nanos_of(Objective::balanced(), c.e, 10'000, 3.0), c.want);
    }
    // Block 256 is the 256 row exactly, not an interpolation that lands near it.
    EXPECT_EQ(estimate::nanos_of(Objective::latency(), {256, 65536, true, K::DictIndex}, 10'000, 3.0),
              222 + 22.85 * y + 0.419 * y * z);
}

TEST(PlannerLatency, SizeTermFloorsAndScaling) {
    // Bytes 0 and a size under 64 KiB × 2^floor take the row's floor.
    const double z = 10.0;
    // At 5 keys, 0 bytes scale to 0, so Y takes the perfect hash's floor of 3.3.
    EXPECT_DOUBLE_EQ(estimate::nanos_of({}, {std::nullopt, 0, true, K::PerfectHashIndex}, 5, z),
                     formula(-7.7, 22.55, 0, 0, 3.3, z));
    // At 200,000 keys there is no scaling, and 65,536 bytes give log2 1 = 0, so the floor of 3.3
    // binds again.
    EXPECT_DOUBLE_EQ(estimate::nanos_of({}, {std::nullopt, 65536, true, K::PerfectHashIndex}, 200'000, z),
                     formula(-7.7, 22.55, 0, 0, 3.3, z));
    // At 100,000 keys or more no scaling: 2^20 bytes give Y = 4.
    EXPECT_DOUBLE_EQ(estimate::nanos_of({}, {std::nullopt, 1 << 20, true, K::ClosedHashIndex}, 300'000, z),
                     formula(47.4, 8.87, 0.06, 0, 4.0, z));
    // Zero keys scale as one key.
    EXPECT_DOUBLE_EQ(estimate::nanos_of({}, {std::nullopt, 65536, true, K::ClosedHashIndex}, 0, z),
                     formula(47.4, 8.87, 0.06, 0, std::log2(100000.0), z));
}

TEST(PlannerLatency, DictionaryBlocksInterpolateInLog2) {
    // Block 100 lies between the rows for 2^5 and 2^7. Its log2 of about 6.64 gives t of about
    // 0.82, and every coefficient and the floor are blended by that t.
    const double t = (std::log2(100.0) - 5.0) / 2.0;
    const auto lerp = [t](double a, double b) { return a + (b - a) * t; };
    const double fl = lerp(0.86, 0.65);
    // 65,536 bytes for 10,000 keys give Y = log2 10 ≈ 3.32, above the blended floor, so the floor
    // does not apply here.
    const double y = std::max(std::log2(65536.0 * 10 / 65536.0), fl), z = 7.5;
    const double want = formula(lerp(147.3, 191.1), lerp(34.02, 27.69), 0, lerp(0.358, 0.395), y, z);
    EXPECT_NEAR(estimate::nanos_of({}, {100, 65536, true, K::DictIndex}, 10'000, z), want, 1e-9);
    // A floor that matters: block 100 at 0 bytes sits at the interpolated floor.
    EXPECT_NEAR(estimate::nanos_of({}, {100, 0, true, K::DictIndex}, 10'000, z),
                formula(lerp(147.3, 191.1), lerp(34.02, 27.69), 0, lerp(0.358, 0.395), fl, z), 1e-9);
}

TEST(PlannerLatency, WorkloadMixesAndBatches) {
    // StringIndex at 2^20 bytes and 200,000 keys is not scaled, so Y = 4.
    const double y = 4.0, z = 6.0;
    const double id = formula(152.2, 15.3, 0, 1.209, y, z), hit = formula(150.1, 18.16, 0, 1.185, y, z),
                 miss = formula(142, 15.55, 0, 1.206, y, z), b16 = formula(143.2, 18.03, 0, 1.191, y, z),
                 b1024 = formula(138.9, 18.45, 0, 1.186, y, z);
    const auto nanos = [&](Workload w, const Estimate& e = {std::nullopt, 1 << 20, true, K::StringIndex}) {
        return estimate::nanos_of(Objective::of_workload(w), e, 200'000, z);
    };
    EXPECT_DOUBLE_EQ(nanos({}), id);
    EXPECT_DOUBLE_EQ(nanos({.batch = 1}), id);
    EXPECT_DOUBLE_EQ(nanos({.batch = 16}), b16);
    EXPECT_DOUBLE_EQ(nanos({.batch = 1024}), b1024);
    // A batch above 1024 uses the 1024 row.
    EXPECT_DOUBLE_EQ(nanos({.batch = 4096}), b1024);
    // Batch 4 is log2 2, halfway between batch 1 at 0 and batch 16 at 4, so the result lies
    // halfway from id to b16.
    EXPECT_DOUBLE_EQ(nanos({.batch = 4}), id + (b16 - id) * 0.5);
    // Hits and misses are averaged by weight, here (9 × hit + 1 × miss) / 10.
    EXPECT_DOUBLE_EQ(nanos({.hits = 9, .misses = 1, .batch = 1}), (9 * hit + miss) / 10);
    // Batch 128 is log2 7, which is (7 − 4) / 6 = 0.5 of the way from the 16 row to the 1024 row.
    const double per = b16 + (b1024 - b16) * (std::log2(128.0) - 4) / 6;
    // Batching scales hit and miss times by per/id, while reverse keeps its own unbatched row. The
    // divisor 6 is the weight sum 3 + 1 + 2.
    EXPECT_DOUBLE_EQ(nanos({.hits = 3, .misses = 1, .reverse = 2, .batch = 128}),
                     (3 * hit * per / id + miss * per / id + 2 * formula(251.3, 22.94, 10.942, 1.541, y, z)) / 6);
    // An operation the kind lacks is infinite; with weight 0 it costs nothing.
    const Estimate perfect{std::nullopt, 1 << 20, true, K::PerfectHashIndex};
    EXPECT_TRUE(std::isinf(nanos({.hits = 1, .prefix = 1}, perfect)));
    // The candidate table keeps the perfect hash when reverse is needed, so a reverse weight stays
    // finite.
    EXPECT_TRUE(std::isfinite(nanos({.hits = 1, .reverse = 1}, perfect)));
}

// ---- ranking and warnings -------------------------------------------------------------

Estimate est(K kind, std::uint64_t bytes, std::optional<std::uint64_t> block = std::nullopt, bool measured = true) {
    // The Estimate aggregate order is block, bytes, measured, kind, unlike est's parameter order.
    return {block, bytes, measured, kind};
}

TEST(PlannerRank, MemoryIsStableOnEqualBytes) {
    std::vector<Estimate> e = {est(K::PerfectHashIndex, 500), est(K::StringIndex, 300), est(K::DictIndex, 300, 32),
                               est(K::DictIndex, 100, 256)};
    // Memory sorts by bytes ascending, and the two estimates of 300 keep their input order.
    estimate::rank(e, Objective::memory(), 1000, 8.0);
    EXPECT_EQ(e, (std::vector<Estimate>{est(K::DictIndex, 100, 256), est(K::StringIndex, 300),
                                        est(K::DictIndex, 300, 32), est(K::PerfectHashIndex, 500)}));
}

TEST(PlannerRank, LatencyBreaksTiesBySize) {
    // Both closed estimates floor their size term (bytes tiny at 10^6 keys), so their nanoseconds are equal.
    std::vector<Estimate> e = {est(K::ClosedHashIndex, 900), est(K::DictIndex, 10, 1024), est(K::ClosedHashIndex, 800)};
    // 900 and 800 bytes scaled at 10^6 keys fall far below 64 KiB, so both floor. Equal
    // nanoseconds then fall back to bytes ascending.
    estimate::rank(e, Objective::latency(), 1'000'000, 8.0);
    EXPECT_EQ(e[0], est(K::ClosedHashIndex, 800));
    EXPECT_EQ(e[1], est(K::ClosedHashIndex, 900));
    EXPECT_EQ(e[2].kind, K::DictIndex);
}

TEST(PlannerRank, BalancedTakesTheWorseRatio) {
    std::vector<Estimate> e = {est(K::PerfectHashIndex, 300), est(K::CompactHashIndex, 100),
                               est(K::ClosedHashIndex, 200)};
    estimate::rank(e, Objective::balanced(), 1'000'000, 8.0);
    // At these sizes every hash kind sits at its floor: compact 43.1+16.1*0.92+..., closed 47.4+..., perfect ~69.
    const auto n = [](const Estimate& x) { return estimate::nanos_of(Objective::balanced(), x, 1'000'000, 8.0); };
    const double best_n = std::min({n(e[0]), n(e[1]), n(e[2])});
    for (std::size_t i = 1; i < e.size(); ++i) {
        // 100 is the smallest byte count of the three, so x.bytes / 100.0 is each estimate's size
        // ratio. The score takes the worse of that ratio and its time ratio.
        const auto score = [&](const Estimate& x) { return std::max(x.bytes / 100.0, n(x) / best_n); };
        EXPECT_LE(score(e[i - 1]), score(e[i]));
    }
    EXPECT_EQ(e.front(), est(K::CompactHashIndex, 100));
}

TEST(PlannerRank, CloseAndThin) {
    const auto close = [](std::vector<Estimate> e) { return Plan::close(e); };
    EXPECT_FALSE(close({est(K::StringIndex, 1000)}));
    // 1300 / 1000 is exactly 1.3 and counts as close, while 1301 is just outside.
    EXPECT_TRUE(close({est(K::StringIndex, 1000), est(K::DictIndex, 1300, 32)}));
    EXPECT_FALSE(close({est(K::StringIndex, 1000), est(K::DictIndex, 1301, 32)}));
    // Two blocks of the same dictionary kind do not make a close pair, even 0.1% apart.
    EXPECT_FALSE(close({est(K::DictIndex, 1000, 32), est(K::DictIndex, 1001, 256)}));
    // The cheapest is found by bytes, whatever the ranked order.
    EXPECT_TRUE(close({est(K::DictIndex, 5000, 32), est(K::StringIndex, 1000), est(K::PerfectHashIndex, 1200)}));

    Plan p;
    p.estimates = {est(K::StringIndex, 10, std::nullopt, false)};
    p.mean_length = 5.0;
    p.mean_shared_prefix = 3.5;
    // Mean suffix 5 − 3.5 = 1.5 is below 2, so an unmeasured winner is thin. At exactly 2 it is
    // not.
    EXPECT_TRUE(Plan::thin(p));
    p.mean_shared_prefix = 3.0;
    EXPECT_FALSE(Plan::thin(p));
    p.mean_shared_prefix = 4.9;
    p.estimates.front().measured = true;
    EXPECT_FALSE(Plan::thin(p)) << "a measured winner is never thin";
}

// ---- report -----------------------------------------------------------------------------

TEST(PlannerReport, Labels) {
    // Batch 1 or no weights reads as latency, and a batch above 1 is appended. Any other nonzero
    // weight switches to a workload label that lists only the nonzero fields, in field order.
    const std::pair<Objective, std::string> cases[] = {
        {Objective::memory(), "size"},
        {Objective::latency(), "latency"},
        {Objective::balanced(), "balance"},
        {Objective::of_workload({}), "latency"},
        {Objective::of_workload({.batch = 1}), "latency"},
        {Objective::of_workload({.batch = 16}), "latency (batch 16)"},
        {Objective::of_workload({.reverse = 5}), "workload (reverse 5)"},
        {Objective::of_workload({.hits = 9, .misses = 1, .batch = 16}), "workload (hits 9, misses 1, batch 16)"},
        {Objective::of_workload({1, 2, 3, 4, 5, 6, 7}),
         "workload (hits 1, misses 2, reverse 3, prefix 4, common_prefix 5, longest_prefix 6, batch 7)"},
    };
    for (const auto& [o, want] : cases) EXPECT_EQ(estimate::objective_label(o), want);
}

TEST(PlannerReport, EveryLineHasItsExactShape) {
    Plan p;
    p.objective = Objective::memory();
    p.keys = 1'000'000;
    p.mean_length = 3.25;  // prints 3.2: rounded from the exact binary value
    // 1.96 prints as 2.0. The B/key figures are 1000 / 10^6 → 0.00 and 123456789012345 / 10^6 →
    // 123456789.01.
    p.mean_shared_prefix = 1.96;
    // All three are unmeasured, so each line ends in "estimated", and the dictionary adds its
    // block. A byte count too wide for its column pushes the rest of the line right.
    p.estimates = {est(K::StringIndex, 1000, std::nullopt, false), est(K::DictIndex, 1300, 32, false),
                   est(K::CompactHashIndex, 123456789012345, std::nullopt, false)};
    const std::string text = estimate::report(p);
    const auto ns = [&](const Estimate& e) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%5.0f", estimate::nanos_of(p.objective, e, p.keys, p.mean_length));
        return std::string(buf);
    };
    // The star marks the first estimate. The close warning comes from 1300 against 1000 bytes. The
    // thin warning comes from 3.25 − 1.96 = 1.29, printed 1.3.
    const std::string want =
        "1000000 keys, mean length 3.2, mean shared prefix 2.0, ranked by size\n"
        "* StringIndex               1000 bytes   0.00 B/key  " + ns(p.estimates[0]) + " ns  estimated\n"
        "  DictIndex                 1300 bytes   0.00 B/key  " + ns(p.estimates[1]) + " ns  estimated at block 32\n"
        "  CompactHashIndex  123456789012345 bytes  123456789.01 B/key  " + ns(p.estimates[2]) + " ns  estimated\n"
        "ns: a model of the machine the latency model was fitted on, not a measure of yours.\n"
        "the two cheapest are within 1.3x, which is inside what an estimate can separate: build both\n"
        "the mean suffix is 1.3 bytes, too short for a sampled compression ratio to carry: build rather than quote\n";
    EXPECT_EQ(text, want);
    // The model line is 83 characters.
    const std::size_t at = text.find("ns: a model");
    EXPECT_EQ(text.find('\n', at) - at, 83u);
}

TEST(PlannerReport, NoKeysAndInfiniteTimes) {
    // A default Plan has zero keys and zero means, and per-key bytes then print as 0.00 rather
    // than dividing by zero.
    Plan p;
    p.objective = Objective::of_workload({.prefix = 1});
    p.estimates = {est(K::PerfectHashIndex, 36)};
    const std::string text = estimate::report(p);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "0 keys, mean length 0.0, mean shared prefix 0.0, ranked by workload (prefix 1)\n");
    // The perfect hash cannot serve prefix, so its time prints as inf in the five-wide field, and
    // a measured estimate reads "built".
    EXPECT_NE(text.find("* PerfectHashIndex            36 bytes   0.00 B/key    inf ns  built\n"), std::string::npos)
        << text;
}

// ---- sizes ----------------------------------------------------------------------------

TEST(PlannerSizes, WeighGivesTheExactBlobLengths) {
    for (std::size_t n : {0, 1, 3000}) {
        std::vector<std::string> keys = random_keys(n, 5, 16);
        std::sort(keys.begin(), keys.end());
        const std::vector<std::string_view> v = views_of(keys);
        // With no needs this is all seven candidates, and the expected sizes follow their order:
        // the four hash and string kinds, then the three blocks.
        const std::vector<Candidate> all = estimate::candidates({});
        auto weighed = estimate::weigh(v, all);
        ASSERT_TRUE(weighed.ok());
        ASSERT_EQ(weighed->size(), all.size());
        std::vector<std::uint64_t> want = {
            CompactHashIndex::build(v)->serialized_len(), ClosedHashIndex::build(v)->serialized_len(),
            PerfectHashIndex::build(v)->serialized_len(), StringIndex::build(v)->serialized_len()};
        for (std::uint64_t b : {32, 256, 1024}) {
            auto d = DictIndex::build_with_block(keys, b);
            ASSERT_TRUE(d.ok());
            // For dictionaries the serialised blob is produced as well, to confirm that
            // serialized_len matches the real blob length.
            std::vector<std::uint8_t> blob = d->to_blob().value();
            EXPECT_EQ(d->serialized_len(), blob.size());
            want.push_back(blob.size());
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ((*weighed)[i].bytes, want[i]) << n << " " << i;
            EXPECT_TRUE((*weighed)[i].measured);
            EXPECT_EQ((*weighed)[i].kind, all[i].kind);
            EXPECT_EQ((*weighed)[i].block, all[i].block);
        }
    }
    const Candidate bad{K::DictIndex, 2000};
    // Block 2000 lies outside 1..=1024, so weighing refuses it even with no keys.
    auto refused = estimate::weigh({}, std::span<const Candidate>(&bad, 1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "format error: dict: block must be in 1..=1024");
}

TEST(PlannerSizes, ModelPicksTheNearestRateSetAndSaturates) {
    Sample s;
    // The three rate sets sit at blocks 32, 256 and 1024.
    for (std::size_t i = 0; i < 3; ++i) s.rates[i] = {std::uint64_t{32} << (i == 0 ? 0 : i == 1 ? 3 : 5), 0, 0, 0, 0, 0};
    // Only the shard rate differs; everything else is zero, so bytes = 72 + shard rate × shards + m × B.
    s.rates[0].shard = 1000;
    s.rates[1].shard = 2000;
    s.rates[2].shard = 3000;
    s.shape = Shape{};  // no keys: one shard, no blocks
    const std::vector<Candidate> c = {{K::DictIndex, 32}, {K::DictIndex, 144}, {K::DictIndex, 256},
                                      {K::DictIndex, 640}, {K::DictIndex, 1024}, {K::DictIndex, std::nullopt}};
    const std::vector<Estimate> e = estimate::model(0, 0, s, c);
    // Blocks 144 and 640 lie exactly midway between two rate sets and take the smaller. A block of
    // none means 256, and the estimate then reports 256 as its block.
    const std::uint64_t want[] = {1072, 1072, 2072, 2072, 3072, 2072};
    for (std::size_t i = 0; i < c.size(); ++i) {
        EXPECT_EQ(e[i].bytes, want[i]) << i;
        EXPECT_FALSE(e[i].measured);
        EXPECT_EQ(e[i].block, c[i].block.value_or(256));
    }
    Sample neg;
    neg.closed = {-5000.0, 1.0};
    neg.compact = {0.0, 1e30};
    const std::vector<Candidate> hashes = {{K::ClosedHashIndex, std::nullopt}, {K::CompactHashIndex, std::nullopt}};
    // A closed model that comes out negative saturates at 0 bytes. A compact one beyond the uint64
    // range saturates at its maximum.
    const std::vector<Estimate> h = estimate::model(10, 0, neg, hashes);
    EXPECT_EQ(h[0].bytes, 0u);
    EXPECT_EQ(h[1].bytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(h[0].block, std::nullopt);
}

TEST(PlannerSizes, ModelsLandNearTheBuiltSizes) {
    // A sampled plan of 150,000 keys against the real builds: every kind
    // within a quarter (the benchmark holds the tighter goal on real corpora).
    std::vector<std::string> keys = random_keys(150'000, 3, 16);
    // 150,000 keys exceed the 100,000 limit, so every estimate is modelled. The keys go in
    // unsorted.
    auto planned = estimate::plan_for(std::span<const std::string>(keys), {}, Objective::memory());
    ASSERT_TRUE(planned.ok());
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::string_view> v = views_of(sorted);
    // Weighing needs sorted input, so the real sizes are taken from a sorted copy.
    auto built = estimate::weigh(v, estimate::candidates({}));
    ASSERT_TRUE(built.ok());
    for (const Estimate& m : planned->estimates) {
        EXPECT_FALSE(m.measured);
        const auto same = std::find_if(built->begin(), built->end(),
                                       [&](const Estimate& b) { return b.kind == m.kind && b.block == m.block; });
        ASSERT_NE(same, built->end());
        const double err = std::abs(static_cast<double>(m.bytes) - static_cast<double>(same->bytes)) / same->bytes;
        EXPECT_LT(err, 0.25) << estimate::kind_name(m.kind) << " " << m.block.value_or(0) << ": " << m.bytes
                             << " vs " << same->bytes;
    }
}

// ---- entry points ---------------------------------------------------------------------

TEST(PlannerEntry, EmptyAndOneKey) {
    auto empty = estimate::plan_for(std::span<const std::string>(), {}, Objective::memory());
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->keys, 0u);
    EXPECT_EQ(empty->mean_length, 0.0);
    EXPECT_EQ(empty->mean_shared_prefix, 0.0);
    // An empty corpus still weighs all seven candidates, and weighing with no keys yields measured
    // estimates.
    EXPECT_EQ(empty->estimates.size(), 7u);
    for (const Estimate& e : empty->estimates) EXPECT_TRUE(e.measured);

    // The duplicate collapses to one key, which has no neighbour to share a prefix with.
    const std::vector<std::string> one = {"lonely", "lonely"};
    auto single = estimate::plan_for(std::span<const std::string>(one), {}, Objective::memory());
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(single->keys, 1u);
    EXPECT_EQ(single->mean_length, 6.0);
    EXPECT_EQ(single->mean_shared_prefix, 0.0);
}

TEST(PlannerEntry, WorkloadWideningShowsInThePlan) {
    const std::vector<std::string> keys = {"a", "ab", "b"};
    auto p = estimate::plan_for(std::span<const std::string>(keys), {}, Objective::of_workload({.reverse = 1}));
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->needs.reverse);
    // Reverse removes the two general hashes, leaving the perfect hash, StringIndex and three
    // blocks: 5.
    EXPECT_EQ(p->estimates.size(), 5u);
    auto q = estimate::plan_for(std::span<const std::string>(keys), {}, Objective::of_workload({.longest_prefix = 2}));
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(q->needs.prefix);
    // Prefix also removes the perfect hash, leaving 4.
    EXPECT_EQ(q->estimates.size(), 4u);
}

TEST(PlannerEntry, MeasuredUpToTheLimitModelledPast) {
    // With an empty prefix the keys are bare seven-digit numbers.
    std::vector<std::string> keys = numbered(100'001, "");
    const std::string last = keys.back();
    keys.pop_back();
    // The reverse need keeps the candidate list to five kinds in both plans.
    auto at = estimate::plan_for(std::span<const std::string>(keys), {.reverse = true}, Objective::memory());
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(at->keys, 100'000u);
    for (const Estimate& e : at->estimates) EXPECT_TRUE(e.measured);
    // At exactly the limit every estimate is measured, and a measured winner is never thin.
    EXPECT_FALSE(Plan::thin(*at));
    keys.push_back(last);
    auto past = estimate::plan_for(std::span<const std::string>(keys), {.reverse = true}, Objective::memory());
    ASSERT_TRUE(past.ok());
    EXPECT_EQ(past->keys, 100'001u);
    for (const Estimate& e : past->estimates) EXPECT_FALSE(e.measured);
    // Seven-digit numbers share five digits with their neighbour: a thin corpus once modelled.
    EXPECT_LT(past->mean_length - past->mean_shared_prefix, 2.0);
    EXPECT_TRUE(Plan::thin(*past));
}

TEST(PlannerEntry, FileAndMemoryGiveTheSamePlan) {
    // The directory holds only keys.txt between cases, which is what entries_in checks at the end
    // of each loop.
    TempDir dir("qm-plan");
    struct Case {
        std::size_t n;
        std::uint64_t budget;
    };
    // Small and large corpora, in memory only and through spilled runs.
    const Case cases[] = {{500, extsort::DEFAULT_BUDGET}, {500, 1024}, {120'000, extsort::DEFAULT_BUDGET},
                          {120'000, 200'000}};
    for (const Case& c : cases) {
        std::vector<std::string> keys = random_keys(c.n, 11, 14);
        std::vector<std::string> doubled = keys;
        // The file repeats the first third of the keys. The in-memory list below is reversed
        // instead, so equal plans show that duplicates and order are dropped either way.
        doubled.insert(doubled.end(), keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(c.n / 3));
        const std::string path = dir.file("keys.txt");
        write_file(path, lines_of(doubled));
        const Objective o = Objective::balanced();
        auto from_file = estimate::plan_file(path, {}, o, c.budget);
        ASSERT_TRUE(from_file.ok()) << from_file.error().text();
        std::reverse(keys.begin(), keys.end());
        auto in_memory = estimate::plan_for(std::span<const std::string>(keys), {}, o);
        ASSERT_TRUE(in_memory.ok());
        EXPECT_EQ(*from_file, *in_memory) << c.n << " " << c.budget;
        EXPECT_EQ(estimate::report(*from_file), estimate::report(*in_memory));
        EXPECT_EQ(entries_in(dir.path()), 1u) << "the scratch directory is gone";
    }
}

TEST(PlannerEntry, KeysFileLineRules) {
    TempDir dir("qm-plan");
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"lf", "a\nb\n", {"a", "b"}},
        {"crlf and empty", "a\r\n\r\n\nb", {"a", "b"}},
        {"two cr", "a\r\r\n", {"a\r"}},
        {"last cr kept", "a\n\r", {"\r", "a"}},
        {"last line a cr", "x\na\r", {"a\r", "x"}},
        {"space", " \n", {" "}},
        {"only breaks", "\n\n\n", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("k");
        write_file(path, c.bytes);
        // Comparing plans against the listed keys checks how lines split, since plan_for
        // deduplicates and orders the keys itself.
        auto p = estimate::plan_file(path, {.exact = true}, Objective::memory());
        ASSERT_TRUE(p.ok()) << c.name;
        auto q = estimate::plan_for(std::span<const std::string>(c.keys), {.exact = true}, Objective::memory());
        ASSERT_TRUE(q.ok());
        EXPECT_EQ(*p, *q) << c.name;
    }
}

TEST(PlannerEntry, KeysFileFailures) {
    TempDir dir("qm-plan");
    const std::string path = dir.file("bad.txt");
    write_file(path, "ok\n\n\xff\xfe\nlater\n");
    auto bad = estimate::plan_file(path, {}, Objective::memory());
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is_io());
    EXPECT_EQ(bad.error().io_error().text(), path + ":3: stream did not contain valid UTF-8");

    const std::string missing = dir.file("missing.txt");
    auto gone = estimate::plan_file(missing, {}, Objective::memory());
    ASSERT_FALSE(gone.ok());
    // Only this error carries the "io error: " prefix in text(). The UTF-8 case above reads the
    // inner io_error() text.
    EXPECT_EQ(gone.error().text(), "io error: " + missing + ": No such file or directory (os error 2)");

    // A key of exactly the budget is taken; one byte more fails wherever it stands.
    const std::uint64_t budget = 64;
    // A 64-byte key fits a 64-byte budget, and the three lines give 3 keys.
    write_file(path, "abc\n" + std::string(budget, 'k') + "\nxyz\n");
    auto fits = estimate::plan_file(path, {}, Objective::memory(), budget);
    ASSERT_TRUE(fits.ok()) << fits.error().text();
    EXPECT_EQ(fits->keys, 3u);
    for (const auto& [bytes, line] : {std::pair{std::string(budget + 1, 'k') + "\n", 1},
                                      std::pair{"abc\n\n" + std::string(budget + 1, 'k'), 3}}) {
        write_file(path, bytes);
        auto long_key = estimate::plan_file(path, {}, Objective::memory(), budget);
        ASSERT_FALSE(long_key.ok());
        EXPECT_EQ(long_key.error().text(),
                  "io error: " + path + ":" + std::to_string(line) + ": a key longer than 64 bytes");
    }
    // After a failure that came once runs were spilled, the scratch is gone too.
    std::string many;
    for (int i = 0; i < 200; ++i) many += "key" + std::to_string(i) + "\n";
    write_file(path, many + "\xc0\n");
    auto late = estimate::plan_file(path, {}, Objective::memory(), budget);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text(), "io error: " + path + ":201: stream did not contain valid UTF-8");
    // Only bad.txt remains, so the scratch from the spilled runs was removed on failure.
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace quembrel
