// The hash kinds' shared build: pair sorts and splits, intake and spilled runs, the merge and its readers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/blob.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/hash_build.hpp"
#include "compact_hash_testing.hpp"
#include "hash_index_testing.hpp"

namespace {

using namespace quembrel;
using namespace hash_testing;
using namespace compact_testing;
using compact_hash::KeyPair;
using compact_hash::SideEntry;
using compact_hash::StreamTuning;

// ---- sorting and splitting ---------------------------------------------------------

TEST(SortRun, EqualsAPlainSortForEveryThreadCount) {
    std::mt19937_64 rng(11);
    for (std::size_t threads : {0, 1, 3, 8, 300}) {
        // Thread counts of 256 and above get 256 * 4096 + 17 = 1,048,593 pairs instead of 40,000.
        const std::size_t n = threads >= 256 ? 256 * 4096 + 17 : 40000;
        std::vector<KeyPair> pairs(n);
        // h1 has its low byte cleared and h2 is 0 to 3, and the result must match std::sort with
        // pair_less exactly.
        for (auto& p : pairs) p = {rng() & 0xFFFF'FFFF'FFFF'FF00ULL, rng() % 4};
        std::vector<KeyPair> expected = pairs;
        std::sort(expected.begin(), expected.end(), compact_hash::pair_less);
        compact_hash::sort_run(pairs, threads);
        ASSERT_TRUE(pairs == expected) << threads;
    }
}

TEST(Split, TheWorkedExample) {
    // Sorted, the pairs are (5,3), (5,7), (5,7), (5,9), (8,1), and the repeated (5,7) counts once,
    // giving 4 keys. The first pairs of the two h1 groups, (5,3) and (8,1), share ids 0 and 1, and
    // the other two go to the side table as ids 2 and 3.
    CompactHashIndex idx = build({{5, 7}, {5, 3}, {5, 9}, {8, 1}, {5, 7}}, 8);
    EXPECT_EQ(idx.key_count(), 4u);
    ASSERT_EQ(idx.side_entries(), 2u);
    EXPECT_EQ(idx.side()[0].h1, 5u);
    EXPECT_EQ(idx.side()[0].h2, 7u);
    EXPECT_EQ(idx.side()[0].id, 2u);
    EXPECT_EQ(idx.side()[1].h2, 9u);
    EXPECT_EQ(idx.side()[1].id, 3u);
    const auto a = idx.lookup({5, 3}), b = idx.lookup({8, 1});
    ASSERT_TRUE(a.matched && b.matched);
    EXPECT_EQ(std::set<std::uint32_t>({a.id, b.id}), (std::set<std::uint32_t>{0, 1}));
    EXPECT_EQ(idx.lookup({5, 7}).id, 2u);
    EXPECT_EQ(idx.lookup({5, 9}).id, 3u);
    // A stranger sharing h1 = 5 is compared with the representative's fingerprint.
    const auto stranger = idx.lookup({5, 3 + 256});
    EXPECT_TRUE(stranger.matched);
    EXPECT_EQ(stranger.id, a.id);
    EXPECT_FALSE(idx.lookup({5, 4}).matched);
}

// The slot column of a parallel pass equals the serial one, also when an h1
// group straddles a chunk boundary.
TEST(SlotsInPlace, ParallelEqualsSerial) {
    std::vector<KeyPair> pairs;
    for (std::uint64_t g = 0; g < 9000; ++g) {
        // Group g holds g % 4 + 1 pairs, so 9000 groups give 22,500 pairs, and multi-pair groups
        // can straddle a chunk boundary.
        for (std::uint64_t k = 0; k <= g % 4; ++k) pairs.push_back({mix(g), k});
    }
    std::sort(pairs.begin(), pairs.end(), compact_hash::pair_less);
    std::vector<std::uint64_t> reps;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i == 0 || pairs[i].h1 != pairs[i - 1].h1) reps.push_back(pairs[i].h1);
    }
    // The perfect hash covers only the representatives, which are the first pair of each h1 group.
    auto mphf = Mphf::build_with_threads(reps, 2);
    ASSERT_TRUE(mphf.ok());
    std::vector<KeyPair> serial = pairs, parallel = pairs;
    // One thread gives the reference column that every parallel run must match.
    compact_hash::slots_in_place(serial, mphf.value(), 1);
    for (std::size_t threads : {2, 3, 5}) {
        parallel = pairs;
        compact_hash::slots_in_place(parallel, mphf.value(), threads);
        ASSERT_TRUE(parallel == serial) << threads;
    }
    std::size_t tails = std::count_if(serial.begin(), serial.end(),
                                      [](const KeyPair& p) { return p.h1 == compact_hash::TAIL_SLOT; });
    // Every pair after its group's first gets TAIL_SLOT in place of h1, so the tail count is pairs
    // minus representatives.
    EXPECT_EQ(tails, pairs.size() - reps.size());
}

