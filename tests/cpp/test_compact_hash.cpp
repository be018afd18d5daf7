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
#include "hash_index_testing.hpp"

namespace {

using namespace quembrel;
using namespace hash_testing;
using compact_hash::KeyPair;
using compact_hash::SideEntry;
using compact_hash::StreamTuning;

CompactHashIndex build(std::vector<KeyPair> pairs, std::uint32_t w) {
    auto r = CompactHashIndex::build_from_pairs(std::move(pairs), w);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return std::move(r).value();
}

CompactHashIndex build_keys(const std::vector<std::string>& ks, std::uint32_t w) {
    return build(pairs_of(ks, nullptr), w);
}

// ---- field packing ----------------------------------------------------------------

TEST(WriteFp, KnownLayouts) {
    std::vector<std::uint8_t> t12(3, 0);
    compact_hash::write_fp(t12, 0, 12, 0x123);
    compact_hash::write_fp(t12, 1, 12, 0xABC);
    EXPECT_EQ(t12, (std::vector<std::uint8_t>{0x23, 0xC1, 0xAB}));

    // Width 7, three fields at bits 0, 7 and 14 of a 3-byte table.
    std::vector<std::uint8_t> t7(3, 0);
    compact_hash::write_fp(t7, 0, 7, 0x7F);
    compact_hash::write_fp(t7, 1, 7, 0x00);
    compact_hash::write_fp(t7, 2, 7, 0x7F);
    EXPECT_EQ(t7, (std::vector<std::uint8_t>{0x7F, 0xC0, 0x1F}));

    std::vector<std::uint8_t> t64(16, 0);
    compact_hash::write_fp(t64, 1, 64, 0x0102030405060708ULL);
    EXPECT_EQ(t64[8], 0x08);
    EXPECT_EQ(t64[15], 0x01);
}

// Every width against a plain bit-by-bit model, fields at every alignment.
TEST(WriteFp, MatchesBitModelAtEveryWidth) {
    std::mt19937_64 rng(7);
    for (std::uint32_t w = 1; w <= 64; ++w) {
        const std::size_t fields = 41;
        std::vector<std::uint8_t> table((fields * w + 7) / 8, 0);
        std::vector<std::uint64_t> values(fields);
        for (std::size_t i = 0; i < fields; ++i) {
            values[i] = rng() & compact_hash::fp_mask(w);
            compact_hash::write_fp(table, i, w, values[i]);
        }
        for (std::size_t i = 0; i < fields; ++i) {
            std::uint64_t v = 0;
            for (std::uint32_t b = 0; b < w; ++b) {
                const std::size_t bit = i * w + b;
                v |= std::uint64_t{(table[bit / 8] >> (bit % 8)) & 1u} << b;
            }
            ASSERT_EQ(v, values[i]) << "w=" << w << " i=" << i;
        }
    }
}

TEST(WriteFp, OutOfTableStoreIsAnInternalFailure) {
    std::vector<std::uint8_t> table(2, 0);
    EXPECT_THROW(compact_hash::write_fp(table, 2, 8, 1), InternalFailure);
    std::vector<std::uint8_t> t63(8, 0);  // field 0 of width 63 fits; field 1 needs a ninth byte
    EXPECT_NO_THROW(compact_hash::write_fp(t63, 0, 63, 1));
    EXPECT_THROW(compact_hash::write_fp(t63, 1, 63, compact_hash::fp_mask(63)), InternalFailure);
    // A field whose own bytes lie past the table is refused, not dropped.
    std::vector<std::uint8_t> t7(1, 0);
    EXPECT_NO_THROW(compact_hash::write_fp(t7, 0, 7, 0x7F));
    EXPECT_THROW(compact_hash::write_fp(t7, 1, 7, 1), InternalFailure);
    EXPECT_THROW(compact_hash::write_fp(t7, 9, 7, 1), InternalFailure);
    // A value wider than its field would spill into the neighbour.
    std::vector<std::uint8_t> t5(2, 0);
    EXPECT_THROW(compact_hash::write_fp(t5, 0, 5, 0x20), InternalFailure);
    EXPECT_EQ(t5, (std::vector<std::uint8_t>{0, 0}));
}

// ---- sorting and splitting ---------------------------------------------------------

TEST(SortRun, EqualsAPlainSortForEveryThreadCount) {
    std::mt19937_64 rng(11);
    for (std::size_t threads : {0, 1, 3, 8, 300}) {
        const std::size_t n = threads >= 256 ? 256 * 4096 + 17 : 40000;
        std::vector<KeyPair> pairs(n);
        for (auto& p : pairs) p = {rng() & 0xFFFF'FFFF'FFFF'FF00ULL, rng() % 4};
        std::vector<KeyPair> expected = pairs;
        std::sort(expected.begin(), expected.end(), compact_hash::pair_less);
        compact_hash::sort_run(pairs, threads);
        ASSERT_TRUE(pairs == expected) << threads;
    }
}

TEST(Split, TheWorkedExample) {
    CompactHashIndex idx = build({{5, 7}, {5, 3}, {5, 9}, {8, 1}, {5, 7}}, 8);
    EXPECT_EQ(idx.key_count(), 4u);
    ASSERT_EQ(idx.side_entries(), 2u);
    EXPECT_EQ(idx.side()[0].h1, 5u);
    EXPECT_EQ(idx.side()[0].h2, 7u);
    EXPECT_EQ(idx.side()[0].id, 2u);
    EXPECT_EQ(idx.side()[1].h2, 9u);
    EXPECT_EQ(idx.side()[1].id, 3u);
    const auto a = idx.lookup({5, 3}), b = idx.lookup({8, 1});
    ASSERT_TRUE(a.matched && b.matched);
    EXPECT_EQ(std::set<std::uint32_t>({a.id, b.id}), (std::set<std::uint32_t>{0, 1}));
    EXPECT_EQ(idx.lookup({5, 7}).id, 2u);
    EXPECT_EQ(idx.lookup({5, 9}).id, 3u);
    // A stranger sharing h1 = 5 is compared with the representative's fingerprint.
    const auto stranger = idx.lookup({5, 3 + 256});
    EXPECT_TRUE(stranger.matched);
    EXPECT_EQ(stranger.id, a.id);
    EXPECT_FALSE(idx.lookup({5, 4}).matched);
}

// The slot column of a parallel pass equals the serial one, also when an h1
// group straddles a chunk boundary.
TEST(SlotsInPlace, ParallelEqualsSerial) {
    std::vector<KeyPair> pairs;
    for (std::uint64_t g = 0; g < 9000; ++g) {
        for (std::uint64_t k = 0; k <= g % 4; ++k) pairs.push_back({mix(g), k});
    }
    std::sort(pairs.begin(), pairs.end(), compact_hash::pair_less);
    std::vector<std::uint64_t> reps;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i == 0 || pairs[i].h1 != pairs[i - 1].h1) reps.push_back(pairs[i].h1);
    }
    auto mphf = Mphf::build_with_threads(reps, 2);
    ASSERT_TRUE(mphf.ok());
    std::vector<KeyPair> serial = pairs, parallel = pairs;
    compact_hash::slots_in_place(serial, mphf.value(), 1);
    for (std::size_t threads : {2, 3, 5}) {
        parallel = pairs;
        compact_hash::slots_in_place(parallel, mphf.value(), threads);
        ASSERT_TRUE(parallel == serial) << threads;
    }
    std::size_t tails = std::count_if(serial.begin(), serial.end(),
                                      [](const KeyPair& p) { return p.h1 == compact_hash::TAIL_SLOT; });
    EXPECT_EQ(tails, pairs.size() - reps.size());
}

