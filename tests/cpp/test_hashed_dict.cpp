// The hash sidecar over a dictionary: widths, the build against a sorted-list
// oracle, the side table, the false-positive rate, the entry reads, batches
// against single lookups, and the BHD1 blob (layout, round trips, every
// reader message in order).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dict/hashed_dict.hpp"
#include "dict_test_inputs.hpp"
#include "hashing/compact_hash.hpp"
#include "temp_dir.hpp"

namespace quembrel {
namespace {

using hashed_dict::BHD1;
using hashed_dict::HEADER_BYTES;

struct Built {
    std::vector<std::string> keys;  // sorted, distinct: key r has rank r
    std::shared_ptr<const DictIndex> dict;
    std::optional<HashedDictIndex> side;
};

// std::unique only drops adjacent repeats, so the sort must come first; {"b","a","b"} becomes
// {"a","b"}. The result is the rank order every test relies on.
std::vector<std::string> sorted_distinct(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// A failed build is recorded with EXPECT rather than ASSERT, because gtest's fatal assertions only
// compile in functions returning void. value() is still taken afterwards.
std::shared_ptr<const DictIndex> dict_of(const std::vector<std::string>& keys, std::uint64_t block = 64) {
    Result<DictIndex> d = DictIndex::build_with_block(keys, block);
    EXPECT_TRUE(d.ok());
    return std::make_shared<const DictIndex>(std::move(d).value());
}

// The raw keys are sorted and deduplicated before the dictionary is built, so keys[r] is exactly
// the key the dictionary ranks r. f is the fingerprint width handed to the sidecar. On failure the
// error text is printed beside the check.
Built build(std::vector<std::string> raw, std::uint32_t f, std::uint64_t block = 64) {
    std::vector<std::string> keys = sorted_distinct(std::move(raw));
    std::shared_ptr<const DictIndex> dict = dict_of(keys, block);
    Result<HashedDictIndex> s = HashedDictIndex::from_shared_dict(dict, f);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return Built{std::move(keys), std::move(dict), std::move(s).value()};
}

// Each generated key gets a decimal suffix of i % 97, so the suffixes repeat with period 97:
// entries 0 and 97 both end in "0". Any duplicates that result are left for build to collapse.
std::vector<std::string> words(std::size_t n, std::uint64_t seed) {
    std::vector<std::string> out = dict_test::keys_of(dict_test::Shape::Words, n, seed);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += std::to_string(i % 97);
    return out;
}

// Strings that are no key of the set: a prefix no key carries.
std::vector<std::string> strangers(std::size_t n, std::uint64_t seed) {
    // The seed fixes the sequence, so the same strangers come back on every run. A duplicate
    // appears only if the generator repeats a 64-bit value.
    std::mt19937_64 rng(seed);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("~stranger" + std::to_string(rng()));
    return out;
}

// The views borrow the strings, so the vector passed in must outlive every use of the result.
std::vector<std::string_view> views(const std::vector<std::string>& keys) { return {keys.begin(), keys.end()}; }

// The entry at slot s read bit by bit, the way it was stored.
std::uint64_t bit_oracle(std::span<const std::uint8_t> table, std::uint64_t s, std::uint32_t w) {
    // Bits are numbered least significant first within each byte, and field s covers bits s*w
    // through s*w+w-1. For example, s = 3 and w = 5 read bits 15..19: bit 15 is bit 7 of byte 1,
    // and bit 16 is bit 0 of byte 2. Bit b of the field becomes bit b of the result, so w must be
    // at most 64.
    std::uint64_t v = 0;
    for (std::uint32_t b = 0; b < w; ++b) {
        const std::uint64_t bit = s * w + b;
        if ((table[bit / 8] >> (bit % 8)) & 1) v |= std::uint64_t{1} << b;
    }
    return v;
}

TEST(HashedDictWidths, RankAndEntryBits) {
    // Every pair in the table fits rank_bits(n) = bit length of n - 1, at least 1. For example,
    // 512 needs 9 bits for rank 511, while 513 needs 10 bits for rank 512. Both 0 and 1 give 1,
    // and 2^31 + 1 is the first count needing 32.
    const std::pair<std::uint64_t, std::uint32_t> table[] = {
        {0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {512, 9}, {513, 10}, {1024, 10}, {1025, 11},
        {std::uint64_t{1} << 31, 31}, {(std::uint64_t{1} << 31) + 1, 32}, {0xFFFF'FFFFu, 32},
    };
    for (const auto& [n, r] : table) {
        EXPECT_EQ(hashed_dict::rank_bits(n), r) << n;
        // With a 32-bit fingerprint the entry is the rank width plus 32, so the widest rank width
        // pushes the entry to the 64-bit maximum checked next.
        EXPECT_EQ(hashed_dict::entry_bits(n, 32), 32 + r) << n;
    }
    EXPECT_EQ(hashed_dict::entry_bits((std::uint64_t{1} << 31) + 1, 32), 64u);
    // The rank table is rounded up to whole bytes. 3 entries of 6 bits are 18 bits, and (18 + 7) /
    // 8 = 3 bytes. With no entries there are no bytes, whatever the width.
    EXPECT_EQ(hashed_dict::rank_table_len(3, 6), 3u);
    EXPECT_EQ(hashed_dict::rank_table_len(0, 33), 0u);
}

// Every member gets its rank from every lookup at every width, the table's
// entries hold (rank << f) | fingerprint at the member's slot, and every
// fast read equals the byte-exact one.
TEST(HashedDictBuild, MembersGetTheirRanksAtEveryWidth) {
    const std::vector<std::string> raw = words(3000, 7);
    // The widths run from no fingerprint at all up to the widest accepted, 32.
    for (std::uint32_t f : {0u, 1u, 5u, 8u, 13u, 32u}) {
        SCOPED_TRACE(f);
        Built b = build(raw, f);
        const HashedDictIndex& s = *b.side;
        ASSERT_EQ(s.key_count(), b.keys.size());
        EXPECT_EQ(s.fingerprint_bits(), f);
        EXPECT_EQ(s.entry_bits(), f + hashed_dict::rank_bits(b.keys.size()));
        // Real keys hashed with hash_pair are expected to have distinct first words here, so
        // nothing lands in the side table.
        EXPECT_TRUE(s.side().empty());
        // d counts the slots of the rank table: the keys the perfect hash covers. With an empty
        // side table that is every key.
        const std::uint64_t d = s.key_count() - s.side().size();
        EXPECT_EQ(s.rank_table().size(), hashed_dict::rank_table_len(d, s.entry_bits()));
        for (std::uint64_t r = 0; r < b.keys.size(); ++r) {
            const std::string& k = b.keys[r];
            ASSERT_EQ(s.id(k), r) << k;
            ASSERT_TRUE(s.contains(k));
            ASSERT_EQ(s.id_unchecked(k), r);
            const HashedDictIndex::Found via = s.id_with_side(k);
            ASSERT_TRUE(via.found);
            ASSERT_EQ(via.rank, r);
            // The expected slot and entry are recomputed from the key's hash: the perfect hash
            // maps h1 to a slot, and the low f bits of h2 are the fingerprint. For example, f = 5,
            // r = 3 and low bits 10110 give 3 << 5 | 22 = 118.
            const hash::HashPair h = hash::hash_pair(k);
            const std::uint64_t slot = s.mphf()->index(h.h1);
            // At width 0 no fingerprint bits are stored, so the entry is the rank alone.
            const std::uint64_t fp = f == 0 ? 0 : h.h2 & compact_hash::fp_mask(f);
            ASSERT_EQ(s.entry(slot), (r << f) | fp);
        }
        // Each slot is read three ways: the checked read, the fast read, and the bit-by-bit oracle
        // over the raw bytes. All three must agree.
        for (std::uint64_t slot = 0; slot < d; ++slot) {
            ASSERT_EQ(s.entry(slot), s.value_at_the_end(slot));
            ASSERT_EQ(s.entry(slot), bit_oracle(s.rank_table().bytes(), slot, s.entry_bits()));
        }
        // Past the table every read is 0.
        EXPECT_EQ(s.value_at_the_end(d + 100), 0u);
        // Even the largest index, where slot times width would wrap a 64-bit product, must read 0.
        EXPECT_EQ(s.value_at_the_end(~std::uint64_t{0}), 0u);
    }
}

// Keys of every text shape, the character-coded dictionaries among them
// (CJK, emoji), and the smallest and largest blocks.
TEST(HashedDictBuild, EveryShapeOfKey) {
    using dict_test::Shape;
    for (Shape shape : {Shape::Urls, Shape::Cjk, Shape::Emoji, Shape::Mixed}) {
        // Block sizes 1 and 1024 are passed through to the dictionary build, as the smallest and
        // largest tried.
        for (std::uint64_t block : {1u, 1024u}) {
            SCOPED_TRACE(testing::Message() << dict_test::shape_name(shape) << " block " << block);
            const std::vector<std::string> raw = dict_test::keys_of(shape, 1500, 19);
            for (std::uint32_t f : {0u, 11u}) {
                Built b = build(raw, f, block);
                for (std::uint64_t r = 0; r < b.keys.size(); ++r) {
                    ASSERT_EQ(b.side->id(b.keys[r]), r);
                    ASSERT_EQ(b.side->id_unchecked(b.keys[r]), r);
                }
                // Strangers are checked only at width 0, since from 1 bit up a stranger can pass
                // the fingerprint and be given a rank.
                if (f == 0) {
                    for (const std::string& k : strangers(300, 4)) ASSERT_FALSE(b.side->id(k).has_value());
                }
            }
        }
    }
}

// At 0 bits the checked lookups are the dictionary's: strangers are absent,
// while the unchecked lookup still gives some rank below n.
TEST(HashedDictBuild, ZeroBitsAnswersAsTheDictionary) {
    Built b = build(words(2000, 11), 0);
    for (const std::string& k : strangers(2000, 3)) {
        ASSERT_FALSE(b.side->id(k).has_value());
        ASSERT_FALSE(b.side->contains(k));
        ASSERT_FALSE(b.side->exact_id(k).found);
        // The unchecked lookup never reports absence: a stranger still lands on some slot and gets
        // that slot's rank, which is below n.
        ASSERT_LT(b.side->id_unchecked(k), b.keys.size());
    }
    // A stranger that sorts between keys, and the empty key.
    for (std::string k : {std::string(), b.keys[0] + "\x01", b.keys[5] + "zz"}) {
        // A candidate that happens to be a real key is skipped, since only strangers must be
        // absent.
        if (std::binary_search(b.keys.begin(), b.keys.end(), k)) continue;
        EXPECT_FALSE(b.side->id(k).has_value()) << k;
    }
}

// From 1 bit up a stranger passes at 2^-f; the count over 10^5 strangers lies
// within six standard deviations of the binomial mean.
TEST(HashedDictBuild, FalsePositiveRateFollowsTheWidth) {
    const std::vector<std::string> keys = words(20000, 5);
    const std::vector<std::string> probes = strangers(100000, 9);
    for (std::uint32_t f : {1u, 3u, 6u, 10u}) {
        Built b = build(keys, f);
        std::uint64_t passed = 0;
        for (const std::string& k : probes) {
            const std::optional<std::uint64_t> id = b.side->id(k);
            if (id) {
                ++passed;
                // A stranger that passes still gets a rank taken from the table, so it stays below
                // n.
                ASSERT_LT(*id, b.keys.size());
            }
        }
        const double n = static_cast<double>(probes.size());
        // p = 2^-f, computed with ldexp, and sd is the binomial standard deviation. At f = 10: n*p
        // = 100000/1024 ≈ 97.66, sd ≈ 9.88, so the count may stray by about 60.3.
        const double p = std::ldexp(1.0, -static_cast<int>(f));
        const double sd = std::sqrt(n * p * (1 - p));
        EXPECT_LE(std::abs(static_cast<double>(passed) - n * p), 6 * sd + 1) << "f=" << f << " passed=" << passed;
    }
}

TEST(HashedDictBuild, EmptyAndOneKey) {
    for (std::uint32_t f : {0u, 1u, 7u, 32u}) {
        Built e = build({}, f);
        // With no keys there is no perfect hash and no table bytes. The entry width is still f +
        // 1, because rank_bits(0) is 1.
        EXPECT_EQ(e.side->key_count(), 0u);
        EXPECT_EQ(e.side->mphf(), nullptr);
        EXPECT_TRUE(e.side->rank_table().empty());
        EXPECT_EQ(e.side->entry_bits(), f + 1);
        EXPECT_FALSE(e.side->contains("a"));
        EXPECT_FALSE(e.side->id("").has_value());
        // An unchecked lookup into an empty index returns 0 instead of failing.
        EXPECT_EQ(e.side->id_unchecked("a"), 0u);
        // out is prefilled with 7, so the check shows that ids_into overwrote every slot with
        // MISSING_ID.
        std::vector<std::uint64_t> out(3, 7);
        const std::vector<std::string> probe = {"a", "", "b"};
        e.side->ids_into(views(probe), out);
        EXPECT_EQ(out, std::vector<std::uint64_t>(3, HashedDictIndex::MISSING_ID));

        Built one = build({"solo"}, f);
        EXPECT_EQ(one.side->entry_bits(), f + 1);
        // One key needs one rank bit, giving a table of ceil((f + 1) / 8) bytes: f = 32 means 33
        // bits, so 5 bytes.
        EXPECT_EQ(one.side->rank_table().size(), (f + 1 + 7) / 8);
        EXPECT_EQ(one.side->id("solo"), 0u);
        // With one key, a non-member given to the unchecked lookup gets the only rank there is, 0.
        EXPECT_EQ(one.side->id_unchecked("other"), 0u);
    }
}

TEST(HashedDictBuild, RefusesWideFingerprints) {
    std::shared_ptr<const DictIndex> dict = dict_of({"a", "b"});
    // 33 is the first width past the accepted range. The refusal text carries the "format error: "
    // prefix.
    Result<HashedDictIndex> s = HashedDictIndex::from_shared_dict(dict, 33);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "format error: hashed-dict: fingerprint_bits must be in 0..=32");
}

// The walk's pairs are the ones the rank-table stage is given by hand.
TEST(HashedDictBuild, WalkHashesEveryKeyInRankOrder) {
    // Passing hash_pair of each key in rank order to from_pairs must reproduce the rank-table
    // bytes from_shared_dict builds. That ties the key walk to rank order.
    Built b = build(words(1500, 21), 9);
    std::vector<hash::HashPair> pairs;
    for (const std::string& k : b.keys) pairs.push_back(hash::hash_pair(k));
    Result<HashedDictIndex> by_hand = HashedDictIndex::from_pairs(b.dict, pairs, 9);
    ASSERT_TRUE(by_hand.ok());
    const auto a = b.side->rank_table().bytes(), c = by_hand.value().rank_table().bytes();
    EXPECT_TRUE(std::equal(a.begin(), a.end(), c.begin(), c.end()));
}

// ---- the side table ---------------------------------------------------------------

// Pairs in which some first words repeat (no search finds real keys that
// collide): the lowest rank of each h1 is the representative, the others go
// to the side table with their own ranks.
struct Forced {
    // The index is built from the doctored pairs, so keys, dict and side describe the same ranks
    // as pairs.
    Built b;
    std::vector<hash::HashPair> pairs;
    // The map holds, for each first word, the rank of the pair that stays in the perfect hash.
    std::map<std::uint64_t, std::uint64_t> first_rank;  // h1 -> representative's rank
};

Forced forced(std::size_t n, std::uint32_t f, std::uint64_t seed) {
    Forced out;
    // Keys are sorted and distinct, so pair r belongs to the key of rank r.
    out.b.keys = sorted_distinct(words(n, seed));
    out.b.dict = dict_of(out.b.keys);
    std::mt19937_64 rng(seed);
    for (const std::string& k : out.b.keys) out.pairs.push_back(hash::hash_pair(k));
    // Every 7th pair takes the first word of an earlier pair, keeping its own h2.
    for (std::size_t r = 7; r < out.pairs.size(); r += 7) out.pairs[r].h1 = out.pairs[rng() % r].h1;
    // emplace leaves an existing entry alone, and ranks are visited in ascending order. So each
    // first word keeps its lowest rank, the representative.
    for (std::uint64_t r = 0; r < out.pairs.size(); ++r) out.first_rank.emplace(out.pairs[r].h1, r);
    Result<HashedDictIndex> s = HashedDictIndex::from_pairs(out.b.dict, out.pairs, f);
    EXPECT_TRUE(s.ok());
    // side is an optional, so it is filled here after keys and dict are set.
    out.b.side.emplace(std::move(s).value());
    return out;
}

TEST(HashedDictSide, RepeatedFirstWordsGoToTheSideTable) {
    for (std::uint32_t f : {0u, 4u, 32u}) {
        Forced x = forced(1200, f, 31);
        const HashedDictIndex& s = *x.b.side;
        std::vector<hashed_dict::SideEntry> expected;
        // The expected side table is every non-representative pair as (h1, h2, own rank), then
        // sorted. The stored table must equal it in that order.
        for (std::uint64_t r = 0; r < x.pairs.size(); ++r) {
            const hash::HashPair& p = x.pairs[r];
            if (x.first_rank.at(p.h1) != r) expected.push_back({p.h1, p.h2, r});
        }
        std::sort(expected.begin(), expected.end());
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(std::equal(s.side().begin(), s.side().end(), expected.begin(), expected.end()));
        // The perfect hash covers only representatives: n minus the side-table entries.
        EXPECT_EQ(s.mphf()->key_count(), x.pairs.size() - expected.size());
        for (std::uint64_t r = 0; r < x.pairs.size(); ++r) {
            const hash::HashPair& p = x.pairs[r];
            // A representative is absent from the side table. Its slot holds its rank above the f
            // fingerprint bits, and hit() on that entry with its own h2 matches. Every other pair
            // is found in the side table with its own rank.
            const HashedDictIndex::Found found = s.side_lookup(p.h1, p.h2);
            if (x.first_rank.at(p.h1) == r) {
                ASSERT_FALSE(found.found);
                ASSERT_EQ(s.entry(s.mphf()->index(p.h1)) >> f, r);
                ASSERT_TRUE(s.hit(s.entry(s.mphf()->index(p.h1)), p.h2).found);
            } else {
                ASSERT_TRUE(found.found);
                ASSERT_EQ(found.rank, r);
            }
        }
    }
}

// ---- batches ----------------------------------------------------------------------

// Every batch answer equals the single-key `id`, at every batch length around
// the prefetch distance and past one tile, with and without a side table.
TEST(HashedDictBatch, EqualsSingleLookups) {
    const std::vector<std::string> raw = words(5000, 41);
    // The probes are every member, as many strangers, and the empty key, shuffled so members and
    // strangers interleave within each batch.
    std::vector<std::string> probes = sorted_distinct(raw);
    const std::vector<std::string> more = strangers(probes.size(), 2);
    probes.insert(probes.end(), more.begin(), more.end());
    probes.push_back("");
    std::shuffle(probes.begin(), probes.end(), std::mt19937_64(3));
    for (std::uint32_t f : {0u, 2u, 32u}) {
        Built plain = build(raw, f);
        Forced with_side = forced(5000, f, 41);
        // Each width is run against an index without a side table and one with forced side
        // entries.
        for (const HashedDictIndex* s : {&*plain.side, &*with_side.b.side}) {
            // Lengths 31, 32 and 33 straddle the prefetch distance. 4097 and 9001 run past one
            // tile, and min clamps any length beyond the probe count.
            for (std::size_t len : {0u, 1u, 31u, 32u, 33u, 4097u, 9001u}) {
                SCOPED_TRACE(testing::Message() << "f=" << f << " len=" << len << " side=" << s->side().size());
                const std::vector<std::string> batch(probes.begin(), probes.begin() + std::min(len, probes.size()));
                // out has one slot more than the batch, holding the sentinel 12345, to catch
                // writes past the last probe.
                std::vector<std::uint64_t> out(batch.size() + 1, 12345);
                s->ids_into(views(batch), out);
                const std::vector<std::optional<std::uint64_t>> listed = s->ids_of(views(batch));
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    const std::optional<std::uint64_t> one = s->id(batch[i]);
                    ASSERT_EQ(out[i], one.value_or(HashedDictIndex::MISSING_ID)) << batch[i];
                    ASSERT_EQ(listed[i], one);
                }
                EXPECT_EQ(out.back(), 12345u);
            }
        }
    }
}

// Bytes that are not UTF-8 are absent at 0 bits and go through the hash
// like any stranger from 1 bit up.
TEST(HashedDictBatch, BytesThatAreNotText) {
    // None of these three byte strings is valid UTF-8.
    const std::vector<std::string> odd = {std::string("\xff\xfe"), std::string("a\x80"), std::string("\xc3")};
    for (std::uint32_t f : {0u, 3u}) {
        Built b = build(words(500, 1), f);
        std::vector<std::uint64_t> out(odd.size());
        b.side->ids_into(views(odd), out);
        for (std::size_t i = 0; i < odd.size(); ++i) {
            if (f == 0) {
                EXPECT_EQ(out[i], HashedDictIndex::MISSING_ID);
            }
            // At any width the batch answer matches the single lookup, whether that is absence or
            // a rank reached through the hash.
            EXPECT_EQ(out[i], b.side->id(odd[i]).value_or(HashedDictIndex::MISSING_ID));
        }
    }
}

// ---- the packed field reader -------------------------------------------------------

// Every field of every width, the last fields of a table and fields past its
// end, against the bit-by-bit reading of what write_fp stored.
TEST(PackedFields, ReadFpMatchesTheBitOracle) {
    std::mt19937_64 rng(17);
    // Widths 1 through 64 are each tried with several field counts, so fields both start and end
    // at every bit offset.
    for (std::uint32_t w = 1; w <= 64; ++w) {
        for (std::uint64_t count : {1u, 2u, 7u, 9u, 64u}) {
            // The table is sized exactly to its fields: 9 fields of 7 bits are 63 bits, rounded to
            // 8 bytes.
            const std::uint64_t len = (count * w + 7) / 8;
            std::vector<std::uint8_t> table(len, 0);
            std::vector<std::uint64_t> values(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                // Each value is masked to w bits, so it fits its field exactly.
                values[i] = rng() & compact_hash::fp_mask(w);
                compact_hash::write_fp(table, i, w, values[i]);
            }
            for (std::uint64_t i = 0; i < count; ++i) {
                ASSERT_EQ(compact_hash::read_fp(table, i, w), values[i]) << "w=" << w << " i=" << i;
                ASSERT_EQ(bit_oracle(table, i, w), values[i]);
            }
            // len*8/w + 1 is past the last field that could fit in the bytes: len = 8 and w = 7
            // give 9 + 1 = 10. The read must report nothing.
            EXPECT_FALSE(compact_hash::read_fp(table, len * 8 / w + 1, w).has_value()) << w;
            // This index is far out of range, and index times width would overflow 64 bits.
            EXPECT_FALSE(compact_hash::read_fp(table, ~std::uint64_t{0} / 2, w).has_value()) << w;
        }
    }
}

// ---- the blob ---------------------------------------------------------------------

std::vector<std::uint8_t> blob_of(const HashedDictIndex& s) {
    Result<std::vector<std::uint8_t>> b = s.to_blob();
    EXPECT_TRUE(b.ok());
    return std::move(b).value();
}

// Both read a header field at a byte offset through the blob's own decoders.
std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t at) { return blob::get_u64(b.data() + at); }
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) { return blob::get_u32(b.data() + at); }

// The header field by field, then the sections byte for byte.
TEST(HashedDictBlob, LayoutOfATinyIndex) {
    // With n = 9 only rank 7 is forced, since the next forced rank would be 14.
    Forced x = forced(9, 4, 3);  // ranks 0..8, pair 7 shares an earlier first word
    const HashedDictIndex& s = *x.b.side;
    ASSERT_EQ(s.side().size(), 1u);
    const std::vector<std::uint8_t> b = blob_of(s);
    const std::vector<std::uint8_t> dict = x.b.dict->to_blob().value();
    const std::vector<std::uint8_t> mph = s.mphf()->to_bytes();
    // 8 is the largest rank, and its bit length is 4.
    const std::uint64_t w = 4 + 4;  // f + bit length of 8
    // Eight keys sit in the perfect hash, the ninth in the side table. So 8 slots of 8 bits make 8
    // bytes.
    const std::uint64_t ranks = (8 * w + 7) / 8;
    // The blob is a 48-byte header, the dictionary, the perfect hash, the rank table, and 24 bytes
    // for the one side entry.
    ASSERT_EQ(b.size(), 48 + dict.size() + mph.size() + ranks + 24);
    EXPECT_EQ(b.size(), s.serialized_len());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "BHD1");
    // The header layout is: magic at 0, key count at 4, fingerprint width at 12, dictionary length
    // at 16, perfect-hash length at 24, side count at 32, payload hash at 36, header checksum at
    // 44.
    EXPECT_EQ(u64_at(b, 4), 9u);
    EXPECT_EQ(u32_at(b, 12), 4u);
    EXPECT_EQ(u64_at(b, 16), dict.size());
    EXPECT_EQ(u64_at(b, 24), mph.size());
    EXPECT_EQ(u32_at(b, 32), 1u);
    // The payload hash covers everything after the dictionary, through the end of the blob.
    EXPECT_EQ(u64_at(b, 36), blob::hash_block(b.data() + 48 + dict.size(), b.size() - 48 - dict.size()));
    EXPECT_EQ(u32_at(b, 44), blob::header_checksum(b.data(), 44));
    EXPECT_TRUE(std::equal(dict.begin(), dict.end(), b.begin() + 48));
    EXPECT_TRUE(std::equal(mph.begin(), mph.end(), b.begin() + 48 + dict.size()));
    const std::size_t at = 48 + dict.size() + mph.size();
    // With w = 8 the rank table is one byte per slot: rank << 4 | low 4 bits of h2.
    for (std::uint64_t r = 0; r < 9; ++r) {
        // Rank 7 has no slot of its own; it is stored only in the side table.
        if (r == 7) continue;
        const hash::HashPair& p = x.pairs[r];
        EXPECT_EQ(b[at + s.mphf()->index(p.h1)], (r << 4) | (p.h2 & 15)) << r;
    }
    // The side entry is three u64 fields: h1, h2, then rank.
    EXPECT_EQ(u64_at(b, at + ranks), x.pairs[7].h1);
    EXPECT_EQ(u64_at(b, at + ranks + 8), x.pairs[7].h2);
    EXPECT_EQ(u64_at(b, at + ranks + 16), 7u);
    const std::vector<blob::SectionSize> split = s.sections();
    ASSERT_EQ(split.size(), 5u);
    // The five sections are listed in blob order, with the rank table fourth.
    EXPECT_EQ(split[3], (blob::SectionSize{"ranks", ranks}));
}

