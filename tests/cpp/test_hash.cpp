/*
 * This file pins the two 64-bit words that hash_pair returns to fixed answers for keys chosen
 * around its length boundaries. It also checks that the result depends only on the key's bytes,
 * wherever they sit in memory. split_collisions is compared against a std::map model: distinct
 * words come back sorted ascending, and every later repeat of a word becomes a collision recorded
 * with its index, in index order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/hash.hpp"

namespace {

using quembrel::hash::Collision;
using quembrel::hash::hash_pair;
using quembrel::hash::HashPair;
using quembrel::hash::split_collisions;

// Builds a 100-byte key, longer than any other case in the table.
std::string digits_ten_times() {
    std::string s;
    for (int i = 0; i < 10; ++i) s += "0123456789";
    return s;
}

// Every gathering branch and both sides of each boundary (3|4, 16|17, 32|33,
// one block|two blocks), plus a key with a non-ASCII character.
TEST(HashPair, KnownAnswers) {
    const std::string alnum64 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?";
    // alnum64 and alnum64 + "#" are the 64- and 65-byte keys on either side of the block boundary
    // named above.
    ASSERT_EQ(alnum64.size(), 64u);
    struct Case {
        std::string key;
        std::uint64_t h1, h2;
    };
    // These words are fixed expectations, so any change to how hash_pair gathers or mixes bytes
    // fails them.
    const Case cases[] = {
        {"", 0x6e2f2e9135776ae6, 0x1c5181564d26d06e},
        {"a", 0x9feccfe58406fd60, 0xb56f2a3e57c80c15},
        {"abc", 0x6c84dec0adafd3e8, 0x3d1a9e5659cd35f1},
        {"aaa", 0x6a00090dcc320090, 0xe36a3c5e02e02b5f},
        {"abcd", 0x6415b6a69b381d7a, 0xc87ecb26a95aa3f2},
        {"abcdefgh", 0x3b5323127921621d, 0x67354ef725fb784b},
        {"abcdefghijklmnop", 0x98d0bb804a826f51, 0x1ce18d6306fd5ca5},
        {"abcdefghijklmnopq", 0xf4cc6f286c15ec6e, 0xfd7d3211ea3f90e8},
        {"0123456789abcdefghij", 0x60a1404280318b6a, 0x8604de724308dd14},
        {"0123456789abcdefghijklmnopqrstuv", 0xceba21f6218c1690, 0xac1bc80234258567},
        {"0123456789abcdefghijklmnopqrstuvw", 0x1623de2e253bfbd4, 0x6ced79e7b66bcca7},
        {"0123456789abcdefghijklmnopqrstuvwxyzABCD", 0x775eb78426a7a5b5, 0x20b430011d07328a},
        {alnum64, 0xcc454b0963aa1b4c, 0xf19ba4836386f993},
        {alnum64 + "#", 0xfb1495a33959fd0d, 0xbefbe5b48433ea37},
        {digits_ten_times(), 0xf919973216782201, 0x43dde2a30da677f7},
        {"caf\xc3\xa9", 0x701181b9b0a90196, 0x251c7128f2b617c2},
    };
    for (const auto& c : cases) {
        const HashPair h = hash_pair(c.key);
        EXPECT_EQ(h.h1, c.h1) << "key of length " << c.key.size() << ": " << c.key;
        EXPECT_EQ(h.h2, c.h2) << "key of length " << c.key.size() << ": " << c.key;
    }
}

// The hash reads only the key's own bytes: the same key at any alignment and
// followed by any garbage hashes the same.
TEST(HashPair, ReadsOnlyTheKeyAtAnyAlignment) {
    std::mt19937_64 rng(7);
    for (std::size_t n = 0; n <= 130; ++n) {
        std::vector<std::uint8_t> key(n);
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        const HashPair want = hash_pair(key.data(), n);
        for (std::size_t shift = 1; shift < 8; ++shift) {
            // The key starts 1 to 7 bytes past the start of the buffer and is followed by 8 random
            // bytes, so reading beyond n or depending on alignment would change the words.
            std::vector<std::uint8_t> buf(shift + n + 8);
            for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
            std::copy(key.begin(), key.end(), buf.begin() + static_cast<std::ptrdiff_t>(shift));
            EXPECT_EQ(hash_pair(buf.data() + shift, n), want) << n << " " << shift;
        }
    }
}

// Plain model: sort (word, index), keep the lowest index of each word.
TEST(SplitCollisions, MatchesAModelOverRandomWords) {
    std::mt19937_64 rng(11);
    for (std::size_t m : {0u, 1u, 2u, 5u, 20u, 21u, 200u, 3000u}) {
        std::vector<std::uint64_t> words(m);
        // Few distinct values so that runs of repeats are common.
        for (auto& w : words) w = rng() % (m / 3 + 1) * 0x9e3779b97f4a7c15ULL;
        std::map<std::uint64_t, std::uint32_t> first;
        std::vector<Collision> want_collisions;
        for (std::uint32_t i = 0; i < m; ++i) {
            // emplace fails on a word already seen, so the map keeps each word's lowest index and
            // every later index becomes a collision.
            if (!first.emplace(words[i], i).second) want_collisions.push_back({words[i], i});
        }
        std::vector<std::uint64_t> want_distinct;
        for (const auto& kv : first) want_distinct.push_back(kv.first);

        const auto got = split_collisions(words);
        EXPECT_EQ(got.distinct, want_distinct) << m;
        EXPECT_EQ(got.collisions, want_collisions) << m;
    }
}

TEST(SplitCollisions, LowestIndexKeepsItsWord) {
    const std::vector<std::uint64_t> words = {5, 3, 5, 3, 5};
    const auto got = split_collisions(words);
    EXPECT_EQ(got.distinct, (std::vector<std::uint64_t>{3, 5}));
    // Indices 0 and 1 hold the first 5 and the first 3. Indices 2, 3 and 4 repeat them and are
    // listed in index order, while distinct comes back sorted.
    EXPECT_EQ(got.collisions, (std::vector<Collision>{{5, 2}, {3, 3}, {5, 4}}));

    const std::vector<std::uint64_t> one = {42};
    const auto single = split_collisions(one);
    EXPECT_EQ(single.distinct, (std::vector<std::uint64_t>{42}));
    EXPECT_TRUE(single.collisions.empty());
}

}  // namespace