// ---- the index -------------------------------------------------------------------------

TEST(CompactHash, WidthIsCheckedBeforeAnything) {
    for (std::uint32_t w : {0u, 65u}) {
        EXPECT_EQ(error_text(CompactHashIndex::build_from_pairs({}, w)),
                  "format error: compact-hash: fingerprint_bits must be in 1..=64");
        EXPECT_EQ(error_text(CompactHashIndex::build_from_pairs({{1, 2}}, w)),
                  "format error: compact-hash: fingerprint_bits must be in 1..=64");
    }
}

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
        std::vector<std::uint8_t> expected(40, 0);
        std::memcpy(expected.data(), "BCH8", 4);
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
        ASSERT_EQ(built.fingerprint_table().size(), (700 * std::uint64_t{w} + 7) / 8);
        auto loaded = CompactHashIndex::from_bytes(built.to_bytes());
        ASSERT_TRUE(loaded.ok()) << w;
        ASSERT_EQ(loaded->to_bytes(), built.to_bytes());
        std::vector<bool> seen(ks.size(), false);
        for (const auto& k : ks) {
            const auto m = loaded->id_with_side(k);
            ASSERT_TRUE(m.matched) << "w=" << w << " " << k;
            ASSERT_LT(m.id, ks.size());
            ASSERT_FALSE(seen[m.id]);
            seen[m.id] = true;
            ASSERT_EQ(loaded->id_unchecked(k), m.id);
        }
        std::vector<std::string_view> views(ks.begin(), ks.end());
        const auto strangers = keys(300, "stranger-");
        views.insert(views.end(), strangers.begin(), strangers.end());
        const auto batch = loaded->ids_of_with(views);
        for (std::size_t i = 0; i < views.size(); ++i) {
            const auto one = loaded->id_with_side(views[i]);
            ASSERT_EQ(batch[i].matched, one.matched);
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
    for (std::uint64_t i = 0; i < 3000; ++i) pairs.push_back({mix(i / 3), mix(i)});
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
        const std::uint64_t m = idx.key_count() - idx.side_entries();
        for (std::uint64_t slot : {m + 8, std::uint64_t{1} << 40, ~std::uint64_t{0} / w + 1, ~std::uint64_t{0}}) {
            for (std::uint64_t h2 : {std::uint64_t{0}, ~std::uint64_t{0}}) {
                EXPECT_FALSE(idx.fp_matches(slot, h2)) << "w=" << w << " slot=" << slot;
            }
        }
        // The last field is still read.
        std::size_t matched = 0;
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
    blob::VecWriter w;
    ASSERT_TRUE(idx.write_to(w).ok());
    EXPECT_EQ(w.bytes(), idx.to_bytes());

    auto mapped = blob::map_file(path);
    ASSERT_TRUE(mapped.ok());
    auto loaded = CompactHashIndex::from_shared(std::move(mapped).value(), false);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->fingerprint_bytes().is_mapped());
    for (const auto& k : ks) ASSERT_EQ(loaded->id_with_side(k).id, idx.id_with_side(k).id);
}

