/*
 * Checks the varint codec by writing many values back to back and checking each encoding's length
 * against varint_len. It then decodes the stream in order, with each call handing back the unread
 * rest. It also checks that empty, truncated, over-long and over-wide encodings are refused, while
 * padded ones are accepted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dict/varint.hpp"

using quembrel::dict_index::get_varint;
using quembrel::dict_index::put_varint;
using quembrel::dict_index::varint_len;

TEST(Varint, RoundTripsEdgeValuesAndRandomOnes) {
    // 127/128 and 16383/16384 straddle the boundaries where one 7-bit group becomes two and two
    // become three.
    std::vector<std::uint64_t> values = {0, 1, 127, 128, 16383, 16384, (1ull << 56) - 1, 1ull << 63, ~0ull};
    std::mt19937_64 rng(7);
    // Random shifts spread the values over every magnitude, not just near 2^64.
    for (int i = 0; i < 1000; ++i) values.push_back(rng() >> (rng() % 64));
    std::vector<std::uint8_t> stream;
    for (auto v : values) {
        const std::size_t before = stream.size();
        put_varint(stream, v);
        EXPECT_EQ(stream.size() - before, varint_len(v));
    }
    std::span<const std::uint8_t> rest(stream);
    for (auto v : values) {
        auto got = get_varint(rest);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, v);
        // Each decode returns the unread remainder, so the next value is read from there.
        rest = got->second;
    }
    EXPECT_TRUE(rest.empty());
}

TEST(Varint, RefusesTruncatedAndOversizedEncodings) {
    using Bytes = std::vector<std::uint8_t>;
    const Bytes refused[] = {
        {},                                                      // nothing to read
        {0x80},                                                  // ends inside the value
        {0xff, 0xff},                                            // ends inside the value
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},  // tenth byte above bit 63
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},  // eleven bytes
    };
    for (const Bytes& b : refused) EXPECT_FALSE(get_varint(b)) << b.size();
    const Bytes padded = {0x81, 0x80, 0x00, 0x7f};  // superfluous zero groups are accepted
    auto got = get_varint(padded);
    ASSERT_TRUE(got);
    // 0x81 gives the low bits 1, 0x80 adds a zero group, 0x00 ends the value, and 0x7f is left
    // unread.
    EXPECT_EQ(got->first, 1u);
    EXPECT_EQ(got->second.size(), 1u);
}