// ---- intake, runs, merge and readers ---------------------------------------------------------

TEST(Intake, SpillsAtTheBudget) {
    TempDir dir;
    // With a budget of 10 pairs, 9 keys stay in memory and leave no file, 10 keys spill once, 11
    // keys spill twice, and 0 keys give no perfect hash.
    for (auto [count, runs] : std::vector<std::pair<std::size_t, std::uint64_t>>{{9, 0}, {10, 1}, {11, 2}, {0, 0}}) {
        const auto ks = keys(count);
        StreamTuning t;
        t.pair_budget = 10;
        t.threads = 2;
        auto in = compact_hash::intake(source_of(ks), dir / "x", compact_hash::COMPACT_TEXT, {}, "failed", t);
        ASSERT_TRUE(in.ok());
        EXPECT_EQ(in->scratch->runs(), runs) << count;
        EXPECT_EQ(in->n, count);
        EXPECT_EQ(in->m, count);
        EXPECT_EQ(in->mphf.has_value(), count > 0);
        if (runs == 0) {
            EXPECT_EQ(list_dir(dir.path()).size(), 0u);
        }
    }
}

void write_pairs(const std::string& path, const std::vector<KeyPair>& pairs, std::size_t extra_bytes = 0) {
    // Each pair takes 16 bytes, h1 then h2. extra_bytes of 0xEE follow, forming a tail shorter
    // than a pair.
    std::vector<std::uint8_t> bytes(pairs.size() * 16 + extra_bytes, 0xEE);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        blob::put_u64(bytes.data() + 16 * i, pairs[i].h1);
        blob::put_u64(bytes.data() + 16 * i + 8, pairs[i].h2);
    }
    write_file(path, bytes);
}

// A spill that fails records no run: the prefix tables describe only run
// files wholly written, so a later merge reads what is there.
TEST(Scratch, AFailedSpillRecordsNoRun) {
    TempDir dir;
    {
        compact_hash::Scratch scratch(dir / "a", 2);
        // A directory at the path that the scratch run file will take makes the spill fail with an
        // I/O error.
        const std::string squatter = dir / ("a." + std::to_string(::getpid()) + "." +
                                            std::to_string(compact_hash::SCRATCH_SEQ.load()) + ".runs");
        ASSERT_EQ(::mkdir(squatter.c_str(), 0700), 0);
        std::vector<KeyPair> run{{3, 1}, {1, 1}};
        auto st = scratch.spill(run);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().is_io());
        EXPECT_EQ(scratch.runs(), 0u);
        // A failed spill leaves the run in the caller's vector, whereas a successful one empties
        // it, as the merge test below shows.
        EXPECT_EQ(run.size(), 2u);
        ::rmdir(squatter.c_str());
    }
    compact_hash::Scratch scratch(dir / "b", 2);
    std::vector<KeyPair> first{{1, 1}, {2, 2}}, second{{3, 3}};
    ASSERT_TRUE(scratch.spill(first).ok());
    // scratch.file("1") is where the second run would go, so an existing file there makes the
    // second spill fail.
    write_file(scratch.file("1"), {});  // the next run's name is taken
    auto st = scratch.spill(second);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is_io());
    EXPECT_EQ(scratch.runs(), 1u);
    EXPECT_EQ(second.size(), 1u);
    auto merged = scratch.merge();
    ASSERT_TRUE(merged.ok()) << merged.error().text();
    // merge reads only the first run's 2 pairs.
    EXPECT_EQ(merged->n, 2u);
}

