#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dict/charcode.hpp"
#include "dict/varint.hpp"
#include "dict_test_inputs.hpp"

using quembrel::CharCode;
using quembrel::Probe;
using quembrel::Tally;
using quembrel::dict_index::as_bytes;
using quembrel::dict_index::ByteView;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string utf8(std::initializer_list<std::uint32_t> cps) {
    std::string s;
    for (auto cp : cps) dict_test::append_utf8(s, cp);
    return s;
}

Bytes coded(const CharCode& c, std::string_view key) {
    Bytes out;
    EXPECT_TRUE(c.encode_key(as_bytes(key), out));
    return out;
}

Bytes section_of(const CharCode& c) {
    Bytes out;
    c.write_to(out);
    return out;
}

// A tally of distinct consecutive characters from first, each reps times.
Tally tally_of_range(std::uint32_t first, std::uint32_t count, std::size_t reps) {
    Tally t;
    std::string key;
    for (std::uint32_t i = 0; i < count; ++i) dict_test::append_utf8(key, first + i);
    for (std::size_t r = 0; r < reps; ++r) t.add(as_bytes(key));
    return t;
}

}  // namespace

TEST(CharCodeWidths, MarkedCharactersStandAlone) {
    using quembrel::charcode::widths;
    const Bytes marks = {0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0};
    EXPECT_EQ(widths(marks, 2), (std::vector<std::uint32_t>{2, 2, 1, 1, 1, 1, 1, 2, 1}));
    EXPECT_EQ(widths(Bytes(5, 0), 128), (std::vector<std::uint32_t>{5}));
    EXPECT_TRUE(widths(Bytes{}, 128).empty());
}

TEST(CharCodeChoose, FormFollowsTheNumberOfCharacters) {
    auto narrow = tally_of_range(0x4E00, 16384, 60).choose_for(tally_of_range(0x4E00, 16384, 60).total());
    ASSERT_TRUE(narrow);
    EXPECT_FALSE(narrow->wide());
    EXPECT_EQ(narrow->count(), 16384u);

    Tally t = tally_of_range(0x4E00, 16384, 60);
    t.add(as_bytes("a"));
    auto wide = t.choose_for(t.total());
    ASSERT_TRUE(wide);
    EXPECT_TRUE(wide->wide());
    EXPECT_EQ(wide->count(), 16384u);  // 'a' keeps its byte and is not coded
    EXPECT_EQ(wide->code_of('a'), 1u << 16 | 'a' << 8);
    EXPECT_EQ(coded(*wide, "ab"), (Bytes{'a', 'b'}));

    Tally many = tally_of_range(0x4E00, 32769, 1);
    many.add(as_bytes("a"));
    EXPECT_FALSE(many.choose_for(many.total()));
    EXPECT_FALSE(Tally().choose_for(0));
}

TEST(CharCodeChoose, RareTopCharactersGetNoGroupsOfTheirOwn) {
    // 16,000 equally frequent characters: the few that could stand alone make
    // less than a tenth of all, so every group holds 128.
    Tally t = tally_of_range(0x4E00, 16000, 40);
    auto c = t.choose_for(t.total());
    ASSERT_TRUE(c);
    ASSERT_EQ(c->groups(), 125u);
    for (std::size_t g = 0; g < c->groups(); ++g) EXPECT_EQ(c->group_ends()[g + 1] - c->group_ends()[g], 128);

    // A few frequent characters among many get one-byte codes.
    Tally s = tally_of_range(0x4E00, 3000, 4);
    for (int i = 0; i < 20000; ++i) s.add(as_bytes(utf8({0x4E10, 0x4E20})));
    auto d = s.choose_for(s.total());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->code_of(0x4E10) >> 16, 1u);
    EXPECT_EQ(d->code_of(0x4E20) >> 16, 1u);
    EXPECT_EQ(d->code_of(0x4E00 + 2999) >> 16, 2u);  // ranked last: ties go by code point
}

