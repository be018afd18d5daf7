/*
 * Tests a perfect-hash index that gives each distinct string key a dense id 0..n-1, comparing its
 * answers and bytes against plain models. Helpers build keys whose hash pairs are known to
 * coincide, so keys that share a first hash word are checked. Such keys go to a side table and
 * take the tail ids. The in-memory build is checked against a single-threaded model for several
 * worker counts, and the serialized blob is checked for its layout, for the order of its loader
 * checks and against hostile bytes. The two-pass streamed build to a file must write the in-memory
 * bytes, and when it fails it must leave the target file and directory as they were; Passes plays
 * the replayable key source those tests need.
 */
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

namespace quembrel {
namespace {

using hash_testing::list_dir;
using hash_testing::read_file;
using hash_testing::TempDir;
using hash_testing::write_file;
using Bytes = std::vector<std::uint8_t>;
using Keys = std::vector<std::string>;
using perfect_hash::MISSING_ID;

// ---- keys ---------------------------------------------------------------------

// Distinct UTF-8 keys of 0 to ~40 bytes, some multi-byte, in random order.
Keys random_keys(std::size_t count, std::uint64_t seed) {
    // Seeded, so one seed always yields the same list; tests use different seeds for members and
    // for candidate strangers.
    std::mt19937_64 rng(seed);
    static const char* const pieces[] = {"a", "b", "z", "0", "9", "-", " ", "é", "ß", "€", "日本", "🙂"};
    std::set<std::string> seen;
    Keys out;
    while (out.size() < count) {
        std::string k;
        // Zero parts gives the empty key. Every piece is whole UTF-8, so any concatenation of them
        // is valid UTF-8 too.
        const std::size_t parts = rng() % 24;
        for (std::size_t i = 0; i < parts; ++i) k += pieces[rng() % std::size(pieces)];
        // The set drops repeats, so the loop keeps drawing until it has count distinct keys.
        if (seen.insert(k).second) out.push_back(std::move(k));
    }
    return out;
}

// Writes the low n bytes of v, least significant first: le_bytes(0x0102, 2) gives the bytes 0x02,
// 0x01.
std::string le_bytes(std::uint64_t v, int n) {
    std::string s(static_cast<std::size_t>(n), '\0');
    for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// Sixteen-byte keys gather x0 = w32(8) << 32 | w32(0) and x1 = w32(4) << 32 |
// w32(12) and hash through fold(x0 ^ P0, x1 ^ P1), which is 0 whenever x0 = P0:
// every key built here shares its whole hash pair (not UTF-8).
std::string zero_fold_key(std::uint64_t tag) {
    // Words at offsets 0 and 8 hold the two halves of P0, so x0 = P0 and x0 ^ P0 = 0. Offsets 4
    // and 12 hold the tag's halves, so x1 is the tag with its words swapped, and distinct tags
    // give distinct keys.
    constexpr std::uint64_t P0 = 0x243f6a8885a308d3ULL;
    return le_bytes(P0, 4) + le_bytes(tag, 4) + le_bytes(P0 >> 32, 4) + le_bytes(tag >> 32, 4);
}

// The fold is symmetric, so swapping x0 ^ P0 with x1 ^ P1 keeps the hash pair:
// this is the other key of a colliding pair (when it differs from k).
std::string swapped_partner(const std::string& k) {
    // The new x0 is old x1 ^ Q and the new x1 is old x0 ^ Q. Because Q is the xor of the two
    // masks, xoring with it moves a word from one masked position to the other, so the two masked
    // inputs of the fold trade places.
    constexpr std::uint64_t Q = 0x243f6a8885a308d3ULL ^ 0x082efa98ec4e6c89ULL;
    // Reads four bytes at offset i, so k needs at least 16 bytes.
    auto w32 = [&](std::size_t i) {
        std::uint32_t v;
        std::memcpy(&v, k.data() + i, 4);
        return std::uint64_t{v};
    };
    const std::uint64_t y0 = ((w32(4) << 32) | w32(12)) ^ Q;
    const std::uint64_t y1 = ((w32(8) << 32) | w32(0)) ^ Q;
    // Lays out the words so that the gather gives x0 = y0 and x1 = y1. Offset 0 takes the low half
    // of y0, offset 8 its high half, offset 4 the high half of y1 and offset 12 its low half.
    return le_bytes(y0, 4) + le_bytes(y1 >> 32, 4) + le_bytes(y0 >> 32, 4) + le_bytes(y1, 4);
}

// A colliding pair that is valid UTF-8 on both sides.
const std::string UTF8_PAIR_A = "\xc2\x81\x59\xd1\xad\x33\x38\xee\xac\x82\xe2\xa1\x88\xec\x8f\xa0";
const std::string UTF8_PAIR_B = "\xd2\x88\x62\xc9\xbc\x12\xf3\x8d\xbd\xa3\x29\xc2\x98\xe5\xb4\xb8";

// The views borrow the strings in keys, so keys must outlive them.
std::vector<std::string_view> views(const Keys& keys) { return {keys.begin(), keys.end()}; }

// A failed build is recorded as a test failure, with the build's error text, before the value is
// taken.
PerfectHashIndex build(const Keys& keys, bool fingerprints) {
    auto built = PerfectHashIndex::build_with(views(keys), fingerprints);
    if (!built.ok()) ADD_FAILURE() << built.error().text();
    return std::move(built).value();
}

// The serialized blob, used to compare two indexes byte for byte.
Bytes blob_of(const PerfectHashIndex& index) { return index.to_bytes().value(); }

// An unexpected success gives "(ok)", so comparing it against an expected message fails with
// readable output.
std::string error_text(auto&& result) {
    if (result.ok()) return "(ok)";
    return result.error().text();
}

// Every lookup of the index agrees with the plain model: members get distinct
// ids that give their key back, everything else is absent.
void expect_answers(const PerfectHashIndex& index, const Keys& members, const Keys& candidates) {
    // Candidates that are also members are dropped from the strangers, so random sets that overlap
    // still give a sound model.
    ASSERT_EQ(index.len(), members.size());
    const std::set<std::string> member_set(members.begin(), members.end());
    Keys strangers;
    for (const std::string& k : candidates) {
        if (!member_set.count(k)) strangers.push_back(k);
    }
    std::vector<std::uint32_t> ids;
    for (const std::string& k : members) {
        // id_with_side is the reference lookup. id, contains and id_unchecked must all agree with
        // it for members.
        const auto id = index.id_with_side(k);
        ASSERT_TRUE(id.has_value()) << "member not found";
        EXPECT_EQ(index.id(k), id);
        EXPECT_TRUE(index.contains(k));
        EXPECT_EQ(index.id_unchecked(k), *id);
        EXPECT_EQ(index.key_bytes(*id), std::string_view(k));
        ids.push_back(*id);
    }
    // Sorted ids that equal 0..n-1 show that the ids are distinct and leave no gaps.
    std::sort(ids.begin(), ids.end());
    std::vector<std::uint32_t> dense(members.size());
    std::iota(dense.begin(), dense.end(), 0u);
    EXPECT_EQ(ids, dense) << "ids are exactly 0 .. n-1";
    for (const std::string& k : strangers) {
        EXPECT_FALSE(index.id_with_side(k).has_value());
        EXPECT_FALSE(index.id(k).has_value());
        EXPECT_FALSE(index.contains(k));
    }
    // Id n is one past the last id and must give no key.
    EXPECT_FALSE(index.key_bytes(static_cast<std::uint32_t>(members.size())).has_value());

    // The batch, with members, strangers and repeats mixed, equals the single lookups.
    Keys batch;
    // Interleaves members, strangers and repeats. At i = 0 the batch gets members[0], strangers[0]
    // and members[0] again; at i = 7 it gets members[7], strangers[7] and members[3].
    for (std::size_t i = 0; i < std::max(members.size(), strangers.size()); ++i) {
        if (i < members.size()) batch.push_back(members[i]);
        if (i < strangers.size()) batch.push_back(strangers[i]);
        if (i % 7 == 0 && i < members.size()) batch.push_back(members[i / 2]);
    }
    const auto batched = index.ids_of(views(batch));
    std::vector<std::uint32_t> raw(batch.size());
    // The raw variant writes MISSING_ID for an absent key. This is compared against the optional
    // results of ids_of below.
    index.ids_into_with(batch.size(), [&](std::size_t i) { return std::string_view(batch[i]); }, raw.data());
    ASSERT_EQ(batched.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        ASSERT_EQ(batched[i], index.id_with_side(batch[i])) << i;
        ASSERT_EQ(raw[i], batched[i].value_or(MISSING_ID)) << i;
    }
}

// ---- in-memory build and lookups ----------------------------------------------

class BuildTest : public testing::TestWithParam<bool> {};

// Runs with and without fingerprints. None of these 100,000 random keys share a first hash word,
// so the side table stays empty.
TEST_P(BuildTest, RandomKeysGetDenseIdsAndRoundTrip) {
    const bool fp = GetParam();
    const Keys keys = random_keys(100000, 1);
    const PerfectHashIndex index = build(keys, fp);
    EXPECT_EQ(index.has_fingerprints(), fp);
    EXPECT_TRUE(index.side().empty());
    expect_answers(index, keys, random_keys(120000, 2));
    // key and key_bytes must agree for the first thousand ids.
    for (std::uint32_t id = 0; id < 1000; ++id) EXPECT_EQ(index.key(id), index.key_bytes(id));
}

// The blob depends only on the key set. Shuffling, 500 repeated keys and a second copy of a
// colliding key must give identical bytes.
TEST_P(BuildTest, InputOrderAndRepeatsDoNotChangeTheBytes) {
    const bool fp = GetParam();
    Keys keys = random_keys(3000, 3);
    keys.push_back(UTF8_PAIR_A);
    keys.push_back(UTF8_PAIR_B);
    const Bytes expected = blob_of(build(keys, fp));
    Keys shuffled = keys;
    shuffled.insert(shuffled.end(), keys.begin(), keys.begin() + 500);
    shuffled.push_back(UTF8_PAIR_B);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(4));
    EXPECT_EQ(blob_of(build(shuffled, fp)), expected);
}

TEST_P(BuildTest, SmallIndexes) {
    const bool fp = GetParam();
    {
        // An empty index has no mphf. Every lookup misses, id_unchecked gives 0 and a batch of
        // three gives three empty results.
        const PerfectHashIndex empty = build({}, fp);
        EXPECT_EQ(empty.len(), 0u);
        EXPECT_TRUE(empty.is_empty());
        EXPECT_EQ(empty.has_fingerprints(), fp);
        EXPECT_EQ(empty.mphf(), nullptr);
        EXPECT_FALSE(empty.contains(""));
        EXPECT_FALSE(empty.id_with_side("a").has_value());
        EXPECT_FALSE(empty.side_lookup(hash::hash_pair("a").h1, "a").has_value());
        EXPECT_FALSE(empty.key(0).has_value());
        EXPECT_EQ(empty.id_unchecked("a"), 0u);
        EXPECT_EQ(empty.ids_of(std::vector<std::string_view>{"a", "b", ""}),
                  (std::vector<std::optional<std::uint32_t>>(3)));
        EXPECT_TRUE(empty.ids_of({}).empty());
    }
    {
        // The repeated "b" is counted once, so two keys take ids 0 and 1 in either order.
        const PerfectHashIndex two = build({"b", "a", "b"}, fp);
        EXPECT_EQ(two.len(), 2u);
        const auto a = two.id("a");
        const auto b = two.id("b");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(std::set<std::uint32_t>({*a, *b}), std::set<std::uint32_t>({0, 1}));
        EXPECT_FALSE(two.id("c").has_value());
    }
    {
        // The empty string is a valid key. id_unchecked does no key comparison, so the stranger
        // "x" gets the one occupied id.
        const PerfectHashIndex one = build({""}, fp);
        EXPECT_EQ(one.id(""), 0u);
        EXPECT_EQ(one.key(0), "");
        EXPECT_FALSE(one.key(1).has_value());
        EXPECT_FALSE(one.contains("x"));
        EXPECT_EQ(one.id_unchecked("x"), 0u) << "a stranger gets the owner of its slot";
    }
}

// Each BuildTest runs once without fingerprints and once with them.
INSTANTIATE_TEST_SUITE_P(Fingerprints, BuildTest, testing::Bool());

// Checks the collision helpers themselves: the fixed pair, two zero-fold keys and a swapped
// partner of a 16-byte ASCII key.
TEST(PerfectHashCollisions, ConstructedKeysShareTheirHash) {
    EXPECT_EQ(hash::hash_pair(UTF8_PAIR_A), hash::hash_pair(UTF8_PAIR_B));
    EXPECT_EQ(hash::hash_pair(zero_fold_key(1)), hash::hash_pair(zero_fold_key(2)));
    const std::string k = "abcdefghijklmnop";
    EXPECT_NE(swapped_partner(k), k);
    EXPECT_EQ(hash::hash_pair(swapped_partner(k)), hash::hash_pair(k));
}

// The pair is pushed in reverse order, yet the byte-larger key takes the tail id n - 1 and the
// smaller one keeps an mphf slot. The single side entry records the shared first word and id n -
// 1.
TEST(PerfectHashCollisions, PairTakesTheTailIdAndBothAreFound) {
    for (const bool fp : {false, true}) {
        Keys keys = random_keys(500, 5);
        keys.push_back(UTF8_PAIR_B);
        keys.push_back(UTF8_PAIR_A);
        const PerfectHashIndex index = build(keys, fp);
        const std::uint32_t n = static_cast<std::uint32_t>(keys.size());
        ASSERT_EQ(index.side().size(), 1u);
        EXPECT_EQ(index.side()[0], (perfect_hash::SideEntry{hash::hash_pair(UTF8_PAIR_A).h1, n - 1}));
        const std::string& smaller = std::min(UTF8_PAIR_A, UTF8_PAIR_B);
        const std::string& larger = std::max(UTF8_PAIR_A, UTF8_PAIR_B);
        EXPECT_LT(*index.id(smaller), n - 1);
        EXPECT_EQ(index.id(larger), n - 1);
        EXPECT_EQ(index.key(n - 1), larger);
        EXPECT_EQ(index.key(*index.id(smaller)), smaller);
        expect_answers(index, keys, random_keys(600, 6));
    }
}

// The five group keys (tags 9, 3, 7, 1 and 5 times 0x0101010101) all share one hash. The two
// swapped pairs add two more shared words.
TEST(PerfectHashCollisions, GroupsKeepByteOrderInTheTail) {
    for (const bool fp : {false, true}) {
        Keys keys = random_keys(800, 7);
        Keys group;
        for (std::uint64_t t : {9u, 3u, 7u, 1u, 5u}) group.push_back(zero_fold_key(t * 0x0101010101ULL));
        keys.insert(keys.end(), group.begin(), group.end());
        Keys pairs;
        for (const std::string& k : {std::string("abcdefghijklmnop"), std::string("0123456789ABCDEF")}) {
            pairs.push_back(k);
            pairs.push_back(swapped_partner(k));
        }
        keys.insert(keys.end(), pairs.begin(), pairs.end());
        const PerfectHashIndex index = build(keys, fp);
        const std::uint32_t n = static_cast<std::uint32_t>(keys.size());
        // Of the 809 keys, 803 hold a slot: 800 random keys, one of the group and one of each
        // pair. That leaves 6 tail ids.
        const std::uint32_t d = n - 6;  // four of the group and one of each pair
        ASSERT_EQ(index.side().size(), 6u);
        // The side table is sorted by first word, then by id.
        for (std::size_t j = 1; j < index.side().size(); ++j) {
            const auto& a = index.side()[j - 1];
            const auto& b = index.side()[j];
            EXPECT_TRUE(a.first_word < b.first_word || (a.first_word == b.first_word && a.id < b.id));
        }
        // Tail ids follow the byte order of the keys that do not hold a slot.
        Keys sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        std::map<std::uint64_t, int> seen;
        std::uint32_t next_tail = d;
        // Walking the keys in byte order, the first key seen for each first word holds a slot.
        // Each later key takes the next tail id, starting at d.
        for (const std::string& k : sorted) {
            const std::uint64_t h1 = hash::hash_pair(k).h1;
            if (seen[h1]++ == 0) {
                EXPECT_LT(*index.id(k), d);
            } else {
                EXPECT_EQ(index.id(k), next_tail++);
            }
        }
        // A stranger that shares the group's hash walks the whole run and is absent.
        expect_answers(index, keys, {zero_fold_key(2), swapped_partner("zzzzzzzzzzzzzzzz")});
        // With no key check, a stranger with the group's hash gets the id of the byte-smallest
        // group member, which holds the slot.
        EXPECT_EQ(index.id_unchecked(zero_fold_key(2)), index.id(*std::min_element(group.begin(), group.end())))
            << "a stranger gets the owner of its slot";
    }
}

// ---- the build against its plain model ------------------------------------------

// The build as first written, on one thread: keys in build order with their
// first words and fingerprint bytes; of keys sharing a first word, the first
// holds the slot and the rest take the tail ids in build order; the arena is
// assembled key by key in id order.
struct Model {
    // Expected arena, side table and mphf bytes plus the key count, to compare field by field
    // against a build.
    Bytes arena;
    std::vector<perfect_hash::SideEntry> side;
    Bytes mph;
    std::uint64_t n = 0;
};

// words holds each key's first hash word and fps its fingerprint byte, both in build order. An
// empty key list yields only the empty arena, with no mph bytes and no side entries.
Model model_in_build_order(const Keys& keys, const std::vector<std::uint64_t>& words, const Bytes& fps, bool fp) {
    Model m;
    m.n = keys.size();
    if (keys.empty()) {
        const StringArena empty = StringArena::build_exact({}, fp);
        m.arena.assign(empty.bytes().begin(), empty.bytes().end());
        return m;
    }
    // Splits the words into distinct ones, which the mphf gets, and repeats, which keep their key
    // index and word.
    const hash::Split split = hash::split_collisions(words);
    const Mphf mphf = Mphf::build_with_threads(split.distinct, available_threads()).value();
    const std::size_t d = split.distinct.size();
    std::vector<bool> collided(keys.size(), false);
    for (const hash::Collision& c : split.collisions) collided[c.index] = true;
    // order maps id to key index. Keys that hold a slot land at their mphf index, which lies in
    // 0..d-1, and each repeat j takes id d + j in split order.
    std::vector<std::uint32_t> order(keys.size(), MISSING_ID);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!collided[i]) order[mphf.index(words[i])] = static_cast<std::uint32_t>(i);
    }
    for (std::size_t j = 0; j < split.collisions.size(); ++j) order[d + j] = split.collisions[j].index;
    Bytes fps_by_id;
    std::uint64_t total = 0;
    // Fingerprints are permuted into id order, and total sums the key lengths that the arena
    // assembly needs up front.
    for (const std::uint32_t i : order) {
        fps_by_id.push_back(fps[i]);
        total += keys[i].size();
    }
    std::size_t at = 0;
    // The generator hands keys out in id order until all are given. Fingerprints are passed only
    // when fp is set.
    const auto arena = StringArena::assemble(
        [&]() -> std::optional<std::string_view> {
            if (at == order.size()) return std::nullopt;
            return std::string_view(keys[order[at++]]);
        },
        keys.size(), total, fp ? std::optional<std::span<const std::uint8_t>>(fps_by_id) : std::nullopt);
    m.arena.assign(arena->bytes().begin(), arena->bytes().end());
    // Side entries pair each repeat's word with its tail id and are then sorted by word and id,
    // the order the index stores them in.
    for (std::size_t j = 0; j < split.collisions.size(); ++j) {
        m.side.push_back({split.collisions[j].h1, static_cast<std::uint32_t>(d + j)});
    }
    std::sort(m.side.begin(), m.side.end(), [](const auto& a, const auto& b) {
        return a.first_word != b.first_word ? a.first_word < b.first_word : a.id < b.id;
    });
    m.mph = mphf.to_bytes();
    return m;
}