// A blob from its parts, both checksums computed over what is given.
std::vector<std::uint8_t> assemble(std::uint64_t n, std::uint32_t w, const std::vector<std::uint8_t>& mph,
                                   const std::vector<std::uint8_t>& fp, const std::vector<SideEntry>& side,
                                   std::optional<std::uint64_t> mph_len = std::nullopt) {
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
    auto reseal = [](std::vector<std::uint8_t>& b) { blob::seal_header(b.data(), 36); };
    std::vector<SideEntry> bad_ids = side;
    bad_ids[0].id = 0;
    std::vector<std::uint8_t> fp_plus = fp;
    fp_plus.push_back(0);
    std::vector<SideEntry> shifted = side;
    for (auto& e : shifted) e.id += 1;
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
             blob::put_u64(b.data() + 4, std::uint64_t{1} << 32);
             reseal(b);
             b.back() ^= 1;
         }),
         "format error: payload checksum mismatch"},
        {"key count before width", with([&](auto& b) {
             blob::put_u64(b.data() + 4, std::uint64_t{1} << 32);
             blob::put_u32(b.data() + 12, 0);
             reseal(b);
         }),
         "format error: compact-hash: header claims more than u32::MAX keys"},
        {"width before side count", with([&](auto& b) {
             blob::put_u32(b.data() + 12, 65);
             blob::put_u32(b.data() + 24, 30);
             reseal(b);
         }),
         "format error: compact-hash: bad fingerprint width"},
        {"side count before mph length", with([&](auto& b) {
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
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(CompactHashIndex::from_bytes(c.blob)), c.message) << c.what;
    }
    // The perfect hash's own refusal is passed on as it is.
    const std::string mph_error = error_text(CompactHashIndex::from_bytes(assemble(30, 8, bad_mph, fp, side)));
    EXPECT_EQ(mph_error.rfind("format error: mphf: ", 0), 0u) << mph_error;
    // Side tables load sorted whatever their stored order.
    std::vector<SideEntry> reversed(side.rbegin(), side.rend());
    auto shuffled = CompactHashIndex::from_bytes(assemble(30, 8, mph, fp, reversed));
    ASSERT_TRUE(shuffled.ok());
    EXPECT_EQ(shuffled->to_bytes(), good);
}

