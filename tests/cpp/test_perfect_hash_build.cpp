// The in-memory build and its lookups, against the plain model of the build.
#include "perfect_hash_testing.hpp"

namespace quembrel {
namespace {

using namespace perfect_hash_testing;

// ---- in-memory build and lookups ----------------------------------------------

class BuildTest : public testing::TestWithParam<bool> {};

// 100000 random keys share no first word here, so the side table stays empty and every id comes
// from the mph. 120000 further random keys serve as strangers.
TEST_P(BuildTest, RandomKeysGetDenseIdsAndRoundTrip) {
    const bool fp = GetParam();
    const Keys keys = random_keys(100000, 1);
    const PerfectHashIndex index = build(keys, fp);
    EXPECT_EQ(index.has_fingerprints(), fp);
    EXPECT_TRUE(index.side().empty());
    expect_answers(index, keys, random_keys(120000, 2));
    // key and key_bytes must agree on the first 1000 ids.
    for (std::uint32_t id = 0; id < 1000; ++id) EXPECT_EQ(index.key(id), index.key_bytes(id));
}

// The blob depends only on the key set. Adding 500 repeats and an extra copy of a pair key, then
// shuffling, must give the same bytes.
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
        // The empty index has no mph and finds nothing. id_unchecked still returns 0, and a batch
        // of three lookups gives three empty answers.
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
        // The repeated "b" collapses, leaving two keys whose ids are 0 and 1 in some order.
        const PerfectHashIndex two = build({"b", "a", "b"}, fp);
        EXPECT_EQ(two.len(), 2u);
        const auto a = two.id("a");
        const auto b = two.id("b");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(std::set<std::uint32_t>({*a, *b}), std::set<std::uint32_t>({0, 1}));
        EXPECT_FALSE(two.id("c").has_value());
    }
    {
        const PerfectHashIndex one = build({""}, fp);
        EXPECT_EQ(one.id(""), 0u);
        EXPECT_EQ(one.key(0), "");
        EXPECT_FALSE(one.key(1).has_value());
        EXPECT_FALSE(one.contains("x"));
        // id_unchecked does not compare the key, so with one key any input maps to id 0.
        EXPECT_EQ(one.id_unchecked("x"), 0u) << "a stranger gets the owner of its slot";
    }
}

INSTANTIATE_TEST_SUITE_P(Fingerprints, BuildTest, testing::Bool());

TEST(PerfectHashCollisions, ConstructedKeysShareTheirHash) {
    // Each constructed pair, and swapped_partner of a 16-byte key, must differ as strings yet have
    // equal hash pairs; the collision tests rely on this.
    EXPECT_EQ(hash::hash_pair(UTF8_PAIR_A), hash::hash_pair(UTF8_PAIR_B));
    EXPECT_EQ(hash::hash_pair(zero_fold_key(1)), hash::hash_pair(zero_fold_key(2)));
    const std::string k = "abcdefghijklmnop";
    EXPECT_NE(swapped_partner(k), k);
    EXPECT_EQ(hash::hash_pair(swapped_partner(k)), hash::hash_pair(k));
}

// Of a pair sharing a first word, the byte-smaller key holds the mph slot. The larger takes the
// last id n-1, recorded as the single side entry with that first word.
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