// The key set in byte order, hashed.
Model model_of(Keys keys, bool fp) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::uint64_t> words;
    Bytes fps;
    for (const std::string& k : keys) {
        const hash::HashPair h = hash::hash_pair(k);
        words.push_back(h.h1);
        fps.push_back(static_cast<std::uint8_t>(h.h2));
    }
    return model_in_build_order(keys, words, fps, fp);
}

// A missing mphf must match empty model mph bytes, which is how the model describes an empty
// index.
void expect_model(const Model& model, const StringArena& arena, std::span<const perfect_hash::SideEntry> side,
                  const Mphf* mphf, std::uint64_t n) {
    EXPECT_EQ(n, model.n);
    EXPECT_TRUE(std::equal(arena.bytes().begin(), arena.bytes().end(), model.arena.begin(), model.arena.end()))
        << "arena bytes";
    EXPECT_EQ(std::vector<perfect_hash::SideEntry>(side.begin(), side.end()), model.side);
    EXPECT_EQ(mphf ? mphf->to_bytes() : Bytes{}, model.mph);
}

// Key lists with repeats (as copies and as the same string twice), the empty
// key, and first words shared by pairs and by a larger group, spread over
// every worker's share.
std::vector<std::pair<std::string, std::vector<std::string_view>>> tricky_lists(const std::vector<Keys>& storage) {
    // Each list gets every third view pushed again, pointing at the very same string, and is
    // shuffled with its own seed.
    std::vector<std::pair<std::string, std::vector<std::string_view>>> lists;
    for (std::size_t c = 0; c < storage.size(); ++c) {
        std::vector<std::string_view> v = views(storage[c]);
        // Every third key once more through the very same string.
        const std::size_t base = v.size();
        for (std::size_t i = 0; i < base; i += 3) v.push_back(v[i]);
        std::shuffle(v.begin(), v.end(), std::mt19937_64(c));
        lists.emplace_back("list " + std::to_string(c), std::move(v));
    }
    return lists;
}

