// The overlay engine: ids and edits against a plain model, the OVL2 layout and
// every loader check by crafted blob, OVL1, compaction, and the keyed map.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "overlay/overlay.hpp"
#include "overlay/overlay_bases.hpp"
#include "storage/blob.hpp"
#include "string_index/string_index.hpp"
#include "transducer/crc32c.hpp"

namespace quembrel {
namespace {

using overlay::Overlay;
using PhOverlay = Overlay<PerfectHashIndex>;
using ChOverlay = Overlay<CompactHashIndex>;
using SiOverlay = Overlay<StringIndex>;

// Tests an overlay that layers added keys and retired ids over an immutable base index, which can
// be a perfect hash, a compact hash or a string index. The helpers build shared bases from key
// lists, and load_error reduces a load to "ok" or its error text, so each loader check can be
// compared as a string. The tests drive edits through add, remove and retire_id, then round-trip
// them through to_bytes and load, or through compact_with_remap and compact_to_file into a fresh
// base. Forged blobs must be resealed, because the loader tests both checksums before it reads the
// contents. Some tests switch process-wide testing hooks and reset them before they end.
std::shared_ptr<const PerfectHashIndex> ph_base(const std::vector<std::string>& keys, bool fps = false) {
    auto built = PerfectHashIndex::build_with(keys, fps);
    return std::make_shared<const PerfectHashIndex>(std::move(built).value());
}

std::shared_ptr<const CompactHashIndex> ch_base(const std::vector<std::string>& keys) {
    auto built = CompactHashIndex::build(std::span<const std::string>(keys));
    return std::make_shared<const CompactHashIndex>(std::move(built).value());
}

// Takes the keys by value so they can be moved into StringIndex::build.
std::shared_ptr<const StringIndex> si_base(std::vector<std::string> keys) {
    return std::make_shared<const StringIndex>(StringIndex::build(std::move(keys)).value());
}

// For example, numbered("k", 3) gives "k0", "k1", "k2"; several tests rely on this to predict base
// keys.
std::vector<std::string> numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

std::string error_text(IndexError&& e) { return e.text(); }

template <class O>
std::string load_error(std::span<const std::uint8_t> blob) {
    // The second argument false selects the trusted load, the one the string-index tests pair with
    // an untrusted one.
    auto r = O::load(blob, false);
    if (r.ok()) return "ok";
    return error_text(std::move(r).error());
}

// Reseals an OVL2 blob after an edit: payload checksum, then header checksum.
void reseal(std::vector<std::uint8_t>& blob) {
    // The payload hash covers everything from byte 49 onward and is stored at 37, inside the
    // header. So it must be written first, and only then can the 45-byte header checksum at 45 be
    // sealed over it.
    blob::put_u64(blob.data() + 37, blob::hash_block(blob.data() + 49, blob.size() - 49));
    blob::seal_header(blob.data(), 45);
}

// With no edits, len, id_space and every id must match the base exactly.
TEST(Overlay, FreshOverlayAnswersAsItsBase) {
    const auto keys = numbered("k", 50);
    auto base = ph_base(keys);
    PhOverlay o(base);
    EXPECT_EQ(o.len(), 50u);
    EXPECT_EQ(o.id_space(), 50u);
    for (const auto& k : keys) EXPECT_EQ(o.id(k), std::optional<std::uint64_t>(*base->id(k)));
    EXPECT_EQ(o.id("absent"), std::nullopt);
}

// Random adds, removes and retirements against a model of every id issued;
// the base holds the keys "b0" .. "b199".
template <class O>
void edits_keep_ids_stable(O o) {
    const auto base_keys = numbered("b", 200);
    // Keeps removed keys too, so that re-adding a key can be checked against the id it held
    // before.
    std::map<std::string, std::uint64_t> issued;  // every id ever issued
    std::set<std::string> live;
    for (const auto& k : base_keys) {
        issued[k] = *o.id(k);
        live.insert(k);
    }
    // A fixed seed makes any failure reproducible.
    std::mt19937_64 rng(7);
    for (int step = 0; step < 5000; ++step) {
        // Two draws in a fixed order; as the operands of one + their order was up to the compiler.
        const std::uint64_t n = rng() % 300;
        // "b" keys below 300 overlap the base's b0..b199, so edits hit both base keys and
        // additions; "a" keys are always additions.
        const std::string k = std::string(rng() % 2 ? "b" : "a").append(std::to_string(n));
        switch (rng() % 3) {
            case 0: {
                // A new key must receive the next id, which equals id_space before the add. A key
                // issued before, even one since removed, must get its old id back.
                const std::uint64_t before = o.id_space();
                const std::uint64_t id = o.add(k).value();
                if (issued.count(k)) {
                    EXPECT_EQ(id, issued[k]) << k;
                } else {
                    EXPECT_EQ(id, before);
                    issued[k] = id;
                }
                live.insert(k);
                break;
            }
            case 1:
                // remove reports true only when the key was live, which matches set::erase
                // returning 1.
                EXPECT_EQ(o.remove(k), live.erase(k) == 1) << k;
                break;
            default:
                // Only issued keys have an id to retire, and retiring succeeds only while the key
                // is live.
                if (issued.count(k)) {
                    EXPECT_EQ(o.retire_id(issued[k]), live.erase(k) == 1);
                }
        }
        ASSERT_EQ(o.len(), live.size());
    }
    // After all the steps, each issued key answers by id and by key exactly when it is live.
    for (const auto& [k, id] : issued) {
        EXPECT_EQ(o.id(k), live.count(k) ? std::optional<std::uint64_t>(id) : std::nullopt) << k;
        EXPECT_EQ(o.key(id), live.count(k) ? std::optional<std::string>(k) : std::nullopt);
    }
    // id_space is one past the highest id, so neither lookup nor retirement succeeds there.
    EXPECT_EQ(o.key(o.id_space()), std::nullopt);
    EXPECT_FALSE(o.retire_id(o.id_space()));
}

// The same model runs over a perfect-hash base and a string-index base.
TEST(Overlay, EditsKeepIdsStableAgainstAModel) {
    edits_keep_ids_stable(PhOverlay(ph_base(numbered("b", 200))));
    edits_keep_ids_stable(SiOverlay(si_base(numbered("b", 200))));
}

TEST(Overlay, BlobLayoutIsPinned) {
    PhOverlay o(ph_base({"a", "b"}));
    // Header layout: "OVL2", a base tag byte at 4, then u64s at 5 (base length), 13 (addition
    // count), 21 (addition bytes), 29 (tombstone words) and 37 (payload hash), and a u32 header
    // checksum at 45, giving 49 bytes.
    const std::uint64_t base_len = o.base().serialized_len();
    auto empty = o.to_bytes().value();
    // An overlay with no edits stores no records and no tombstone words, only the header and the
    // base.
    EXPECT_EQ(empty.size(), 49 + base_len);
    // Base keys take ids 0 and 1, so the first addition gets 2.
    ASSERT_EQ(o.add("hello").value(), 2u);
    ASSERT_TRUE(o.retire_id(0));
    ASSERT_TRUE(o.retire_id(2));
    const auto blob = o.to_bytes().value();
    // The record is a 4-byte length plus the 5 bytes of "hello", and one tombstone word follows
    // it.
    ASSERT_EQ(blob.size(), 49 + base_len + (4 + 5) + 8);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "OVL2");
    EXPECT_EQ(blob[4], 2);
    EXPECT_EQ(blob::get_u64(&blob[5]), base_len);
    EXPECT_EQ(blob::get_u64(&blob[13]), 1u);
    EXPECT_EQ(blob::get_u64(&blob[21]), 9u);
    EXPECT_EQ(blob::get_u64(&blob[29]), 1u);
    EXPECT_EQ(blob::get_u64(&blob[37]), blob::hash_block(blob.data() + 49, blob.size() - 49));
    EXPECT_EQ(blob::get_u32(&blob[45]), blob::header_checksum(blob.data(), 45));
    const auto base_blob = o.base().to_bytes().value();
    EXPECT_TRUE(std::equal(base_blob.begin(), base_blob.end(), blob.begin() + 49));
    const std::size_t rec = 49 + base_len;
    EXPECT_EQ(blob::get_u32(&blob[rec]), 5u);
    EXPECT_EQ(std::string(blob.begin() + rec + 4, blob.begin() + rec + 9), "hello");
    // Retiring ids 0 and 2 sets bits 0 and 2 of the first word, giving 0b101.
    EXPECT_EQ(blob::get_u64(&blob[rec + 9]), 0b101u);