TEST(CharCodeChoose, TheCodeMustPayForItself) {
    // r copies of "é": the code is 6 bytes, saves r of 2r bytes; it needs
    // 20 × 6 <= r.
    for (std::size_t r : {119u, 120u}) {
        Tally t;
        for (std::size_t i = 0; i < r; ++i) t.add(as_bytes(utf8({0xE9})));
        auto c = t.choose_for(t.total());
        EXPECT_EQ(c.has_value(), r == 120) << r;
        if (c) {
            EXPECT_EQ(c->serialized_len(), 6u);
        }
    }
    // 200 × "é" and q × "a": 8 bytes of code, N = 200 + q of 400 + q; the code
    // must leave at most nine tenths: q + 80 <= 1,600.
    for (std::size_t q : {1520u, 1521u}) {
        Tally t;
        for (int i = 0; i < 200; ++i) t.add(as_bytes(utf8({0xE9})));
        t.add(as_bytes(std::string(q, 'a')));
        EXPECT_EQ(t.choose_for(t.total()).has_value(), q == 1520) << q;
    }
}

TEST(CharCodeChoose, MergedTalliesEqualOneTally) {
    const auto keys = dict_test::keys_of(dict_test::Shape::Cjk, 4000, 8);
    Tally one, a, b;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        one.add(as_bytes(keys[i]));
        (i < 1500 ? a : b).add(as_bytes(keys[i]));
    }
    a.merge(std::move(b));
    EXPECT_EQ(a.total(), one.total());
    auto x = one.choose_for(one.total()), y = a.choose_for(a.total());
    ASSERT_TRUE(x && y);
    EXPECT_EQ(section_of(*x), section_of(*y));
}

TEST(CharCodeOrder, CodedKeysSortAsTheKeysAndRoundTrip) {
    for (auto shape : {dict_test::Shape::Cjk, dict_test::Shape::Emoji, dict_test::Shape::Mixed}) {
        auto keys = dict_test::keys_of(shape, 3000, 17);
        keys.push_back("");
        Tally t;
        for (const auto& k : keys) t.add(as_bytes(k));
        auto code = t.choose_for(t.total());
        ASSERT_TRUE(code) << dict_test::shape_name(shape);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::vector<Bytes> codes;
        for (const auto& k : keys) {
            codes.push_back(coded(*code, k));
            Bytes back;
            ASSERT_TRUE(code->decode_key(codes.back(), back));
            ASSERT_EQ(std::string(back.begin(), back.end()), k);
        }
        EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end())) << dict_test::shape_name(shape);
        EXPECT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end());
        // The code of a prefix is a prefix of the code.
        for (std::size_t i = 0; i < keys.size(); i += 7) {
            const std::string& k = keys[i];
            std::size_t cut = 0;
            while (cut < k.size()) {
                const auto [cp, len] = quembrel::charcode::next_char(as_bytes(k).data() + cut, k.size() - cut);
                cut += len;
                const Bytes pre = coded(*code, std::string_view(k).substr(0, cut));
                ASSERT_TRUE(std::equal(pre.begin(), pre.end(), codes[i].begin()));
            }
        }
    }
}