// Fixed seeds keep every list the same from run to run.
std::vector<Keys> tricky_storage() {
    std::vector<Keys> storage;
    std::mt19937_64 rng(21);
    {  // random keys with copies and the empty key
        // random_keys may itself yield the empty key, so the empty key can appear more than twice.
        Keys k = random_keys(20000, 22);
        for (std::size_t i = 0; i < 3000; ++i) k.push_back(k[rng() % k.size()]);
        k.push_back("");
        k.push_back("");
        storage.push_back(std::move(k));
    }
    {  // shared first words: a group of 60 keys and 300 pairs, with copies
        Keys k = random_keys(15000, 23);
        // Sixty distinct tags give sixty keys with one shared hash.
        for (std::uint64_t t = 1; t <= 60; ++t) k.push_back(zero_fold_key(t * 0x0100000001ULL + (t << 20)));
        for (std::size_t i = 0; i < 300; ++i) {
            std::string base = le_bytes(rng(), 8) + le_bytes(rng(), 8);
            const std::string partner = swapped_partner(base);
            k.push_back(base);
            // A partner equal to its base would only be a repeat, so it is left out.
            if (partner != base) k.push_back(partner);
        }
        k.push_back(UTF8_PAIR_A);
        k.push_back(UTF8_PAIR_B);
        const std::size_t distinct = k.size();
        // Copies are drawn from the last 700 distinct keys. These reach back over the pairs, the
        // fixed UTF-8 pair and the group, with a few random keys before them.
        for (std::size_t i = 0; i < 2000; ++i) k.push_back(k[distinct - 1 - rng() % 700]);
        storage.push_back(std::move(k));
    }
    // Few keys, many copies.
    storage.push_back(Keys{"b", "", "a", "b", "b", "", UTF8_PAIR_B, UTF8_PAIR_A, "a"});
    {
        Keys k;
        for (int r = 0; r < 3000; ++r) {
            for (const char* s : {"x", "yy", "zzz", ""}) k.push_back(s);
        }
        storage.push_back(std::move(k));
    }
    storage.push_back(Keys{""});
    // A group of two distinct keys, one of them repeated.
    storage.push_back(Keys{zero_fold_key(5), zero_fold_key(5), zero_fold_key(4)});
    return storage;
}

