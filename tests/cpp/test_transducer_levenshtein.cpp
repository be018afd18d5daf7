// The Levenshtein automaton and fuzzy search: UTF-8 sequences, state counts
// and limits, and every key within the distance against a brute-force edit
// distance over ASCII and non-ASCII corpora.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transducer/levenshtein.hpp"
#include "storage/utf8.hpp"
#include "transducer_testing.hpp"

namespace {

using namespace transducer_testing;
using quembrel::IndexError;
namespace utf8 = quembrel::utf8;

// Edit distance in scalar values.
std::uint64_t edit_distance(const std::string& a, const std::string& b) {
    const auto x = utf8::decode_lossy(a);
    const auto y = utf8::decode_lossy(b);
    std::vector<std::uint64_t> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::uint64_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::uint64_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[y.size()];
}

Pairs brute_force(const Pairs& pairs, const std::string& query, std::uint32_t d) {
    Pairs out;
    for (const auto& p : pairs) {
        if (edit_distance(p.first, query) <= d) out.push_back(p);
    }
    return out;
}

Pairs fuzzy(const v::Fst& f, const std::string& query, std::uint32_t d,
            std::optional<std::uint64_t> limit = std::nullopt) {
    auto r = v::fuzzy_search(f, query, d, limit);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : Pairs{};
}

TEST(Utf8Sequences, TheWholeScalarRange) {
    using R = v::Utf8Sequences::Range;
    std::vector<std::vector<R>> got;
    v::Utf8Sequences gen(0, 0x10FFFF);
    while (auto s = gen.next()) got.emplace_back(s->view().begin(), s->view().end());
    const std::vector<std::vector<R>> want = {
        {{0x00, 0x7F}},
        {{0xC2, 0xDF}, {0x80, 0xBF}},
        {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}},
        {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}},
        {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}},
        {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}},
        {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
        {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
        {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}},
    };
    EXPECT_EQ(got, want);
}

TEST(Utf8Sequences, EveryScalarOfARangeInExactlyOneSequence) {
    std::mt19937_64 rng(2);
    for (int round = 0; round < 200; ++round) {
        char32_t a = static_cast<char32_t>(rng() % 0x110000), b = static_cast<char32_t>(rng() % 0x110000);
        if (round % 3 == 0) b = a + static_cast<char32_t>(rng() % 3000);
        if (a > b) std::swap(a, b);
        b = std::min<char32_t>(b, 0x10FFFF);
        std::vector<v::Utf8Sequences::Sequence> seqs;
        v::Utf8Sequences gen(a, b);
        while (auto s = gen.next()) seqs.push_back(*s);
        auto hits = [&](char32_t c) {
            std::uint8_t bytes[4];
            const std::size_t n = utf8::encode(c, bytes);
            int count = 0;
            for (const auto& s : seqs) {
                if (s.len != n) continue;
                bool all = true;
                for (std::size_t i = 0; i < n; ++i) all &= bytes[i] >= s.ranges[i].start && bytes[i] <= s.ranges[i].end;
                count += all;
            }
            return count;
        };
        for (int k = 0; k < 50; ++k) {
            const char32_t c = static_cast<char32_t>(rng() % 0x110000);
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            EXPECT_EQ(hits(c), (c >= a && c <= b) ? 1 : 0)
                << std::hex << std::uint32_t{c} << " in " << std::uint32_t{a} << ".." << std::uint32_t{b};
        }
        for (const char32_t c : {a, b}) {
            if (c < 0xD800 || c > 0xDFFF) {
                EXPECT_EQ(hits(c), 1);
            }
        }
    }
}