TEST(PerfectHashCollisions, GroupsKeepByteOrderInTheTail) {
    for (const bool fp : {false, true}) {
        Keys keys = random_keys(800, 7);
        Keys group;
        // A group of five zero_fold keys, added out of byte order, followed by two swapped pairs.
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
        const std::uint32_t d = n - 6;  // four of the group and one of each pair
        ASSERT_EQ(index.side().size(), 6u);
        // Side entries must be sorted by first word, then by id.
        for (std::size_t j = 1; j < index.side().size(); ++j) {
            const auto& a = index.side()[j - 1];
            const auto& b = index.side()[j];
            EXPECT_TRUE(a.first_word < b.first_word || (a.first_word == b.first_word && a.id < b.id));
        }
        // Tail ids follow the byte order of the keys that do not hold a slot.
        Keys sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        // Keys are walked in byte order. The first key seen for each first word must hold a slot
        // below d, and each later one takes the next tail id, so tail ids follow byte order across
        // all groups.
        std::map<std::uint64_t, int> seen;
        std::uint32_t next_tail = d;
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
        // For an absent key with the group's first word, id_unchecked returns the slot owner, the
        // byte-smallest key of the group.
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
    Bytes arena;
    std::vector<perfect_hash::SideEntry> side;
    Bytes mph;
    // n counts the keys passed to the model, after any deduplication by the caller.
    std::uint64_t n = 0;
};

// Keys whose words split_collisions keeps as distinct take the mphf slot of their word. The j-th
// reported collision takes tail id d + j. Fingerprints, arena and side table all follow that id
// order.
Model model_in_build_order(const Keys& keys, const std::vector<std::uint64_t>& words, const Bytes& fps, bool fp) {
    Model m;
    m.n = keys.size();
    // With no keys the model is an exact empty arena, no side entries and no mph bytes, which
    // expect_model matches against a missing mphf.
    if (keys.empty()) {
        const StringArena empty = StringArena::build_exact({}, fp);
        m.arena.assign(empty.bytes().begin(), empty.bytes().end());
        return m;
    }
    const hash::Split split = hash::split_collisions(words);
    const Mphf mphf = Mphf::build_with_threads(split.distinct, available_threads()).value();
    const std::size_t d = split.distinct.size();
    std::vector<bool> collided(keys.size(), false);
    for (const hash::Collision& c : split.collisions) collided[c.index] = true;
    std::vector<std::uint32_t> order(keys.size(), MISSING_ID);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Each non-collided key lands at its word's slot, while MISSING_ID marks places not yet
        // assigned.
        if (!collided[i]) order[mphf.index(words[i])] = static_cast<std::uint32_t>(i);
    }
    for (std::size_t j = 0; j < split.collisions.size(); ++j) order[d + j] = split.collisions[j].index;
    Bytes fps_by_id;
    std::uint64_t total = 0;
    for (const std::uint32_t i : order) {
        // Fingerprints are gathered in id order, together with the total key length that assemble
        // takes up front.
        fps_by_id.push_back(fps[i]);
        total += keys[i].size();
    }
    std::size_t at = 0;
    const auto arena = StringArena::assemble(
        [&]() -> std::optional<std::string_view> {
            if (at == order.size()) return std::nullopt;
            return std::string_view(keys[order[at++]]);
        },
        keys.size(), total, fp ? std::optional<std::span<const std::uint8_t>>(fps_by_id) : std::nullopt);
    m.arena.assign(arena->bytes().begin(), arena->bytes().end());
    for (std::size_t j = 0; j < split.collisions.size(); ++j) {
        m.side.push_back({split.collisions[j].h1, static_cast<std::uint32_t>(d + j)});
    }
    // Sorted by first word, then id, the order the index keeps its side entries in.
    std::sort(m.side.begin(), m.side.end(), [](const auto& a, const auto& b) {
        return a.first_word != b.first_word ? a.first_word < b.first_word : a.id < b.id;
    });
    m.mph = mphf.to_bytes();
    return m;
}

// The key set in byte order, hashed.
Model model_of(Keys keys, bool fp) {
    // Sorting and dropping duplicates makes byte order the build order, which the real build must
    // reproduce whatever order its input comes in.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::uint64_t> words;
    Bytes fps;
    for (const std::string& k : keys) {
        const hash::HashPair h = hash::hash_pair(k);
        words.push_back(h.h1);
        // The fingerprint byte is the low 8 bits of h2.
        fps.push_back(static_cast<std::uint8_t>(h.h2));
    }
    return model_in_build_order(keys, words, fps, fp);
}

void expect_model(const Model& model, const StringArena& arena, std::span<const perfect_hash::SideEntry> side,
                  const Mphf* mphf, std::uint64_t n) {
    EXPECT_EQ(n, model.n);
    EXPECT_TRUE(std::equal(arena.bytes().begin(), arena.bytes().end(), model.arena.begin(), model.arena.end()))
        << "arena bytes";
    EXPECT_EQ(std::vector<perfect_hash::SideEntry>(side.begin(), side.end()), model.side);
    // A missing mphf compares as no bytes, matching the empty model.
    EXPECT_EQ(mphf ? mphf->to_bytes() : Bytes{}, model.mph);
}

