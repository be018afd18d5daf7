#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dict/paircode.hpp"
#include "dict/varint.hpp"

using quembrel::dict_index::bit_length;
using quembrel::dict_index::ByteView;
using quembrel::dict_index::varint_len;
using quembrel::paircode::Code;
using quembrel::paircode::Fit;
using quembrel::paircode::Pair;
using quembrel::paircode::Scratch;
using Bytes = std::vector<std::uint8_t>;
using Pairs = std::vector<Pair>;

namespace {

std::pair<Code, std::uint64_t> choose(const std::vector<Pairs>& runs) {
    std::vector<std::span<const Pair>> spans(runs.begin(), runs.end());
    return Code::choose_cost(spans);
}

Bytes bytes_of(const Code& c) {
    Bytes out;
    c.write_to(out);
    return out;
}

// The cost of a run at widths (s, u), straight from the definition.
std::uint64_t brute_cost(const Pairs& run, unsigned s, unsigned u) {
    std::uint64_t smin = ~0ull, umin = ~0ull;
    for (auto p : run) smin = std::min(smin, p.shared), umin = std::min(umin, p.units);
    std::uint64_t cost = (run.size() * (s + u) + 7) / 8;
    for (auto p : run) {
        const std::uint64_t ds = p.shared - smin, du = p.units - umin;
        const bool fits = bit_length(ds) <= s && bit_length(du) <= u;
        const bool reserved = ds == (1ull << s) - 1 && du == (1ull << u) - 1;
        if (!fits || reserved) cost += varint_len(p.shared) + varint_len(p.units);
    }
    return cost;
}

}  // namespace

TEST(PairCodeFit, ChoosesTheCheapestWidthsLikeTheDefinition) {
    std::mt19937_64 rng(3);
    Scratch scratch;
    for (int round = 0; round < 2000; ++round) {
        Pairs run(1 + rng() % 40);
        const unsigned sbits = rng() % 20, ubits = rng() % 20;
        const std::uint64_t sbase = rng() % 1000, ubase = rng() % 50;
        for (auto& p : run) {
            p.shared = sbase + (rng() & ((1ull << (rng() % (sbits + 1))) - 1));
            p.units = ubase + (rng() & ((1ull << (rng() % (ubits + 1))) - 1));
        }
        const Fit f = quembrel::paircode::fit_run(run, scratch);
        unsigned ws = 0, wu = 0;
        for (auto p : run) {
            ws = std::max(ws, std::min(16u, bit_length(p.shared - f.smin)));
            wu = std::max(wu, std::min(16u, bit_length(p.units - f.umin)));
        }
        std::uint64_t best = ~0ull;
        unsigned bs = 0, bu = 0;
        for (unsigned s = 0; s <= std::min(ws, 14u) + 1; ++s)
            for (unsigned u = 0; u <= std::min(wu, 14u) + 1; ++u)
                if (brute_cost(run, s, u) < best) best = brute_cost(run, s, u), bs = s, bu = u;
        ASSERT_EQ(f.sw, bs) << round;
        ASSERT_EQ(f.lw, bu) << round;
        ASSERT_EQ(f.escape_bytes + (run.size() * (f.sw + f.lw) + 7) / 8, best) << round;
        ASSERT_EQ(f.n, run.size());
    }
}

TEST(PairCodeFit, OnePairTakesOneLengthBit) {
    Scratch scratch;
    const Fit f = quembrel::paircode::fit_run(Pairs{{5, 7}}, scratch);
    EXPECT_EQ(f.smin, 5u);
    EXPECT_EQ(f.umin, 7u);
    EXPECT_EQ(f.sw, 0u);  // (0, 1) and (1, 0) both cost a byte: the smaller shared width wins
    EXPECT_EQ(f.lw, 1u);
    EXPECT_EQ(f.escape_bytes, 0u);
}