// Each list, with and without fingerprints, must give the model's bytes from build_parts at each
// listed worker count, including 0, and from the full index build.
TEST(PerfectHashBuildModel, EveryWorkerCountGivesTheModelsBytes) {
    const std::vector<Keys> storage = tricky_storage();
    for (const auto& [name, list] : tricky_lists(storage)) {
        const Keys as_strings(list.begin(), list.end());
        for (const bool fp : {false, true}) {
            const Model model = model_of(as_strings, fp);
            for (const std::size_t threads : {0, 1, 2, 3, 7, 8}) {
                SCOPED_TRACE(name + " fp " + std::to_string(fp) + " threads " + std::to_string(threads));
                auto parts = perfect_hash::build_parts(list, fp, threads);
                ASSERT_TRUE(parts.ok()) << error_text(parts);
                expect_model(model, parts->arena, parts->side, parts->mphf ? &*parts->mphf : nullptr, parts->n);
            }
            const PerfectHashIndex index = build(as_strings, fp);
            expect_model(model, index.arena(), index.side(), index.mphf(), index.len());
        }
    }
}

TEST(PerfectHashBuildModel, LargeBuildMatchesTheModel) {
    // Enough keys for many buckets on every processor.
    Keys keys;
    // URL-like keys. model_of sorts and drops repeats as the build does, so the model stays valid
    // whether or not any key repeats.
    for (std::size_t i = 0; i < 200000; ++i) {
        keys.push_back("https://www.example" + std::to_string(i % 100) + ".com/p/" + std::to_string(i * 7919 % 10007) +
                       "/item" + std::to_string(i % 150000));
    }
    keys.push_back(UTF8_PAIR_A);
    keys.push_back(UTF8_PAIR_B);
    const Model model = model_of(keys, true);
    const PerfectHashIndex index = build(keys, true);
    expect_model(model, index.arena(), index.side(), index.mphf(), index.len());
}

// build_with_collisions takes the first words as given, so repeats can be planted in build order,
// not only in byte order.
TEST(PerfectHashBuildModel, GeneralRouteKeepsBuildOrder) {
    // First words repeated by hand, as no search finds 64-bit collisions: of
    // each shared word the first key in build order holds the slot.
    Keys keys = random_keys(6000, 24);
    std::vector<std::uint64_t> words;
    Bytes fps;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const hash::HashPair h = hash::hash_pair(keys[i]);
        // Every fifth key (i % 5 == 4) copies the word of one of the three keys before it, and
        // those keys never copy a word themselves. Thus i = 4 copies word 2, i = 9 copies word 8
        // and i = 14 copies word 11. Each shared word then has exactly two keys, giving
        // keys.size() / 5 side entries.
        words.push_back(i % 5 == 4 ? words[i - 1 - i % 3] : h.h1);
        fps.push_back(static_cast<std::uint8_t>(h.h2));
        total += keys[i].size();
    }
    for (const bool fp : {false, true}) {
        SCOPED_TRACE(fp);
        const Model model = model_in_build_order(keys, words, fps, fp);
        const std::vector<std::string_view> v = views(keys);
        // Fingerprints are passed by pointer, null when unused, along with the total key bytes.
        auto index = PerfectHashIndex::build_with_collisions(v, words, fp ? &fps : nullptr, total);
        ASSERT_TRUE(index.ok()) << error_text(index);
        EXPECT_EQ(index->side().size(), keys.size() / 5);
        expect_model(model, index->arena(), index->side(), index->mphf(), index->len());
    }
}

// ---- the BMP8 blob ---------------------------------------------------------------

TEST(PerfectHashBlob, HeaderKnownAnswer) {
    // A header is 36 bytes: the magic, u64 key count at 4, u64 mph length at 12, u32 side count at
    // 20, u64 payload hash at 24, and a u32 checksum over the first 32 bytes at 32. The all-zero
    // header pins the checksum function to a known answer.
    const auto h = perfect_hash::header_bytes(0, 0, 0, 0);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "BMP8");
    EXPECT_EQ(blob::get_u32(h.data() + 32), 0x3ebb43c8u);
    const auto g = perfect_hash::header_bytes(5, 100, 2, 0x1122334455667788ULL);
    EXPECT_EQ(blob::get_u64(g.data() + 4), 5u);
    EXPECT_EQ(blob::get_u64(g.data() + 12), 100u);
    EXPECT_EQ(blob::get_u32(g.data() + 20), 2u);
    EXPECT_EQ(blob::get_u64(g.data() + 24), 0x1122334455667788ULL);
    EXPECT_EQ(blob::get_u32(g.data() + 32), blob::header_checksum(g.data(), 32));
}

TEST(PerfectHashBlob, EmptyIndexLayout) {
    for (const bool fp : {false, true}) {
        // The empty blob is the header and a 9-byte arena: a u64 at offset 36 and a tag byte at 44
        // that differs with the fingerprint flag. It has no mph bytes and no side entries.
        const Bytes b = blob_of(build({}, fp));
        ASSERT_EQ(b.size(), 36u + 9u);
        EXPECT_EQ(blob::get_u64(b.data() + 4), 0u);
        EXPECT_EQ(blob::get_u64(b.data() + 12), 0u);
        EXPECT_EQ(blob::get_u32(b.data() + 20), 0u);
        EXPECT_EQ(blob::get_u64(b.data() + 36), 1u);
        EXPECT_EQ(b[44], fp ? 0x91 : 0x11);
        auto back = PerfectHashIndex::from_bytes(b);
        ASSERT_TRUE(back.ok()) << error_text(back);
        EXPECT_TRUE(back->is_empty());
        EXPECT_EQ(back->has_fingerprints(), fp);
    }
}