// Key lists with repeats (as copies and as the same string twice), the empty
// key, and first words shared by pairs and by a larger group, spread over
// every worker's share.
std::vector<std::pair<std::string, std::vector<std::string_view>>> tricky_lists(const std::vector<Keys>& storage) {
    std::vector<std::pair<std::string, std::vector<std::string_view>>> lists;
    for (std::size_t c = 0; c < storage.size(); ++c) {
        std::vector<std::string_view> v = views(storage[c]);
        // Every third key once more through the very same string.
        const std::size_t base = v.size();
        // Re-adds every third view of the same string: a list of 9 views gains views 0, 3 and 6
        // for 12. The shuffle is seeded by list number, so runs repeat.
        for (std::size_t i = 0; i < base; i += 3) v.push_back(v[i]);
        std::shuffle(v.begin(), v.end(), std::mt19937_64(c));
        lists.emplace_back("list " + std::to_string(c), std::move(v));
    }
    return lists;
}

std::vector<Keys> tricky_storage() {
    std::vector<Keys> storage;
    std::mt19937_64 rng(21);
    {  // random keys with copies and the empty key
        Keys k = random_keys(20000, 22);
        // Adds 3000 copies drawn at random, then the empty key twice.
        for (std::size_t i = 0; i < 3000; ++i) k.push_back(k[rng() % k.size()]);
        k.push_back("");
        k.push_back("");
        storage.push_back(std::move(k));
    }
    {  // shared first words: a group of 60 keys and 300 pairs, with copies
        Keys k = random_keys(15000, 23);
        // These 60 zero_fold keys are the group that shares one first word.
        for (std::uint64_t t = 1; t <= 60; ++t) k.push_back(zero_fold_key(t * 0x0100000001ULL + (t << 20)));
        for (std::size_t i = 0; i < 300; ++i) {
            // Each base is 16 random bytes, and a partner equal to its base adds no second key.
            std::string base = le_bytes(rng(), 8) + le_bytes(rng(), 8);
            const std::string partner = swapped_partner(base);
            k.push_back(base);
            if (partner != base) k.push_back(partner);
        }
        k.push_back(UTF8_PAIR_A);
        k.push_back(UTF8_PAIR_B);
        const std::size_t distinct = k.size();
        // 2000 copies are drawn from the last 700 keys added, a range that takes in the swapped
        // pairs, the UTF-8 pair and the group.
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
    // Repeats of a constructed key next to another constructed key.
    storage.push_back(Keys{zero_fold_key(5), zero_fold_key(5), zero_fold_key(4)});
    return storage;
}

TEST(PerfectHashBuildModel, EveryWorkerCountGivesTheModelsBytes) {
    const std::vector<Keys> storage = tricky_storage();
    for (const auto& [name, list] : tricky_lists(storage)) {
        const Keys as_strings(list.begin(), list.end());
        for (const bool fp : {false, true}) {
            const Model model = model_of(as_strings, fp);
            // Every worker count listed, zero included, must reproduce the model exactly. The
            // index from build is then checked against the same model.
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
    // URL-shaped keys built from three counters. Any repeats among them are dropped by both the
    // model and the build.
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

TEST(PerfectHashBuildModel, GeneralRouteKeepsBuildOrder) {
    // First words repeated by hand, as no search finds 64-bit collisions: of
    // each shared word the first key in build order holds the slot.
    Keys keys = random_keys(6000, 24);
    std::vector<std::uint64_t> words;
    Bytes fps;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const hash::HashPair h = hash::hash_pair(keys[i]);
        // Every fifth word copies one of the three before it, never another copy: i=4 takes word
        // 2, i=9 word 8, i=14 word 11. That gives 6000/5 = 1200 collisions.
        words.push_back(i % 5 == 4 ? words[i - 1 - i % 3] : h.h1);
        fps.push_back(static_cast<std::uint8_t>(h.h2));
        total += keys[i].size();
    }
    for (const bool fp : {false, true}) {
        SCOPED_TRACE(fp);
        const Model model = model_in_build_order(keys, words, fps, fp);
        const std::vector<std::string_view> v = views(keys);
        // build_with_collisions takes the words and fingerprints as given, so the hand-made
        // collisions reach it without hashing. Fingerprints are passed only when fp is set.
        auto index = PerfectHashIndex::build_with_collisions(v, words, fp ? &fps : nullptr, total);
        ASSERT_TRUE(index.ok()) << error_text(index);
        // One side entry per copied word.
        EXPECT_EQ(index->side().size(), keys.size() / 5);
        expect_model(model, index->arena(), index->side(), index->mphf(), index->len());
    }
}

}  // namespace
}  // namespace quembrel
