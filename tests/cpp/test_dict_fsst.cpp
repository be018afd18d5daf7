#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dict/fsst.hpp"
#include "dict_test_inputs.hpp"

using quembrel::dict_index::as_bytes;
using quembrel::dict_index::ByteView;
using quembrel::fsst::Table;
using Bytes = std::vector<std::uint8_t>;
using dict_test::table_of;

namespace {

Bytes encode(const Table& t, std::string_view text) {
    Bytes out;
    t.encoder().encode(as_bytes(text), out);
    return out;
}

Bytes serialised(const Table& t) {
    Bytes out;
    t.write_to(out);
    return out;
}

}  // namespace

TEST(FsstTable, ReadsOnlyExactSerialisedForms) {
    auto empty = Table::from_bytes(Bytes{0});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count(), 0u);
    const Bytes refused[] = {
        {},                    // nothing
        {0, 0},                // trailing byte
        {1, 0, 'a'},           // length 0
        {1, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9},  // length 9
        {2, 1},                // fewer lengths than the count
        {2, 1, 1, 'a'},        // symbol bytes run out
        {1, 2, 'a', 'b', 'c'}, // bytes left after the last symbol
    };
    for (const Bytes& b : refused) EXPECT_FALSE(Table::from_bytes(b)) << b.size();

    const Table t = table_of({"a", "ab", "xyz", "12345678"});
    const Bytes form = serialised(t);
    EXPECT_EQ(form, (Bytes{4, 1, 2, 3, 8, 'a', 'a', 'b', 'x', 'y', 'z', '1', '2', '3', '4', '5', '6', '7', '8'}));
    EXPECT_EQ(form.size(), t.byte_len());
    auto back = Table::from_bytes(form);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
}

TEST(FsstTable, EveryTruncationOfATrainedTableIsRefused) {
    const auto keys = dict_test::keys_of(dict_test::Shape::Urls, 2000, 3);
    const auto views = dict_test::views_of(keys);
    const Table t = Table::train_to(views, 255);
    ASSERT_GT(t.count(), 100u);
    const Bytes form = serialised(t);
    for (std::size_t len = 0; len < form.size(); ++len)
        EXPECT_FALSE(Table::from_bytes(ByteView(form.data(), len))) << len;
    auto back = Table::from_bytes(form);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
}