TEST(HashedDictBlob, EmptyIndexIsHeaderAndDictionary) {
    Built e = build({}, 6);
    const std::vector<std::uint8_t> b = blob_of(*e.side);
    const std::vector<std::uint8_t> dict = e.dict->to_blob().value();
    // With no keys there is no perfect hash, rank table or side table. The payload hash is that of
    // an empty range.
    ASSERT_EQ(b.size(), 48 + dict.size());
    EXPECT_EQ(u64_at(b, 4), 0u);
    EXPECT_EQ(u64_at(b, 24), 0u);
    EXPECT_EQ(u32_at(b, 32), 0u);
    EXPECT_EQ(u64_at(b, 36), blob::hash_block(nullptr, 0));
}

// Layout, side entries and rank bytes are compared directly. Then every probe must get the same
// checked and unchecked answer from both.
void expect_same(const HashedDictIndex& a, const HashedDictIndex& b, const std::vector<std::string>& probes) {
    EXPECT_EQ(a.key_count(), b.key_count());
    EXPECT_EQ(a.fingerprint_bits(), b.fingerprint_bits());
    EXPECT_EQ(a.entry_bits(), b.entry_bits());
    EXPECT_TRUE(std::equal(a.side().begin(), a.side().end(), b.side().begin(), b.side().end()));
    const auto x = a.rank_table().bytes(), y = b.rank_table().bytes();
    EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end()));
    for (const std::string& k : probes) {
        ASSERT_EQ(a.id(k), b.id(k)) << k;
        ASSERT_EQ(a.id_unchecked(k), b.id_unchecked(k)) << k;
    }
}