    // On reload, id_space counts every id (3), len counts only the live "b", and saving again
    // reproduces the same bytes.
    auto back = PhOverlay::load(blob, false).value();
    EXPECT_EQ(back.id_space(), 3u);
    EXPECT_EQ(back.len(), 1u);
    EXPECT_EQ(back.id("b"), std::optional<std::uint64_t>(o.id("b")));
    EXPECT_EQ(back.to_bytes().value(), blob);
}

// Retiring id 1000 needs bit 1000 % 64 of word 1000 / 64 = 15, so 16 words are stored. A later
// retirement of id 5 falls in word 0 and adds none, leaving len at 1100 - 2.
TEST(Overlay, TombstoneWordsReachTheHighestRetiredId) {
    PhOverlay o(ph_base(numbered("k", 1100)));
    ASSERT_TRUE(o.retire_id(1000));
    EXPECT_EQ(o.tombstones().size(), 16u);
    auto back = PhOverlay::load(o.to_bytes().value(), false).value();
    EXPECT_EQ(back.tombstones().size(), 16u);
    EXPECT_TRUE(back.retire_id(5));
    EXPECT_EQ(back.tombstones().size(), 16u);
    EXPECT_EQ(back.len(), 1098u);
}

// Every loader message, in the order the checks are made.
TEST(Overlay, LoaderChecksInOrder) {
    // Ids: a=0, b=1, c=2, x=3, y=4; retiring 1 gives one tombstone word.
    PhOverlay o(ph_base({"a", "b", "c"}));
    o.add("x").value();
    o.add("y").value();
    o.retire_id(1);
    const auto good = o.to_bytes().value();
    const std::size_t base_end = 49 + o.base().serialized_len();
    const std::string bad_magic = "format error: bad overlay magic or truncated header";

    // 3 and 48 bytes are both shorter than the 49-byte header.
    EXPECT_EQ(load_error<PhOverlay>(std::span(good).first(3)), bad_magic);
    EXPECT_EQ(load_error<PhOverlay>(std::span(good).first(48)), bad_magic);
    auto v1short = good;
    // Marked as OVL1, 20 bytes is still shorter than OVL1's 21-byte header of magic, tag and two
    // u64s.
    v1short[3] = '1';
    EXPECT_EQ(load_error<PhOverlay>(std::span(v1short).first(20)), bad_magic);
    auto other = good;
    other[0] = 'X';
    EXPECT_EQ(load_error<PhOverlay>(other), bad_magic);

    // Bytes 4, 10, 30 and 46 fall in the tag, the base length, the tombstone count and the stored
    // checksum itself, and each is caught by the header checksum first.
    for (std::size_t byte : {4, 10, 30, 46}) {
        auto flipped = good;
        flipped[byte] ^= 1;
        EXPECT_EQ(load_error<PhOverlay>(flipped), "format error: overlay header checksum mismatch") << byte;
    }
    // These are the first base byte, a byte in the length of the second record, and the first byte
    // of the last tombstone word.
    for (std::size_t byte : {std::size_t{49}, base_end + 5, good.size() - 8}) {
        auto flipped = good;
        flipped[byte] ^= 1;
        EXPECT_EQ(load_error<PhOverlay>(flipped), "format error: overlay payload checksum mismatch") << byte;
    }
    // Both checksums pass; only the tag written for a perfect-hash base tells the two apart.
    EXPECT_EQ(load_error<ChOverlay>(good), "format error: overlay blob was written over a different base index");

    // Reseals only the header, so the untouched payload still matches its hash and only the edited
    // field is at fault.
    auto edit = [&](std::size_t at, std::uint64_t v) {
        auto b = good;
        blob::put_u64(b.data() + at, v);
        blob::seal_header(b.data(), 45);
        return b;
    };
    EXPECT_EQ(load_error<PhOverlay>(edit(5, good.size())), "format error: overlay base blob out of range");
    EXPECT_EQ(load_error<PhOverlay>(edit(21, 1000)), "format error: overlay addition region out of range");
    // 2^61 words would take 2^64 bytes, which is refused as out of range rather than as a length
    // mismatch.
    EXPECT_EQ(load_error<PhOverlay>(edit(29, std::uint64_t{1} << 61)), "format error: overlay tombstone count out of range");
    EXPECT_EQ(load_error<PhOverlay>(edit(29, 2)), "format error: overlay tombstone length mismatch");

    // Forged bodies with correct checksums.
    auto forge = [&](std::vector<std::string> records, std::uint64_t count, std::vector<std::uint64_t> words,
                     int extra_bytes = 0) {
        // Keeps the header and the base, rebuilds the records, any padding and the tombstone
        // words, rewrites the three counts and reseals. Only the meaning of the body is left to
        // check.
        std::vector<std::uint8_t> b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(base_end));
        std::size_t added = 0;
        for (const auto& r : records) {
            blob::push_u32(b, static_cast<std::uint32_t>(r.size()));
            b.insert(b.end(), r.begin(), r.end());
            added += 4 + r.size();
        }
        for (int i = 0; i < extra_bytes; ++i) b.push_back(0);
        for (auto w : words) blob::push_u64(b, w);
        blob::put_u64(b.data() + 13, count);
        blob::put_u64(b.data() + 21, added + static_cast<std::size_t>(extra_bytes));
        blob::put_u64(b.data() + 29, words.size());
        reseal(b);
        return b;
    };
    // The unaltered forge loads, so each later failure comes from the one argument it changes.
    EXPECT_EQ(load_error<PhOverlay>(forge({"x"}, 1, {})), "ok");
    // A count of 2^30 claims more records than the 5-byte region holds.
    EXPECT_EQ(load_error<PhOverlay>(forge({"x"}, 1 << 30, {})), "format error: overlay additions truncated");
    {
        auto b = forge({"xyz"}, 1, {});
        // The length 4 now runs one byte past the 7-byte region.
        blob::put_u32(b.data() + base_end, 4);
        reseal(b);
        EXPECT_EQ(load_error<PhOverlay>(b), "format error: overlay addition out of range");
    }
    // A lone 0xff byte is never UTF-8.
    EXPECT_EQ(load_error<PhOverlay>(forge({"\xff"}, 1, {})), "format error: overlay addition is not UTF-8");
    EXPECT_EQ(load_error<PhOverlay>(forge({"b"}, 1, {})), "format error: overlay addition duplicates a base key");
    EXPECT_EQ(load_error<PhOverlay>(forge({"x", "x"}, 2, {})), "format error: duplicate key among overlay additions");
    EXPECT_EQ(load_error<PhOverlay>(forge({"x"}, 1, {}, 1)),
              "format error: overlay addition region is longer than its additions");
    // The id space is 3 base ids plus one addition (0..3), so bit 4 lies outside it.
    EXPECT_EQ(load_error<PhOverlay>(forge({"x"}, 1, {1u << 4})), "format error: overlay tombstone outside the id space");
    // Bit 3 retires "x". The two trailing zero words are kept rather than trimmed, and a, b and c
    // stay live.
    EXPECT_EQ(load_error<PhOverlay>(forge({"x"}, 1, {1u << 3, 0, 0})), "ok");  // id 3 retired, zero words kept
    auto kept = PhOverlay::load(forge({"x"}, 1, {1u << 3, 0, 0}), false).value();
    EXPECT_EQ(kept.tombstones().size(), 3u);
    EXPECT_EQ(kept.len(), 3u);
}

