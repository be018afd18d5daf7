// The BMP8 blob: known answers, round trips and every loader check in order.
#include "perfect_hash_testing.hpp"

namespace quembrel {
namespace {

using namespace perfect_hash_testing;

// ---- the BMP8 blob ---------------------------------------------------------------

TEST(PerfectHashBlob, HeaderKnownAnswer) {
    // A header whose fields are all zero must start with the BMP8 magic and carry this fixed
    // checksum at offset 32, so any change to the checksum function or to the field layout fails
    // here.
    const auto h = perfect_hash::header_bytes(0, 0, 0, 0);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "BMP8");
    EXPECT_EQ(blob::get_u32(h.data() + 32), 0x3ebb43c8u);
    // The header layout, field by field: a u64 key count at 4, a u64 mph length at 12, a u32
    // side-table length at 20, a u64 at 24, and at 32 a u32 checksum over the first 32 bytes.
    const auto g = perfect_hash::header_bytes(5, 100, 2, 0x1122334455667788ULL);
    EXPECT_EQ(blob::get_u64(g.data() + 4), 5u);
    EXPECT_EQ(blob::get_u64(g.data() + 12), 100u);
    EXPECT_EQ(blob::get_u32(g.data() + 20), 2u);
    EXPECT_EQ(blob::get_u64(g.data() + 24), 0x1122334455667788ULL);
    EXPECT_EQ(blob::get_u32(g.data() + 32), blob::header_checksum(g.data(), 32));
}

// An empty index, with or without fingerprints, is the 36-byte header plus a 9-byte arena and no
// mph bytes. The arena's first u64 is 1 and its ninth byte differs only by the fingerprint flag.
// The blob must load back empty and keep that flag.
TEST(PerfectHashBlob, EmptyIndexLayout) {
    for (const bool fp : {false, true}) {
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
        // Random keys plus two constructed same-hash pairs, so the blob carries side-table entries
        // as well as mph slots.
        Keys keys = random_keys(2000, 8);
        keys.push_back(UTF8_PAIR_A);
        keys.push_back(UTF8_PAIR_B);
        keys.push_back(zero_fold_key(1));
        keys.push_back(zero_fold_key(2));
        const PerfectHashIndex index = build(keys, fp);
        const Bytes b = blob_of(index);
        EXPECT_EQ(b.size(), index.serialized_len());
        // The blob must equal header, mph, arena and side table joined in that order, which is the
        // layout the offset arithmetic in the loader cases relies on.
        const auto parts = index.serialised_parts().value();
        Bytes joined(parts.header.begin(), parts.header.end());
        joined.insert(joined.end(), parts.mph.begin(), parts.mph.end());
        joined.insert(joined.end(), index.arena_bytes().begin(), index.arena_bytes().end());
        joined.insert(joined.end(), parts.side.begin(), parts.side.end());
        EXPECT_EQ(joined, b);

        const std::string path = dir / "index.bmp";
        ASSERT_TRUE(index.save(path).ok());
        EXPECT_EQ(read_file(path), b);
        // Saving leaves only the target file in the directory.
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"index.bmp"});