TEST(CompactHash, UnverifiedLoadSkipsOnlyThePayloadChecksum) {
    CompactHashIndex idx = build_keys(keys(100), 8);
    std::vector<std::uint8_t> b = idx.to_bytes();
    b[40 + idx.mph_byte_len() + 3] ^= 0x40;  // a fingerprint byte
    EXPECT_EQ(error_text(CompactHashIndex::from_bytes(b)), "format error: payload checksum mismatch");
    EXPECT_EQ(error_text(CompactHashIndex::from_shared(SharedBytes::copy_of(b), true)),
              "format error: payload checksum mismatch");
    EXPECT_TRUE(CompactHashIndex::from_shared(SharedBytes::copy_of(b), false).ok());
    b[2] ^= 1;
    EXPECT_EQ(error_text(CompactHashIndex::from_shared(SharedBytes::copy_of(b), false)),
              "format error: bad magic or truncated header");
}

// Hostile bytes: every truncation, every flipped header byte, and random
// damage behind a resealed header must give an error or a sound index.
TEST(CompactHash, DamagedBlobsNeverCrash) {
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
            for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            blob::seal_header(b.data(), 36);
            auto r = CompactHashIndex::from_shared(SharedBytes::copy_of(b), false);
            if (!r.ok()) continue;
            for (const auto& p : pairs) (void)r->lookup(p);
            (void)r->id_unchecked("x");
            (void)r->to_bytes();
        }
    }
}

// ---- streamed builds ---------------------------------------------------------------------

struct StreamCase {
    const char* what;
    std::size_t keys;
    std::uint32_t w;
    StreamTuning tuning;
};

// The streamed file equals the in-memory build followed by a save, through
// memory, many spilled runs and the fingerprint range mode, at several
// thread counts, with and without first words that repeat.
TEST(CompactHashStream, FileEqualsInMemoryBuild) {
    TempDir dir;
    StreamTuning grouped{};
    grouped.hash = grouped_hash;
    auto tune = [](StreamTuning t, std::uint64_t budget, std::uint64_t limit, std::uint64_t range, std::size_t th) {
        t.pair_budget = budget;
        t.table_limit = limit;
        t.slot_range = range;
        t.threads = th;
        return t;
    };
    const StreamCase cases[] = {
        {"memory", 5000, 8, tune({}, 1 << 24, 1 << 28, 1 << 24, 0)},
        {"memory, ranges", 5000, 12, tune({}, 1 << 24, 100, 64, 3)},
        {"runs, 1 thread", 20000, 8, tune({}, 1000, 1 << 28, 1 << 24, 1)},
        {"runs, 3 threads", 20000, 16, tune({}, 1000, 1 << 28, 1 << 24, 3)},
        {"runs, 8 threads, ranges", 20000, 12, tune({}, 777, 1000, 1024, 8)},
        {"runs, 5 threads, ranges w=64", 9000, 64, tune({}, 1000, 1000, 512, 5)},
        {"grouped, memory", 6000, 8, tune(grouped, 1 << 24, 1 << 28, 1 << 24, 2)},
        {"grouped, runs, ranges", 20000, 7, tune(grouped, 999, 500, 256, 4)},
        {"grouped, runs, direct", 20000, 33, tune(grouped, 1500, 1 << 28, 1 << 24, 1)},
    };
    for (const StreamCase& c : cases) {
        auto ks = keys(c.keys);
        // Repeats inside a run and across runs count once.
        for (std::size_t i = 0; i < c.keys; i += 7) ks.push_back(ks[i]);
        const std::string path = dir / "out.bch";
        auto n = CompactHashIndex::build_to_file_with(source_of(ks), path, c.w, {}, c.tuning);
        ASSERT_TRUE(n.ok()) << c.what << ": " << n.error().text();
        EXPECT_EQ(n.value(), c.keys) << c.what;
        CompactHashIndex mem = build(pairs_of(ks, c.tuning.hash), c.w);
        const std::string saved = dir / "saved.bch";
        ASSERT_TRUE(mem.save(saved).ok());
        EXPECT_EQ(read_file(path), read_file(saved)) << c.what;
        EXPECT_EQ(list_dir(dir.path()).size(), 2u) << c.what << ": scratch left behind";
    }
}