TEST(FsstEncoder, FollowsTheOneCodingRule) {
    struct Case {
        const char* name;
        Table table;
        std::string text;
        Bytes codes;
    };
    const std::string ff(1, '\xFF');
    const Case cases[] = {
        // The two-byte symbol wins over the one-byte symbol, whatever their order.
        {"two-byte wins", table_of({"a", "ab"}), "ab", {1}},
        {"two-byte wins, listed first", table_of({"ab", "a"}), "ab", {0}},
        // The last byte goes through the one-byte table.
        {"last byte", table_of({"a", "ab"}), "xa", {255, 'x', 0}},
        {"one-byte then two", table_of({"a", "ab"}), "aab", {0, 1}},
        // A long symbol that ends in zero bytes never matches past the end.
        {"zero tail at end", table_of({std::string_view("ab\0", 3), "a"}), "ab", {1, 255, 'b'}},
        {"zero tail inside", table_of({std::string_view("ab\0", 3), "a"}), std::string("ab\0c", 4), {0, 255, 'c'}},
        // Bytes no symbol covers, 255 included, are escaped.
        {"escape 255", table_of({"a"}), ff + "a", {255, 255, 0}},
        {"empty table", Table{}, "hi", {255, 'h', 255, 'i'}},
        {"empty text", table_of({"a"}), "", {}},
        // The slot is probed first; a miss falls back to two-, then one-byte symbols.
        {"long symbol", table_of({"http", "h", "tt"}), "https", {0, 255, 's'}},
        {"long symbol miss", table_of({"http", "h", "tt"}), "htt", {1, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(encode(c.table, c.text), c.codes) << c.name;
}

TEST(FsstEncoder, LongSymbolsThatLoseTheirSlotAreNeverUsed) {
    // Two 3-byte symbols of the same slot: the lower code keeps it, and a
    // longer one displaces a shorter one.
    std::mt19937_64 rng(1);
    std::string a = "abc", b;
    const auto slot = [](const std::string& s) {
        return quembrel::fsst::slot_of(quembrel::dict_index::padded_word(as_bytes(s).data(), s.size()));
    };
    do {
        b = {static_cast<char>('a' + rng() % 26), static_cast<char>('a' + rng() % 26), static_cast<char>('a' + rng() % 26)};
    } while (b == a || slot(b) != slot(a));
    EXPECT_EQ(encode(table_of({a, b}), b), (Bytes{255, static_cast<std::uint8_t>(b[0]), 255, static_cast<std::uint8_t>(b[1]),
                                                  255, static_cast<std::uint8_t>(b[2])}));
    EXPECT_EQ(encode(table_of({a, b + "d"}), b + "d"), (Bytes{1}));
    EXPECT_EQ(encode(table_of({a, b + "d"}), a), (Bytes{255, 'a', 255, 'b', 255, 'c'}));
}

TEST(FsstRoundTrip, TrainedTablesDecodeWhatTheyEncode) {
    for (auto shape : dict_test::ALL_SHAPES) {
        const auto keys = dict_test::keys_of(shape, 3000, 11);
        const auto views = dict_test::views_of(keys);
        const Table t = Table::train_to(views, 255);
        EXPECT_LE(t.count(), 255u);
        // Every symbol of 3+ bytes owns its slot, so it is reachable.
        std::set<std::size_t> slots;
        for (std::size_t i = 0; i < t.count(); ++i) {
            ASSERT_GE(t.lengths[i], 1);
            ASSERT_LE(t.lengths[i], 8);
            if (t.lengths[i] >= 3) {
                EXPECT_TRUE(slots.insert(quembrel::fsst::slot_of(t.symbols[i])).second);
            }
        }
        const auto enc = t.encoder();
        std::size_t in = 0, out = 0;
        for (const auto& k : keys) {
            Bytes codes, back;
            enc.encode(as_bytes(k), codes);
            ASSERT_TRUE(quembrel::fsst::decode(t, codes, back));
            ASSERT_EQ(std::string(back.begin(), back.end()), k) << dict_test::shape_name(shape);
            in += k.size();
            out += codes.size();
        }
        if (shape == dict_test::Shape::Words || shape == dict_test::Shape::Urls) {
            EXPECT_LT(out * 2, in) << dict_test::shape_name(shape);  // a trained table compresses text
        }
    }
}

TEST(FsstRoundTrip, ArbitraryTablesDecodeWhatTheyEncode) {
    // Any table, even one with repeated or odd symbols, must give codes that
    // decode to the input: the rule only emits symbols that match.
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200; ++round) {
        Table t;
        const std::size_t n = rng() % 256;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned len = 1 + rng() % 8;
            std::uint64_t v = 0;
            for (unsigned b = 0; b < len; ++b) v |= static_cast<std::uint64_t>("ab\0\xff"[rng() % 4] & 0xFF) << (8 * b);
            t.symbols.push_back(v);
            t.lengths.push_back(static_cast<std::uint8_t>(len));
        }
        const auto enc = t.encoder();
        for (int k = 0; k < 20; ++k) {
            Bytes text(rng() % 40);
            for (auto& b : text) b = static_cast<std::uint8_t>("ab\0\xffz"[rng() % 5]);
            Bytes codes, back;
            enc.encode(text, codes);
            EXPECT_LE(codes.size(), 2 * text.size());
            ASSERT_TRUE(quembrel::fsst::decode(t, codes, back));
            ASSERT_EQ(back, text);
        }
    }
}

TEST(FsstDecode, RefusesCodesOutsideTheTable) {
    const Table t = table_of({"a", "b"});
    Bytes out;
    EXPECT_FALSE(quembrel::fsst::decode(t, Bytes{2}, out));
    EXPECT_FALSE(quembrel::fsst::decode(t, Bytes{254}, out));
    EXPECT_FALSE(quembrel::fsst::decode(t, Bytes{0, 255}, out));  // escape cut off
}

TEST(FsstTrain, EmptyInputsAndHeads) {
    EXPECT_EQ(Table::train_to({}, 255).count(), 0u);
    const std::vector<ByteView> empties(5);
    EXPECT_EQ(Table::train_to(empties, 255).count(), 0u);
    const Table t = table_of({"a", "bc", "def"});
    EXPECT_EQ(t.head(0).count(), 0u);
    EXPECT_EQ(t.head(2), table_of({"a", "bc"}));
    EXPECT_EQ(t.head(9), t);
}

TEST(FsstTrain, EqualGainsOrderByPaddedBytesThenLength) {
    // "a" and "a\0" both gain 2: the one-byte candidate comes first.
    const std::string a = "a", a0("a\0", 2);
    const std::vector<ByteView> samples = {as_bytes(a), as_bytes(a0)};
    EXPECT_EQ(Table::train_to(samples, 1), table_of({"a"}));
    EXPECT_EQ(Table::train_to(samples, 2), table_of({"a", std::string_view("a\0", 2)}));
}

TEST(FsstTrain, PassesOnHandCountedSamples) {
    // "abab". Pass 1 escapes every byte: a and b gain 2 each, "ab" 2 × 2,
    // "ba" 1 × 2, so T = ab, a, b, ba. Pass 2 codes it as ab ab: ab gains 4,
    // its bytes a and b 2 each, the pair (ab, ab) 4 as "abab"; "ab\0\0" sorts
    // before "abab", so T = ab, abab, a, b. Pass 3 codes it as the one symbol
    // abab (its slot matches): T = abab, a, b, which pass 4 reproduces.
    const std::string s = "abab";
    const std::vector<ByteView> samples = {as_bytes(s)};
    EXPECT_EQ(Table::train_to(samples, 255), table_of({"abab", "a", "b"}));
    // Capped at two symbols: ab, a; then ab, abab; then abab, a, kept by pass 4.
    EXPECT_EQ(Table::train_to(samples, 2), table_of({"abab", "a"}));
}

TEST(FsstTrain, IsDeterministic) {
    const auto keys = dict_test::keys_of(dict_test::Shape::Mixed, 5000, 21);
    const auto views = dict_test::views_of(keys);
    EXPECT_EQ(serialised(Table::train_to(views, 255)), serialised(Table::train_to(views, 255)));
    EXPECT_LE(Table::train_to(views, 17).count(), 17u);
}