TEST(PerfectHashBlob, RoundTripsThroughBytesFilesAndMaps) {
    TempDir dir;
    for (const bool fp : {false, true}) {
        Keys keys = random_keys(2000, 8);
        keys.push_back(UTF8_PAIR_A);
        keys.push_back(UTF8_PAIR_B);
        keys.push_back(zero_fold_key(1));
        keys.push_back(zero_fold_key(2));
        const PerfectHashIndex index = build(keys, fp);
        const Bytes b = blob_of(index);
        EXPECT_EQ(b.size(), index.serialized_len());
        // The blob is exactly the header, mph, arena and side parts laid end to end.
        const auto parts = index.serialised_parts().value();
        Bytes joined(parts.header.begin(), parts.header.end());
        joined.insert(joined.end(), parts.mph.begin(), parts.mph.end());
        joined.insert(joined.end(), index.arena_bytes().begin(), index.arena_bytes().end());
        joined.insert(joined.end(), parts.side.begin(), parts.side.end());
        EXPECT_EQ(joined, b);

        const std::string path = dir / "index.bmp";
        // save must write exactly the blob and leave no other file in the directory.
        ASSERT_TRUE(index.save(path).ok());
        EXPECT_EQ(read_file(path), b);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"index.bmp"});

        auto copied = PerfectHashIndex::from_bytes(b);
        ASSERT_TRUE(copied.ok()) << error_text(copied);
        // The same bytes load both as a copy and from a mapped file. Passing false skips payload
        // verification, and both loaded indexes must serialize back to the same blob.
        auto mapped = PerfectHashIndex::from_shared(blob::map_file(path).value(), false);
        ASSERT_TRUE(mapped.ok()) << error_text(mapped);
        for (const PerfectHashIndex* loaded : {&copied.value(), &mapped.value()}) {
            EXPECT_EQ(loaded->has_fingerprints(), fp);
            EXPECT_EQ(blob_of(*loaded), b);
            expect_answers(*loaded, keys, random_keys(300, 9));
        }
    }
}

// Rewrites both checksums so that a crafted blob passes them and meets the
// check under test.
void reseal(Bytes& b) {
    // The payload hash covers everything after the header. It must be written first because the
    // header checksum then covers the field that holds it.
    blob::put_u64(b.data() + 24, blob::hash_block(b.data() + 36, b.size() - 36));
    blob::seal_header(b.data(), 32);
}

TEST(PerfectHashBlob, LoaderChecksInOrder) {
    Keys keys = random_keys(300, 10);
    keys.push_back(UTF8_PAIR_A);
    keys.push_back(UTF8_PAIR_B);
    const PerfectHashIndex index = build(keys, false);
    const Bytes good = blob_of(index);
    const std::uint64_t n = keys.size();
    // The arena starts right after the header and the mph section.
    const std::uint64_t mph_len = blob::get_u64(good.data() + 12);
    const std::size_t arena_at = 36 + mph_len;

    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* message;
    };
    // Each edit is resealed, so both checksums pass and only the check under test can fail.
    auto edited = [&](auto&& edit) {
        return [&good, edit] {
            Bytes b = good;
            edit(b);
            reseal(b);
            return b;
        };
    };
    // Cases run in the loader's order: magic and header length, header checksum, payload checksum,
    // key count, side count, mph length, side ids, arena encoding, arena count, mph magic and mph
    // size. An unresealed edit is stopped by the first checksum it breaks.
    const std::vector<Case> cases = {
        {"empty", [] { return Bytes{}; }, "bad magic or truncated header"},
        {"three bytes", [] { return Bytes{'B', 'M', 'P'}; }, "bad magic or truncated header"},
        {"old magic alone", [] { return Bytes{'B', 'M', 'P', '5'}; },
         "perfect-hash: blob written by quembrel < 4.0, keyed on a hash this version no longer computes; rebuild "
         "the index from its keys"},
        {"old magic 2", [&] { Bytes b = good; b[3] = '2'; return b; },
         "perfect-hash: blob written by quembrel < 4.0, keyed on a hash this version no longer computes; rebuild "
         "the index from its keys"},
        {"old magic 7", [&] { Bytes b = good; b[3] = '7'; return b; },
         "perfect-hash: blob written by quembrel < 4.0, keyed on a hash this version no longer computes; rebuild "
         "the index from its keys"},
        {"magic digit 1", [&] { Bytes b = good; b[3] = '1'; return b; }, "bad magic or truncated header"},
        {"magic digit 9", [&] { Bytes b = good; b[3] = '9'; return b; }, "bad magic or truncated header"},
        {"35 bytes", [&] { return Bytes(good.begin(), good.begin() + 35); }, "bad magic or truncated header"},
        {"header field", [&] { Bytes b = good; b[20] ^= 1; return b; }, "header checksum mismatch"},
        {"payload byte", [&] { Bytes b = good; b.back() ^= 1; return b; }, "payload checksum mismatch"},
        {"key count 2^32", edited([](Bytes& b) { blob::put_u64(b.data() + 4, std::uint64_t{1} << 32); }),
         "perfect-hash: header claims more than u32::MAX keys"},
        {"side above n", edited([&](Bytes& b) { blob::put_u32(b.data() + 20, static_cast<std::uint32_t>(n + 1)); }),
         "side table length out of range"},
        {"side equal to n", edited([&](Bytes& b) { blob::put_u32(b.data() + 20, static_cast<std::uint32_t>(n)); }),
         "side table length out of range"},
        {"side past the blob",
         edited([&](Bytes& b) {
             // A key count of 2^32 - 1 passes the key-count check, and a side count below it
             // passes the count bound, but 12 bytes per entry reach far past the blob.
             blob::put_u64(b.data() + 4, 0xFFFFFFFFull);
             blob::put_u32(b.data() + 20, 0xFFFFFFF0u);
         }),
         "side table length out of range"},
        {"mph length overflows", edited([](Bytes& b) { blob::put_u64(b.data() + 12, ~std::uint64_t{0} - 10); }),
         "mph length out of range"},
        {"mph length into the side table",
         edited([&](Bytes& b) { blob::put_u64(b.data() + 12, b.size() - 36 - 11); }), "mph length out of range"},
        {"side id repeated",
         edited([&](Bytes& b) {
             // The last 12-byte side entry, a u64 word then a u32 id, is duplicated, so both
             // entries carry id n - 1 instead of the tail range n - 2..n - 1.
             blob::put_u32(b.data() + 20, 2);
             Bytes entry(b.end() - 12, b.end());
             b.insert(b.end(), entry.begin(), entry.end());
         }),
         "perfect-hash: side-table ids are not the tail id range"},
        {"side id not the last",
         edited([&](Bytes& b) { blob::put_u32(b.data() + b.size() - 4, static_cast<std::uint32_t>(n - 2)); }),
         "perfect-hash: side-table ids are not the tail id range"},
        {"arena tag", edited([&](Bytes& b) { b[arena_at + 8] = 0x13; }), "arena: unknown offset encoding"},
        {"arena count",
         edited([&](Bytes& b) {
             // The header claims n + 1 keys, and the side id is set to n to stay the last id, so
             // the side check passes and the arena's own count disagrees.
             blob::put_u64(b.data() + 4, n + 1);
             blob::put_u32(b.data() + b.size() - 4, static_cast<std::uint32_t>(n));
         }),
         "mph / arena length mismatch"},
        {"mph magic", edited([](Bytes& b) { b[36] = 'X'; }), "mphf: bad magic or truncated header"},
        {"no side entry",
         edited([](Bytes& b) {
             // With the side entry gone, the header still claims n keys, but the mphf covers only
             // the n - 1 distinct words.
             blob::put_u32(b.data() + 20, 0);
             b.erase(b.end() - 12, b.end());
         }),
         "mph / header length mismatch"},
    };
    for (const Case& c : cases) {
        const Bytes b = c.make();
        auto loaded = PerfectHashIndex::from_bytes(b);
        EXPECT_EQ(error_text(loaded), std::string("format error: ") + c.message) << c.name;
    }

    // Without verification a damaged payload goes on to the structural checks.
    // A damaged key byte loads unnoticed and only that key stops answering.
    {
        const auto id = index.id(keys[0]);
        ASSERT_TRUE(id && !keys[0].empty());
        Bytes damaged = good;
        // Flips one byte inside keys[0]'s arena span; the span offset is relative to the start of
        // the arena. keys[0] is non-empty, so the span has a byte to flip.
        damaged[arena_at + index.arena().locate(*id)->start] ^= 1;
        EXPECT_EQ(error_text(PerfectHashIndex::from_bytes(damaged)), "format error: payload checksum mismatch");
        // Unverified, the damaged blob loads; only the damaged key fails its comparison and the
        // other keys still answer.
        auto loaded = PerfectHashIndex::from_shared(SharedBytes::copy_of(damaged), false);
        ASSERT_TRUE(loaded.ok()) << error_text(loaded);
        EXPECT_FALSE(loaded->contains(keys[0]));
        EXPECT_TRUE(loaded->contains(keys[1]));
    }
    // The side table may be stored in any order.
    {
        Keys more = keys;
        more.push_back(zero_fold_key(1));
        more.push_back(zero_fold_key(2));
        more.push_back(zero_fold_key(3));
        Bytes b = blob_of(build(more, false));
        ASSERT_EQ(blob::get_u32(b.data() + 20), 3u);
        // Reversing the last 36 bytes reverses the order of the three entries and the bytes of
        // each. Reversing each 12-byte entry again restores its bytes, leaving the entries in
        // reverse order.
        std::reverse(b.end() - 36, b.end());  // reverses the entries and their bytes
        for (int j = 0; j < 3; ++j) std::reverse(b.end() - 12 * (j + 1), b.end() - 12 * j);
        reseal(b);
        auto loaded = PerfectHashIndex::from_bytes(b);
        ASSERT_TRUE(loaded.ok()) << error_text(loaded);
        expect_answers(*loaded, more, {});
    }
}

