// StringIndex queries against a sorted-list oracle: prefix and subsequence
// scans, dictionary matching (common and longest prefixes, occurrences by
// character position), the first-character table, and the ordered queries,
// over random and word-shaped corpora with non-ASCII keys.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "string_index/string_index.hpp"
#include "storage/utf8.hpp"

namespace {

using quembrel::StringIndex;
using KeyId = quembrel::string_index::KeyId;
using Occ = StringIndex::Occurrence;
namespace utf8 = quembrel::utf8;

// keys is the oracle: because it is sorted and distinct, a key's position is its expected id.
struct Corpus {
    std::vector<std::string> keys;  // sorted, distinct
    StringIndex index;
};

// The index is built from the raw list, unsorted and with repeats. The copy is then sorted and
// deduplicated so that positions match the index's ids.
Corpus corpus_of(std::vector<std::string> keys) {
    StringIndex index = StringIndex::build(keys).value();
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return {std::move(keys), std::move(index)};
}

// Keys over a small alphabet of 1- to 4-byte characters, so that prefixes,
// shared lead bytes and repeats are common.
std::string random_text(std::mt19937_64& rng, std::size_t max_chars) {
    // "\x7f", "߿" and "ࠀ" sit at the upper and lower edges of the one-, two- and three-byte UTF-8
    // encodings, and "é", "è" and "ã" share a lead byte.
    static const char* const alphabet[] = {"a", "b", "c", "é", "è", "ã", "東", "京", "😀", "\x7f", "߿", "ࠀ"};
    std::string s;
    // n ranges over 0..max_chars inclusive, so empty keys and repeats occur.
    const std::size_t n = rng() % (max_chars + 1);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % std::size(alphabet)];
    return s;
}

std::vector<Corpus> corpora() {
    std::vector<Corpus> out;
    out.push_back(corpus_of({}));
    out.push_back(corpus_of({""}));
    out.push_back(corpus_of({"", "a", "ab", "abc", "b", "café", "cafè", "東京", "😀x", "ã", "ãé", "é"}));
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        std::mt19937_64 rng(seed);
        std::vector<std::string> keys;
        // 400 draws per seed; after deduplication the corpus is smaller.
        for (int i = 0; i < 400; ++i) keys.push_back(random_text(rng, 5));
        out.push_back(corpus_of(std::move(keys)));
    }
    std::vector<std::string> words;  // word-shaped: stems with endings
    for (const char* stem : {"run", "jump", "über", "naïve", "école", "read"}) {
        // Six stems times seven endings give 42 keys, many of them prefixes of one another.
        for (const char* end : {"", "s", "ed", "ing", "er", "ers", "ness"}) words.push_back(std::string(stem) + end);
    }
    out.push_back(corpus_of(std::move(words)));
    return out;
}

// Pairs each kept key with its position, which is its rank because keys is sorted and distinct.
std::vector<KeyId> pairs_where(const std::vector<std::string>& keys, auto keep) {
    std::vector<KeyId> out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keep(keys[i])) out.emplace_back(keys[i], i);
    }
    return out;
}

// A limit of nullopt takes every remaining pair from the walk.
std::vector<KeyId> all(auto walk) { return quembrel::string_index::take(walk, std::nullopt); }

// Whether the characters of q occur in k in order.
bool is_subsequence(const std::string& q, const std::string& k) {
    const auto qc = utf8::decode_lossy(q);
    const auto kc = utf8::decode_lossy(k);
    std::size_t i = 0;
    // Greedy matching is enough. For q "ac" and k "abc", 'a' matches, 'b' is skipped, 'c' matches,
    // and i ends at 2.
    for (const char32_t c : kc) {
        if (i < qc.size() && qc[i] == c) ++i;
    }
    return i == qc.size();
}

// Probes: every key, every key's prefixes and extensions, and random texts.
std::vector<std::string> probes_of(const Corpus& c, std::mt19937_64& rng) {
    // "\xff" is never valid UTF-8 and sorts above every valid key.
    std::vector<std::string> out = {"", "\xff", "a", "z", "é"};
    // Every seventh key, with one extra character and with its last character removed.
    for (std::size_t i = 0; i < c.keys.size(); i += 7) {
        const std::string& k = c.keys[i];
        out.push_back(k);
        out.push_back(k + "a");
        const auto chars = utf8::decode_lossy(k);
        std::string p;
        // Drops the last character rather than the last byte, so the prefix stays valid UTF-8.
        for (std::size_t j = 0; j + 1 < chars.size(); ++j) utf8::append(p, chars[j]);
        out.push_back(p);
    }
    for (int i = 0; i < 60; ++i) out.push_back(random_text(rng, 4));
    return out;
}

