/*
 * Tests ClosedHashIndex, which gives every string a u32 id: members get distinct ids 0..n-1, and
 * any other string gets an id below the number of perfect-hash slots. Indexes are built from
 * strings or from KeyPair lists, where pairs that share a first word push the extras into a side
 * table whose entries hold the tail ids. Each index is round-tripped through to_bytes, from_bytes
 * and save. The assemble helper builds blobs by hand so the loader's refusals and the order of its
 * checks can be pinned to exact messages. The last test checks that the streaming file builder
 * writes the same bytes as an in-memory build followed by save.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/blob.hpp"
#include "hashing/closed_hash.hpp"
#include "hashing/hash_build.hpp"
#include "hash_index_testing.hpp"

namespace {

using namespace quembrel;
using namespace hash_testing;
using compact_hash::KeyPair;
using compact_hash::SideEntry;
using compact_hash::StreamTuning;

// Builds from pairs and returns the index by value. A failed build is reported as a non-fatal
// expectation carrying the builder's error text.
ClosedHashIndex build(std::vector<KeyPair> pairs) {
    auto r = ClosedHashIndex::build_from_pairs(std::move(pairs));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return std::move(r).value();
}

TEST(ClosedHash, EmptyIndexBlobIsTheHeaderAloneAndAnswersZero) {
    ClosedHashIndex idx = build({});
    // The expected blob is the 36-byte header alone. It holds the magic at 0..3, zero key count,
    // mph length and side count, the empty-body payload checksum at 24..31, and a 4-byte seal at
    // 32..35.
    std::vector<std::uint8_t> expected(36, 0);
    std::memcpy(expected.data(), "BCL2", 4);
    // This is the payload checksum the index stores for an empty body, as the test expects it at
    // bytes 24..31.
    const std::uint64_t empty_checksum = 0xe220a8397b1dcdafULL;
    for (int i = 0; i < 8; ++i) expected[24 + i] = static_cast<std::uint8_t>(empty_checksum >> (8 * i));
    // The seal is recomputed here rather than stored. It is FNV-1a over header bytes 0..31, then a
    // multiply/xorshift finalizer, and only the low 32 bits are written at 32..35.
    std::uint64_t a = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 32; ++i) a = (a ^ expected[i]) * 0x100000001b3ULL;
    a ^= a >> 30;
    a *= 0xbf58476d1ce4e5b9ULL;
    a ^= a >> 27;
    a *= 0x94d049bb133111ebULL;
    a ^= a >> 31;
    for (int i = 0; i < 4; ++i) expected[32 + i] = static_cast<std::uint8_t>(a >> (8 * i));
    EXPECT_EQ(idx.to_bytes(), expected);
    EXPECT_EQ(idx.serialized_len(), 36u);
    auto back = ClosedHashIndex::from_bytes(expected);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->is_empty());
    // With zero keys, every lookup answers 0, the empty string included, both singly and in a
    // batch.
    EXPECT_EQ(back->id_with_side("anything"), 0u);
    const std::vector<std::string_view> batch{"a", "", "zz"};
    EXPECT_EQ(back->ids_of_with(batch), (std::vector<std::uint32_t>{0, 0, 0}));
}

// With one key, ids must lie below a key count of 1. So 0 is the only possible answer for members
// and strangers alike.
TEST(ClosedHash, OneKeyGivesZeroToEveryString) {
    const std::vector<std::string> one{"only"};
    auto idx = ClosedHashIndex::build(one);
    ASSERT_TRUE(idx.ok());
    EXPECT_EQ(idx->id_with_side("only"), 0u);
    EXPECT_EQ(idx->id_with_side("other"), 0u);
}

// Members get exactly the ids 0 .. n-1; every string gets an id below m;
// the batch agrees with the single lookup.
TEST(ClosedHash, MembersAndStrangers) {
    // The first 500 keys are added a second time. The build collapses duplicates, so key_count
    // must still be 3000.
    const auto ks = keys(3000);
    std::vector<std::string> with_repeats = ks;
    with_repeats.insert(with_repeats.end(), ks.begin(), ks.begin() + 500);
    auto idx = ClosedHashIndex::build(with_repeats);
    ASSERT_TRUE(idx.ok());
    ASSERT_EQ(idx->key_count(), 3000u);
    // The seen bitmap proves the member ids are a permutation of 0..2999: each one is in range and
    // none repeats.
    std::vector<bool> seen(3000, false);
    for (const auto& k : ks) {
        const std::uint32_t id = idx->id_with_side(k);
        ASSERT_LT(id, 3000u);
        ASSERT_FALSE(seen[id]);
        seen[id] = true;
    }
    // The batch holds the 3000 members followed by 5000 strangers. Every batch answer must equal
    // the single lookup and stay below 3000.
    const auto strangers = keys(5000, "stranger-");
    std::vector<std::string_view> views(ks.begin(), ks.end());
    views.insert(views.end(), strangers.begin(), strangers.end());
    const auto batch = idx->ids_of_with(views);
    for (std::size_t i = 0; i < views.size(); ++i) {
        ASSERT_EQ(batch[i], idx->id_with_side(views[i]));
        ASSERT_LT(batch[i], 3000u);
    }
}

// Pair i has first word mix(i / 3), so the 900 pairs fall into 300 groups of three, for example i
// = 0, 1, 2 all sharing mix(0). One pair per group takes a perfect-hash slot and the other two go
// to the side table. A stranger sharing a group's first word must get that group's slot id, never
// a tail id.
TEST(ClosedHash, StrangersNeverGetTailIds) {
    std::vector<KeyPair> pairs;
    for (std::uint64_t i = 0; i < 900; ++i) pairs.push_back({mix(i / 3), mix(i)});
    ClosedHashIndex idx = build(pairs);
    // 900 pairs over 300 distinct first words leaves 600 pairs beyond one per first word, and
    // those are the side entries.
    ASSERT_EQ(idx.side_entries(), 600u);
    std::vector<bool> seen(900, false);
    for (const auto& p : pairs) {
        const std::uint32_t id = idx.lookup(p);
        ASSERT_FALSE(seen[id]);
        seen[id] = true;
    }
    for (std::uint64_t g = 0; g < 300; ++g) {
        // The representative is the group's pair with the least second word.
        const KeyPair rep{mix(g), std::min({mix(3 * g), mix(3 * g + 1), mix(3 * g + 2)})};
        // rep_id comes from a perfect-hash slot, so the check below asks that it lie in the slot
        // range 0..299 and not in the tail 300..899.
        const std::uint32_t rep_id = idx.lookup(rep);
        // Same first word as a group, a second word no member has.
        EXPECT_EQ(idx.lookup({mix(g), 12345}), rep_id);
        EXPECT_LT(rep_id, 300u);
    }
}

// save must write exactly to_bytes, and serialized_len must predict that size. A reload must
// answer every pair as the original does.
TEST(ClosedHash, SaveAndWriteToGiveToBytes) {
    TempDir dir;
    std::vector<KeyPair> pairs;
    // Pair i has first word mix(i / 2), giving 200 groups of two, so the saved blob has both slots
    // and side entries.
    for (std::uint64_t i = 0; i < 400; ++i) pairs.push_back({mix(i / 2), mix(i)});
    ClosedHashIndex idx = build(pairs);
    ASSERT_TRUE(idx.save(dir / "c.bcl").ok());
    EXPECT_EQ(read_file(dir / "c.bcl"), idx.to_bytes());
    EXPECT_EQ(idx.serialized_len(), idx.to_bytes().size());
    auto back = ClosedHashIndex::from_bytes(read_file(dir / "c.bcl"));
    ASSERT_TRUE(back.ok());
    for (const auto& p : pairs) ASSERT_EQ(back->lookup(p), idx.lookup(p));
}

// Assembles a blob from its parts: the body is the mph bytes followed by the side entries. The
// header records n, the mph length (overridable to forge it), the side count and the hash of the
// body. Since both checksums match what is given, only the later structural checks can refuse it.
std::vector<std::uint8_t> assemble(std::uint64_t n, const std::vector<std::uint8_t>& mph,
                                   const std::vector<SideEntry>& side, std::optional<std::uint64_t> mph_len = {}) {
    std::vector<std::uint8_t> body = mph;
    compact_hash::append_side_bytes(body, side);
    const auto header = closed_hash::header_bytes(n, mph_len.value_or(mph.size()),
                                                  static_cast<std::uint32_t>(side.size()), blob::hash_block(body));
    std::vector<std::uint8_t> out(header.size() + body.size());
    std::memcpy(out.data(), header.data(), header.size());
    // The copy is skipped for an empty body, whose data() pointer need not be usable by memcpy.
    if (!body.empty()) std::memcpy(out.data() + header.size(), body.data(), body.size());
    return out;
}

// Each case trips one loader check, and the paired cases carry two faults to pin which check runs
// first. The order shown is: magic and header length, header seal, payload checksum, key count,
// side count, mph length, side ids, then the perfect hash itself.
TEST(ClosedHash, LoaderChecksInOrder) {
    std::vector<KeyPair> pairs;
    // 30 pairs in 10 groups of three give 10 perfect-hash slots and 20 side entries, whose ids are
    // the tail 10..29.
    for (std::uint64_t i = 0; i < 30; ++i) pairs.push_back({mix(i / 3), mix(i)});
    ClosedHashIndex idx = build(pairs);
    const std::vector<std::uint8_t> good = idx.to_bytes();
    const std::vector<std::uint8_t> mph = idx.mphf()->to_bytes();
    const std::vector<SideEntry> side(idx.side().begin(), idx.side().end());
    // The parts reproduce the good blob byte for byte. So in the cases below, any difference from
    // it comes only from the edit each case makes.
    ASSERT_EQ(assemble(30, mph, side), good);
    auto with = [&](auto&& edit) {
        std::vector<std::uint8_t> b = good;
        edit(b);
        return b;
    };
    // After a header field is edited, the seal over the first 32 bytes is recomputed so the header
    // check passes and the targeted check fires.
    auto reseal = [](std::vector<std::uint8_t>& b) { blob::seal_header(b.data(), 32); };
    // Id 9 is a slot id, below the tail 10..29, so the side ids no longer form the tail range.
    std::vector<SideEntry> low_id = side;
    low_id[3].id = 9;
    // The ids become 11..30, which fit a header claiming n = 31. The side-id check passes, and the
    // mismatch only shows against the perfect hash's own key count.
    std::vector<SideEntry> shifted = side;
    for (auto& e : shifted) e.id += 1;
    // Flipping an mph byte makes the perfect hash refuse to parse, while every check before it
    // still passes.
    std::vector<std::uint8_t> bad_mph = mph;
    bad_mph[1] ^= 0xFF;
    // The old magic is recognised both as a bare 4-byte blob and at full length, so it is named
    // before any length check runs.
    const std::string old = "format error: closed-hash: blob written by quembrel < 4.0, keyed on a hash this version "
                            "no longer computes; the keys are not stored, so it cannot be converted - rebuild the "
                            "index from its keys";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> blob;
        std::string message;
    };
    const Case cases[] = {
        {"empty", {}, "format error: bad magic or truncated header"},
        {"BCL1", {'B', 'C', 'L', '1'}, old},
        {"BCL1 long", with([](auto& b) { b[3] = '1'; }), old},
        {"short BCL2", std::vector<std::uint8_t>(good.begin(), good.begin() + 35),
         "format error: bad magic or truncated header"},
        {"BCH8", with([](auto& b) { b[2] = 'H'; b[3] = '8'; }), "format error: bad magic or truncated header"},
        {"header byte", with([](auto& b) { b[13] ^= 4; }), "format error: header checksum mismatch"},
        {"payload byte", with([](auto& b) { b[40] ^= 4; }), "format error: payload checksum mismatch"},
        {"n >= 2^32", with([&](auto& b) { blob::put_u64(b.data() + 4, std::uint64_t{1} << 32); reseal(b); }),
         "format error: closed-hash: header claims more than u32::MAX keys"},
        {"entries > n", with([&](auto& b) { blob::put_u32(b.data() + 20, 31); reseal(b); }),
         "format error: side table length out of range"},
        {"side past the blob", with([&](auto& b) {
             // n is set to the u32 maximum, so 2^28 side entries is below n and passes the count
             // test. It is still refused because that many entries cannot fit in the bytes left in
             // the blob.
             blob::put_u64(b.data() + 4, 0xFFFF'FFFF);
             blob::put_u32(b.data() + 20, 0x1000'0000);
             reseal(b);
         }),
         "format error: side table length out of range"},
        {"mph length + 1", assemble(30, mph, side, mph.size() + 1), "format error: mph length out of range"},
        {"mph length - 1", assemble(30, mph, side, mph.size() - 1), "format error: mph length out of range"},
        {"mph length overflows", assemble(30, mph, side, ~std::uint64_t{0} - 10), "format error: mph length out of range"},
        {"side id below the tail", assemble(30, mph, low_id),
         "format error: closed-hash: side-table ids are not the tail id range"},
        {"mph key count", assemble(31, mph, shifted), "format error: mph / header length mismatch"},
        // Two faults at once: the earlier check speaks.
        {"header before payload", with([](auto& b) { b[13] ^= 4; b[40] ^= 4; }), "format error: header checksum mismatch"},
        {"payload before key count", with([&](auto& b) {
             // The header is resealed before the payload byte is flipped. This leaves an oversized
             // key count and a bad payload, and the payload checksum speaks first.
             blob::put_u64(b.data() + 4, std::uint64_t{1} << 32);
             reseal(b);
             b[40] ^= 4;
         }),
         "format error: payload checksum mismatch"},
        {"key count before side length", with([&](auto& b) {
             // Both the key count (2^32 + 5) and the side count are bad; the key-count check comes
             // first.
             blob::put_u64(b.data() + 4, (std::uint64_t{1} << 32) + 5);
             blob::put_u32(b.data() + 20, 0x1000'0000);
             reseal(b);
         }),
         "format error: closed-hash: header claims more than u32::MAX keys"},
        {"side count before mph length", with([&](auto& b) {
             // A side count of 31 exceeds n = 30 while the mph length of 7 is also wrong, and the
             // side count wins.
             blob::put_u32(b.data() + 20, 31);
             blob::put_u64(b.data() + 12, 7);
             reseal(b);
         }),
         "format error: side table length out of range"},
        {"mph length before side ids", assemble(30, mph, low_id, mph.size() + 1),
         "format error: mph length out of range"},
        {"side ids before the perfect hash", assemble(30, bad_mph, low_id),
         "format error: closed-hash: side-table ids are not the tail id range"},
    };
    // Messages are compared in full, and c.what names the case that failed.
    for (const Case& c : cases) EXPECT_EQ(error_text(ClosedHashIndex::from_bytes(c.blob)), c.message) << c.what;
    // Only the prefix is checked, because the rest of the wording belongs to the perfect hash's
    // loader.
    const std::string mph_error = error_text(ClosedHashIndex::from_bytes(assemble(30, bad_mph, side)));
    EXPECT_EQ(mph_error.rfind("format error: mphf: ", 0), 0u) << mph_error;
    // Side entries are stored in reverse order, yet the reload reserializes to the good blob. So
    // the loader sorts the side table rather than refusing unsorted input.
    std::vector<SideEntry> reversed(side.rbegin(), side.rend());
    auto shuffled = ClosedHashIndex::from_bytes(assemble(30, mph, reversed));
    ASSERT_TRUE(shuffled.ok());
    EXPECT_EQ(shuffled->to_bytes(), good);
}

// Every strict prefix of a good blob must fail, and so must a flip of bit 4 in any header byte.
// Random body damage behind valid checksums may load or fail, but lookups on anything that loads
// must complete.
TEST(ClosedHash, DamagedBlobsNeverCrash) {
    std::vector<KeyPair> pairs;
    for (std::uint64_t i = 0; i < 500; ++i) pairs.push_back({mix(i / 2), mix(i)});
    const std::vector<std::uint8_t> good = build(pairs).to_bytes();
    for (std::size_t len = 0; len < good.size(); ++len) {
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_FALSE(ClosedHashIndex::from_bytes(cut).ok()) << len;
    }
    for (std::size_t i = 0; i < 36; ++i) {
        std::vector<std::uint8_t> b = good;
        b[i] ^= 0x10;
        EXPECT_FALSE(ClosedHashIndex::from_bytes(b).ok()) << i;
    }
    // Damage behind valid checksums: errors or a sound index, never a crash.
    std::mt19937_64 rng(3);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> b = good;
        // Three single-bit flips land only in the body, at offset 36 or later, so the header
        // fields stay intact.
        for (int f = 0; f < 3; ++f) b[36 + rng() % (b.size() - 36)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        // The payload hash at 24..31 and then the seal are recomputed. This lets the damaged body
        // reach the structural checks instead of being stopped by a checksum.
        blob::put_u64(b.data() + 24, blob::hash_block(b.data() + 36, b.size() - 36));
        blob::seal_header(b.data(), 32);
        auto r = ClosedHashIndex::from_bytes(b);
        if (!r.ok()) continue;
        // Results are discarded; the test only requires that each lookup on an accepted index
        // returns.
        for (const auto& p : pairs) (void)r->lookup(p);
    }
}

// The streamed file equals the in-memory build followed by a save.
TEST(ClosedHashStream, FileEqualsInMemoryBuild) {
    // The cases vary the pair budget, the thread count and the hash function. A budget far below
    // the key count makes the streaming builder work in runs, while a large budget keeps it in
    // memory.
    TempDir dir;
    struct Case {
        const char* what;
        std::size_t keys;
        std::uint64_t budget;
        std::size_t threads;
        bool grouped;
    };
    const Case cases[] = {
        {"empty", 0, 1 << 24, 0, false},
        {"memory", 4000, 1 << 24, 0, false},
        {"runs, 1 thread", 15000, 1000, 1, false},
        {"runs, 6 threads", 15000, 999, 6, false},
        {"grouped, memory", 4000, 1 << 24, 2, true},
        {"grouped, runs", 15000, 700, 3, true},
    };
    for (const Case& c : cases) {
        auto ks = keys(c.keys);
        // Every fifth key is appended again, so the source has duplicates. The returned count must
        // still equal the distinct key count c.keys.
        for (std::size_t i = 0; i < c.keys; i += 5) ks.push_back(ks[i]);
        StreamTuning t;
        t.pair_budget = c.budget;
        t.threads = c.threads;
        // A grouped hash makes many keys share a first word. pairs_of uses the same t.hash, so the
        // in-memory build sees the same pairs as the stream.
        if (c.grouped) t.hash = grouped_hash;
        const std::string path = dir / "out.bcl";
        auto n = ClosedHashIndex::build_to_file(source_of(ks), path, t);
        ASSERT_TRUE(n.ok()) << c.what << ": " << n.error().text();
        EXPECT_EQ(n.value(), c.keys);
        ClosedHashIndex mem = build(pairs_of(ks, t.hash));
        ASSERT_TRUE(mem.save(dir / "saved.bcl").ok());
        EXPECT_EQ(read_file(path), read_file(dir / "saved.bcl")) << c.what;
        // Only the streamed output and the saved copy may remain in the directory, so the
        // streaming build leaves no other files behind.
        EXPECT_EQ(list_dir(dir.path()).size(), 2u) << c.what;
    }
}

}  // namespace
