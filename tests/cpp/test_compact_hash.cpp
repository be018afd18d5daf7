/*
 * Tests compact_hash::write_fp, which packs w-bit fields into a byte table, and CompactHashIndex,
 * which combines a perfect hash, a packed fingerprint table and a side table. A lookup returns a
 * matched flag with an id, and a stranger matches only when its fingerprint happens to equal the
 * slot's, at a rate near 2^-w. The tests cover exact bit layouts, width validation, the empty
 * blob, every width from 1 to 64, the false-positive rate and side-table ids. They also cover
 * slots past the table, saving and mapped loading, hand-assembled blobs for each loader refusal
 * and its order, unverified loads, and damaged blobs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/blob.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/hash_build.hpp"
#include "compact_hash_testing.hpp"
#include "hash_index_testing.hpp"

namespace {

using namespace quembrel;
using namespace hash_testing;
using namespace compact_testing;
using compact_hash::KeyPair;
using compact_hash::SideEntry;
using compact_hash::StreamTuning;


// ---- field packing ----------------------------------------------------------------

TEST(WriteFp, KnownLayouts) {
    // Field i of width w starts at bit i*w, low bits first. 0x123 fills bits 0..11 and 0xABC fills
    // bits 12..23, so byte 0 is 0x23, byte 1 joins nibble 0x1 with nibble 0xC to give 0xC1, and
    // byte 2 is 0xAB.
    std::vector<std::uint8_t> t12(3, 0);
    compact_hash::write_fp(t12, 0, 12, 0x123);
    compact_hash::write_fp(t12, 1, 12, 0xABC);
    EXPECT_EQ(t12, (std::vector<std::uint8_t>{0x23, 0xC1, 0xAB}));

    // Width 7, three fields at bits 0, 7 and 14 of a 3-byte table.
    std::vector<std::uint8_t> t7(3, 0);
    // 0x7F fills bits 0..6, zeros fill 7..13, and 0x7F fills 14..20. Byte 1 then has bits 14 and
    // 15 set (0xC0), and byte 2 has its low five bits set (0x1F).
    compact_hash::write_fp(t7, 0, 7, 0x7F);
    compact_hash::write_fp(t7, 1, 7, 0x00);
    compact_hash::write_fp(t7, 2, 7, 0x7F);
    EXPECT_EQ(t7, (std::vector<std::uint8_t>{0x7F, 0xC0, 0x1F}));

    // Field 1 of width 64 spans bytes 8..15, least significant byte first, so 0x08 lands at byte 8
    // and 0x01 at byte 15.
    std::vector<std::uint8_t> t64(16, 0);
    compact_hash::write_fp(t64, 1, 64, 0x0102030405060708ULL);
    EXPECT_EQ(t64[8], 0x08);
    EXPECT_EQ(t64[15], 0x01);
}

// Every width against a plain bit-by-bit model, fields at every alignment.
TEST(WriteFp, MatchesBitModelAtEveryWidth) {
    // With 41 fields per width, field starts i*w fall at many different bit offsets within a byte.
    // The table is sized to exactly the bits needed, rounded up to whole bytes.
    std::mt19937_64 rng(7);
    for (std::uint32_t w = 1; w <= 64; ++w) {
        const std::size_t fields = 41;
        std::vector<std::uint8_t> table((fields * w + 7) / 8, 0);
        std::vector<std::uint64_t> values(fields);
        for (std::size_t i = 0; i < fields; ++i) {
            // Values are masked to w bits, because a wider value is refused, as the next test
            // shows.
            values[i] = rng() & compact_hash::fp_mask(w);
            compact_hash::write_fp(table, i, w, values[i]);
        }
        for (std::size_t i = 0; i < fields; ++i) {
            std::uint64_t v = 0;
            for (std::uint32_t b = 0; b < w; ++b) {
                const std::size_t bit = i * w + b;
                // Bit b of field i is table bit i*w + b, found in byte bit / 8 at position bit %
                // 8.
                v |= std::uint64_t{(table[bit / 8] >> (bit % 8)) & 1u} << b;
            }
            ASSERT_EQ(v, values[i]) << "w=" << w << " i=" << i;
        }
    }
}

TEST(WriteFp, OutOfTableStoreIsAnInternalFailure) {
    std::vector<std::uint8_t> table(2, 0);
    // A 2-byte table holds 8-bit fields 0 and 1 only, so field 2 would need byte 2.
    EXPECT_THROW(compact_hash::write_fp(table, 2, 8, 1), InternalFailure);
    std::vector<std::uint8_t> t63(8, 0);  // field 0 of width 63 fits; field 1 needs a ninth byte
    EXPECT_NO_THROW(compact_hash::write_fp(t63, 0, 63, 1));
    // Field 1 of width 63 covers bits 63..125, which reach byte 15 of an 8-byte table.
    EXPECT_THROW(compact_hash::write_fp(t63, 1, 63, compact_hash::fp_mask(63)), InternalFailure);
    // A field whose own bytes lie past the table is refused, not dropped.
    std::vector<std::uint8_t> t7(1, 0);
    EXPECT_NO_THROW(compact_hash::write_fp(t7, 0, 7, 0x7F));
    // In a 1-byte table, field 1 of width 7 covers bits 7..13, which needs byte 1. Field 9 lies
    // farther out still.
    EXPECT_THROW(compact_hash::write_fp(t7, 1, 7, 1), InternalFailure);
    EXPECT_THROW(compact_hash::write_fp(t7, 9, 7, 1), InternalFailure);
    // A value wider than its field would spill into the neighbour.
    std::vector<std::uint8_t> t5(2, 0);
    // 0x20 needs six bits but the field has five. The call throws and leaves the table unchanged.
    EXPECT_THROW(compact_hash::write_fp(t5, 0, 5, 0x20), InternalFailure);
    EXPECT_EQ(t5, (std::vector<std::uint8_t>{0, 0}));
}

// ---- the index -------------------------------------------------------------------------

TEST(CompactHash, WidthIsCheckedBeforeAnything) {
    // The width error is the same for empty and non-empty input, so width is checked before the
    // pairs are looked at.
    for (std::uint32_t w : {0u, 65u}) {
        EXPECT_EQ(error_text(CompactHashIndex::build_from_pairs({}, w)),
                  "format error: compact-hash: fingerprint_bits must be in 1..=64");
        EXPECT_EQ(error_text(CompactHashIndex::build_from_pairs({{1, 2}}, w)),
                  "format error: compact-hash: fingerprint_bits must be in 1..=64");
    }
}

// Computes the expected header seal: FNV-1a over the first k bytes, then a multiply/xorshift
// finalizer, truncated to 32 bits.
std::uint32_t fnv_seal(const std::uint8_t* p, std::size_t k) {
    std::uint64_t a = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < k; ++i) a = (a ^ p[i]) * 0x100000001b3ULL;
    a ^= a >> 30;
    a *= 0xbf58476d1ce4e5b9ULL;
    a ^= a >> 27;
    a *= 0x94d049bb133111ebULL;
    a ^= a >> 31;
    return static_cast<std::uint32_t>(a);
}

TEST(CompactHash, EmptyIndexBlobIsTheHeaderAlone) {
    for (std::uint32_t w : {1u, 8u, 13u, 64u}) {
        CompactHashIndex idx = build({}, w);
        // The 40-byte header holds the magic, the width (a u32 at 12), the empty-body payload
        // checksum at 28..35, and the seal over bytes 0..35 at 36..39.
        std::vector<std::uint8_t> expected(40, 0);
        std::memcpy(expected.data(), "BCH8", 4);
        // Only the low byte is set because w is at most 64 and the other width bytes are zero.
        expected[12] = static_cast<std::uint8_t>(w);
        const std::uint64_t empty_checksum = 0xe220a8397b1dcdafULL;
        for (int i = 0; i < 8; ++i) expected[28 + i] = static_cast<std::uint8_t>(empty_checksum >> (8 * i));
        const std::uint32_t seal = fnv_seal(expected.data(), 36);
        for (int i = 0; i < 4; ++i) expected[36 + i] = static_cast<std::uint8_t>(seal >> (8 * i));
        EXPECT_EQ(idx.to_bytes(), expected);
        EXPECT_EQ(idx.serialized_len(), 40u);

        auto back = CompactHashIndex::from_bytes(expected);
        ASSERT_TRUE(back.ok());
        EXPECT_TRUE(back->is_empty());
        EXPECT_EQ(back->fingerprint_bits(), w);
        EXPECT_FALSE(back->contains("anything"));
        // id_unchecked does no fingerprint test, so on an empty index it answers 0 without a match
        // flag.
        EXPECT_EQ(back->id_unchecked("anything"), 0u);
        const std::vector<std::string_view> batch{"a", "b", ""};
        for (const auto& m : back->ids_of_with(batch)) {
            EXPECT_FALSE(m.matched);
            EXPECT_EQ(m.id, 0u);
        }
    }
}

// Every width builds, survives a blob round trip, gives every member its id,
// and the ids are exactly 0 .. n-1.
TEST(CompactHash, EveryWidthBuildsLoadsAndAnswers) {
    const auto ks = keys(700);
    for (std::uint32_t w = 1; w <= 64; ++w) {
        CompactHashIndex built = build_keys(ks, w);
        // The table holds exactly 700 fields of w bits. For example, w = 3 gives 2100 bits, which
        // rounds up to 263 bytes.
        ASSERT_EQ(built.fingerprint_table().size(), (700 * std::uint64_t{w} + 7) / 8);
        auto loaded = CompactHashIndex::from_bytes(built.to_bytes());
        ASSERT_TRUE(loaded.ok()) << w;
        // Reserializing the loaded index must reproduce the built blob exactly.
        ASSERT_EQ(loaded->to_bytes(), built.to_bytes());
        std::vector<bool> seen(ks.size(), false);
        for (const auto& k : ks) {
            const auto m = loaded->id_with_side(k);
            ASSERT_TRUE(m.matched) << "w=" << w << " " << k;
            ASSERT_LT(m.id, ks.size());
            ASSERT_FALSE(seen[m.id]);
            seen[m.id] = true;
            // For members, the unchecked id equals the checked one.
            ASSERT_EQ(loaded->id_unchecked(k), m.id);
        }
        std::vector<std::string_view> views(ks.begin(), ks.end());
        const auto strangers = keys(300, "stranger-");
        views.insert(views.end(), strangers.begin(), strangers.end());
        const auto batch = loaded->ids_of_with(views);
        for (std::size_t i = 0; i < views.size(); ++i) {
            const auto one = loaded->id_with_side(views[i]);
            ASSERT_EQ(batch[i].matched, one.matched);
            // Strangers may match by fingerprint collision, so ids are compared only when the
            // single lookup matched.
            if (one.matched) {
                ASSERT_EQ(batch[i].id, one.id);
            }
        }
    }
}

// The false-positive rate over 10^5 strangers lies within six standard
// deviations of 2^-w.
TEST(CompactHash, FalsePositiveRateIsTwoToTheMinusWidth) {
    const auto members = keys(2000);
    const auto strangers = keys(100000, "not-a-member-");
    std::vector<std::string_view> views(strangers.begin(), strangers.end());
    // Hits are binomial with p = 2^-w over 100000 strangers. For w = 8 the mean is 390.6 and sd is
    // about 19.7, so hits must lie within about 120 of the mean. For w = 16 the +2 dominates a
    // tolerance of about 9.4.
    for (std::uint32_t w : {1u, 8u, 12u, 16u}) {
        CompactHashIndex idx = build_keys(members, w);
        std::size_t hits = 0;
        for (const auto& m : idx.ids_of_with(views)) hits += m.matched;
        const double p = std::ldexp(1.0, -static_cast<int>(w));
        const double mean = p * static_cast<double>(views.size());
        const double sd = std::sqrt(mean * (1 - p));
        EXPECT_LE(std::fabs(static_cast<double>(hits) - mean), 6 * sd + 2) << "w=" << w << " hits=" << hits;
    }
}

TEST(CompactHash, SideTableKeysAreFoundThroughTheTable) {
    std::vector<KeyPair> pairs;
    // 1000 groups of three pairs give 1000 slots and 2000 side entries with tail ids 1000..2999.
    for (std::uint64_t i = 0; i < 3000; ++i) pairs.push_back({mix(i / 3), mix(i)});
    // Side-table keys must match at width 5 as well as at 8, so their lookup does not rest on a
    // fingerprint collision.
    for (std::uint32_t w : {8u, 5u}) {
        CompactHashIndex idx = build(pairs, w);
        ASSERT_EQ(idx.key_count(), 3000u);
        ASSERT_EQ(idx.side_entries(), 2000u);
        std::vector<bool> seen(3000, false);
        for (const auto& p : pairs) {
            const auto m = idx.lookup(p);
            ASSERT_TRUE(m.matched);
            ASSERT_FALSE(seen[m.id]);
            seen[m.id] = true;
        }
        // Tail ids in canonical order: by h1, then h2.
        for (std::size_t k = 0; k < idx.side_entries(); ++k) EXPECT_EQ(idx.side()[k].id, 1000 + k);
        // A reload must give every pair the same id as the built index.
        auto loaded = CompactHashIndex::from_bytes(idx.to_bytes());
        ASSERT_TRUE(loaded.ok());
        for (const auto& p : pairs) ASSERT_EQ(loaded->lookup(p).id, idx.lookup(p).id);
    }
}

// A field the table does not hold compares false at every width, the 8-bit
// byte compare included, so a slot from a damaged perfect hash never reads
// past the table.
TEST(CompactHash, SlotsPastTheTableCompareFalse) {
    for (std::uint32_t w : {8u, 12u, 16u, 24u, 63u, 64u}) {
        CompactHashIndex idx = build_keys(keys(50), w);
        // m is the number of perfect-hash slots: the keys minus the side entries.
        const std::uint64_t m = idx.key_count() - idx.side_entries();
        // The slots probed are just past the table, far past it, and at ~0 / w + 1, whose bit
        // offset slot*w wraps past 2^64. For w = 8 that slot is 2^61, and 2^61 * 8 wraps to 0,
        // which would be field 0 if the offset were used unchecked.
        for (std::uint64_t slot : {m + 8, std::uint64_t{1} << 40, ~std::uint64_t{0} / w + 1, ~std::uint64_t{0}}) {
            for (std::uint64_t h2 : {std::uint64_t{0}, ~std::uint64_t{0}}) {
                EXPECT_FALSE(idx.fp_matches(slot, h2)) << "w=" << w << " slot=" << slot;
            }
        }
        // The last field is still read.
        std::size_t matched = 0;
        // Each member's own slot, with the h2 from hash::hash_pair, must compare true, including
        // the field at the very end of the table.
        for (const auto& k : keys(50)) matched += idx.fp_matches(idx.id_with_side(k).id, hash::hash_pair(k).h2);
        EXPECT_EQ(matched, 50u);
    }
}

// ---- persistence ------------------------------------------------------------------------

TEST(CompactHash, SaveWritesToBytesAndMappedLoadsReadInPlace) {
    TempDir dir;
    const auto ks = keys(5000);
    CompactHashIndex idx = build_keys(ks, 12);
    const std::string path = dir / "idx.bch";
    ASSERT_TRUE(idx.save(path).ok());
    EXPECT_EQ(read_file(path), idx.to_bytes());
    EXPECT_EQ(idx.serialized_len(), idx.to_bytes().size());
    // write_to into an in-memory writer must produce the same bytes as to_bytes.
    blob::VecWriter w;
    ASSERT_TRUE(idx.write_to(w).ok());
    EXPECT_EQ(w.bytes(), idx.to_bytes());

    auto mapped = blob::map_file(path);
    ASSERT_TRUE(mapped.ok());
    // The false argument skips the payload checksum. The fingerprint bytes must stay in the
    // mapping rather than being copied, as is_mapped checks.
    auto loaded = CompactHashIndex::from_shared(std::move(mapped).value(), false);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->fingerprint_bytes().is_mapped());
    for (const auto& k : ks) ASSERT_EQ(loaded->id_with_side(k).id, idx.id_with_side(k).id);
}

// A blob from its parts, both checksums computed over what is given.
std::vector<std::uint8_t> assemble(std::uint64_t n, std::uint32_t w, const std::vector<std::uint8_t>& mph,
                                   const std::vector<std::uint8_t>& fp, const std::vector<SideEntry>& side,
                                   std::optional<std::uint64_t> mph_len = std::nullopt) {
    // The body order is mph bytes, then the fingerprint table, then the side entries. The header
    // takes the given n and width, a possibly forged mph length, the side count, and the body's
    // hash.
    std::vector<std::uint8_t> body = mph;
    body.insert(body.end(), fp.begin(), fp.end());
    compact_hash::append_side_bytes(body, side);
    const auto header = compact_hash::header_v7(n, w, mph_len.value_or(mph.size()),
                                                static_cast<std::uint32_t>(side.size()), blob::hash_block(body));
    std::vector<std::uint8_t> out(header.size() + body.size());
    std::memcpy(out.data(), header.data(), header.size());
    if (!body.empty()) std::memcpy(out.data() + header.size(), body.data(), body.size());
    return out;
}

// Every loader check, triggered by a crafted blob, in order.
TEST(CompactHash, LoaderChecksInOrder) {
    std::vector<KeyPair> pairs;
    // 30 pairs in 10 groups give 10 slots, which at width 8 is a 10-byte fingerprint table, plus
    // 20 side entries with tail ids 10..29.
    for (std::uint64_t i = 0; i < 30; ++i) pairs.push_back({mix(i / 3), mix(i)});
    CompactHashIndex idx = build(pairs, 8);
    const std::vector<std::uint8_t> good = idx.to_bytes();
    const std::vector<std::uint8_t> mph = idx.mphf()->to_bytes();
    const std::vector<std::uint8_t> fp(idx.fingerprint_table().begin(), idx.fingerprint_table().end());
    const std::vector<SideEntry> side(idx.side().begin(), idx.side().end());
    ASSERT_EQ(assemble(30, 8, mph, fp, side), good);

    auto with = [&](auto&& edit) {
        std::vector<std::uint8_t> b = good;
        edit(b);
        return b;
    };
    // After a header edit, the seal over the first 36 bytes is recomputed so the header check
    // passes and the targeted check fires.
    auto reseal = [](std::vector<std::uint8_t>& b) { blob::seal_header(b.data(), 36); };
    std::vector<SideEntry> bad_ids = side;
    // Id 0 is a slot id, outside the tail 10..29.
    bad_ids[0].id = 0;
    std::vector<std::uint8_t> fp_plus = fp;
    // One extra byte makes the table 11 bytes while 10 slots of 8 bits need 10.
    fp_plus.push_back(0);
    // With n = 31 and ids 11..30, the header implies 11 slots. That fits fp_plus's 11 bytes, so
    // only the perfect hash's own count of 10 disagrees.
    std::vector<SideEntry> shifted = side;
    for (auto& e : shifted) e.id += 1;
    // Corrupting an mph byte makes the perfect hash refuse to parse.
    std::vector<std::uint8_t> bad_mph = mph;
    bad_mph[0] ^= 0xFF;

    const std::string old = "format error: compact-hash: blob written by quembrel < 4.0, keyed on a hash this "
                            "version no longer computes; the keys are not stored, so it cannot be converted - "
                            "rebuild the index from its keys";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> blob;
        std::string message;
    };
    // The cases run from a 3-byte blob too short for a magic, through old and unknown magics and a
    // 39-byte header, to each field check in turn. A side count equal to n is already out of range
    // here.
    const Case cases[] = {
        {"3 bytes", {'B', 'C', 'H'}, "format error: bad magic or truncated header"},
        {"BCH7", {'B', 'C', 'H', '7'}, old},
        {"BCH1 long", with([](auto& b) { b[3] = '1'; }), old},
        {"BCH9", {'B', 'C', 'H', '9'}, "format error: bad magic or truncated header"},
        {"short BCH8", std::vector<std::uint8_t>(good.begin(), good.begin() + 39),
         "format error: bad magic or truncated header"},
        {"header byte", with([](auto& b) { b[5] ^= 1; }), "format error: header checksum mismatch"},
        {"payload byte", with([](auto& b) { b[b.size() - 1] ^= 1; }), "format error: payload checksum mismatch"},
        {"n >= 2^32", with([&](auto& b) { blob::put_u64(b.data() + 4, std::uint64_t{1} << 32); reseal(b); }),
         "format error: compact-hash: header claims more than u32::MAX keys"},
        {"width 0", with([&](auto& b) { blob::put_u32(b.data() + 12, 0); reseal(b); }),
         "format error: compact-hash: bad fingerprint width"},
        {"width 65", with([&](auto& b) { blob::put_u32(b.data() + 12, 65); reseal(b); }),
         "format error: compact-hash: bad fingerprint width"},
        {"entries = n", with([&](auto& b) { blob::put_u32(b.data() + 24, 30); reseal(b); }),
         "format error: side table length out of range"},
        {"side larger than blob", with([&](auto& b) {
             // n is the u32 maximum, so the side count 0xFFFFFFF0 is below n. It is still refused
             // because that many entries cannot fit in the blob.
             blob::put_u64(b.data() + 4, 0xFFFF'FFFF);
             blob::put_u32(b.data() + 24, 0xFFFF'FFF0);
             reseal(b);
         }),
         "format error: side table length out of range"},
        {"mph length overflows", with([&](auto& b) { blob::put_u64(b.data() + 16, ~std::uint64_t{0} - 3); reseal(b); }),
         "format error: mph length out of range"},
        {"mph length past the side table", with([&](auto& b) { blob::put_u64(b.data() + 16, b.size()); reseal(b); }),
         "format error: mph length out of range"},
        {"side ids", assemble(30, 8, mph, fp, bad_ids), "format error: compact-hash: side-table ids are not the tail id range"},
        {"fingerprint length", assemble(30, 8, mph, fp_plus, side),
         "format error: compact-hash: fingerprint length mismatch"},
        {"mph key count", assemble(31, 8, mph, fp_plus, shifted), "format error: mph / header length mismatch"},
        // Two faults at once: the earlier check speaks.
        {"header before payload", with([](auto& b) { b[5] ^= 1; b.back() ^= 1; }),
         "format error: header checksum mismatch"},
        {"payload before key count", with([&](auto& b) {
             // The header is resealed before the last payload byte is flipped, so the payload
             // checksum speaks before the oversized key count.
             blob::put_u64(b.data() + 4, std::uint64_t{1} << 32);
             reseal(b);
             b.back() ^= 1;
         }),
         "format error: payload checksum mismatch"},
        {"key count before width", with([&](auto& b) {
             // Both the key count and the width are bad; the key count comes first.
             blob::put_u64(b.data() + 4, std::uint64_t{1} << 32);
             blob::put_u32(b.data() + 12, 0);
             reseal(b);
         }),
         "format error: compact-hash: header claims more than u32::MAX keys"},
        {"width before side count", with([&](auto& b) {
             // Width 65 and a side count equal to n are both bad; the width comes first.
             blob::put_u32(b.data() + 12, 65);
             blob::put_u32(b.data() + 24, 30);
             reseal(b);
         }),
         "format error: compact-hash: bad fingerprint width"},
        {"side count before mph length", with([&](auto& b) {
             // A side count of 31 and an mph length of ~0 are both bad; the side count comes
             // first.
             blob::put_u32(b.data() + 24, 31);
             blob::put_u64(b.data() + 16, ~std::uint64_t{0});
             reseal(b);
         }),
         "format error: side table length out of range"},
        {"mph length before side ids", assemble(30, 8, mph, fp, bad_ids, mph.size() + fp.size() + 1),
         "format error: mph length out of range"},
        {"side ids before fingerprint length", assemble(30, 8, mph, fp_plus, bad_ids),
         "format error: compact-hash: side-table ids are not the tail id range"},
        {"fingerprint length before the perfect hash", assemble(30, 8, bad_mph, fp_plus, side),
         "format error: compact-hash: fingerprint length mismatch"},
    };
    // Messages are compared in full, and c.what names the case that failed.
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(CompactHashIndex::from_bytes(c.blob)), c.message) << c.what;
    }
    // The perfect hash's own refusal is passed on as it is.
    const std::string mph_error = error_text(CompactHashIndex::from_bytes(assemble(30, 8, bad_mph, fp, side)));
    // Only the prefix is checked, because the wording after it comes from the perfect hash's
    // loader.
    EXPECT_EQ(mph_error.rfind("format error: mphf: ", 0), 0u) << mph_error;
    // Side tables load sorted whatever their stored order.
    std::vector<SideEntry> reversed(side.rbegin(), side.rend());
    // Side entries stored in reverse order load and reserialize to the good blob, so the loader
    // sorts them.
    auto shuffled = CompactHashIndex::from_bytes(assemble(30, 8, mph, fp, reversed));
    ASSERT_TRUE(shuffled.ok());
    EXPECT_EQ(shuffled->to_bytes(), good);
}

TEST(CompactHash, UnverifiedLoadSkipsOnlyThePayloadChecksum) {
    // Byte 40 + mph_byte_len + 3 is inside the fingerprint table. Damaging it is caught by
    // from_bytes and by from_shared with true, but from_shared with false accepts it.
    CompactHashIndex idx = build_keys(keys(100), 8);
    std::vector<std::uint8_t> b = idx.to_bytes();
    b[40 + idx.mph_byte_len() + 3] ^= 0x40;  // a fingerprint byte
    EXPECT_EQ(error_text(CompactHashIndex::from_bytes(b)), "format error: payload checksum mismatch");
    EXPECT_EQ(error_text(CompactHashIndex::from_shared(SharedBytes::copy_of(b), true)),
              "format error: payload checksum mismatch");
    EXPECT_TRUE(CompactHashIndex::from_shared(SharedBytes::copy_of(b), false).ok());
    // The unverified load still reads the magic and header, so damage there is refused.
    b[2] ^= 1;
    EXPECT_EQ(error_text(CompactHashIndex::from_shared(SharedBytes::copy_of(b), false)),
              "format error: bad magic or truncated header");
}

// Hostile bytes: every truncation, every flipped header byte, and random
// damage behind a resealed header must give an error or a sound index.
TEST(CompactHash, DamagedBlobsNeverCrash) {
    // Widths 8 and 11 are used; 11 puts fields across byte boundaries. Every truncation is refused
    // by both loaders, and so are flips of bit 0 and bit 7 in each of the 40 header bytes.
    std::vector<KeyPair> pairs;
    for (std::uint64_t i = 0; i < 400; ++i) pairs.push_back({mix(i / 2), mix(i)});
    for (std::uint32_t w : {8u, 11u}) {
        const std::vector<std::uint8_t> good = build(pairs, w).to_bytes();
        for (std::size_t len = 0; len < good.size(); ++len) {
            std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
            EXPECT_FALSE(CompactHashIndex::from_bytes(cut).ok()) << len;
            EXPECT_FALSE(CompactHashIndex::from_shared(SharedBytes::copy_of(cut), false).ok()) << len;
        }
        for (std::size_t i = 0; i < 40; ++i) {
            for (std::uint8_t bit : {1, 0x80}) {
                std::vector<std::uint8_t> b = good;
                b[i] ^= bit;
                EXPECT_FALSE(CompactHashIndex::from_bytes(b).ok()) << i;
            }
        }
        std::mt19937_64 rng(w);
        for (int round = 0; round < 3000; ++round) {
            std::vector<std::uint8_t> b = good;
            const int flips = 1 + static_cast<int>(rng() % 4);
            // The flips may land in header fields too. The header is resealed afterwards, so
            // changed fields reach their own range checks rather than failing the seal.
            for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            blob::seal_header(b.data(), 36);
            // The unverified load skips the payload checksum, so body damage reaches the
            // structural checks without the hash being recomputed.
            auto r = CompactHashIndex::from_shared(SharedBytes::copy_of(b), false);
            if (!r.ok()) continue;
            // On any index that loads, lookups, id_unchecked and to_bytes must all return.
            for (const auto& p : pairs) (void)r->lookup(p);
            (void)r->id_unchecked("x");
            (void)r->to_bytes();
        }
    }
}

}  // namespace
