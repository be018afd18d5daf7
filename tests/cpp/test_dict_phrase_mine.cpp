#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dict/fsst.hpp"
#include "dict/phrase.hpp"
#include "dict/phrase_mine.hpp"
#include "phrase_testing.hpp"

namespace phrase = quembrel::phrase;
namespace fsst = quembrel::fsst;
using phrase::CandidateMap;
using phrase::Pool;
using phrase::Ranked;
using phrase::Trie;
using phrase_testing::ByteView;
using phrase_testing::view;
using phrase_testing::views;

namespace {

fsst::Table table_of(const std::string& single_bytes) {
    fsst::Table t;
    for (char c : single_bytes) {
        t.symbols.push_back(static_cast<std::uint8_t>(c));
        t.lengths.push_back(1);
    }
    return t;
}

// Candidate bytes -> score over the maps of one round.
std::map<std::string, std::uint64_t> scores_of(const std::vector<CandidateMap>& maps) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& m : maps) {
        for (const auto& c : m.entries()) {
            EXPECT_EQ(c.fp, phrase::fingerprint(ByteView(c.bytes, c.len)));
            out[std::string(reinterpret_cast<const char*>(c.bytes), c.len)] += c.score;
        }
    }
    return out;
}

std::map<std::string, std::uint64_t> counted(const std::vector<std::string>& samples, const fsst::Table& table,
                                             const std::vector<std::string>& phrases, std::size_t q = 1,
                                             std::size_t cap = 262144) {
    const std::vector<Pool> pools = {Pool{views(samples), &table}};
    const Trie trie = Trie::of(phrases);
    std::vector<CandidateMap> maps(q);
    phrase::round(pools, trie.rows, static_cast<std::uint32_t>(phrases.size()), cap, maps);
    for (std::size_t i = 0; i < q; ++i) {
        for (const auto& c : maps[i].entries()) EXPECT_EQ(phrase::partition_of(c.fp, q), i);
    }
    return scores_of(maps);
}

Ranked ranked(std::uint64_t score, const std::string& s) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < s.size() ? std::uint8_t(s[i]) : 0);
    return Ranked{score, prefix, reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<std::uint32_t>(s.size())};
}

// Per-shard samples and tables cut from a key set, as a build would draw them.
struct Shards {
    std::vector<std::string> suffixes;
    std::vector<std::vector<ByteView>> samples;
    std::vector<fsst::Table> tables;
};

Shards shards_of(const std::vector<std::string>& keys, std::size_t per_shard, bool whole_keys) {
    Shards s;
    s.suffixes = whole_keys ? keys : phrase_testing::suffixes(keys);
    for (std::size_t at = 0; at < s.suffixes.size(); at += per_shard) {
        std::vector<ByteView> list;
        for (std::size_t i = at; i < std::min(s.suffixes.size(), at + per_shard); ++i) list.push_back(view(s.suffixes[i]));
        s.samples.push_back(list);
    }
    for (const auto& list : s.samples) s.tables.push_back(fsst::Table::train_to(list, 255));
    return s;
}

}  // namespace

TEST(PhraseMine, FingerprintFollowsItsFormula) {
    // The empty string: h1 and h2 are their seeds and the length is 0.
    const std::uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x9e3779b97f4a7c15ull;
    EXPECT_EQ(phrase::fingerprint({}), (h1 ^ ((h2 << 32) | (h2 >> 32))) * 0x9e3779b97f4a7c15ull);
    const std::uint8_t a = 'a';
    const std::uint64_t a1 = (h1 ^ a) * 0x100000001b3ull;
    const std::uint64_t a2 = (((h2 << 5) | (h2 >> 59)) ^ a) * 0x517cc1b727220a95ull;
    EXPECT_EQ(phrase::fingerprint(ByteView(&a, 1)), (a1 ^ 1 ^ ((a2 << 32) | (a2 >> 32))) * 0x9e3779b97f4a7c15ull);
    EXPECT_EQ(phrase::partition_of(~0ull, 3), 2u);
    EXPECT_EQ(phrase::partition_of(0xFFFFFFFFull, 3), 0u);
}