TEST(Overlay, CompactBaseAcceptsAStoredBaseKey) {
    ChOverlay o(ch_base({"a", "b", "c"}));
    o.add("new").value();
    auto blob = o.to_bytes().value();
    // Rewrite the record "new" as "b", a base key: accepted over a keyless base.
    const std::size_t rec = 49 + o.base().serialized_len();
    // The blob has no tombstones, so the record is the last thing after the base.
    std::vector<std::uint8_t> b(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(rec));
    blob::push_u32(b, 1);
    b.push_back('b');
    // 5 bytes is the 4-byte length plus "b".
    blob::put_u64(b.data() + 21, 5);
    reseal(b);
    auto loaded = ChOverlay::load(b, false).value();
    EXPECT_EQ(loaded.id_space(), 4u);
    // The stored "b" still counts toward id_space, yet the lookup answers with the base's id.
    EXPECT_EQ(loaded.id("b"), o.id("b"));
}

// An OVL1 blob laid out by hand reads with the same answers and saves as OVL2.
TEST(Overlay, Ovl1ReadsAndResavesAsOvl2) {
    PhOverlay o(ph_base({"a", "b", "c"}));
    o.add("x").value();
    o.add("yy").value();
    o.retire_id(4);
    o.retire_id(0);
    const auto base_blob = o.base().to_bytes().value();
    // OVL1 layout: magic, tag, base length, addition count, the base, the records, then a u64 word
    // count and the words, with no checksums or region length.
    std::vector<std::uint8_t> v1 = {'O', 'V', 'L', '1', 2};
    blob::push_u64(v1, base_blob.size());
    blob::push_u64(v1, 2);
    v1.insert(v1.end(), base_blob.begin(), base_blob.end());
    for (std::string k : {"x", "yy"}) {
        blob::push_u32(v1, static_cast<std::uint32_t>(k.size()));
        v1.insert(v1.end(), k.begin(), k.end());
    }
    blob::push_u64(v1, 1);
    // Retiring 4 ("yy") and 0 sets bits 4 and 0.
    blob::push_u64(v1, 0b10001);
    auto loaded = PhOverlay::load(v1, false).value();
    for (std::string k : {"a", "b", "c", "x", "yy", "z"}) EXPECT_EQ(loaded.id(k), o.id(k)) << k;
    // Saving the loaded OVL1 produces the OVL2 bytes of the overlay it copies.
    EXPECT_EQ(loaded.to_bytes().value(), o.to_bytes().value());

    const std::string prefix = "format error: ";
    auto cut = [&](std::size_t n) { return load_error<PhOverlay>(std::span(v1).first(n)); };
    // Two bytes into the first record's 4-byte length.
    EXPECT_EQ(cut(21 + base_blob.size() + 2), prefix + "overlay additions truncated");
    // Past "x" (5 bytes), the length of "yy" is present but its 2 bytes are not.
    EXPECT_EQ(cut(21 + base_blob.size() + 5 + 4), prefix + "overlay addition out of range");
    // Cutting 9 bytes leaves only 7 of the 8-byte word count.
    EXPECT_EQ(cut(v1.size() - 9), prefix + "overlay tombstones truncated");
    // The count says one word, but only 7 of its bytes remain.
    EXPECT_EQ(cut(v1.size() - 1), prefix + "overlay tombstone length mismatch");
    auto bad = v1;
    // The first byte of "x" becomes 0xC0, which cannot start a valid UTF-8 sequence here.
    bad[21 + base_blob.size() + 4] = 0xC0;
    EXPECT_EQ(load_error<PhOverlay>(bad), prefix + "overlay addition is not UTF-8");
    bad = v1;
    blob::put_u64(bad.data() + v1.size() - 16, std::uint64_t{1} << 61);
    EXPECT_EQ(load_error<PhOverlay>(bad), prefix + "overlay tombstone count out of range");
}