TEST(HashedDictBlob, RoundTripsVerifiedOrNot) {
    for (std::uint32_t f : {0u, 3u, 32u}) {
        Forced x = forced(700, f, 5);
        Built plain = build(words(700, 5), f);
        std::vector<std::string> probes = x.b.keys;
        const std::vector<std::string> more = strangers(300, 8);
        probes.insert(probes.end(), more.begin(), more.end());
        for (const HashedDictIndex* s : {&*x.b.side, &*plain.side}) {
            const std::vector<std::uint8_t> b = blob_of(*s);
            // The blob must load with and without verification. Serializing the loaded index again
            // must give the identical bytes.
            for (bool verify : {true, false}) {
                Result<HashedDictIndex> back = HashedDictIndex::from_shared(SharedBytes::copy_of(b), verify);
                ASSERT_TRUE(back.ok()) << back.error().text();
                expect_same(*s, back.value(), probes);
                EXPECT_EQ(back.value().dict().key_count(), s->key_count());
                EXPECT_EQ(blob_of(back.value()), b);
            }
        }
    }
}

TEST(HashedDictBlob, SavesAndMapsFiles) {
    Built b = build(words(900, 12), 7);
    TempDir dir;
    const std::string path = dir.file("side.bhd");
    // The saved file is mapped and loaded without verification. The test expects the loaded rank
    // table to report that it reads the mapped bytes.
    ASSERT_TRUE(b.side->save(path).ok());
    Result<SharedBytes> mapped = blob::map_file(path);
    ASSERT_TRUE(mapped.ok());
    Result<HashedDictIndex> back = HashedDictIndex::from_shared(std::move(mapped).value(), false);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back.value().rank_table().is_mapped());
    expect_same(*b.side, back.value(), b.keys);
}