TEST(PerfectHashBlob, HostileBytesNeverCrash) {
    Keys keys = random_keys(40, 11);
    keys.push_back(UTF8_PAIR_A);
    keys.push_back(UTF8_PAIR_B);
    for (const bool fp : {false, true}) {
        const Bytes good = blob_of(build(keys, fp));
        // Every proper prefix, down to empty, must be refused with and without verification.
        for (std::size_t len = 0; len < good.size(); ++len) {
            const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
            EXPECT_FALSE(PerfectHashIndex::from_bytes(cut).ok()) << len;
            EXPECT_FALSE(PerfectHashIndex::from_shared(SharedBytes::copy_of(cut), false).ok()) << len;
        }
        for (std::size_t at = 0; at < good.size(); ++at) {
            // Flips one bit, the top bit and a whole byte at every offset. Verified loading must
            // refuse each one through the checksums.
            for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
                Bytes b = good;
                b[at] ^= flip;
                EXPECT_FALSE(PerfectHashIndex::from_bytes(b).ok()) << at;
                // Unverified: anything may load, but nothing may read outside.
                auto loaded = PerfectHashIndex::from_shared(SharedBytes::copy_of(b), false);
                // The header checksum is still checked when the payload is not, so any flip within
                // the first 36 bytes must be refused.
                if (at < 36) {
                    EXPECT_FALSE(loaded.ok()) << at;
                }
                if (!loaded.ok()) continue;
                for (const std::string& k : keys) (void)loaded->id_with_side(k);
                (void)loaded->ids_of(views(keys));
                // Ids run to n inclusive, one past the last valid id.
                for (std::uint32_t id = 0; id <= keys.size(); ++id) (void)loaded->key(id);
            }
        }
    }
}

// ---- streamed build to a file ----------------------------------------------------

// A source handing out the keys of pass i (the last list serves every later
// pass) and counting its calls.
struct Passes {
    // lists[i] serves pass i and the last list serves every later pass; calls counts the passes
    // asked for.
    std::vector<Keys> lists;
    int calls = 0;

    perfect_hash::KeySource source() {
        return [this]() -> perfect_hash::KeyStream {
            const Keys& keys = lists[std::min<std::size_t>(static_cast<std::size_t>(calls), lists.size() - 1)];
            ++calls;
            // A fresh position per call makes each pass start at the first key. The streams refer
            // to the lists, which must outlive them.
            auto at = std::make_shared<std::size_t>(0);
            return [&keys, at]() -> std::optional<std::string_view> {
                if (*at == keys.size()) return std::nullopt;
                return std::string_view(keys[(*at)++]);
            };
        };
    }
};

// Total key bytes, used to set window sizes relative to the key data.
std::uint64_t key_bytes_total(const Keys& keys) {
    std::uint64_t t = 0;
    for (const auto& k : keys) t += k.size();
    return t;
}

// The streamed file equals the in-memory build followed by save.
void expect_streamed_equals_memory(const Keys& keys, bool fp, std::uint64_t window) {
    TempDir dir;
    const std::string memory_path = dir / "memory.bmp";
    const std::string streamed_path = dir / "streamed.bmp";
    ASSERT_TRUE(build(keys, fp).save(memory_path).ok());
    Passes passes{{keys}};
    auto n = PerfectHashIndex::build_to_file_windowed(passes.source(), {}, fp, streamed_path, window);
    ASSERT_TRUE(n.ok()) << error_text(n);
    EXPECT_EQ(*n, keys.size());
    // An empty source needs no second pass, so it is asked for exactly once.
    EXPECT_EQ(passes.calls, keys.empty() ? 1 : 2);
    EXPECT_EQ(read_file(streamed_path), read_file(memory_path)) << "window " << window << " fp " << fp;
    std::vector<std::string> names = list_dir(dir.path());
    std::sort(names.begin(), names.end());
    // Only the two indexes may remain; no temporary or spill file is left behind.
    EXPECT_EQ(names, (std::vector<std::string>{"memory.bmp", "streamed.bmp"}));
}

TEST(PerfectHashFileBuild, WritesTheInMemoryBytes) {
    Keys keys = random_keys(5000, 12);
    // Colliding groups in ascending byte order give the in-memory ids.
    Keys group = {UTF8_PAIR_A, UTF8_PAIR_B, zero_fold_key(1), zero_fold_key(2), zero_fold_key(3)};
    std::sort(group.begin(), group.end());
    keys.insert(keys.begin() + 100, group.begin(), group.end());
    const std::uint64_t total = key_bytes_total(keys);
    for (const bool fp : {false, true}) {
        // Covers the empty source, the default window, exactly one window, one byte short of it
        // (two windows) and many 4096-byte windows.
        expect_streamed_equals_memory({}, fp, perfect_hash::KEY_WINDOW);
        expect_streamed_equals_memory(keys, fp, perfect_hash::KEY_WINDOW);
        expect_streamed_equals_memory(keys, fp, total);      // exactly one window: direct
        expect_streamed_equals_memory(keys, fp, total - 1);  // one byte more: two windows
        expect_streamed_equals_memory(keys, fp, 4096);       // many windows
    }
}