TEST(Overlay, CompactionMapsEveryLiveKeyToItsNewId) {
    std::mt19937_64 rng(3);
    for (bool fps : {false, true}) {
        PhOverlay o(ph_base(numbered("base", 300), fps));
        std::map<std::string, std::uint64_t> live;  // key -> old id
        for (int i = 0; i < 300; ++i) live["base" + std::to_string(i)] = *o.id("base" + std::to_string(i));
        for (int i = 0; i < 200; ++i) live["add" + std::to_string(i)] = o.add("add" + std::to_string(i)).value();
        for (int i = 0; i < 150; ++i) {
            // Picks a random live key, base or added, to remove.
            auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(rng() % live.size()));
            ASSERT_TRUE(o.remove(it->first));
            live.erase(it);
        }
        // The remap is indexed by old id; ~0 marks an id with no live key.
        auto [fresh, remap] = o.compact_with_remap().value();
        EXPECT_EQ(fresh.base().has_fingerprints(), fps);
        EXPECT_EQ(fresh.len(), live.size());
        EXPECT_EQ(fresh.id_space(), live.size());
        ASSERT_EQ(remap.size(), o.id_space());
        std::set<std::uint64_t> seen;
        std::size_t mapped = 0;
        // The mapped values are distinct and below the live count, so together they number the
        // live keys 0..n-1 exactly.
        for (std::uint64_t id = 0; id < remap.size(); ++id) {
            if (remap[id] == ~std::uint64_t{0}) continue;
            ++mapped;
            EXPECT_TRUE(seen.insert(remap[id]).second);
            EXPECT_LT(remap[id], live.size());
        }
        EXPECT_EQ(mapped, live.size());
        for (const auto& [k, old] : live) EXPECT_EQ(fresh.id(k), std::optional<std::uint64_t>(remap[old])) << k;
        EXPECT_EQ(o.len(), live.size());  // the original is unchanged
    }
}