TEST(Merge, RepeatsAcrossRunsCountOnceAndTailsAreCounted) {
    TempDir dir;
    compact_hash::Scratch scratch(dir / "out", 3);
    std::vector<KeyPair> a{{10, 1}, {20, 1}, {30, 1}}, b{{20, 1}, {20, 2}, {40, 1}};
    ASSERT_TRUE(scratch.spill(a).ok());
    EXPECT_TRUE(a.empty());
    ASSERT_TRUE(scratch.spill(b).ok());
    auto merged = scratch.merge();
    ASSERT_TRUE(merged.ok());
    // (20,1) is in both runs but counts once, so 6 pairs give n = 5. (20,2) follows (20,1) in its
    // h1 group and is the single tail.
    EXPECT_EQ(merged->n, 5u);
    EXPECT_EQ(merged->tails, 1u);
    auto source = compact_hash::Source::over(merged->paths);
    ASSERT_TRUE(source.ok());
    std::vector<KeyPair> all;
    // next_batch returns an empty batch once all files are exhausted.
    for (;;) {
        auto batch = source->next_batch();
        ASSERT_TRUE(batch.ok());
        if (batch->empty()) break;
        all.insert(all.end(), batch->begin(), batch->end());
    }
    EXPECT_EQ(all, (std::vector<KeyPair>{{10, 1}, {20, 1}, {20, 2}, {30, 1}, {40, 1}}));
}

TEST(Merge, OnePrefixRangeGivesAFullGroupAndAnEmptyOne) {
    TempDir dir;
    compact_hash::Scratch scratch(dir / "out", 8);
    std::vector<KeyPair> run;
    // All 100 h1 values share the prefix 5 << 54, so every pair falls in one merged file of 100 *
    // 16 = 1600 bytes and the other file is empty. build_mphf must still accept the empty file.
    for (std::uint64_t i = 0; i < 100; ++i) run.push_back({(std::uint64_t{5} << 54) | i, i});
    ASSERT_TRUE(scratch.spill(run).ok());
    auto merged = scratch.merge();
    ASSERT_TRUE(merged.ok());
    ASSERT_EQ(merged->paths.size(), 2u);
    EXPECT_EQ(read_file(merged->paths[0]).size(), 1600u);
    EXPECT_EQ(read_file(merged->paths[1]).size(), 0u);
    auto reps = compact_hash::build_mphf(100, compact_hash::Source::over(merged->paths).value(), 2);
    EXPECT_TRUE(reps.ok());
}

TEST(Merge, ARunFileCutShortIsTorn) {
    TempDir dir;
    compact_hash::Scratch scratch(dir / "out", 2);
    std::vector<KeyPair> a{{1, 1}, {2, 2}}, b{{3, 3}};
    ASSERT_TRUE(scratch.spill(a).ok());
    ASSERT_TRUE(scratch.spill(b).ok());
    // Run 0 holds 2 pairs, or 32 bytes, and cut to 31 bytes it is no longer a whole number of
    // pairs.
    ASSERT_EQ(::truncate(scratch.file("0").c_str(), 31), 0);
    EXPECT_EQ(error_text(scratch.merge()), "io error: compact-hash: a scratch file is torn");
}

TEST(Segments, HandsOutWholePairsThenReportsATornTail) {
    TempDir dir;
    write_pairs(dir / "a", {{1, 2}}, 1);
    write_pairs(dir / "empty", {});
    write_pairs(dir / "b", {{3, 4}});
    // Files are read in the order given. The empty file yields nothing, and each fill here hands
    // out one file's whole pairs.
    auto seg = compact_hash::Segments::open({dir / "empty", dir / "b", dir / "a"});
    ASSERT_TRUE(seg.ok());
    std::vector<KeyPair> batch;
    auto r = seg->fill(batch);
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(batch, (std::vector<KeyPair>{{3, 4}}));
    r = seg->fill(batch);
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(batch, (std::vector<KeyPair>{{1, 2}}));
    // The single 0xEE byte after a's pair is a torn tail, and it is reported once the whole pairs
    // have been handed out.
    EXPECT_EQ(error_text(seg->fill(batch)), "io error: compact-hash: a scratch file is torn");
}

// A read error in the feed is the build's error, not the perfect hash's
// count message.
TEST(Reps, AParkedReadErrorWinsOverTheCountMessage) {
    TempDir dir;
    std::vector<KeyPair> pairs;
    for (std::uint64_t i = 0; i < 300; ++i) pairs.push_back({i * 1000, 0});
    write_pairs(dir / "good", pairs);
    // The torn file holds one pair and then 5 stray bytes. build_mphf is told 301 keys, yet the
    // reported error is the torn read.
    write_pairs(dir / "torn", {{999999, 1}}, 5);
    auto source = compact_hash::Source::over({dir / "good", dir / "torn"});
    ASSERT_TRUE(source.ok());
    EXPECT_EQ(error_text(compact_hash::build_mphf(301, std::move(source).value(), 2)),
              "io error: compact-hash: a scratch file is torn");
}

}  // namespace