TEST(PairCodeChoose, HandCasesWhoseAnswerIsFixed) {
    // No pairs: the all-zero fit code at no cost, seven zero bytes.
    auto [none, none_cost] = choose({{}, {}});
    EXPECT_FALSE(none.is_table());
    EXPECT_EQ(none_cost, 0u);
    EXPECT_EQ(bytes_of(none), Bytes(7, 0));

    // One pair (0, 0): fit 4 + 1 + 1 + 1 = 7, table 4 + 2 - 2 + 2 + 1 = 7: the fit code wins the tie.
    auto [tie, tie_cost] = choose({{{0, 0}}});
    EXPECT_FALSE(tie.is_table());
    EXPECT_EQ(tie_cost, 7u);
    EXPECT_EQ(tie.wl0, 1);
    EXPECT_EQ(bytes_of(tie), (Bytes{0, 0, 0, 0x01, 0, 0, 0}));

    // Shared bases 2^32 apart: no fit code. X = (0, 1) ten times, Y = (1, 2)
    // once, Z escapes always: bits 1 (cost 16) holds X alone.
    const Pair x{0, 1}, y{1, 2}, z{(1ull << 32) + 5, 3};
    std::vector<Pairs> runs = {Pairs(10, x), Pairs{y}, Pairs{z}};
    auto [t1, c1] = choose(runs);
    ASSERT_TRUE(t1.is_table());
    EXPECT_EQ(t1.bits, 1);
    EXPECT_EQ(t1.pairs, (std::vector<std::uint16_t>{0x0001}));
    EXPECT_EQ(c1, 16u);
    // Ten of each: bits 2 (cost 20) holds both, equal savings by shared.
    runs = {Pairs(10, y), Pairs(10, x), Pairs{z}};
    auto [t2, c2] = choose(runs);
    ASSERT_TRUE(t2.is_table());
    EXPECT_EQ(t2.bits, 2);
    EXPECT_EQ(t2.pairs, (std::vector<std::uint16_t>{0x0001, 0x0102}));
    EXPECT_EQ(c2, 20u);

    // A pair of 256 or more is never in a table.
    runs = {Pairs(30, Pair{300, 4}), Pairs{{(1ull << 32) + 300, 3}}};
    auto [t3, c3] = choose(runs);
    ASSERT_TRUE(t3.is_table());
    EXPECT_TRUE(t3.pairs.empty());
    EXPECT_EQ(c3, 4 + 30 * 3 + 6 + 4u);  // every pair escapes; 31 one-bit headers

    // Four run fields of 57 bits: no fit code. Bases of 2^28 apart (m = 29),
    // lengths 2^27 apart (l = 28): R = 57.
    // Fifty big pairs would escape at 8 bytes each in a table, so only the
    // missing fit code makes the table win.
    runs = {Pairs{{0, 0}}, Pairs(50, Pair{(1ull << 28) + 1, (1ull << 27) + 1})};
    auto [t4, c4] = choose(runs);
    EXPECT_TRUE(t4.is_table());
    runs = {Pairs{{0, 0}}, Pairs(50, Pair{(1ull << 27) + 1, (1ull << 27) + 1})};  // R = 56 keeps the fit code
    auto [f5, c5] = choose(runs);
    EXPECT_FALSE(f5.is_table());
    EXPECT_EQ(f5.header_bits(), 56u);
}