// The fresh base keeps the fingerprint setting even with no keys.
TEST(Overlay, EverythingRetiredCompactsToAnEmptyBase) {
    PhOverlay o(ph_base({"a", "b"}, true));
    o.add("c").value();
    for (std::uint64_t id = 0; id < 3; ++id) o.retire_id(id);
    auto [fresh, remap] = o.compact_with_remap().value();
    EXPECT_TRUE(fresh.is_empty());
    EXPECT_EQ(fresh.base().len(), 0u);
    EXPECT_TRUE(fresh.base().has_fingerprints());
    EXPECT_EQ(remap, std::vector<std::uint64_t>(3, ~std::uint64_t{0}));
}

// Keys that share one unkeyed hash (the checksum hash) are spread by the keyed
// map: none of them lands in the linearly scanned collisions list.
TEST(Overlay, KeysOfOneUnkeyedHashStayOutOfTheCollisionsList) {
    // Three-word keys: the first two words free, the third chosen so that the
    // checksum state after it is one fixed value; kept when that word is ASCII.
    const std::uint64_t target = 0x0123456701234567ULL;
    std::vector<std::string> keys;
    for (std::uint64_t i = 0; keys.size() < 4000; ++i) {
        std::string k(24, 'a');
        // Each of the first 16 bytes comes from one of i's eight low nibbles, so distinct i below
        // 2^32 give distinct prefixes.
        for (int j = 0; j < 16; ++j) k[static_cast<std::size_t>(j)] = static_cast<char>('a' + ((i >> (j % 8 * 4)) & 15) + (j >= 8) * 16);
        std::uint64_t s = blob::PAYLOAD_SEED;
        s = blob::mix_word(s, blob::get_u64(reinterpret_cast<const std::uint8_t*>(k.data())));
        s = blob::mix_word(s, blob::get_u64(reinterpret_cast<const std::uint8_t*>(k.data()) + 8));
        const std::uint64_t third = s ^ target;
        // Skips any candidate whose third word has a byte with its high bit set.
        if ((third & 0x8080808080808080ULL) != 0) continue;
        blob::put_u64(reinterpret_cast<std::uint8_t*>(k.data()) + 16, third);
        keys.push_back(k);
    }
    const std::uint64_t h = blob::hash_block(keys[0].data(), 24);
    // Confirms that every key shares one hash before the overlay sees them.
    for (const auto& k : keys) ASSERT_EQ(blob::hash_block(k.data(), k.size()), h);
    // Sorting and deduplicating fixes the order in which ids are issued for the check below.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // An empty base makes the first addition id 0.
    PhOverlay o(ph_base({}));
    for (const auto& k : keys) o.add(k).value();
    EXPECT_LE(o.collision_count(), 1u);
    for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(o.id(keys[i]), std::optional<std::uint64_t>(i));
}