TEST(LevenshteinAutomaton, StateCountsAndTheStateLimit) {
    // An empty query: one row state per distance 0..d, and 18 intermediate
    // states for the mismatch paths of every row but the last.
    for (std::uint32_t d = 0; d <= 5; ++d) EXPECT_EQ(v::Levenshtein::build("", d).value().state_count(), 19 * d + 1);
    EXPECT_EQ(v::Levenshtein::build("", 526).value().state_count(), 9995u);
    auto over = v::Levenshtein::build("", 527);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().variant(), IndexError::Variant::Automaton);
    EXPECT_EQ(over.error().text(), "automaton error: Levenshtein automaton exceeds size limit of 10000 states");
    // A long query fails at a large distance and builds at a small one.
    const std::string long_query(60, 'q');
    EXPECT_EQ(v::Levenshtein::build(long_query + "abcdefghijklmnopqrstuvwxyz", 40).error().text(),
              "automaton error: Levenshtein automaton exceeds size limit of 10000 states");
    EXPECT_TRUE(v::Levenshtein::build(long_query + "abcdefghijklmnopqrstuvwxyz", 1).ok());
    // "é" at distance 1: three row states with their mismatch paths (18 each
    // for two of them), and one intermediate state per row state for the
    // lead byte 0xC3 that "é" shares with other characters.
    EXPECT_EQ(v::Levenshtein::build("é", 1).value().state_count(), 3 + 1 + 2 * 18 + 3u);
}

TEST(LevenshteinAutomaton, ALongQueryMeetsTheMemoryBudgetQuickly) {
    const std::string query(100'000, 'a');
    auto r = v::Levenshtein::build(query, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().variant(), IndexError::Variant::Automaton);
    EXPECT_EQ(r.error().text(),
              "automaton error: Levenshtein automaton exceeds its memory budget of 268435456 bytes");
    // A query of distinct characters meets it too.
    std::string mixed;
    for (char32_t c = 0x4E00; mixed.size() < 300'000; ++c) utf8::append(mixed, c);
    EXPECT_EQ(v::Levenshtein::build(mixed, 1).error().text(),
              "automaton error: Levenshtein automaton exceeds its memory budget of 268435456 bytes");
}

TEST(FuzzySearch, SmallCases) {
    const v::Fst f = open(build_keys({"a", "ab", "abc", "abcd", "abd", "xabc", "zzz"}));
    const Pairs got = fuzzy(f, "abc", 1);
    std::vector<std::string> keys;
    for (const auto& p : got) keys.push_back(p.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"ab", "abc", "abcd", "abd", "xabc"}));
    EXPECT_EQ(fuzzy(f, "abc", 0), (Pairs{{"abc", 2}}));
    EXPECT_EQ(fuzzy(f, "abq", 0), Pairs{});
    EXPECT_EQ(fuzzy(f, "abc", 1, 2), (Pairs{{"ab", 1}, {"abc", 2}}));
    EXPECT_EQ(fuzzy(f, "abc", 1, 0), Pairs{});
    // limit 0 still builds the automaton and meets its limit.
    EXPECT_FALSE(v::fuzzy_search(f, "", 527, 0).ok());
    // An empty query: every key of at most d characters, the empty key too.
    const v::Fst g = open(build_keys({"", "a", "bc", "def", "日本"}));
    EXPECT_EQ(fuzzy(g, "", 2), (Pairs{{"", 0}, {"a", 1}, {"bc", 2}, {"日本", 4}}));
    EXPECT_EQ(fuzzy(g, "", 0), (Pairs{{"", 0}}));
}

TEST(FuzzySearch, CharactersThatShareLeadingBytes) {
    // "è" and "é" are both 0xC3 followed by one byte.
    EXPECT_EQ(fuzzy(open(build_keys({"è"})), "é", 1), (Pairs{{"è", 0}}));
    EXPECT_EQ(fuzzy(open(build_keys({"cafè", "café", "cafés", "cafe"})), "café", 1),
              (Pairs{{"cafe", 0}, {"cafè", 1}, {"café", 2}, {"cafés", 3}}));
    // Two query characters that share their lead byte both keep their paths.
    const v::Fst f = open(build_keys({"éè", "èé", "éé", "èè", "ê"}));
    EXPECT_EQ(fuzzy(f, "éè", 0), (Pairs{{"éè", 2}}));
    EXPECT_EQ(fuzzy(f, "éè", 1), (Pairs{{"èè", 0}, {"éè", 2}, {"éé", 3}}));
    // Three- and four-byte characters: 日 (E6 97 A5) and 旦 (E6 97 A6), 😀 and 😁.
    EXPECT_EQ(fuzzy(open(build_keys({"旦本", "日本"})), "日本", 1), (Pairs{{"日本", 0}, {"旦本", 1}}));
    EXPECT_EQ(fuzzy(open(build_keys({"😁x", "😀x"})), "😀x", 1), (Pairs{{"😀x", 0}, {"😁x", 1}}));
}