TEST(CompactHashStream, EmptyAndWidthErrors) {
    TempDir dir;
    const std::vector<std::string> none;
    const std::string path = dir / "empty.bch";
    auto n = CompactHashIndex::build_bits_to_file(source_of(none), path, 9);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 0u);
    EXPECT_EQ(read_file(path), build({}, 9).to_bytes());
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"empty.bch"});

    bool pulled = false;
    compact_hash::StringSource spy = [&]() -> std::optional<std::string_view> {
        pulled = true;
        return std::nullopt;
    };
    EXPECT_EQ(error_text(CompactHashIndex::build_bits_to_file(spy, dir / "w.bch", 65)),
              "format error: compact-hash: fingerprint_bits must be in 1..=64");
    EXPECT_FALSE(pulled);
}

// A failed source abandons the build: nothing at the path, no scratch left.
TEST(CompactHashStream, FailedSourceLeavesNothing) {
    TempDir dir;
    const auto ks = keys(3000);
    const std::string path = dir / "out.bch";
    write_file(path, {1, 2, 3});
    StreamTuning t;
    t.pair_budget = 500;
    auto r = CompactHashIndex::build_to_file_with(source_of(ks), path, 8, [] { return true; }, t);
    EXPECT_EQ(error_text(std::move(r)), "format error: compact-hash: the input iterable raised before it ended");
    EXPECT_EQ(read_file(path), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.bch"});
    // The check runs again inside the write, before the header goes out.
    int calls = 0;
    r = CompactHashIndex::build_to_file_with(source_of(ks), path, 8, [&] { return ++calls != 1; }, t);
    EXPECT_EQ(error_text(std::move(r)), "format error: compact-hash: the input iterable raised before it ended");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(read_file(path), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.bch"});
}

// The scratch directory is private while the build runs and its removal
// does not follow a symbolic link planted in it.
TEST(CompactHashStream, ScratchIsPrivateAndRemovedWithoutFollowingLinks) {
    TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/precious", {42});
    const auto ks = keys(4000);
    std::size_t at = 0;
    bool inspected = false;
    const std::string path = dir / "out.bch";
    compact_hash::StringSource source = [&]() -> std::optional<std::string_view> {
        if (at == 2500 && !inspected) {
            inspected = true;
            for (const auto& name : list_dir(dir.path())) {
                if (name.size() < 5 || name.substr(name.size() - 5) != ".runs") continue;
                const std::string scratch = dir / name;
                struct stat st;
                EXPECT_EQ(::lstat(scratch.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0700u);
                for (const auto& run : list_dir(scratch)) {
                    EXPECT_EQ(::lstat((scratch + "/" + run).c_str(), &st), 0);
                    EXPECT_EQ(st.st_mode & 0777, 0600u) << run;
                }
                EXPECT_EQ(::symlink(outside.c_str(), (scratch + "/link").c_str()), 0);
            }
        }
        if (at == ks.size()) return std::nullopt;
        return std::string_view(ks[at++]);
    };
    StreamTuning t;
    t.pair_budget = 1000;
    ASSERT_TRUE(CompactHashIndex::build_to_file_with(source, path, 8, {}, t).ok());
    EXPECT_TRUE(inspected);
    EXPECT_EQ(read_file(outside + "/precious"), std::vector<std::uint8_t>{42});
    auto names = list_dir(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out.bch", "outside"}));
}

TEST(CompactHashStream, ExistingScratchDirectoryIsNotReused) {
    TempDir dir;
    const std::string path = dir / "out.bch";
    const std::string squatter = path + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(compact_hash::SCRATCH_SEQ.load()) + ".runs";
    ASSERT_EQ(::mkdir(squatter.c_str(), 0700), 0);
    StreamTuning t;
    t.pair_budget = 10;
    const auto ks = keys(50);
    auto r = CompactHashIndex::build_to_file_with(source_of(ks), path, 8, {}, t);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_io());
    EXPECT_EQ(list_dir(squatter).size(), 0u);
    EXPECT_EQ(list_dir(dir.path()).size(), 1u);  // the squatter alone
}

// The scratch directories ("*.runs") inside a directory.
std::vector<std::string> scratch_dirs(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& name : list_dir(dir)) {
        if (name.size() > 5 && name.substr(name.size() - 5) == ".runs") out.push_back(dir + "/" + name);
    }
    return out;
}

// Range mode begins one byte past the table limit, with a file per slot
// range; every scratch file is private, merged range and range files too.
TEST(CompactHashStream, RangeModeStartsPastTheTableLimit) {
    TempDir dir;
    const auto ks = keys(3000);
    for (auto [limit, range_files] : std::vector<std::pair<std::uint64_t, std::size_t>>{{3000, 0}, {2999, 3}}) {
        StreamTuning t;
        t.pair_budget = 1000;
        t.table_limit = limit;  // w = 8: the table is m = 3000 bytes
        t.slot_range = 1024;
        t.threads = 2;
        bool looked = false;
        t.placed = [&](const compact_hash::Scratch&) {
            looked = true;
            const auto scratch = scratch_dirs(dir.path());
            ASSERT_EQ(scratch.size(), 1u);
            struct stat st;
            ASSERT_EQ(::lstat(scratch[0].c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            std::size_t ranges = 0;
            for (const auto& name : list_dir(scratch[0])) {
                ranges += name[0] == 'r';
                ASSERT_EQ(::lstat((scratch[0] + "/" + name).c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
                EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
            }
            EXPECT_EQ(ranges, range_files) << limit;
        };
        const std::string path = dir / "out.bch";
        ASSERT_TRUE(CompactHashIndex::build_to_file_with(source_of(ks), path, 8, {}, t).ok());
        EXPECT_TRUE(looked);
        EXPECT_EQ(read_file(path), build_keys(ks, 8).to_bytes()) << limit;
    }
}

// The fingerprint range files are read back checked: an entry cut short, a
// slot outside its range or given twice, a slot missing or a fingerprint
// wider than its width makes the build fail as torn, leaving the output as
// it was and no scratch behind.
TEST(CompactHashStream, DamagedRangeFilesAreTorn) {
    TempDir dir;
    const auto ks = keys(3000);
    using Edit = void (*)(std::vector<std::uint8_t>&);
    // w = 12: entries of 4 slot bytes and 2 fingerprint bytes; r0 holds slots 0 .. 1023.
    const std::pair<const char*, Edit> damages[] = {
        {"partial entry", [](std::vector<std::uint8_t>& b) { b.push_back(0); }},
        {"entry cut short", [](std::vector<std::uint8_t>& b) { b.pop_back(); }},
        {"slot missing", [](std::vector<std::uint8_t>& b) { b.resize(b.size() - 6); }},
        {"slot of another range", [](std::vector<std::uint8_t>& b) { blob::put_u32(b.data(), 2000); }},
        {"slot twice", [](std::vector<std::uint8_t>& b) { std::memcpy(b.data(), b.data() + 6, 4); }},
        {"fingerprint above its width", [](std::vector<std::uint8_t>& b) { b[5] |= 0x10; }},
    };
    for (const auto& [what, edit] : damages) {
        const std::string path = dir / "out.bch";
        write_file(path, {7});
        StreamTuning t;
        t.pair_budget = 1000;
        t.table_limit = 100;
        t.slot_range = 1024;
        t.threads = 3;
        t.placed = [edit = edit](const compact_hash::Scratch& scratch) {
            const std::string r0 = scratch.file("r0");
            std::vector<std::uint8_t> b = read_file(r0);
            ASSERT_EQ(b.size(), 1024u * 6);
            edit(b);
            write_file(r0, b);
        };
        EXPECT_EQ(error_text(CompactHashIndex::build_to_file_with(source_of(ks), path, 12, {}, t)),
                  "io error: compact-hash: a scratch file is torn")
            << what;
        EXPECT_EQ(read_file(path), std::vector<std::uint8_t>{7}) << what;
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.bch"}) << what;
    }
}

// ---- intake, runs, merge and readers ---------------------------------------------------------

TEST(Intake, SpillsAtTheBudget) {
    TempDir dir;
    for (auto [count, runs] : std::vector<std::pair<std::size_t, std::uint64_t>>{{9, 0}, {10, 1}, {11, 2}, {0, 0}}) {
        const auto ks = keys(count);
        StreamTuning t;
        t.pair_budget = 10;
        t.threads = 2;
        auto in = compact_hash::intake(source_of(ks), dir / "x", compact_hash::COMPACT_TEXT, {}, "failed", t);
        ASSERT_TRUE(in.ok());
        EXPECT_EQ(in->scratch->runs(), runs) << count;
        EXPECT_EQ(in->n, count);
        EXPECT_EQ(in->m, count);
        EXPECT_EQ(in->mphf.has_value(), count > 0);
        if (runs == 0) {
            EXPECT_EQ(list_dir(dir.path()).size(), 0u);
        }
    }
}

void write_pairs(const std::string& path, const std::vector<KeyPair>& pairs, std::size_t extra_bytes = 0) {
    std::vector<std::uint8_t> bytes(pairs.size() * 16 + extra_bytes, 0xEE);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        blob::put_u64(bytes.data() + 16 * i, pairs[i].h1);
        blob::put_u64(bytes.data() + 16 * i + 8, pairs[i].h2);
    }
    write_file(path, bytes);
}

// A spill that fails records no run: the prefix tables describe only run
// files wholly written, so a later merge reads what is there.
TEST(Scratch, AFailedSpillRecordsNoRun) {
    TempDir dir;
    {
        compact_hash::Scratch scratch(dir / "a", 2);
        const std::string squatter = dir / ("a." + std::to_string(::getpid()) + "." +
                                            std::to_string(compact_hash::SCRATCH_SEQ.load()) + ".runs");
        ASSERT_EQ(::mkdir(squatter.c_str(), 0700), 0);
        std::vector<KeyPair> run{{3, 1}, {1, 1}};
        auto st = scratch.spill(run);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().is_io());
        EXPECT_EQ(scratch.runs(), 0u);
        EXPECT_EQ(run.size(), 2u);
        ::rmdir(squatter.c_str());
    }
    compact_hash::Scratch scratch(dir / "b", 2);
    std::vector<KeyPair> first{{1, 1}, {2, 2}}, second{{3, 3}};
    ASSERT_TRUE(scratch.spill(first).ok());
    write_file(scratch.file("1"), {});  // the next run's name is taken
    auto st = scratch.spill(second);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is_io());
    EXPECT_EQ(scratch.runs(), 1u);
    EXPECT_EQ(second.size(), 1u);
    auto merged = scratch.merge();
    ASSERT_TRUE(merged.ok()) << merged.error().text();
    EXPECT_EQ(merged->n, 2u);
}

TEST(Merge, RepeatsAcrossRunsCountOnceAndTailsAreCounted) {
    TempDir dir;
    compact_hash::Scratch scratch(dir / "out", 3);
    std::vector<KeyPair> a{{10, 1}, {20, 1}, {30, 1}}, b{{20, 1}, {20, 2}, {40, 1}};
    ASSERT_TRUE(scratch.spill(a).ok());
    EXPECT_TRUE(a.empty());
    ASSERT_TRUE(scratch.spill(b).ok());
    auto merged = scratch.merge();
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(merged->n, 5u);
    EXPECT_EQ(merged->tails, 1u);
    auto source = compact_hash::Source::over(merged->paths);
    ASSERT_TRUE(source.ok());
    std::vector<KeyPair> all;
    for (;;) {
        auto batch = source->next_batch();
        ASSERT_TRUE(batch.ok());
        if (batch->empty()) break;
        all.insert(all.end(), batch->begin(), batch->end());
    }
    EXPECT_EQ(all, (std::vector<KeyPair>{{10, 1}, {20, 1}, {20, 2}, {30, 1}, {40, 1}}));
}

TEST(Merge, OnePrefixRangeGivesAFullGroupAndAnEmptyOne) {
    TempDir dir;
    compact_hash::Scratch scratch(dir / "out", 8);
    std::vector<KeyPair> run;
    for (std::uint64_t i = 0; i < 100; ++i) run.push_back({(std::uint64_t{5} << 54) | i, i});
    ASSERT_TRUE(scratch.spill(run).ok());
    auto merged = scratch.merge();
    ASSERT_TRUE(merged.ok());
    ASSERT_EQ(merged->paths.size(), 2u);
    EXPECT_EQ(read_file(merged->paths[0]).size(), 1600u);
    EXPECT_EQ(read_file(merged->paths[1]).size(), 0u);
    auto reps = compact_hash::build_mphf(100, compact_hash::Source::over(merged->paths).value(), 2);
    EXPECT_TRUE(reps.ok());
}

TEST(Merge, ARunFileCutShortIsTorn) {
    TempDir dir;
    compact_hash::Scratch scratch(dir / "out", 2);
    std::vector<KeyPair> a{{1, 1}, {2, 2}}, b{{3, 3}};
    ASSERT_TRUE(scratch.spill(a).ok());
    ASSERT_TRUE(scratch.spill(b).ok());
    ASSERT_EQ(::truncate(scratch.file("0").c_str(), 31), 0);
    EXPECT_EQ(error_text(scratch.merge()), "io error: compact-hash: a scratch file is torn");
}

TEST(Segments, HandsOutWholePairsThenReportsATornTail) {
    TempDir dir;
    write_pairs(dir / "a", {{1, 2}}, 1);
    write_pairs(dir / "empty", {});
    write_pairs(dir / "b", {{3, 4}});
    auto seg = compact_hash::Segments::open({dir / "empty", dir / "b", dir / "a"});
    ASSERT_TRUE(seg.ok());
    std::vector<KeyPair> batch;
    auto r = seg->fill(batch);
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(batch, (std::vector<KeyPair>{{3, 4}}));
    r = seg->fill(batch);
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(batch, (std::vector<KeyPair>{{1, 2}}));
    EXPECT_EQ(error_text(seg->fill(batch)), "io error: compact-hash: a scratch file is torn");
}

// A read error in the feed is the build's error, not the perfect hash's
// count message.
TEST(Reps, AParkedReadErrorWinsOverTheCountMessage) {
    TempDir dir;
    std::vector<KeyPair> pairs;
    for (std::uint64_t i = 0; i < 300; ++i) pairs.push_back({i * 1000, 0});
    write_pairs(dir / "good", pairs);
    write_pairs(dir / "torn", {{999999, 1}}, 5);
    auto source = compact_hash::Source::over({dir / "good", dir / "torn"});
    ASSERT_TRUE(source.ok());
    EXPECT_EQ(error_text(compact_hash::build_mphf(301, std::move(source).value(), 2)),
              "io error: compact-hash: a scratch file is torn");
}

}  // namespace