TEST(Overlay, TwoKeysOfOneHashAreToldApart) {
    // The hook is process-wide and is switched off again at the end of the test.
    overlay::testing::force_equal_hashes(true);
    PhOverlay o(ph_base({"base"}));
    EXPECT_EQ(o.add("p").value(), 1u);
    EXPECT_EQ(o.add("q").value(), 2u);
    EXPECT_EQ(o.add("r").value(), 3u);
    // With every hash forced equal, two of the three additions land in the collisions list and
    // must still be told apart by key.
    EXPECT_EQ(o.collision_count(), 2u);
    EXPECT_EQ(o.id("q"), std::optional<std::uint64_t>(2));
    EXPECT_EQ(o.id("r"), std::optional<std::uint64_t>(3));
    EXPECT_EQ(o.id("s"), std::nullopt);
    // Re-adding a live key returns its id instead of adding it again.
    EXPECT_EQ(o.add("q").value(), 2u);
    auto back = PhOverlay::load(o.to_bytes().value(), false).value();
    EXPECT_EQ(back.id("r"), std::optional<std::uint64_t>(3));
    overlay::testing::force_equal_hashes(false);
}

TEST(Overlay, LimitsStopAnAddBeforeAnythingChanges) {
    PhOverlay o(ph_base({"a"}));
    o.add("b").value();
    const auto before = o.to_bytes().value();
    // Limits are reset before the assertions, so an early return from a failed ASSERT cannot leave
    // them set for later tests.
    auto expect_limit = [&](overlay::Limits l, const std::string& key, const char* text) {
        overlay::testing::set_limits(l);
        auto r = o.add(key);
        overlay::testing::reset_limits();
        ASSERT_FALSE(r.ok());
        EXPECT_STREQ(std::move(r).error().static_message(), text);
        // A refused add leaves the blob byte-identical and the key absent.
        EXPECT_EQ(o.to_bytes().value(), before);
        EXPECT_EQ(o.id(key), std::nullopt);
    };
    // "b" already fills the one allowed addition.
    expect_limit({.additions = 1}, "c", overlay::TOO_MANY_ADDITIONS);
    expect_limit({.added_bytes = 5}, "c", overlay::TOO_MANY_ADDED_BYTES);
    expect_limit({.key_len = 3}, "ccc", overlay::ADDED_KEY_TOO_LONG);
    // A live key needs no room.
    overlay::testing::set_limits({.additions = 1});
    // "b" is already live, so it returns id 1 even though the limit is full.
    EXPECT_EQ(o.add("b").value(), 1u);
    // The same limits met by a stored blob.
    overlay::testing::set_limits({.additions = 0});
    // The loader applies the same limits to a stored blob.
    EXPECT_EQ(load_error<PhOverlay>(before), "format error: an Overlay holds at most u32::MAX additions");
    overlay::testing::reset_limits();
}

