// The shape the three string -> id engines share: the tiled batched lookup
// against the single-key one at every tile boundary, tile arrays reused across
// calls, the blob round trip through the common names; the slot claims and
// the UTF-8 check that the builds and readers share.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hash_index_testing.hpp"
#include "hashing/batch_lookup.hpp"
#include "hashing/closed_hash.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "hashing/slot_claims.hpp"
#include "hashing/string_id_index.hpp"
#include "storage/utf8.hpp"

namespace {

using namespace quembrel;
using hash_testing::keys;
using hash_testing::TempDir;
using batch::TILE;

// Members and strangers interleaved, with repeats, `n` of them.
std::vector<std::string> queries(const std::vector<std::string>& members, std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = rng();
        if (r % 3 == 0) out.push_back("stranger" + std::to_string(r % 100000));
        else out.push_back(members[r % members.size()]);
    }
    return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& ks) { return {ks.begin(), ks.end()}; }

// The single-key answers as batched items.
template <StringIdIndex E>
std::vector<typename E::Id> one_by_one(const E& index, std::span<const std::string_view> ks) {
    std::vector<typename E::Id> out;
    for (std::string_view k : ks) {
        const auto id = index.id(k);
        if (!E::REPORTS_ABSENCE) { EXPECT_TRUE(id.has_value()); }
        out.push_back(id ? *id : E::MISSING_ID);
    }
    return out;
}

// Batches of every size around the tile boundaries, through one set of tile
// arrays reused from call to call, agree with the single-key answers; the
// items past the batch are left alone.
template <StringIdIndex E>
void expect_batches_match(const E& index, const std::vector<std::string>& members) {
    const std::vector<std::string> all = queries(members, 3 * TILE + 7, 42);
    const std::vector<std::string_view> all_views = views(all);
    batch::Tiles tiles;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, TILE - 1, TILE, TILE + 1, 2 * TILE + 3, 3 * TILE + 7}) {
        const std::span<const std::string_view> ks(all_views.data(), n);
        const std::vector<typename E::Id> expected = one_by_one(index, ks);
        std::vector<typename E::Id> got(n + 2, 7);
        index.ids_into_with(n, batch::ViewsAt{ks}, std::span<typename E::Id>(got), tiles);
        EXPECT_EQ(std::vector<typename E::Id>(got.begin(), got.begin() + n), expected) << n << " keys";
        EXPECT_EQ(got[n], 7u);
        EXPECT_EQ(got[n + 1], 7u);
        std::vector<typename E::Id> fresh(n);
        index.ids_into(ks, fresh);
        EXPECT_EQ(fresh, expected) << n << " keys";
    }
    // Every member is found, at its own id.
    const std::vector<std::string_view> member_views = views(members);
    std::vector<typename E::Id> ids(members.size());
    index.ids_into(member_views, ids);
    for (std::size_t i = 0; i < members.size(); ++i) {
        ASSERT_NE(ids[i], E::MISSING_ID) << members[i];
        ASSERT_EQ(ids[i], *index.id(members[i]));
    }
}

// Built over pairs where every three keys share a first word, a kind sends
// its batches down the one-key road of its side table: the same answers.
template <StringIdIndex E>
void expect_side_road_matches(const Result<E>& grouped, const std::vector<std::string>& members) {
    ASSERT_TRUE(grouped.ok());
    ASSERT_GT(grouped.value().side_entries(), 0u);
    const std::vector<std::string> all = queries(members, TILE + 1, 7);
    const std::vector<std::string_view> all_views = views(all);
    std::vector<typename E::Id> got(all.size());
    grouped.value().ids_into(all_views, got);
    EXPECT_EQ(got, one_by_one(grouped.value(), all_views));
}

// The blob through the common names: length, bytes, both loaders, a save.
template <StringIdIndex E>
void expect_blob_round_trip(const E& index, const std::vector<std::string>& members) {
    Result<std::vector<std::uint8_t>> blob = index.to_blob();
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(blob.value().size(), index.serialized_len());
    Result<E> copied = E::from_bytes(blob.value());
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(copied.value().key_count(), index.key_count());
    Result<E> shared = E::from_shared(SharedBytes::from_owned(blob.value()), true);
    ASSERT_TRUE(shared.ok());
    for (const std::string& k : {members.front(), members.back(), std::string("stranger")}) {
        EXPECT_EQ(copied.value().id(k), index.id(k)) << k;
        EXPECT_EQ(shared.value().id(k), index.id(k)) << k;
    }
    TempDir dir;
    const std::string path = dir.path() + "/index";
    ASSERT_TRUE(index.save(path).ok());
    EXPECT_EQ(hash_testing::read_file(path), blob.value());
}