TEST(PhraseMine, RoundScoresRunsByTheBytesTheyWouldSave) {
    // Three escapes (2 bytes each) as one 3-byte phrase save 4; pairs of
    // tokens cover only 2 bytes and single escapes are no phrase.
    EXPECT_EQ(counted({"abc"}, fsst::Table{}, {}), (std::map<std::string, std::uint64_t>{{"abc", 4}}));
    // Three one-byte codes save 1; two save nothing.
    EXPECT_EQ(counted({"abc", "abc"}, table_of("abc"), {}), (std::map<std::string, std::uint64_t>{{"abc", 2}}));
    EXPECT_EQ(counted({"ab", "ab"}, table_of("ab"), {}), (std::map<std::string, std::uint64_t>{}));
    // A phrase alone saves its own price without phrases (8 escaped bytes)
    // less its reference; joined with the escape after it, 4 - 2.
    EXPECT_EQ(counted({"abcdx"}, fsst::Table{}, {"abcd"}),
              (std::map<std::string, std::uint64_t>{{"abcd", 6}, {"abcdx", 2}}));
    // A phrase that four one-byte codes would cost saves 4 - 2.
    EXPECT_EQ(counted({"abcd"}, table_of("abcd"), {"abcd"}), (std::map<std::string, std::uint64_t>{{"abcd", 2}}));
    // Runs stop before passing 32 bytes: three 16-byte phrases pair up only.
    const std::string p16(16, 'q');
    const auto long_runs = counted({p16 + p16 + p16}, fsst::Table{}, {p16});
    EXPECT_EQ(long_runs, (std::map<std::string, std::uint64_t>{{p16, 3 * 30}, {p16 + p16, 2 * 2}}));
}

TEST(PhraseMine, RoundCountsTheSameInEveryNumberOfPartitions) {
    const auto samples = phrase_testing::suffixes(phrase_testing::urls(2000, 51));
    const fsst::Table table = fsst::Table::train_to(views(samples), 255);
    const std::vector<std::string> phrases = {"https://", "example", "/products/", "category"};
    const auto one = counted(samples, table, phrases, 1);
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(counted(samples, table, phrases, 3), one);
    EXPECT_EQ(counted(samples, table, phrases, 8), one);
    for (const auto& [bytes, score] : one) {
        EXPECT_GE(bytes.size(), 3u);
        EXPECT_LE(bytes.size(), 32u);
    }
    // Pruning goes over the union of the partitions, so it agrees too.
    const auto pruned = counted(samples, table, phrases, 1, 500);
    EXPECT_LE(pruned.size(), 500u);
    EXPECT_EQ(counted(samples, table, phrases, 5, 500), pruned);
}

TEST(PhraseMine, PruningDropsEveryCandidateAtOrBelowTheMedian) {
    // After the fifth sample three candidates exceed the cap of 2: the score
    // at position 1 of (4, 4, 12) is 4, so only "xyz" stays.
    EXPECT_EQ(counted({"xyz", "xyz", "xyz", "abc", "def"}, fsst::Table{}, {}, 2, 2),
              (std::map<std::string, std::uint64_t>{{"xyz", 12}}));
    EXPECT_EQ(counted({"xyz", "xyz", "xyz", "abc"}, fsst::Table{}, {}, 2, 2),
              (std::map<std::string, std::uint64_t>{{"xyz", 12}, {"abc", 4}}));
}

TEST(PhraseMine, RankIsScoreDescendingThenBytes) {
    const std::string a = "abcdefghij", b = "abcdefgh", c = "abcdefghik", d = "b", e = "a";
    std::vector<Ranked> v = {ranked(5, c), ranked(5, a), ranked(9, d), ranked(5, b), ranked(1, e)};
    std::sort(v.begin(), v.end(), phrase::rank);
    std::vector<std::string> order;
    for (const auto& r : v) order.emplace_back(reinterpret_cast<const char*>(r.bytes), r.len);
    EXPECT_EQ(order, (std::vector<std::string>{d, b, a, c, e}));
    // A prefix of eight zero-padded bytes ties a shorter string with one that
    // continues with a zero byte; the proper prefix still comes first.
    const std::string z(std::string("ab") + '\0');
    EXPECT_TRUE(phrase::rank(ranked(3, "ab"), ranked(3, z)));
    EXPECT_FALSE(phrase::rank(ranked(3, z), ranked(3, "ab")));
}

TEST(PhraseMine, MergeSumsPartitionsAndKeepsTheBest) {
    const std::vector<std::string> s = {"one", "two", "three", "four"};
    auto fp = [&](int i) { return phrase::fingerprint(view(s[i])); };
    auto bytes = [&](int i) { return reinterpret_cast<const std::uint8_t*>(s[i].data()); };
    std::vector<CandidateMap> maps(3);
    maps[0].add(fp(0), 5, bytes(0), 3);
    maps[1].add(fp(0), 4, bytes(0), 3);
    maps[1].add(fp(1), 8, bytes(1), 3);
    maps[2].add(fp(2), 2, bytes(2), 5);
    maps[2].add(fp(3), 7, bytes(3), 4);
    std::vector<CandidateMap> copy = maps;
    auto all = phrase::merge(std::move(copy), 10);
    std::sort(all.begin(), all.end(), phrase::rank);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].score, 9u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(all[0].bytes), all[0].len), "one");
    EXPECT_EQ(all[3].score, 2u);
    auto best = phrase::merge(std::move(maps), 2);
    std::sort(best.begin(), best.end(), phrase::rank);
    ASSERT_EQ(best.size(), 2u);
    EXPECT_EQ(best[0].score, 9u);
    EXPECT_EQ(best[1].score, 8u);
    EXPECT_TRUE(phrase::merge({}, 5).empty());
}

