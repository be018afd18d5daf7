#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dict/packed.hpp"
#include "dict_test_inputs.hpp"

using quembrel::dict_index::BitReader;
using quembrel::dict_index::BitWriter;
using quembrel::packed::Alphabet;
using quembrel::packed::Histogram;
using Bytes = std::vector<std::uint8_t>;

namespace {

Histogram histogram_of(const Bytes& bytes) {
    Histogram h{};
    for (auto b : bytes) ++h[b];
    return h;
}

// Writes every byte, reads them back, and checks the bit count matches the cost.
void expect_round_trip(const Alphabet& a, const Bytes& bytes, const char* name) {
    Bytes stream;
    BitWriter w(stream);
    std::uint64_t fields = 0;
    for (auto b : bytes) {
        a.put(w, b);
        fields += a.fields_of(b);
    }
    w.align();
    EXPECT_EQ(stream.size(), (fields * a.width + 7) / 8) << name;
    BitReader r(stream);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto b = a.get(r);
        ASSERT_TRUE(b) << name << " at " << i;
        ASSERT_EQ(*b, bytes[i]) << name << " at " << i;
    }
}

}  // namespace

TEST(PackedAlphabet, HandCasesFixedByTheirCosts) {
    Histogram h{};
    EXPECT_FALSE(Alphabet::of(h));

    h['x'] = 5;  // one byte: width 1, one bit a byte
    auto a = Alphabet::of(h);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->width, 1);
    EXPECT_EQ(a->cost, 5u);
    EXPECT_EQ(a->alphabet, Bytes{'x'});
    EXPECT_TRUE(a->extras.empty());

    h['y'] = 5;  // two bytes: codes 0 and 1, all ones being ordinary
    a = Alphabet::of(h);
    EXPECT_EQ(a->width, 1);
    EXPECT_EQ(a->alphabet, (Bytes{'x', 'y'}));
    EXPECT_EQ(a->byte_map['y'], 1);

    // Counts 10, 1, 1: 22 bits at width 1 beat 24 at width 2.
    Histogram t{};
    t['a'] = 10, t['b'] = 1, t['c'] = 1;
    a = Alphabet::of(t);
    EXPECT_EQ(a->width, 1);
    EXPECT_EQ(a->cost, 22u);
    EXPECT_EQ(a->alphabet, Bytes{'a'});
    EXPECT_EQ(a->extras, Bytes{'b'});
    EXPECT_EQ(a->byte_map['c'], quembrel::packed::NO_CODE);
    Bytes stream;
    BitWriter w(stream);
    a->put(w, 'a');  // 0
    a->put(w, 'b');  // 1, 0
    a->put(w, 'c');  // 1, 1, then 0x63 lowest bit first
    w.align();
    // Bits in stream order: 0 | 1 0 | 1 1 | 1 1 0 0 0 1 1 0; byte 0 holds the
    // first eight from its lowest bit up.
    EXPECT_EQ(stream, (Bytes{0b01111010, 0b00001100}));

    // All 256 values equally often: width 8 in byte order.
    Histogram all{};
    all.fill(3);
    a = Alphabet::of(all);
    EXPECT_EQ(a->width, 8);
    EXPECT_EQ(a->alphabet.size(), 256u);
    for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(a->alphabet[i], i);

    // Equal counts rank by byte value.
    Histogram eq{};
    eq['B'] = 2, eq['A'] = 2, eq['C'] = 3;
    a = Alphabet::of(eq);
    EXPECT_EQ(a->alphabet, (Bytes{'C', 'A', 'B'}));

    // Equal costs at two widths choose the smaller: 4 bytes equally often
    // cost 2 bits each at width 2; width 1 with extras costs 1+2+10+10 per 4.
    Histogram four{};
    four[1] = four[2] = four[3] = four[4] = 1;
    a = Alphabet::of(four);
    EXPECT_EQ(a->width, 2);
    EXPECT_EQ(a->cost, 8u);
    // Counts 6, 1, 1 cost 6 + 2 + 10 = 18 bits at width 1 and 16 at width 2:
    // the larger width wins only because it is strictly cheaper. 8, 1, 1
    // cost 20 at both: the smaller width stays.
    Histogram tie{};
    tie['a'] = 8, tie['b'] = 1, tie['c'] = 1;
    a = Alphabet::of(tie);
    EXPECT_EQ(a->width, 1);
    EXPECT_EQ(a->cost, 20u);
    tie['a'] = 6;
    a = Alphabet::of(tie);
    EXPECT_EQ(a->width, 2);
    EXPECT_EQ(a->cost, 16u);
}