TEST(Overlay, CompactBaseLooksUpByFingerprint) {
    const auto keys = numbered("k", 2000);
    ChOverlay o(ch_base(keys));
    for (const auto& k : keys) EXPECT_TRUE(o.contains(k));
    int strangers = 0;
    for (int i = 0; i < 20000; ++i) strangers += o.contains(std::string("s").append(std::to_string(i)));
    // At 8-bit fingerprints about 20000 / 256 ≈ 78 strangers are expected, so 200 leaves margin.
    EXPECT_LT(strangers, 200);  // about 1 in 256 at 8 bits
    EXPECT_EQ(o.add("zz-new").value(), 2000u + 0 * strangers);
    // Reloads through the untrusted path.
    auto back = ChOverlay::load(o.to_bytes().value(), true).value();
    EXPECT_EQ(back.id("zz-new"), std::optional<std::uint64_t>(2000));
}

TEST(Overlay, CompactToFileWritesTheBaseBlob) {
    PhOverlay o(ph_base({"a", "b", "c"}));
    o.add("d").value();
    o.remove("b");
    const std::string path = ::testing::TempDir() + "overlay_compact.bmp8";
    // Returns the live count: a, c and d.
    EXPECT_EQ(o.compact_to_file(path).value(), 3u);
    auto file = blob::read_file(path).value();
    auto index = PerfectHashIndex::from_shared(file, true).value();
    EXPECT_EQ(index.len(), 3u);
    EXPECT_TRUE(index.contains("d"));
    EXPECT_FALSE(index.contains("b"));
    // The compacted file is a bare base blob with no overlay header.
    EXPECT_EQ(load_error<PhOverlay>(file.bytes()), "format error: bad overlay magic or truncated header");
    const std::string saved = ::testing::TempDir() + "overlay_saved.ovl";
    ASSERT_TRUE(o.save(saved).ok());
    auto bytes = blob::read_file(saved).value();
    EXPECT_TRUE(std::ranges::equal(bytes.bytes(), o.to_bytes().value()));
}

// ---- a StringIndex base ---------------------------------------------------------------

TEST(Overlay, StringIndexBaseBlobCarriesTheBix4BytesUnderTagOne) {
    // A string-index base ranks keys in byte order, so a=0, b=1 and é=2; retiring 0 therefore
    // removes "a".
    auto base = si_base({"b", "a", "é"});
    SiOverlay o(base);
    EXPECT_EQ(o.add("zz").value(), 3u);
    EXPECT_TRUE(o.retire_id(0));
    EXPECT_EQ(o.key(1), std::optional<std::string>("b"));
    const auto blob = o.to_bytes().value();
    const auto bix = base->to_bytes();
    // One record (4 + 2 bytes for "zz") and one tombstone word follow the base.
    ASSERT_EQ(blob.size(), 49 + bix.size() + 4 + 2 + 8);
    EXPECT_EQ(blob[4], 1);
    EXPECT_TRUE(std::equal(bix.begin(), bix.end(), blob.begin() + 49));
    for (const bool untrusted : {false, true}) {
        auto back = SiOverlay::load(blob, untrusted).value();
        EXPECT_EQ(back.to_bytes().value(), blob);
        EXPECT_EQ(back.id("zz"), std::optional<std::uint64_t>(3));
        EXPECT_EQ(back.id("a"), std::nullopt);
    }
    EXPECT_EQ(load_error<PhOverlay>(blob), "format error: overlay blob was written over a different base index");
    // A stored addition that the base holds is a damaged blob.
    auto forged = blob;
    // "zz" sits just before the final tombstone word, and é is two UTF-8 bytes, so the lengths are
    // unchanged.
    std::copy_n("\xc3\xa9", 2, forged.end() - 8 - 2);  // "zz" becomes "é", a base key
    reseal(forged);
    EXPECT_EQ(load_error<SiOverlay>(forged), "format error: overlay addition duplicates a base key");
}