TEST(PhraseMine, NothingToMineGivesNoPhrases) {
    const std::vector<std::vector<ByteView>> none;
    const std::vector<fsst::Table> no_tables;
    EXPECT_TRUE(phrase::mine(none, no_tables, 100000, 4096, 4).empty());
    const std::vector<std::vector<ByteView>> empty_lists(3);
    const std::vector<fsst::Table> tables(3);
    EXPECT_TRUE(phrase::mine(empty_lists, tables, 100000, 4096, 4).empty());
    // Samples but no table for their shard: no pool.
    const std::vector<std::string> keys = phrase_testing::urls(100, 61);
    const std::vector<std::vector<ByteView>> lists = {views(keys)};
    EXPECT_TRUE(phrase::mine(lists, no_tables, 100000, 4096, 1).empty());
    // Random bytes share no fragments worth a phrase.
    std::mt19937_64 rng(62);
    std::vector<std::string> noise(3000);
    for (auto& k : noise) {
        k.resize(4 + rng() % 12);
        for (char& ch : k) ch = static_cast<char>(rng());
    }
    const std::vector<std::vector<ByteView>> noisy = {views(noise)};
    const std::vector<fsst::Table> noisy_table = {fsst::Table::train_to(noisy[0], 255)};
    EXPECT_TRUE(phrase::mine(noisy, noisy_table, 3000, 4096, 2).empty());
}

TEST(PhraseMine, KeepRuleNeedsScoreTimesScaleAboveSixPerByteAndEighteen) {
    // k samples "abc" under the empty table: the candidate "abc" scores 4 per
    // sample in every round (three escapes, then one phrase of 6 bytes'
    // escapes), and a 3-byte phrase needs score x scale > 36.
    auto mined = [](std::size_t k, std::uint64_t n) {
        const std::vector<std::string> texts(k, "abc");
        const std::vector<std::vector<ByteView>> lists = {views(texts)};
        const std::vector<fsst::Table> tables(1);
        return phrase::mine(lists, tables, n, 4096, 1);
    };
    EXPECT_TRUE(mined(9, 9).empty());                                  // 36 x 1
    EXPECT_EQ(mined(10, 10), (std::vector<std::string>{"abc"}));       // 40 x 1
    EXPECT_TRUE(mined(4, 8).empty());                                  // 16 x 2
    EXPECT_EQ(mined(5, 10), (std::vector<std::string>{"abc"}));        // 20 x 2
    EXPECT_EQ(mined(10, 10 * 1000).size(), 1u);
}

TEST(PhraseMine, MinedPhrasesDoNotDependOnTheThreadCount) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        std::size_t per_shard;
        std::uint64_t budget;
        bool whole_keys;
    };
    const std::vector<Case> cases = {
        // 40 pools in 14 chunks of 3, with a pilot (more than 6,250 samples);
        // whole URLs as samples, as a build with every key sampled.
        {"urls", phrase_testing::urls(40000, 71), 1000, 4096, true},
        // Few pools of suffixes, no pilot, a budget below what they offer.
        {"paths", phrase_testing::paths(6000, 72), 2500, 40, false},
    };
    for (const auto& c : cases) {
        const Shards s = shards_of(c.keys, c.per_shard, c.whole_keys);
        const std::uint64_t n = c.keys.size() * 4;
        const auto one = phrase::mine(s.samples, s.tables, n, c.budget, 1);
        EXPECT_FALSE(one.empty()) << c.name;
        EXPECT_LE(one.size(), c.budget) << c.name;
        for (const auto& p : one) {
            EXPECT_GE(p.size(), 3u) << c.name;
            EXPECT_LE(p.size(), 32u) << c.name;
        }
        EXPECT_EQ(phrase::mine(s.samples, s.tables, n, c.budget, 2), one) << c.name;
        EXPECT_EQ(phrase::mine(s.samples, s.tables, n, c.budget, 8), one) << c.name;
        // The phrases pay where they were mined.
        std::vector<Pool> pools;
        for (std::size_t i = 0; i < s.samples.size(); ++i) pools.push_back(Pool{s.samples[i], &s.tables[i]});
        EXPECT_TRUE(phrase::worth(pools, one)) << c.name;
    }
}

TEST(PhraseMine, WorthRefusesPhrasesThatDoNotOccur) {
    const auto samples = phrase_testing::suffixes(phrase_testing::urls(3000, 81));
    const fsst::Table table = fsst::Table::train_to(views(samples), 255);
    const std::vector<Pool> pools = {Pool{views(samples), &table}};
    EXPECT_FALSE(phrase::worth(pools, std::vector<std::string>{"zqzqzq", "qzqzqz"}));
    EXPECT_FALSE(phrase::worth(pools, std::vector<std::string>{}));
    EXPECT_FALSE(phrase::worth({}, std::vector<std::string>{"abc"}));
}