TEST(PerfectHashFileBuild, EmptyKeyAtTheEndOfTheLastWindow) {
    // Look for a key set in which the empty key gets the last id and the key
    // data is a whole number of windows: its span starts at K.
    for (std::uint64_t seed = 0; seed < 500; ++seed) {
        // Any empty key is removed and one is added at the end, so there is exactly one. The
        // search keeps only sets whose key bytes are even and non-zero and whose empty key takes
        // the last id.
        Keys keys = random_keys(6, 100 + seed);
        keys.erase(std::remove(keys.begin(), keys.end(), std::string()), keys.end());
        keys.push_back("");
        const std::uint64_t total = key_bytes_total(keys);
        if (total % 2 != 0 || total == 0) continue;
        const PerfectHashIndex index = build(keys, false);
        if (index.id("") != keys.size() - 1) continue;
        // With a window of half the key bytes there are exactly two windows, and the empty key's
        // span starts at the end of the last one.
        expect_streamed_equals_memory(keys, false, total / 2);
        expect_streamed_equals_memory(keys, true, total / 2);
        return;
    }
    FAIL() << "no key set put the empty key last";
}

TEST(PerfectHashFileBuild, LongKeysSpillWhole) {
    Keys keys = random_keys(200, 13);
    // Five keys of 70,000 to 70,004 bytes, each longer than the 50,000-byte window.
    for (int i = 0; i < 5; ++i) keys.push_back(std::string(70000 + static_cast<std::size_t>(i), static_cast<char>('a' + i)));
    expect_streamed_equals_memory(keys, false, 50000);
}

class FailureTest : public testing::Test {
protected:
    // The target holds an older file; a failed build must leave it as it was
    // and nothing beside it.
    void SetUp() override { write_file(target(), old_bytes); }
    std::string target() const { return dir / "index.bmp"; }
    void expect_untouched() {
        EXPECT_EQ(read_file(target()), old_bytes);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"index.bmp"});
    }
    Result<std::uint64_t> run(Passes& passes, std::uint64_t window, const perfect_hash::PassFailed& failed = {}) {
        // Failure builds run without fingerprints; failed is the check that reports whether the
        // source raised.
        return PerfectHashIndex::build_to_file_windowed(passes.source(), failed, false, target(), window);
    }

    TempDir dir;
    const Bytes old_bytes = {'o', 'l', 'd', '\n'};
};

constexpr const char* NOT_REPLAYED = "build error: perfect-hash: the source did not replay the same keys in the same order";
constexpr const char* REPEATED = "build error: perfect-hash: build_to_file needs distinct keys and the source repeated one";
constexpr const char* SOURCE_RAISED = "format error: perfect-hash: the source raised before it ended";

TEST_F(FailureTest, SecondPassThatDiffers) {
    const Keys keys = random_keys(3000, 14);
    Keys more = keys, fewer = keys, reordered = keys, changed = keys;
    more.push_back("one more");
    fewer.pop_back();
    std::swap(reordered[10], reordered[20]);
    // The pieces contain no 'x' or 'q', so these replacements always change the key while keeping
    // its length, and only a content check can catch them.
    changed[5] = changed[5].empty() ? std::string("x") : std::string(changed[5].size(), 'x');
    Keys changed_late = keys;
    changed_late.back() = std::string(changed_late.back().size(), 'q');
    for (const std::uint64_t window : {perfect_hash::KEY_WINDOW, std::uint64_t{1000}}) {
        for (const Keys* second : {&more, &fewer, &reordered, &changed, &changed_late}) {
            Passes passes{{keys, *second}};
            EXPECT_EQ(error_text(run(passes, window)), NOT_REPLAYED);
            EXPECT_EQ(passes.calls, 2);
            expect_untouched();
        }
        // A source that hands out one stream object twice: the second pass is empty.
        auto shared_at = std::make_shared<std::size_t>(0);
        int calls = 0;
        const perfect_hash::KeySource once = [&]() -> perfect_hash::KeyStream {
            ++calls;
            return [&, shared_at]() -> std::optional<std::string_view> {
                if (*shared_at == keys.size()) return std::nullopt;
                return std::string_view(keys[(*shared_at)++]);
            };
        };
        EXPECT_EQ(error_text(PerfectHashIndex::build_to_file_windowed(once, {}, false, target(), window)),
                  NOT_REPLAYED);
        EXPECT_EQ(calls, 2);
        expect_untouched();
    }
}

TEST_F(FailureTest, RepeatedKeys) {
    const Keys keys = random_keys(2000, 15);
    Keys plain = keys;
    // A plain repeat, six hundred keys after its first copy.
    plain.insert(plain.begin() + 700, keys[100]);
    // Inside a group that shares a first word the repeat may follow another
    // member of the group rather than its first.
    Keys grouped = keys;
    // B, A, A: the repeated A follows A, which is not the group's first member.
    grouped.push_back(UTF8_PAIR_B);
    grouped.push_back(UTF8_PAIR_A);
    grouped.push_back(UTF8_PAIR_A);
    Keys deep = keys;
    // Tags 4, 2, 3, 2: the repeated 2 follows 3, deeper in the group.
    for (const std::uint64_t t : {4u, 2u, 3u, 2u}) deep.push_back(zero_fold_key(t));
    for (const std::uint64_t window : {perfect_hash::KEY_WINDOW, std::uint64_t{2000}}) {
        for (const Keys* source : {&plain, &grouped, &deep}) {
            Passes passes{{*source}};
            EXPECT_EQ(error_text(run(passes, window)), REPEATED);
            expect_untouched();
        }
    }
    // Distinct members of one group in source order: the first holds the slot.
    Keys distinct = keys;
    distinct.push_back(UTF8_PAIR_B);
    distinct.push_back(UTF8_PAIR_A);
    Passes passes{{distinct}};
    ASSERT_TRUE(run(passes, 2000).ok());
    auto loaded = PerfectHashIndex::from_bytes(read_file(target()));
    ASSERT_TRUE(loaded.ok()) << error_text(loaded);
    EXPECT_EQ(loaded->id(UTF8_PAIR_A), distinct.size() - 1);
    expect_answers(*loaded, distinct, {});
}

TEST_F(FailureTest, SourceFailures) {
    const Keys keys = random_keys(1500, 16);
    for (const std::uint64_t window : {perfect_hash::KEY_WINDOW, std::uint64_t{3000}}) {
        // Failed during pass 1 (even after its last key): no second call.
        {
            Passes passes{{keys}};
            // A failure reported after pass 1 ends still stops the build before a second call.
            EXPECT_EQ(error_text(run(passes, window, [] { return true; })), SOURCE_RAISED);
            EXPECT_EQ(passes.calls, 1);
            expect_untouched();
        }
        // Failed in pass 2 after replaying every key.
        {
            Passes passes{{keys}};
            EXPECT_EQ(error_text(run(passes, window, [&] { return passes.calls == 2; })), SOURCE_RAISED);
            expect_untouched();
        }
        // Failed in pass 2 part way: the short replay is reported first.
        {
            Keys half(keys.begin(), keys.begin() + 700);
            Passes passes{{keys, half}};
            // With a short replay and a failure together, the mismatch is the error reported.
            EXPECT_EQ(error_text(run(passes, window, [&] { return passes.calls == 2; })), NOT_REPLAYED);
            expect_untouched();
        }
    }
    // A source without keys that failed writes nothing either.
    Passes none{{Keys{}}};
    EXPECT_EQ(error_text(run(none, perfect_hash::KEY_WINDOW, [] { return true; })), SOURCE_RAISED);
    expect_untouched();
}

TEST_F(FailureTest, FullDiskIsAnIoError) {
    // A file-size limit stands in for a full disk: writing past it fails the
    // way a full device does, and the output must never be mapped unreserved.
    const Keys keys = random_keys(4000, 17);
    // SIGXFSZ is ignored, so a write past the limit returns an error instead of ending the
    // process.
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // A 16,384-byte limit on file size makes the output write fail for 4,000 keys.
    small.rlim_cur = 16384;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Passes passes{{keys}};
    auto result = run(passes, perfect_hash::KEY_WINDOW);
    Passes windowed{{keys}};
    auto windowed_result = run(windowed, 1000);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_io()) << result.error().text();
    // Both the default window and 1,000-byte windows must report an io error and leave the target
    // as it was.
    ASSERT_FALSE(windowed_result.ok());
    EXPECT_TRUE(windowed_result.error().is_io()) << windowed_result.error().text();
    expect_untouched();
}