// ---- hostile blobs: every reader message, in order ----------------------------------

// Seals the header again and, when asked, the payload checksum.
void reseal(std::vector<std::uint8_t>& b, bool payload = true) {
    if (payload) {
        // The payload starts after the header and the dictionary. The guard skips rehashing when
        // that start lies past the end, as in edits that cut the blob or inflate the dictionary
        // length.
        const std::uint64_t start = HEADER_BYTES + u64_at(b, 16);
        if (start <= b.size()) blob::put_u64(b.data() + 36, blob::hash_block(b.data() + start, b.size() - start));
    }
    // Resealing the header after an edit lets a case reach the check it targets, instead of
    // stopping at the header checksum.
    blob::seal_header(b.data(), 44);
}

std::string load_error(const std::vector<std::uint8_t>& b, bool verify = true) {
    Result<HashedDictIndex> r = HashedDictIndex::from_shared(SharedBytes::copy_of(b), verify);
    return r.ok() ? "loaded" : r.error().text();
}

TEST(HashedDictBlob, ReaderRefusesInOrder) {
    // At width 0 with 20 keys, w is the 5 bits of rank 19. Ranks 7 and 14 are forced into the side
    // table.
    Forced x = forced(20, 0, 9);  // n = 20, w = 5, one or more side entries
    const std::vector<std::uint8_t> good = blob_of(*x.b.side);
    const std::uint64_t n = 20, s = x.b.side->side().size(), d = u64_at(good, 16), m = u64_at(good, 24);
    ASSERT_GT(s, 0u);
    ASSERT_EQ(load_error(good), "loaded");
    const std::uint64_t ranks_at = 48 + d + m;
    // The side entries are the last 24 * s bytes of the blob.
    const std::uint64_t side_at = good.size() - 24 * s;

    using Edit = std::function<void(std::vector<std::uint8_t>&)>;
    // Both helpers write one header field and reseal both checksums, so only the changed value can
    // trip a check.
    auto set64 = [](std::size_t at, std::uint64_t v) {
        return Edit([at, v](std::vector<std::uint8_t>& b) { blob::put_u64(b.data() + at, v); reseal(b); });
    };
    auto set32 = [](std::size_t at, std::uint32_t v) {
        return Edit([at, v](std::vector<std::uint8_t>& b) { blob::put_u32(b.data() + at, v); reseal(b); });
    };
    // The cases follow the reader's own order. Each edit passes every earlier check and fails
    // exactly the one named.
    const struct {
        const char* what;
        Edit edit;
        std::string message;
    } cases[] = {
        {"47 bytes", [](auto& b) { b.resize(47); }, "bad magic or truncated header"},
        {"magic", [](auto& b) { b[3] = '2'; reseal(b); }, "bad magic or truncated header"},
        {"header checksum", [](auto& b) { b[5] ^= 1; }, "header checksum mismatch"},
        {"2^32 keys", set64(4, std::uint64_t{1} << 32), "hashed-dict: header claims more than u32::MAX keys"},
        {"33 bits", set32(12, 33), "hashed-dict: fingerprint_bits must be in 0..=32"},
        {"S = n", set32(32, 20), "side table length out of range"},
        {"n = 0, S > 0", set64(4, 0), "side table length out of range"},
        {"n = 0, M > 0",
         [](auto& b) {
             blob::put_u64(b.data() + 4, 0);
             blob::put_u32(b.data() + 32, 0);
             reseal(b);
         },
         "hashed-dict: mph length out of range"},
        {"M = 0", set64(24, 0), "hashed-dict: mph length out of range"},
        {"D past the end", set64(16, good.size()), "hashed-dict: dictionary length out of range"},
        {"D overflows", set64(16, ~std::uint64_t{0} - 20), "hashed-dict: dictionary length out of range"},
        {"M past the end", set64(24, good.size()), "hashed-dict: mph length out of range"},
        {"M overflows", set64(24, ~std::uint64_t{0} - 20), "hashed-dict: mph length out of range"},
        {"rank table cut", [&](auto& b) { b.resize(ranks_at + 1); reseal(b); },
         "hashed-dict: rank table length mismatch"},
        {"one byte more", [](auto& b) { b.push_back(0); reseal(b); }, "side table length out of range"},
        {"one byte less", [](auto& b) { b.pop_back(); reseal(b); }, "side table length out of range"},
        {"rank table byte", [&](auto& b) { b[ranks_at] ^= 0x10; }, "payload checksum mismatch"},
        {"side rank = n", set64(side_at + 16, n), "hashed-dict: a side-table rank is past the last key"},
        {"n disagrees with the dictionary",
         [&](auto& b) {
             // One key more and one side entry more leave every length as it was.
             blob::put_u64(b.data() + 4, n + 1);
             blob::put_u32(b.data() + 32, static_cast<std::uint32_t>(s + 1));
             b.insert(b.end(), 24, 0);
             reseal(b);
         },
         "hashed-dict: the dictionary and the header disagree on the key count"},
        {"mphf magic", [&](auto& b) { b[48 + d] = 'X'; reseal(b); }, "format error: mphf: "},
        {"dictionary payload", [&](auto& b) { b[48 + d - 1] ^= 1; }, "payload checksum mismatch"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> b = good;
        c.edit(b);
        const std::string got = load_error(b);
        // Messages carrying the prefix are matched as prefixes. The rest get the prefix added and
        // must match exactly.
        if (c.message.starts_with("format error: ")) {
            EXPECT_TRUE(got.starts_with(c.message)) << c.what << ": " << got;
        } else {
            EXPECT_EQ(got, "format error: " + c.message) << c.what;
        }
    }
    // Without verify the payload checksums are skipped, and nothing else.
    std::vector<std::uint8_t> flipped = good;
    // The same rank-table flip that fails above loads once verification is off.
    flipped[ranks_at] ^= 0x10;
    EXPECT_EQ(load_error(flipped, false), "loaded");
}

// A perfect hash over other than n - S keys: the one of an index without a
// side table spliced into one with a side table (w = 2, the rank tables are
// one byte either way).
TEST(HashedDictBlob, PerfectHashOverTheWrongCount) {
    // With 3 keys no rank is forced, so this index has no side table.
    Forced with_side = forced(3, 0, 1);  // n = 3: pair 2 is not forced (every 7th), so build by hand
    std::vector<hash::HashPair> pairs = with_side.pairs;
    // Copying pair 0's first word into pair 2 sends rank 2 to the side table, leaving a perfect
    // hash over 2 keys.
    pairs[2].h1 = pairs[0].h1;
    const HashedDictIndex a = HashedDictIndex::from_pairs(with_side.b.dict, pairs, 0).value();
    ASSERT_EQ(a.side().size(), 1u);
    const HashedDictIndex& plain = *with_side.b.side;
    ASSERT_TRUE(plain.side().empty());
    std::vector<std::uint8_t> b = blob_of(a);
    const std::uint64_t d = u64_at(b, 16), m = u64_at(b, 24);
    const std::vector<std::uint8_t> other = plain.mphf()->to_bytes();
    // The 3-key perfect hash replaces the 2-key one, and its length is written into the header.
    // Both rank tables are 1 byte (4 and 6 bits), so every other length still adds up.
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(48 + d), b.begin() + static_cast<std::ptrdiff_t>(48 + d + m));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(48 + d), other.begin(), other.end());
    blob::put_u64(b.data() + 24, other.size());
    reseal(b);
    EXPECT_EQ(load_error(b), "format error: mph / header length mismatch");
}