TEST(StringIdIndex, PerfectHashBatchesMatchSingleLookups) {
    const std::vector<std::string> members = keys(5000);
    for (const bool fingerprints : {false, true}) {
        Result<PerfectHashIndex> built = PerfectHashIndex::build_with(members, fingerprints);
        ASSERT_TRUE(built.ok());
        EXPECT_EQ(built.value().key_count(), members.size());
        expect_batches_match(built.value(), members);
        expect_blob_round_trip(built.value(), members);
    }
}

TEST(StringIdIndex, CompactHashBatchesMatchSingleLookups) {
    const std::vector<std::string> members = keys(5000);
    for (const std::uint32_t w : {8u, 12u}) {
        Result<CompactHashIndex> built =
            CompactHashIndex::build_from_pairs(hash_testing::pairs_of(members, nullptr), w);
        ASSERT_TRUE(built.ok());
        expect_batches_match(built.value(), members);
        expect_blob_round_trip(built.value(), members);
    }
    expect_side_road_matches(
        CompactHashIndex::build_from_pairs(hash_testing::pairs_of(members, hash_testing::grouped_hash), 8), members);
}

TEST(StringIdIndex, ClosedHashBatchesMatchSingleLookups) {
    const std::vector<std::string> members = keys(5000);
    Result<ClosedHashIndex> built = ClosedHashIndex::build_from_pairs(hash_testing::pairs_of(members, nullptr));
    ASSERT_TRUE(built.ok());
    expect_batches_match(built.value(), members);
    expect_blob_round_trip(built.value(), members);
    expect_side_road_matches(
        ClosedHashIndex::build_from_pairs(hash_testing::pairs_of(members, hash_testing::grouped_hash)), members);
}

// An index of no keys: every batched item is the kind's answer for absence.
TEST(StringIdIndex, EmptyIndexesAnswerEveryKeyAlike) {
    const std::vector<std::string> none;
    const std::vector<std::string> ks = keys(TILE + 1, "q");
    const std::vector<std::string_view> ks_views = views(ks);
    std::vector<std::uint32_t> got(ks.size(), 7);

    Result<PerfectHashIndex> perfect = PerfectHashIndex::build_with(none, false);
    ASSERT_TRUE(perfect.ok());
    perfect.value().ids_into(ks_views, got);
    EXPECT_EQ(got, std::vector<std::uint32_t>(ks.size(), PerfectHashIndex::MISSING_ID));

    Result<CompactHashIndex> compact = CompactHashIndex::build_from_pairs({}, 8);
    ASSERT_TRUE(compact.ok());
    compact.value().ids_into(ks_views, got);
    EXPECT_EQ(got, std::vector<std::uint32_t>(ks.size(), CompactHashIndex::MISSING_ID));

    Result<ClosedHashIndex> closed = ClosedHashIndex::build_from_pairs({});
    ASSERT_TRUE(closed.ok());
    closed.value().ids_into(ks_views, got);
    EXPECT_EQ(got, std::vector<std::uint32_t>(ks.size(), 0u));
}

TEST(SlotClaims, EachSlotBelowTheBoundOnce) {
    SlotClaims none(0);
    EXPECT_FALSE(none.claim(0));
    SlotClaims claims(130);
    for (const std::uint64_t s : {0u, 63u, 64u, 127u, 128u, 129u}) EXPECT_TRUE(claims.claim(s)) << s;
    for (const std::uint64_t s : {0u, 63u, 64u, 129u}) EXPECT_FALSE(claims.claim(s)) << "again " << s;
    EXPECT_FALSE(claims.claim(130));
    EXPECT_FALSE(claims.claim(~std::uint64_t{0}));
    EXPECT_TRUE(claims.claim(1));
}

std::string encode(char32_t c) {
    std::string s;
    quembrel::utf8::append(s, static_cast<char32_t>(c));
    return s;
}

// Every scalar value is valid, alone and after ASCII runs that end on and off
// the eight-byte steps of the fast path; a surrogate is not.
TEST(Utf8, EveryCodePointAfterAsciiRuns) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
        ASSERT_EQ(utf8::is_valid(encode(c)), !surrogate) << static_cast<std::uint32_t>(c);
    }
    for (std::size_t run = 0; run <= 17; ++run) {
        const std::string ascii(run, 'a');
        for (const char32_t c : {char32_t{0x7F}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) {
            EXPECT_TRUE(utf8::is_valid(ascii + encode(c) + ascii)) << run;
        }
        EXPECT_FALSE(utf8::is_valid(ascii + "\x80" + ascii)) << run;
        EXPECT_FALSE(utf8::is_valid(ascii + "\xC3")) << run;             // cut short at the end
        EXPECT_FALSE(utf8::is_valid(ascii + "\xC0\xAF" + ascii)) << run; // overlong
        EXPECT_FALSE(utf8::is_valid(ascii + encode(0x10FFFF).substr(0, 3))) << run;
    }
    EXPECT_TRUE(utf8::is_valid(""));
    EXPECT_TRUE(utf8::is_valid(std::string_view("\0\0\0\0\0\0\0\0\0", 9)));
}

}  // namespace