TEST(CharCodeProbe, BoundsAndPastEnd) {
    // Wide form whose 128 groups of one reach the lead byte 255.
    std::vector<std::uint32_t> cps;
    std::vector<std::uint16_t> ends = {0};
    for (std::uint32_t i = 0; i < 128; ++i) {
        cps.push_back(0x100 + i);
        ends.push_back(static_cast<std::uint16_t>(i + 1));
    }
    const CharCode c = CharCode::make(true, cps, ends);
    std::uint8_t buf[32];
    auto probe = [&](const std::string& q) { return c.probe_into(as_bytes(q), buf); };

    auto [kind, len] = probe(utf8({'a', 0x17F}));
    EXPECT_EQ(kind, Probe::Exact);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{'a', 0xFF}));
    // An uncoded character below a coded one is bounded by that one's code.
    std::tie(kind, len) = probe(utf8({'a', 0xE9}));
    EXPECT_EQ(kind, Probe::Bound);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{'a', 0x80}));
    // Above every coded character: trailing 0xFF bytes go, the byte before grows.
    std::tie(kind, len) = probe(utf8({'a', 0x17F, 0x2000}));
    EXPECT_EQ(kind, Probe::Bound);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{'b'}));
    std::tie(kind, len) = probe(utf8({0x17F, 0x2000}));
    EXPECT_EQ(kind, Probe::PastEnd);
    EXPECT_EQ(len, 0u);
    std::tie(kind, len) = probe(utf8({0x2000}));
    EXPECT_EQ(kind, Probe::PastEnd);
    std::tie(kind, len) = probe("");
    EXPECT_EQ(kind, Probe::Exact);
    EXPECT_EQ(len, 0u);

    std::vector<std::uint8_t> pre;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;
    c.prefixes(as_bytes(utf8({'a', 0x100, 0x2000, 'b'})), pre, bounds);
    EXPECT_EQ(pre, (Bytes{'a', 0x80}));
    EXPECT_EQ(bounds, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {1, 1}, {3, 2}}));
    c.prefixes(as_bytes(utf8({0x2000, 'a'})), pre, bounds);
    EXPECT_TRUE(pre.empty());
    EXPECT_EQ(bounds, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

TEST(CharCodeSection, RoundTripsAndRefusesHostileBytes) {
    Tally t = tally_of_range(0x3040, 200, 50);
    for (int i = 0; i < 3000; ++i) t.add(as_bytes(utf8({0x3042, 0x1F600, 'x'})));
    auto c = t.choose_for(t.total());
    ASSERT_TRUE(c);
    const Bytes section = section_of(*c);
    EXPECT_EQ(section.size(), c->serialized_len());
    auto back = CharCode::read(section);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *c);
    EXPECT_EQ(section_of(*back), section);
    for (std::size_t len = 0; len < section.size(); ++len) EXPECT_FALSE(CharCode::read(ByteView(section.data(), len))) << len;

    Bytes trailing = section;
    trailing.push_back(0);
    EXPECT_FALSE(CharCode::read(trailing));

    // Hand-made sections: tag, count, G, sizes - 1, gaps.
    EXPECT_TRUE(CharCode::read(Bytes{7, 2, 1, 1, 'a', 1}));
    EXPECT_TRUE(CharCode::read(Bytes{8, 1, 1, 0, 0x80, 0x01}));
    const Bytes refused[] = {
        {9, 2, 1, 1, 'a', 1},           // tag
        {7, 0, 1, 0},                   // count 0
        {7, 0x81, 0x80, 0x01},          // count 16,385 in the narrow form
        {7, 2, 0, 'a', 1},              // no groups
        {7, 2, 129},                    // 129 groups
        {7, 2, 1, 128, 'a', 1},         // narrow group of 129
        {7, 2, 2, 0, 1, 'a', 1},        // sizes add up to 3
        {7, 2, 1, 1, 'a', 0},           // a gap of 0
        {8, 1, 1, 0, 0x7F},             // wide code point below U+0080
        {7, 1, 1, 0, 0x80, 0xB0, 0x03}, // U+D800
        {7, 1, 1, 0, 0x80, 0x80, 0x44}, // above U+10FFFF
        {7, 2, 1, 1, 'a', 1, 0},        // a trailing byte
        {7, 2, 1, 1, 'a', 0x80},        // a cut varint
        {7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // overlong count
    };
    for (const Bytes& b : refused) EXPECT_FALSE(CharCode::read(b)) << int(b[1]) << " " << b.size();
}

TEST(CharCodeSection, WideCodesUseAllLeadBytes) {
    // 20,000 distinct characters: wide, groups of up to 256, leads from 128.
    Tally t = tally_of_range(0x4E00, 20000, 30);
    t.add(as_bytes("z"));
    auto c = t.choose_for(t.total());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->wide());
    auto back = CharCode::read(section_of(*c));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *c);
    std::string key = utf8({0x4E00, 'z', 0x4E00 + 19999});
    Bytes out;
    ASSERT_TRUE(c->encode_key(as_bytes(key), out));
    EXPECT_GE(out[0], 128);
    EXPECT_EQ(out[out.size() == 5 ? 2 : 1], 'z');
    Bytes dec;
    ASSERT_TRUE(c->decode_key(out, dec));
    EXPECT_EQ(std::string(dec.begin(), dec.end()), key);
    EXPECT_FALSE(c->encode_key(as_bytes(utf8({0x1F600})), out));
    Bytes bad;
    EXPECT_FALSE(c->decode_key(Bytes{0xFF}, bad));  // a lead byte that starts no code
}