TEST(StringIndexQueries, PrefixAndSubsequenceMatchTheOracle) {
    std::mt19937_64 rng(7);
    for (const Corpus& c : corpora()) {
        for (const std::string& p : probes_of(c, rng)) {
            // Byte-wise starts_with in key order, which matches a character-wise prefix because
            // both strings are valid UTF-8.
            EXPECT_EQ(all(c.index.prefix_iter(p)), pairs_where(c.keys, [&](const std::string& k) { return k.starts_with(p); }))
                << p;
            EXPECT_EQ(all(c.index.subsequence_iter(p)), pairs_where(c.keys, [&](const std::string& k) { return is_subsequence(p, k); }))
                << p;
        }
    }
}

TEST(StringIndexQueries, ScansStopAtTheirLimit) {
    const Corpus c = corpus_of({"app", "apple", "apply", "banana"});
    // A single walk is shared by both takes, so the second take continues after "app".
    auto walk = c.index.prefix_iter(std::string_view("app"));
    EXPECT_EQ(quembrel::string_index::take(walk, 1), (std::vector<KeyId>{{"app", 0}}));
    // Asks for 5 pairs, but only 2 remain.
    EXPECT_EQ(quembrel::string_index::take(walk, 5), (std::vector<KeyId>{{"apple", 1}, {"apply", 2}}));
    auto none = c.index.subsequence_iter(std::string_view(""));
    // A limit of 0 yields nothing, even though the empty query matches every key.
    EXPECT_TRUE(quembrel::string_index::take(none, 0).empty());
    const Corpus s = corpus_of({"ã", "ãé", "é"});
    // "ã" shares its lead byte with "é", but it is not returned.
    EXPECT_EQ(all(s.index.subsequence_iter(std::string_view("é"))), (std::vector<KeyId>{{"ãé", 1}, {"é", 2}}));
}

// For each start character s, extends the piece one character at a time and looks it up. Results
// are ordered by start, then end, counted in characters with an exclusive end.
std::vector<Occ> occurrences_oracle(const std::vector<std::string>& keys, const std::string& text) {
    const auto chars = utf8::decode_lossy(text);
    std::vector<Occ> out;
    for (std::size_t s = 0; s < chars.size(); ++s) {
        std::string piece;
        for (std::size_t e = s; e < chars.size(); ++e) {
            utf8::append(piece, chars[e]);
            const auto it = std::lower_bound(keys.begin(), keys.end(), piece);
            if (it != keys.end() && *it == piece) out.push_back({s, e + 1, static_cast<std::uint64_t>(it - keys.begin())});
        }
    }
    return out;
}

TEST(StringIndexQueries, DictionaryMatchingMatchesTheOracle) {
    std::mt19937_64 rng(11);
    for (const Corpus& c : corpora()) {
        for (const std::string& q : probes_of(c, rng)) {
            const auto chars = utf8::decode_lossy(q);
            std::vector<KeyId> expected;
            std::string p;
            // j runs to chars.size() inclusive, so both the empty prefix and the whole query are
            // looked up, each before p grows.
            for (std::size_t j = 0; j <= chars.size(); ++j) {
                const auto it = std::lower_bound(c.keys.begin(), c.keys.end(), p);
                if (it != c.keys.end() && *it == p) expected.emplace_back(p, it - c.keys.begin());
                if (j < chars.size()) utf8::append(p, chars[j]);
            }
            // Every key that is a prefix of q, shortest first.
            EXPECT_EQ(c.index.common_prefix(q), expected) << q;
            const auto longest = c.index.longest_prefix(q);
            // The longest such prefix is the last entry of expected.
            if (expected.empty()) EXPECT_FALSE(longest) << q;
            else EXPECT_EQ(longest, expected.back()) << q;
        }
        for (int i = 0; i < 40; ++i) {
            const std::string text = random_text(rng, 30);
            EXPECT_EQ(c.index.occurrences(text), occurrences_oracle(c.keys, text)) << text;
        }
    }
}