TEST(PairCodeChoose, FitCostCountsEveryRun) {
    // Runs with different bases: the code carries the least base, each run
    // header R bits for the differences.
    std::vector<Pairs> runs = {Pairs{{3, 10}, {4, 11}}, Pairs{{40, 12}, {41, 14}, {47, 12}}, Pairs{}};
    auto [c, cost] = choose(runs);
    ASSERT_FALSE(c.is_table());
    EXPECT_EQ(c.sb0, 3u);
    EXPECT_EQ(c.lb0, 10u);
    Scratch s;
    const Fit a = quembrel::paircode::fit_run(runs[0], s), b = quembrel::paircode::fit_run(runs[1], s);
    EXPECT_EQ(c.m, bit_length(40 - 3));
    EXPECT_EQ(c.l, bit_length(12 - 10));
    EXPECT_EQ(c.ws0, std::min(a.sw, b.sw));
    const unsigned r = c.header_bits();
    EXPECT_EQ(cost, 4 + 1 + 1 + a.escape_bytes + (2 * (a.sw + a.lw) + r + 7) / 8 + b.escape_bytes +
                        (3 * (b.sw + b.lw) + r + 7) / 8);
}

TEST(PairCodeRead, RoundTripsBothKindsAndReturnsTheRest) {
    Code fit;
    fit.sb0 = 300, fit.lb0 = 5, fit.ws0 = 3, fit.wl0 = 15, fit.m = 32, fit.l = 20, fit.x = 2, fit.y = 2;
    Code table;
    table.kind = Code::Kind::Table;
    table.bits = 3;
    table.pairs = {0x0102, 0xFFFF, 0};
    Bytes both = bytes_of(fit);
    EXPECT_EQ(both.size(), fit.byte_len());
    EXPECT_EQ(both, (Bytes{0, 0xAC, 0x02, 5, 0x3F, 32, 20, 0x22}));
    const Bytes tb = bytes_of(table);
    EXPECT_EQ(tb, (Bytes{1, 3, 3, 0, 0x02, 0x01, 0xFF, 0xFF, 0, 0}));
    EXPECT_EQ(tb.size(), table.byte_len());
    both.insert(both.end(), tb.begin(), tb.end());
    auto first = Code::read(both);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, fit);
    auto second = Code::read(first->second);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, table);
    EXPECT_TRUE(second->second.empty());
    // Every cut of the pair reads one code at most, never past the end.
    for (std::size_t len = 0; len < both.size(); ++len) {
        auto a = Code::read(ByteView(both.data(), len));
        if (len < 8) {
            EXPECT_FALSE(a) << len;
        } else {
            ASSERT_TRUE(a) << len;
            EXPECT_FALSE(Code::read(a->second)) << len;
        }
    }
}

TEST(PairCodeRead, RefusesHostileBytes) {
    const Bytes refused[] = {
        {},
        {2},                                  // tag
        {0},                                  // fit without bases
        {0, 0x80},                            // cut varint
        {0, 0, 0, 0, 0, 0},                   // three of four field bytes
        {0, 0, 0, 0, 33, 0, 0},               // m = 33
        {0, 0, 0, 0, 0, 33, 0},               // l = 33
        {0, 0, 0, 0, 32, 20, 0x23},           // 32 + 20 + 2 + 3 = 57
        {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0},  // overlong base
        {1, 0, 0, 0},                         // bits 0
        {1, 11, 0, 0},                        // bits 11
        {1, 2, 4, 0, 1, 0, 2, 0, 3, 0, 4, 0}, // count 2^bits
        {1, 2, 2, 0, 1, 0},                   // cut short
        {1, 2, 0},                            // header cut short
    };
    for (const Bytes& b : refused) EXPECT_FALSE(Code::read(b)) << b.size();
    EXPECT_TRUE(Code::read(Bytes{0, 0, 0, 0, 32, 20, 0x22}));
    EXPECT_TRUE(Code::read(Bytes{1, 1, 1, 0, 7, 7}));  // bits 1 holds one pair
}

TEST(PairCodeTailWord, ReadsPaddedWords) {
    const Bytes b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(quembrel::paircode::tail_word(b, 10), 0u);
    EXPECT_EQ(quembrel::paircode::tail_word(b, 99), 0u);
    EXPECT_EQ(quembrel::paircode::tail_word(b, 7), 0x0A0908u);
    EXPECT_EQ(quembrel::paircode::tail_word(b, 0), 0x0807060504030201u);
}