// The loader sorts the side table: one stored out of order loads and answers.
TEST(HashedDictBlob, SideTableOutOfOrderLoads) {
    Forced x = forced(400, 2, 77);
    // At least two entries are needed for the reversal to change the order.
    ASSERT_GE(x.b.side->side().size(), 2u);
    std::vector<std::uint8_t> b = blob_of(*x.b.side);
    const std::size_t s = x.b.side->side().size();
    const std::size_t at = b.size() - 24 * s;
    std::vector<std::uint8_t> reversed;
    // The 24-byte entries are copied last to first into a buffer, then written back over the
    // side-table region.
    for (std::size_t i = s; i-- > 0;) reversed.insert(reversed.end(), b.begin() + at + 24 * i, b.begin() + at + 24 * i + 24);
    std::copy(reversed.begin(), reversed.end(), b.begin() + at);
    // The payload is resealed, so the blob passes verification and only the order differs.
    reseal(b);
    Result<HashedDictIndex> back = HashedDictIndex::from_shared(SharedBytes::copy_of(b), true);
    ASSERT_TRUE(back.ok());
    expect_same(*x.b.side, back.value(), x.b.keys);
    // Every original side entry must still be found with its own rank after the load.
    for (const hashed_dict::SideEntry& e : x.b.side->side()) {
        EXPECT_EQ(back.value().side_lookup(e.h1, e.h2).rank, e.rank);
    }
}

}  // namespace
}  // namespace quembrel