TEST(StringIndexQueries, MatchingWorkedCases) {
    const Corpus e = corpus_of({"é", "éa"});
    // Positions count characters, not bytes: "é" spans chars 1 to 2 even though it occupies bytes
    // 1 to 3.
    EXPECT_EQ(e.index.occurrences("xéa"), (std::vector<Occ>{{1, 2, 0}, {1, 3, 1}}));
    const Corpus aa = corpus_of({"aa"});
    // Overlapping matches are both reported: "aa" at 0 to 2 and again at 1 to 3.
    EXPECT_EQ(aa.index.occurrences("aaa"), (std::vector<Occ>{{0, 2, 0}, {1, 3, 0}}));
    const Corpus only_empty = corpus_of({""});
    // The empty key is a prefix of any text.
    EXPECT_EQ(only_empty.index.common_prefix("xyz"), (std::vector<KeyId>{{"", 0}}));
    // The empty key never counts as an occurrence, just as the oracle only looks up pieces of at
    // least one character.
    EXPECT_TRUE(only_empty.index.occurrences("xyz").empty());
    const Corpus none = corpus_of({});
    EXPECT_TRUE(none.index.common_prefix("x").empty());
    // The table exists even for an index with no keys.
    ASSERT_TRUE(none.index.first_chars());
    EXPECT_TRUE(none.index.first_chars()->targets.empty());
}

TEST(StringIndexQueries, FirstCharTableHoldsEveryFirstCharacterBelowU10000) {
    const Corpus c = corpus_of({"", "a", "ab", "é", "東京", "😀", "\x7f", "߿x", "ࠀ", "\xef\xbf\xbf"});
    const auto& table = c.index.first_chars();
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->root_is_final);
    // "" and the emoji contribute nothing, and "ab" repeats 'a', leaving seven distinct first
    // characters.
    EXPECT_EQ(table->targets.size(), 7u);  // a, é, 東, \x7f, ߿, ࠀ, \uffff; no emoji
    // One word per 64 code points up to U+FFFF: 0xFFFF >> 6 is 1023, plus one gives 1024 words.
    EXPECT_EQ(table->words.size(), (0xFFFFu >> 6) + 1);
    for (const char32_t ch : {U'a', U'é', U'東', U'\x7f', U'߿', U'ࠀ', U'\xffff'}) EXPECT_TRUE(table->find(ch)) << std::uint32_t{ch};
    // U'\0' is absent even though "" is a key; the empty key shows only in root_is_final.
    for (const char32_t ch : {U'b', U'è', U'京', U'\0'}) EXPECT_FALSE(table->find(ch)) << std::uint32_t{ch};
    // The same address on a second call shows the table is kept rather than rebuilt.
    EXPECT_EQ(&table, &c.index.first_chars());  // derived once
}

TEST(StringIndexQueries, OrderedQueriesMatchTheOracle) {
    std::mt19937_64 rng(13);
    for (const Corpus& c : corpora()) {
        const auto probes = probes_of(c, rng);
        for (const std::string& q : probes) {
            const auto ge = std::lower_bound(c.keys.begin(), c.keys.end(), q);
            // Equals keys.size() when q is above every key.
            const std::uint64_t rank = ge - c.keys.begin();
            EXPECT_EQ(c.index.rank_of_first_ge(q), rank);
            const auto succ = c.index.successor(q);
            if (ge == c.keys.end()) EXPECT_FALSE(succ);
            else EXPECT_EQ(succ, (KeyId{*ge, rank}));
            // upper_bound finds the first key greater than q, so the predecessor is the last key
            // not above q.
            const auto le = std::upper_bound(c.keys.begin(), c.keys.end(), q);
            const auto pred = c.index.predecessor(q);
            if (le == c.keys.begin()) EXPECT_FALSE(pred);
            else EXPECT_EQ(pred, (KeyId{*(le - 1), static_cast<std::uint64_t>(le - 1 - c.keys.begin())}));
            const auto [lo, hi] = c.index.prefix_id_range(q);
            const auto with = pairs_where(c.keys, [&](const std::string& k) { return k.starts_with(q); });
            // The id range is half-open and holds exactly the keys starting with q.
            EXPECT_EQ(hi - lo, with.size());
            // lo is checked only when the range is non-empty.
            if (!with.empty()) { EXPECT_EQ(lo, with.front().second); }
        }
        for (std::size_t i = 0; i < probes.size(); i += 3) {
            const std::string& lo = probes[i];
            // Pairs each third probe with another chosen by (i*7+1) % size, so lo can exceed hi
            // and give an empty range.
            const std::string& hi = probes[(i * 7 + 1) % probes.size()];
            const auto in = pairs_where(c.keys, [&](const std::string& k) { return lo <= k && k < hi; });
            EXPECT_EQ(c.index.range(lo, hi, std::nullopt), in);
            EXPECT_EQ(c.index.range_count(lo, hi), in.size());
            const auto limited = c.index.range(lo, hi, 2);
            // A limit of 2 keeps the first two pairs in key order.
            EXPECT_EQ(limited, std::vector<KeyId>(in.begin(), in.begin() + std::min<std::size_t>(2, in.size())));
            EXPECT_TRUE(c.index.range(lo, hi, 0).empty());
        }
    }
}

}  // namespace