TEST(PerfectHashFileBuild, OutputIsAllocatedBeforeItIsMapped) {
    // A sparse output would take its blocks only as the mapping is written,
    // and a full disk would then kill the process instead of failing the
    // build. When pass 2 starts, every block of the temporary file is there.
    TempDir dir;
    const Keys keys = random_keys(20000, 19);
    int calls = 0;
    struct stat seen {};
    const perfect_hash::KeySource source = [&]() -> perfect_hash::KeyStream {
        // The second call to the source marks the start of pass 2, so the .tmp file is examined at
        // that point.
        if (++calls == 2) {
            for (const std::string& name : list_dir(dir.path())) {
                if (name.ends_with(".tmp")) EXPECT_EQ(::stat((dir / name).c_str(), &seen), 0);
            }
        }
        auto at = std::make_shared<std::size_t>(0);
        return [&keys, at]() -> std::optional<std::string_view> {
            if (*at == keys.size()) return std::nullopt;
            return std::string_view(keys[(*at)++]);
        };
    };
    const std::string path = dir / "index.bmp";
    ASSERT_TRUE(PerfectHashIndex::build_to_file_windowed(source, {}, false, path, perfect_hash::KEY_WINDOW).ok());
    const auto final_size = static_cast<off_t>(read_file(path).size());
    // At that point the temporary file already has its final size. st_blocks counts 512-byte
    // units, so its allocated blocks cover the whole file.
    EXPECT_EQ(seen.st_size, final_size);
    EXPECT_GE(static_cast<off_t>(seen.st_blocks) * 512, final_size);
}

TEST_F(FailureTest, DamagedSpillIsCaught) {
    // Keys of 64 KiB and more go to the spill file as they arrive; when pass 2
    // ends, scribble over what was written and expect the read-back to refuse it.
    Keys keys = random_keys(100, 18);
    // Four keys of 70,000 bytes, above the 64 KiB spill size.
    for (int i = 0; i < 4; ++i) keys.push_back(std::string(70000, static_cast<char>('k' + i)));
    int calls = 0;
    std::string spill_seen;
    mode_t spill_mode = 0;
    const perfect_hash::KeySource source = [&]() -> perfect_hash::KeyStream {
        const bool second = ++calls == 2;
        auto at = std::make_shared<std::size_t>(0);
        return [&, second, at]() -> std::optional<std::string_view> {
            if (*at < keys.size()) return std::string_view(keys[(*at)++]);
            // After the last key of pass 2, before the stream ends, every spill byte is
            // overwritten with 0xFF. spill_seen makes this happen once.
            if (second && spill_seen.empty()) {
                for (const std::string& name : list_dir(dir.path())) {
                    // The size test skips a name that is only ".spill".
                    if (name.size() > 6 && name.ends_with(".spill")) spill_seen = name;
                }
                const std::string path = dir / spill_seen;
                struct stat st;
                if (::stat(path.c_str(), &st) == 0) spill_mode = st.st_mode & 0777;
                Bytes spill = read_file(path);
                std::fill(spill.begin(), spill.end(), 0xFF);
                write_file(path, spill);
            }
            return std::nullopt;
        };
    };
    auto result = PerfectHashIndex::build_to_file_windowed(source, {}, false, target(), 100000);
    EXPECT_EQ(error_text(result), "io error: perfect-hash: the spill file does not hold what was written to it");
    // The spill file is private to its owner: mode 0600.
    EXPECT_EQ(spill_mode, 0600u);
    // The spill name is the target, the process id and a sequence number. SPILL_SEQ has moved past
    // the value this build took, hence the minus one.
    EXPECT_EQ(spill_seen, "index.bmp." + std::to_string(::getpid()) + "." +
                              std::to_string(perfect_hash::SPILL_SEQ.load() - 1) + ".spill");
    expect_untouched();
}

TEST_F(FailureTest, EveryRecordReadBackIsChecked) {
    // Eight keys of 70,000 bytes: key j's span starts at 70,000 j, so with
    // 100,000-byte windows region 0 holds the records of ids 0 and 1 (in replay
    // order, at offsets 0 and 70,004) and id 7 belongs to window 4. Every record
    // reaches the spill file as it arrives.
    constexpr std::size_t L = 70000;
    // Window of key j is 70,000 j / 100,000: id 7 starts at 490,000, in window 4.
    constexpr std::uint64_t WINDOW = 100000;
    Keys keys;
    for (int i = 0; i < 8; ++i) keys.push_back(std::string(L, static_cast<char>('a' + i)));
    auto put_id = [](const std::string& path, std::uint64_t at, std::uint32_t id) {
        Bytes spill = read_file(path);
        // Each spill record begins with its u32 id, so writing at a record's offset changes its
        // id.
        blob::put_u32(spill.data() + at, id);
        write_file(path, spill);
    };
    const std::string damaged = "io error: perfect-hash: the spill file does not hold what was written to it";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> tamper;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"id past n", [&](const std::string& p) { put_id(p, 0, 8); }, damaged},
        {"id placed twice",
         [&](const std::string& p) {
             const Bytes spill = read_file(p);
             // The record at L + 4, the second one, after a 4-byte id and L key bytes, gets the
             // first record's id.
             put_id(p, L + 4, blob::get_u32(spill.data()));
         },
         damaged},
        {"id of another window", [&](const std::string& p) { put_id(p, 0, 7); }, damaged},
        {"cut short", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), L + 100), 0); },
         "io error: unexpected end of file"},
    };
    for (const Case& c : cases) {
        int calls = 0;
        const perfect_hash::KeySource source = [&]() -> perfect_hash::KeyStream {
            const bool second = ++calls == 2;
            auto at = std::make_shared<std::size_t>(0);
            return [&, second, at]() -> std::optional<std::string_view> {
                if (*at < keys.size()) return std::string_view(keys[(*at)++]);
                // Bumping the position past the end makes the tampering run only once per stream.
                if (second && *at == keys.size()) {
                    ++*at;
                    for (const std::string& name : list_dir(dir.path())) {
                        if (name.ends_with(".spill")) c.tamper(dir / name);
                    }
                }
                return std::nullopt;
            };
        };
        auto result = PerfectHashIndex::build_to_file_windowed(source, {}, false, target(), WINDOW);
        EXPECT_EQ(error_text(result), c.message) << c.name;
        expect_untouched();
    }
    // Untouched, the same spill file gives the in-memory bytes.
    expect_streamed_equals_memory(keys, false, WINDOW);
}

TEST(PerfectHashSpill, CreatedPrivateBesideTheTargetAndRemovedWhenDropped) {
    TempDir dir;
    std::string path;
    {
        auto spill = perfect_hash::Spill::create(dir / "out.bmp");
        ASSERT_TRUE(spill.ok()) << error_text(spill);
        path = spill->path();
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The prefix length is that of the directory plus "/out.bmp.", nine characters, so the
        // spill sits beside its target.
        EXPECT_EQ(path.substr(0, dir.path().size() + 9), dir / "out.bmp.");
    }
    // Leaving the scope drops the spill, which deletes its file.
    EXPECT_TRUE(list_dir(dir.path()).empty());
    // A target in a directory that does not exist gives no spill.
    EXPECT_FALSE(perfect_hash::Spill::create(dir / "missing/out.bmp").ok());
}

}  // namespace
}  // namespace quembrel