TEST(PackedAlphabet, CostMatchesTheBitsWrittenAndRoundTrips) {
    std::mt19937_64 rng(9);
    for (auto shape : dict_test::ALL_SHAPES) {
        Bytes text;
        for (const auto& k : dict_test::keys_of(shape, 500, 4)) text.insert(text.end(), k.begin(), k.end());
        auto a = Alphabet::of(histogram_of(text));
        ASSERT_TRUE(a);
        std::uint64_t fields = 0;
        for (auto b : text) fields += a->fields_of(b);
        EXPECT_EQ(fields * a->width, a->cost) << dict_test::shape_name(shape);
        expect_round_trip(*a, text, dict_test::shape_name(shape));
    }
    // Skewed random histograms over few values exercise every width's extras.
    for (int round = 0; round < 300; ++round) {
        const unsigned distinct = 1 + rng() % 256;
        Bytes text;
        for (int i = 0; i < 400; ++i) {
            const unsigned r = static_cast<unsigned>(rng() % distinct);
            text.push_back(static_cast<std::uint8_t>((r * r + round) % distinct * (256 / distinct)));
        }
        auto a = Alphabet::of(histogram_of(text));
        ASSERT_TRUE(a);
        std::uint64_t fields = 0;
        for (auto b : text) fields += a->fields_of(b);
        EXPECT_EQ(fields * a->width, a->cost);
        expect_round_trip(*a, text, "random");
        auto re = Alphabet::from_parts(a->width, a->alphabet, a->extras);
        ASSERT_TRUE(re);
        EXPECT_EQ(re->byte_map, a->byte_map);
    }
}

TEST(PackedAlphabet, StoredPartsAreChecked) {
    const Bytes three = {'a', 'b', 'c'};
    EXPECT_TRUE(Alphabet::from_parts(2, three, Bytes{'d', 'e', 'f'}));
    EXPECT_TRUE(Alphabet::from_parts(2, Bytes{'a', 'b', 'c', 'd'}, {}));
    EXPECT_FALSE(Alphabet::from_parts(0, three, {}));
    EXPECT_FALSE(Alphabet::from_parts(9, three, {}));
    EXPECT_FALSE(Alphabet::from_parts(1, three, {}));                              // more than 2^w
    EXPECT_FALSE(Alphabet::from_parts(2, Bytes{'a', 'b'}, Bytes{'c'}));             // extras beside 2 of 3
    EXPECT_FALSE(Alphabet::from_parts(2, three, Bytes{'d', 'e', 'f', 'g'}));        // 4 extras
    EXPECT_FALSE(Alphabet::from_parts(2, three, Bytes{'d', 'a'}));                  // a twice
    EXPECT_FALSE(Alphabet::from_parts(2, Bytes{'a', 'a'}, {}));
    EXPECT_FALSE(Alphabet::from_parts(2, {}, {}));
}

TEST(PackedAlphabet, ReaderRefusesBadFields) {
    auto a = Alphabet::from_parts(2, Bytes{'a', 'b'}, {});  // fields 2 and 3 are out of range
    Bytes stream = {0b00001000};
    BitReader r(stream);
    EXPECT_EQ(a->get(r), 'a');
    EXPECT_FALSE(a->get(r));
    auto e = Alphabet::from_parts(2, Bytes{'a', 'b', 'c'}, Bytes{'d'});
    Bytes esc = {0b00001011};  // escape, then extra index 2 (only 1 extra)
    BitReader r2(esc);
    EXPECT_FALSE(e->get(r2));
    Bytes cut = {0b11111111};  // escape, escape, then the raw byte runs out
    BitReader r3(cut);
    EXPECT_FALSE(e->get(r3));
}