TEST(Overlay, StringIndexBaseCompactsToByteOrderRanks) {
    SiOverlay o(si_base({"m", "c", "x"}));
    o.add("a").value();
    o.add("q").value();
    o.remove("x");
    auto [fresh, remap] = o.compact_with_remap().value();
    // Live keys are re-ranked in byte order a, c, m, q. Old ids c=0, m=1, x=2, a=3 and q=4
    // therefore map to 1, 2, none, 0 and 3.
    EXPECT_EQ(remap, (std::vector<std::uint64_t>{1, 2, ~std::uint64_t{0}, 0, 3}));  // c m x a q
    const std::vector<std::string> live = {"a", "c", "m", "q"};
    for (std::uint64_t i = 0; i < live.size(); ++i) EXPECT_EQ(fresh.id(live[i]), std::optional<std::uint64_t>(i));
    const std::string path = ::testing::TempDir() + "overlay_compact.bix";
    EXPECT_EQ(o.compact_to_file(path).value(), 4u);
    EXPECT_TRUE(std::ranges::equal(blob::read_file(path).value().bytes(), StringIndex::build(live).value().to_bytes()));
}

// A base node changed and every checksum made to match again: the untrusted
// load proves the structure, the trusted one only the checksum and the ends
// of the ranks; neither ends in anything but a value or an internal failure.
TEST(Overlay, OnlyTheUntrustedLoadProvesAStringIndexBase) {
    auto base = si_base({"", "a", "ab", "abc", "b", "é", "éa", "zz"});
    SiOverlay o(base);
    o.add("new").value();
    const auto good = o.to_bytes().value();
    const std::size_t base_len = base->serialized_len();
    ASSERT_GT(good.size(), 49 + base_len);  // the base sits whole inside the overlay's blob
    std::size_t only_untrusted_refuses = 0;
    // Leaves the first 20 and last 20 bytes of the base untouched; the last 4 hold the transducer
    // checksum.
    for (std::size_t at = 49 + 4 + 16; at + 20 < 49 + base_len; ++at) {
        auto b = good;
        b[at] ^= 0x21;
        const std::size_t crc_at = 49 + base_len - 4;  // the base transducer's own checksum
        // Recomputes the masked CRC-32C over the base from byte 4 up to the checksum, and the
        // reseal then fixes the overlay checksums. After that, only the structure is altered.
        blob::put_u32(&b[crc_at], vandrel::mask_checksum(vandrel::crc32c({b.data() + 49 + 4, crc_at - 49 - 4})));
        reseal(b);
        const bool strict_ok = SiOverlay::load(b, true).ok();
        bool trusted_ok = false;
        // A trusted load may throw InternalFailure on a bad structure, and that counts as not
        // accepted.
        try {
            trusted_ok = SiOverlay::load(b, false).ok();
        } catch (const InternalFailure&) {
        }
        if (trusted_ok && !strict_ok) ++only_untrusted_refuses;
        if (strict_ok) {
            auto strict = SiOverlay::load(b, true).value();
            // Whatever the change, an accepted base still gives "new" the first id after it, and
            // lists one key per live entry.
            EXPECT_EQ(strict.id("new"), std::optional<std::uint64_t>(strict.base_len()));
            EXPECT_EQ(strict.keys().size(), strict.len());
        }
    }
    // At least one change must pass the trusted load and be refused only by the untrusted one.
    EXPECT_GT(only_untrusted_refuses, 0u);
}

}  // namespace
}  // namespace quembrel
