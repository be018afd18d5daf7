// What the perfect-hash index's tests share: key generators (random UTF-8,
// keys that share their whole hash pair), builds, and the check of every
// lookup against the plain model.
#pragma once

#include "hashing/perfect_hash/perfect_hash.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hash_index_testing.hpp"
#include "hashing/perfect_hash/in_memory.hpp"
#include "storage/threads.hpp"

namespace quembrel::perfect_hash_testing {

using hash_testing::list_dir;
using hash_testing::read_file;
using hash_testing::TempDir;
using hash_testing::write_file;
using Bytes = std::vector<std::uint8_t>;
using Keys = std::vector<std::string>;
using perfect_hash::MISSING_ID;

// ---- keys ---------------------------------------------------------------------

// Distinct UTF-8 keys of 0 to ~40 bytes, some multi-byte, in random order.
inline Keys random_keys(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    static const char* const pieces[] = {"a", "b", "z", "0", "9", "-", " ", "é", "ß", "€", "日本", "🙂"};
    std::set<std::string> seen;
    Keys out;
    while (out.size() < count) {
        std::string k;
        const std::size_t parts = rng() % 24;
        for (std::size_t i = 0; i < parts; ++i) k += pieces[rng() % std::size(pieces)];
        if (seen.insert(k).second) out.push_back(std::move(k));
    }
    return out;
}

inline std::string le_bytes(std::uint64_t v, int n) {
    std::string s(static_cast<std::size_t>(n), '\0');
    for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// Sixteen-byte keys gather x0 = w32(8) << 32 | w32(0) and x1 = w32(4) << 32 |
// w32(12) and hash through fold(x0 ^ P0, x1 ^ P1), which is 0 whenever x0 = P0:
// every key built here shares its whole hash pair (not UTF-8).
inline std::string zero_fold_key(std::uint64_t tag) {
    constexpr std::uint64_t P0 = 0x243f6a8885a308d3ULL;
    return le_bytes(P0, 4) + le_bytes(tag, 4) + le_bytes(P0 >> 32, 4) + le_bytes(tag >> 32, 4);
}

// The fold is symmetric, so swapping x0 ^ P0 with x1 ^ P1 keeps the hash pair:
// this is the other key of a colliding pair (when it differs from k).
inline std::string swapped_partner(const std::string& k) {
    constexpr std::uint64_t Q = 0x243f6a8885a308d3ULL ^ 0x082efa98ec4e6c89ULL;
    auto w32 = [&](std::size_t i) {
        std::uint32_t v;
        std::memcpy(&v, k.data() + i, 4);
        return std::uint64_t{v};
    };
    const std::uint64_t y0 = ((w32(4) << 32) | w32(12)) ^ Q;
    const std::uint64_t y1 = ((w32(8) << 32) | w32(0)) ^ Q;
    return le_bytes(y0, 4) + le_bytes(y1 >> 32, 4) + le_bytes(y0 >> 32, 4) + le_bytes(y1, 4);
}

// A colliding pair that is valid UTF-8 on both sides.
inline const std::string UTF8_PAIR_A = "\xc2\x81\x59\xd1\xad\x33\x38\xee\xac\x82\xe2\xa1\x88\xec\x8f\xa0";
inline const std::string UTF8_PAIR_B = "\xd2\x88\x62\xc9\xbc\x12\xf3\x8d\xbd\xa3\x29\xc2\x98\xe5\xb4\xb8";

inline std::vector<std::string_view> views(const Keys& keys) { return {keys.begin(), keys.end()}; }

inline PerfectHashIndex build(const Keys& keys, bool fingerprints) {
    auto built = PerfectHashIndex::build_with(views(keys), fingerprints);
    if (!built.ok()) ADD_FAILURE() << built.error().text();
    return std::move(built).value();
}

inline Bytes blob_of(const PerfectHashIndex& index) { return index.to_bytes().value(); }

inline std::string error_text(auto&& result) {
    if (result.ok()) return "(ok)";
    return result.error().text();
}

// Every lookup of the index agrees with the plain model: members get distinct
// ids that give their key back, everything else is absent.
inline void expect_answers(const PerfectHashIndex& index, const Keys& members, const Keys& candidates) {
    ASSERT_EQ(index.len(), members.size());
    const std::set<std::string> member_set(members.begin(), members.end());
    Keys strangers;
    for (const std::string& k : candidates) {
        if (!member_set.count(k)) strangers.push_back(k);
    }
    std::vector<std::uint32_t> ids;
    for (const std::string& k : members) {
        const auto id = index.id_with_side(k);
        ASSERT_TRUE(id.has_value()) << "member not found";
        EXPECT_EQ(index.id(k), id);
        EXPECT_TRUE(index.contains(k));
        EXPECT_EQ(index.id_unchecked(k), *id);
        EXPECT_EQ(index.key_bytes(*id), std::string_view(k));
        ids.push_back(*id);
    }
    std::sort(ids.begin(), ids.end());
    std::vector<std::uint32_t> dense(members.size());
    std::iota(dense.begin(), dense.end(), 0u);
    EXPECT_EQ(ids, dense) << "ids are exactly 0 .. n-1";
    for (const std::string& k : strangers) {
        EXPECT_FALSE(index.id_with_side(k).has_value());
        EXPECT_FALSE(index.id(k).has_value());
        EXPECT_FALSE(index.contains(k));
    }
    EXPECT_FALSE(index.key_bytes(static_cast<std::uint32_t>(members.size())).has_value());

    // The batch, with members, strangers and repeats mixed, equals the single lookups.
    Keys batch;
    for (std::size_t i = 0; i < std::max(members.size(), strangers.size()); ++i) {
        if (i < members.size()) batch.push_back(members[i]);
        if (i < strangers.size()) batch.push_back(strangers[i]);
        if (i % 7 == 0 && i < members.size()) batch.push_back(members[i / 2]);
    }
    const auto batched = index.ids_of(views(batch));
    std::vector<std::uint32_t> raw(batch.size());
    index.ids_into_with(batch.size(), [&](std::size_t i) { return std::string_view(batch[i]); }, raw.data());
    ASSERT_EQ(batched.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        ASSERT_EQ(batched[i], index.id_with_side(batch[i])) << i;
        ASSERT_EQ(raw[i], batched[i].value_or(MISSING_ID)) << i;
    }
}


}  // namespace quembrel::perfect_hash_testing