        auto copied = PerfectHashIndex::from_bytes(b);
        ASSERT_TRUE(copied.ok()) << error_text(copied);
        // Maps the saved file and loads it without payload verification, the second load route
        // next to the copying one.
        auto mapped = PerfectHashIndex::from_shared(blob::map_file(path).value(), false);
        ASSERT_TRUE(mapped.ok()) << error_text(mapped);
        // Both loads must keep the flag, write back identical bytes and answer every key and 300
        // strangers the same way.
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
    // The payload hash at offset 24 covers everything after the 36-byte header and lies inside the
    // 32 sealed bytes, so it must be written before the header checksum is recomputed.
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
    const std::uint64_t mph_len = blob::get_u64(good.data() + 12);
    // The mph follows the header directly, so with mph length L the arena starts at 36 + L.
    const std::size_t arena_at = 36 + mph_len;

    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* message;
    };
    // Wraps an edit so that the edited copy is resealed and reaches the structural check it
    // targets instead of a checksum. It captures good by reference and the edit by value.
    auto edited = [&](auto&& edit) {
        return [&good, edit] {
            Bytes b = good;
            edit(b);
            reseal(b);
            return b;
        };
    };
    // The cases run in the order the loader checks: magic and length, header checksum, payload
    // checksum, key count, side-table length, mph length, side ids, arena, mph magic, then mph
    // against header counts. Unsealed edits stop at the first checksum they break.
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
             // A count of 2^32 - 1 keys is legal, and 0xFFFFFFF0 side entries stay below it. At 12
             // bytes each, though, they reach far past the blob, so only the room left in the blob
             // rules them out.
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
             // Claims two side entries and appends a copy of the single 12-byte entry, so both
             // carry one id instead of the tail ids n-2 and n-1.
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
             // The header claims n+1 keys, and the last side id moves to n so it stays a tail id.
             // Only the arena, still holding n keys, disagrees.
             blob::put_u64(b.data() + 4, n + 1);
             blob::put_u32(b.data() + b.size() - 4, static_cast<std::uint32_t>(n));
         }),
         "mph / arena length mismatch"},
        {"mph magic", edited([](Bytes& b) { b[36] = 'X'; }), "mphf: bad magic or truncated header"},
        {"no side entry",
         edited([](Bytes& b) {
             // Drops the only side entry, so the mph holds n-1 keys while the header still claims
             // n with no side table.
             blob::put_u32(b.data() + 20, 0);
             b.erase(b.end() - 12, b.end());
         }),
         "mph / header length mismatch"},
    };
    for (const Case& c : cases) {
        const Bytes b = c.make();
        auto loaded = PerfectHashIndex::from_bytes(b);
        // Each case must fail with exactly its message, so a reordered check or reworded error
        // shows up by case name.
        EXPECT_EQ(error_text(loaded), std::string("format error: ") + c.message) << c.name;
    }

    // Without verification a damaged payload goes on to the structural checks.
    // A damaged key byte loads unnoticed and only that key stops answering.
    {
        // keys[0] must be non-empty so that its arena bytes hold a byte to flip.
        const auto id = index.id(keys[0]);
        ASSERT_TRUE(id && !keys[0].empty());
        Bytes damaged = good;
        // locate gives the key's offset within the arena, and adding arena_at turns it into a blob
        // offset, so one byte of that key's text flips.
        damaged[arena_at + index.arena().locate(*id)->start] ^= 1;
        EXPECT_EQ(error_text(PerfectHashIndex::from_bytes(damaged)), "format error: payload checksum mismatch");
        // The unverified load succeeds because the arena structure is intact, and only the damaged
        // key stops being found.
        auto loaded = PerfectHashIndex::from_shared(SharedBytes::copy_of(damaged), false);
        ASSERT_TRUE(loaded.ok()) << error_text(loaded);
        EXPECT_FALSE(loaded->contains(keys[0]));
        EXPECT_TRUE(loaded->contains(keys[1]));
    }
    // The side table may be stored in any order.
    {
        Keys more = keys;
        // Three zero_fold keys add three side entries, enough for the reversed order to differ
        // from the stored one.
        more.push_back(zero_fold_key(1));
        more.push_back(zero_fold_key(2));
        more.push_back(zero_fold_key(3));
        Bytes b = blob_of(build(more, false));
        ASSERT_EQ(blob::get_u32(b.data() + 20), 3u);
        std::reverse(b.end() - 36, b.end());  // reverses the entries and their bytes
        // Reversing each 12-byte entry back restores its bytes, which leaves only the order of the
        // three entries reversed.
        for (int j = 0; j < 3; ++j) std::reverse(b.end() - 12 * (j + 1), b.end() - 12 * j);
        reseal(b);
        auto loaded = PerfectHashIndex::from_bytes(b);
        ASSERT_TRUE(loaded.ok()) << error_text(loaded);
        expect_answers(*loaded, more, {});
    }
}

// For both fingerprint modes, every strict prefix of a good blob must fail on both load routes.
// Every single-byte flip with masks 0x01, 0x80 and 0xFF must fail the verified load.
TEST(PerfectHashBlob, HostileBytesNeverCrash) {
    Keys keys = random_keys(40, 11);
    keys.push_back(UTF8_PAIR_A);
    keys.push_back(UTF8_PAIR_B);
    for (const bool fp : {false, true}) {
        const Bytes good = blob_of(build(keys, fp));
        for (std::size_t len = 0; len < good.size(); ++len) {
            const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
            EXPECT_FALSE(PerfectHashIndex::from_bytes(cut).ok()) << len;
            EXPECT_FALSE(PerfectHashIndex::from_shared(SharedBytes::copy_of(cut), false).ok()) << len;
        }
        for (std::size_t at = 0; at < good.size(); ++at) {
            for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
                Bytes b = good;
                b[at] ^= flip;
                EXPECT_FALSE(PerfectHashIndex::from_bytes(b).ok()) << at;
                // Unverified: anything may load, but nothing may read outside.
                auto loaded = PerfectHashIndex::from_shared(SharedBytes::copy_of(b), false);
                // Header bytes are checked even without verification, so a flip in the first 36
                // bytes must still fail.
                if (at < 36) {
                    EXPECT_FALSE(loaded.ok()) << at;
                }
                if (!loaded.ok()) continue;
                // Lookups, batch lookups and key reads on whatever did load. The test only
                // requires them to return, including key(n), one past the last id.
                for (const std::string& k : keys) (void)loaded->id_with_side(k);
                (void)loaded->ids_of(views(keys));
                for (std::uint32_t id = 0; id <= keys.size(); ++id) (void)loaded->key(id);
            }
        }
    }
}

}  // namespace
}  // namespace quembrel