// Keys that differ from a query by a few random character edits.
std::string mutate(const std::string& key, std::mt19937_64& rng, const std::vector<char32_t>& alphabet) {
    auto chars = utf8::decode_lossy(key);
    const int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        const char32_t c = alphabet[rng() % alphabet.size()];
        const std::size_t at = chars.empty() ? 0 : rng() % (chars.size() + 1);
        switch (rng() % 3) {
            case 0: chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(at), c); break;
            case 1:
                if (at < chars.size()) chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            default:
                if (at < chars.size()) chars[at] = c;
                break;
        }
    }
    std::string out;
    for (const char32_t c : chars) utf8::append(out, c);
    return out;
}

void check_against_brute_force(const std::vector<std::string>& keys, std::uint64_t seed, int queries) {
    const Pairs pairs = ranked(keys);
    const v::Fst f = open(build_pairs(pairs));
    std::vector<char32_t> alphabet;
    for (const auto& k : keys) {
        for (const char32_t c : utf8::decode_lossy(k)) alphabet.push_back(c);
    }
    alphabet.push_back(U'é');
    alphabet.push_back(U'è');
    alphabet.push_back(0x4E2D);
    alphabet.push_back(0x1F600);
    std::mt19937_64 rng(seed);
    for (int q = 0; q < queries; ++q) {
        const std::string query = mutate(pairs[rng() % pairs.size()].first, rng, alphabet);
        for (std::uint32_t d = 0; d <= 3; ++d) {
            if (d == 3 && q % 4 != 0) continue;
            auto got = v::fuzzy_search(f, query, d, std::nullopt);
            if (!got.ok()) {
                // Only the automaton's own limits may refuse a query.
                EXPECT_EQ(got.error().variant(), IndexError::Variant::Automaton);
                continue;
            }
            ASSERT_EQ(got.value(), brute_force(pairs, query, d)) << "query '" << query << "' d " << d;
        }
    }
}

TEST(FuzzySearch, EveryKeyWithinTheDistanceOverAscii) {
    check_against_brute_force(word_keys(1500, 1, false), 1, 40);
}

TEST(FuzzySearch, EveryKeyWithinTheDistanceOverNonAscii) {
    check_against_brute_force(word_keys(1500, 2, true), 2, 60);
    // Latin accents, CJK and emoji alone, dense enough that neighbours abound.
    std::vector<std::string> accents, cjk, emoji;
    const std::vector<std::string> latin = {"a", "à", "á", "â", "ä", "e", "è", "é", "ê", "ë", "c", "ç", "n", "ñ"};
    const std::vector<std::string> han = {"日", "旦", "本", "中", "東", "京", "语", "語"};
    const std::vector<std::string> faces = {"😀", "😁", "😂", "👍", "👍🏽", "x"};
    std::mt19937_64 rng(3);
    for (int i = 0; i < 600; ++i) {
        std::string a, c, e;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 5); k < n; ++k) a += latin[rng() % latin.size()];
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) c += han[rng() % han.size()];
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) e += faces[rng() % faces.size()];
        accents.push_back(a);
        cjk.push_back(c);
        emoji.push_back(e);
    }
    check_against_brute_force(accents, 4, 40);
    check_against_brute_force(cjk, 5, 40);
    check_against_brute_force(emoji, 6, 40);
}

}  // namespace
