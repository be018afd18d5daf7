// Opening a transducer, its ordered streams against a sorted-list oracle, and
// reads over damaged bytes.
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "string_index/fst_walk.hpp"
#include "transducer/fst.hpp"
#include "transducer/levenshtein.hpp"
#include "transducer_testing.hpp"

namespace {

using namespace transducer_testing;
using quembrel::FstError;
using quembrel::InternalFailure;

// Opens bytes that are expected to be refused and returns the specific cause. Every refusal shows
// the same generic text, so only fst_cause tells the causes apart. If the open unexpectedly
// succeeds, the EXPECT records the failure and Unspecified is returned, so the caller's comparison
// fails too instead of reading error() from a success.
FstError::Cause open_cause(const Bytes& b) {
    auto f = v::Fst::open(exact_shared(b));
    EXPECT_FALSE(f.ok());
    if (f.ok()) return FstError::Cause::Unspecified;
    EXPECT_EQ(f.error().text(), "fst error: FST error");
    return v::fst_cause(f.error());
}

TEST(TransducerOpen, ChecksLengthVersionAndRoot) {
    const Bytes good = build_keys({"a", "b"});
    // 35 zero bytes is one byte short of the 36-byte empty-key transducer checked below, so the
    // length check refuses it before any field is read.
    EXPECT_EQ(open_cause(Bytes(35, 0)), FstError::Cause::Malformed);
    {
        auto f = v::Fst::open(exact_shared(Bytes(35, 0)));
        // The detail string carries the offending size, though the displayed text stays generic.
        EXPECT_NE(f.error().fst_error().detail.find("size 35 bytes"), std::string::npos);
    }
    // The version is the first u64 of the header. 0 and 4 lie on either side of the versions 1 to
    // 3 that open accepts here.
    for (const std::uint64_t version : {0u, 4u}) {
        Bytes b = good;
        quembrel::blob::put_u64(b.data(), version);
        EXPECT_EQ(open_cause(b), FstError::Cause::VersionMismatch);
    }
    // The empty-key transducer: 36 bytes, root 0.
    const v::Fst only_empty = open(build_pairs({{"", 0}}));
    EXPECT_EQ(only_empty.size(), 36u);
    EXPECT_EQ(only_empty.root_address(), 0u);
    EXPECT_EQ(all_pairs(only_empty), (Pairs{{"", 0}}));
    // Root 0 in anything longer is malformed.
    Bytes forty = build_pairs({{"", 5}});
    // The nonzero value makes this transducer longer than the 36-byte empty-key one, which is the
    // case where root 0 must be refused.
    ASSERT_EQ(forty.size(), 40u);
    quembrel::blob::put_u64(forty.data() + 28, 0);
    EXPECT_EQ(open_cause(forty), FstError::Cause::Malformed);
    // Type is kept, not compared; a root past the end is left to the caller.
    Bytes typed = good;
    // Offset 8, just after the version, is the type field. Open keeps 77 without rejecting it, and
    // it does not check the checksum, so these edits still open.
    quembrel::blob::put_u64(typed.data() + 8, 77);
    quembrel::blob::put_u64(typed.data() + typed.size() - 12, 1u << 30);
    const v::Fst t = open(typed);
    EXPECT_EQ(t.type(), 77u);
    EXPECT_EQ(t.root_address(), 1u << 30);
    // The out-of-range root only fails when a node is actually read, and it fails as an
    // InternalFailure rather than as an open error.
    EXPECT_THROW(t.root(), InternalFailure);
}

// The same nodes as a version 1 or 2 transducer: no checksum, the footer last.
Bytes without_checksum(Bytes b, std::uint64_t version) {
    // Dropping the trailing u32 checksum leaves the root address as the last field, which is the
    // layout versions 1 and 2 are read with.
    quembrel::blob::put_u64(b.data(), version);
    b.resize(b.size() - 4);
    return b;
}

TEST(TransducerOpen, OlderVersionsAndVerification) {
    const Pairs pairs = ranked({"ant", "bee", "cat", "cow"});
    const Bytes v3 = build_pairs(pairs);
    const v::Fst f3 = open(v3);
    // The checksum reported is the raw trailing u32 of a version 3 transducer.
    EXPECT_EQ(f3.checksum(), quembrel::blob::get_u32(v3.data() + v3.size() - 4));
    EXPECT_TRUE(f3.verify().ok());
    for (const std::uint64_t version : {1u, 2u}) {
        const v::Fst old = open(without_checksum(v3, version));
        EXPECT_EQ(old.version(), version);
        // Older versions report no checksum at all, so verify fails with NoChecksum rather than
        // passing.
        EXPECT_FALSE(old.checksum());
        EXPECT_EQ(old.root_address(), f3.root_address());
        EXPECT_EQ(old.len(), 4u);
        EXPECT_EQ(all_pairs(old), pairs);  // no node has more than 32 transitions here
        EXPECT_EQ(v::fst_cause(old.verify().error()), FstError::Cause::NoChecksum);
    }
    Bytes flipped = v3;
    // Byte 17 lies inside the node region, just after the 16-byte header. Open still succeeds, and
    // only verify notices the change.
    flipped[17] ^= 0x01;
    const v::Fst bad = open(flipped);
    auto st = bad.verify();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(v::fst_cause(st.error()), FstError::Cause::ChecksumDiffers);
    EXPECT_EQ(st.error().text(), "fst error: FST error");
}

// Drains at most limit keys from the stream it owns and stops early when next() yields nothing.
// The values are dropped.
std::vector<std::string> keys_of(v::Stream s, std::size_t limit = SIZE_MAX) {
    std::vector<std::string> out;
    while (out.size() < limit) {
        auto item = s.next();
        if (!item) break;
        out.push_back(as_string(item->first));
    }
    return out;
}

// Bounds here include keys that are absent ("aa", "c"), the empty key, and a contradictory pair.
// For example, ge("aa") starts at "ab", the first stored key not below "aa". gt("") drops only the
// empty key. ge("b").lt("a") yields nothing.
TEST(TransducerStream, BoundsOnASmallSet) {
    const v::Fst f = open(build_keys({"", "a", "ab", "b"}));
    using Keys = std::vector<std::string>;
    EXPECT_EQ(all_pairs(f), (Pairs{{"", 0}, {"a", 1}, {"ab", 2}, {"b", 3}}));
    auto from = [&](v::StreamBuilder b) { return keys_of(std::move(b).into_stream()); };
    EXPECT_EQ(from(v::StreamBuilder(f).ge("ab")), (Keys{"ab", "b"}));
    EXPECT_EQ(from(v::StreamBuilder(f).gt("ab")), (Keys{"b"}));
    EXPECT_EQ(from(v::StreamBuilder(f).ge("aa")), (Keys{"ab", "b"}));
    EXPECT_EQ(from(v::StreamBuilder(f).gt("")), (Keys{"a", "ab", "b"}));
    EXPECT_EQ(from(v::StreamBuilder(f).ge("")), (Keys{"", "a", "ab", "b"}));
    EXPECT_EQ(from(v::StreamBuilder(f).lt("b")), (Keys{"", "a", "ab"}));
    EXPECT_EQ(from(v::StreamBuilder(f).le("b")), (Keys{"", "a", "ab", "b"}));
    EXPECT_EQ(from(v::StreamBuilder(f).lt("")), (Keys{}));
    EXPECT_EQ(from(v::StreamBuilder(f).le("")), (Keys{""}));
    EXPECT_EQ(from(v::StreamBuilder(f).ge("c")), (Keys{}));
    EXPECT_EQ(from(v::StreamBuilder(f).ge("b").lt("a")), (Keys{}));
    // A finished stream stays finished.
    v::Stream s = v::StreamBuilder(f).ge("b").into_stream();
    EXPECT_TRUE(s.next());
    EXPECT_FALSE(s.next());
    EXPECT_FALSE(s.next());
}

// With no keys, no lookup or bound yields anything. With only the empty key, any lower bound that
// excludes "" leaves the stream empty.
TEST(TransducerStream, EmptyTransducers) {
    const v::Fst none = open(build_pairs({}));
    EXPECT_EQ(none.len(), 0u);
    EXPECT_TRUE(all_pairs(none).empty());
    EXPECT_TRUE(keys_of(v::StreamBuilder(none).ge("a").into_stream()).empty());
    EXPECT_FALSE(none.get(""));
    const v::Fst only_empty = open(build_pairs({{"", 9}}));
    EXPECT_EQ(only_empty.get(""), 9u);
    EXPECT_TRUE(keys_of(v::StreamBuilder(only_empty).gt("").into_stream()).empty());
    EXPECT_TRUE(keys_of(v::StreamBuilder(only_empty).ge("a").into_stream()).empty());
}

// A bound for the oracle: kind 0 unbounded, 1 included, 2 excluded.
struct OracleBound {
    // Kind 0 ignores the key entirely, so both helpers return true for it whatever the key is.
    int kind;
    std::string key;
};

bool above_lower(const std::string& k, const OracleBound& b) {
    return b.kind == 0 || (b.kind == 1 ? k >= b.key : k > b.key);
}
bool below_upper(const std::string& k, const OracleBound& b) {
    return b.kind == 0 || (b.kind == 1 ? k <= b.key : k < b.key);
}

// Compares random ranges against a plain filter of the sorted pairs. Each of 200 rounds picks a
// lower and an upper bound kind and a probe key for each. One round in four also picks a limit
// from 0 to 4. The stream must then yield exactly the filtered pairs, truncated at that limit.
void check_ranges(const Pairs& pairs, std::uint64_t seed) {
    const Bytes bytes = build_pairs(pairs);
    const v::Fst f = open(bytes);
    ASSERT_EQ(all_pairs(f), pairs);
    std::mt19937_64 rng(seed);
    // Bound keys: stored keys, their prefixes and extensions, and strangers.
    std::vector<std::string> probes = random_byte_keys(20, seed + 99, 5);
    // The step of 1 + size/20 samples about twenty stored keys. For "cat" the probes are "cat",
    // "c", "cat\0" (its immediate successor), "cat\xff" and "cau", which fall on and just around
    // stored keys.
    for (std::size_t i = 0; i < pairs.size(); i += 1 + pairs.size() / 20) {
        const std::string& k = pairs[i].first;
        probes.push_back(k);
        probes.push_back(k.substr(0, k.size() / 2));
        probes.push_back(k + '\0');
        probes.push_back(k + "\xff");
        if (!k.empty()) probes.push_back(k.substr(0, k.size() - 1) + static_cast<char>(k.back() + 1));
    }
    for (int round = 0; round < 200; ++round) {
        OracleBound lo{static_cast<int>(rng() % 3), probes[rng() % probes.size()]};
        OracleBound hi{static_cast<int>(rng() % 3), probes[rng() % probes.size()]};
        // The limit is tested before each push, so a limit of 0 expects an empty result from both
        // sides.
        const std::size_t limit = rng() % 4 == 0 ? rng() % 5 : SIZE_MAX;
        Pairs want;
        for (const auto& p : pairs) {
            if (want.size() >= limit) break;
            if (above_lower(p.first, lo) && below_upper(p.first, hi)) want.push_back(p);
        }
        v::StreamBuilder b(f);
        if (lo.kind == 1) b.ge(lo.key);
        if (lo.kind == 2) b.gt(lo.key);
        if (hi.kind == 1) b.le(hi.key);
        if (hi.kind == 2) b.lt(hi.key);
        v::Stream s = std::move(b).into_stream();
        Pairs got;
        while (got.size() < limit) {
            auto item = s.next();
            if (!item) break;
            got.emplace_back(as_string(item->first), item->second);
        }
        ASSERT_EQ(got, want) << "lo " << lo.kind << " '" << lo.key << "' hi " << hi.kind << " '" << hi.key << "'";
    }
}

TEST(TransducerStream, RangesMatchASortedListOverRandomBytes) {
    // Seed s draws 40·s random keys (480 at seed 12) before ranked removes duplicates.
    for (std::uint64_t seed = 1; seed <= 12; ++seed) check_ranges(ranked(random_byte_keys(seed * 40, seed)), seed);
}

TEST(TransducerStream, RangesMatchASortedListOverWords) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        // Even seeds allow non-ASCII stems and endings, and odd seeds replace them with "x".
        check_ranges(ranked(word_keys(2000, seed, seed % 2 == 0)), seed);
    }
    // Values that are not ranks stream back unchanged.
    std::mt19937_64 rng(3);
    Pairs pairs = ranked(word_keys(500, 3, true));
    // Random 64-bit values check that arbitrary outputs, not just small ranks, come back
    // unchanged.
    for (auto& p : pairs) p.second = rng();
    check_ranges(pairs, 3);
}

// The string index's key stream against the map stream it stands in for:
// from the start, and after or at a bound, the same pairs in the same order;
// on damaged bytes the same pairs up to the same internal failure. Steps are
// capped, since a crafted graph may spell very many keys.
struct Walked {
    Pairs pairs;
    // Set when the walk stopped with an InternalFailure. The pairs collected before that point are
    // kept.
    bool failed = false;
};

// lower 0 means unbounded, 1 means ge(bound) and 2 means gt(bound). The walk stops at cap pairs or
// at the end of the stream, and an InternalFailure marks it failed instead of propagating.
Walked by_map_stream(const v::Fst& f, int lower, const std::string& bound, std::size_t cap) {
    Walked w;
    try {
        v::StreamBuilder b(f);
        if (lower == 1) b.ge(bound);
        if (lower == 2) b.gt(bound);
        v::Stream s = std::move(b).into_stream();
        while (w.pairs.size() < cap) {
            auto item = s.next();
            if (!item) break;
            w.pairs.emplace_back(as_string(item->first), item->second);
        }
    } catch (const InternalFailure&) {
        w.failed = true;
    }
    return w;
}

Walked by_key_stream(const v::Fst& f, int lower, const std::string& bound, std::size_t cap) {
    Walked w;
    try {
        quembrel::fst_walk::KeyStream s = lower == 0 ? quembrel::fst_walk::KeyStream(f)
                                                     : quembrel::fst_walk::KeyStream(f, as_span(bound), lower == 1);
        while (w.pairs.size() < cap) {
            auto item = s.next();
            if (!item) break;
            w.pairs.emplace_back(as_string(item->key), item->value);
        }
    } catch (const InternalFailure&) {
        w.failed = true;
    }
    return w;
}

void same_walks(const Bytes& bytes, const std::vector<std::string>& probes, std::size_t cap) {
    auto opened = v::Fst::open(exact_shared(bytes));
    // Bytes that do not open have no streams to compare, so they are skipped.
    if (!opened.ok()) return;
    const v::Fst& f = opened.value();
    for (const int lower : {0, 1, 2}) {
        // An unbounded walk ignores its bound, so it runs once with "" rather than once per probe.
        for (const auto& p : lower == 0 ? std::vector<std::string>{""} : probes) {
            const Walked got = by_key_stream(f, lower, p, cap), want = by_map_stream(f, lower, p, cap);
            ASSERT_EQ(got.pairs, want.pairs) << lower << " '" << p << "'";
            // Both streams must fail on the same input, and after yielding the same pairs.
            ASSERT_EQ(got.failed, want.failed) << lower << " '" << p << "'";
        }
    }
}

// Every read a caller can make of a transducer: a walk of every stream (with
// a cap on the steps, since a crafted graph may spell very many keys), exact
// lookups and a fuzzy search. On damaged bytes the most any of them may do is
// stop with an internal failure; the string index's key stream stops where
// the map stream stops.
void walk_everything(const Bytes& bytes, const std::vector<std::string>& probes) {
    auto opened = v::Fst::open(exact_shared(bytes));
    if (!opened.ok()) return;
    const v::Fst& f = opened.value();
    // Swallows only InternalFailure. Any other exception, or an out-of-bounds read, escapes and
    // fails the run.
    auto guarded = [](auto&& body) {
        try {
            body();
        } catch (const InternalFailure&) {
        }
    };
    guarded([&] {
        v::Stream s = v::StreamBuilder(f).into_stream();
        for (int i = 0; i < 5000 && s.next(); ++i) {
        }
    });
    for (const auto& p : probes) {
        guarded([&] { (void)f.get(p); });
        guarded([&] {
            // Bounds the walk to keys that start with p, apart from keys continuing with byte
            // 0xff.
            v::Stream s = v::StreamBuilder(f).ge(p).lt(p + "\xff").into_stream();
            for (int i = 0; i < 200 && s.next(); ++i) {
            }
        });
        guarded([&] {
            v::Stream s = v::StreamBuilder(f).gt(p).into_stream();
            for (int i = 0; i < 200 && s.next(); ++i) {
            }
        });
    }
    // The first probe serves as the query, and the empty string is used when there are no probes.
    guarded([&] { (void)v::fuzzy_search(f, probes.empty() ? "" : probes[0], 1, 200); });
    same_walks(bytes, probes, 3000);
}

TEST(TransducerStream, DamagedBytesNeverReadOutside) {
    const std::vector<std::string> keys = {"", "a", "ab", "abc", "b", "ba", "café", "東京", "zzz"};
    std::vector<std::string> wide = keys;
    for (int i = 0; i < 70; ++i) wide.push_back(std::string("w") + static_cast<char>('0' + i));
    for (const auto& set : {keys, wide}) {
        const Bytes good = build_keys(set);
        // Every byte of the nodes and the footer, each with a few flips.
        for (std::size_t at = 16; at < good.size(); ++at) {
            for (const std::uint8_t x : {0x01, 0x10, 0x40, 0x80, 0xff}) {
                Bytes b = good;
                b[at] ^= x;
                walk_everything(b, set);
            }
        }
        // Truncated node regions under an intact footer.
        for (std::size_t cut = 1; cut + 36 < good.size(); cut += 3) {
            Bytes b(good.begin(), good.begin() + 16);
            b.insert(b.end(), good.begin() + 16 + static_cast<std::ptrdiff_t>(cut), good.end());
            walk_everything(b, set);
        }
    }
    // Random node bytes between a valid header and footer, every root address.
    std::mt19937_64 rng(11);
    for (int round = 0; round < 300; ++round) {
        Bytes b;
        // Versions 1 to 3 all pass the version check, and type 0 is kept as is.
        quembrel::blob::push_u64(b, 1 + rng() % 3);
        quembrel::blob::push_u64(b, 0);
        const std::size_t n = rng() % 300;
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
        quembrel::blob::push_u64(b, rng() % 100);
        // Root addresses run from 1 to 20 bytes past the end, so some point outside the bytes. The
        // zero checksum passes because open does not check it.
        quembrel::blob::push_u64(b, 1 + rng() % (b.size() + 20));
        quembrel::blob::push_u32(b, 0);
        walk_everything(b, keys);
    }
}

TEST(StringIndexKeyStream, SameAsTheMapStream) {
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        // Odd seeds use random byte keys up to 12 long, and even seeds use word corpora.
        const Pairs pairs = ranked(seed % 2 ? random_byte_keys(seed * 60, seed, 12) : word_keys(1500, seed, seed % 4 == 0));
        std::vector<std::string> probes = random_byte_keys(15, seed + 7, 4);
        for (std::size_t i = 0; i < pairs.size(); i += 1 + pairs.size() / 15) {
            const std::string& k = pairs[i].first;
            probes.insert(probes.end(), {k, k.substr(0, k.size() / 2), k + '\0', k + "\xff"});
            if (!k.empty()) probes.push_back(k.substr(0, k.size() - 1) + static_cast<char>(k.back() + 1));
        }
        const Bytes bytes = build_pairs(pairs);
        // A full unbounded walk of the key stream must reproduce every pair in order before the
        // bounded comparisons run.
        ASSERT_EQ(by_key_stream(open(bytes), 0, "", SIZE_MAX).pairs, pairs);
        same_walks(bytes, probes, SIZE_MAX);
        same_walks(without_checksum(bytes, 1), probes, SIZE_MAX);
    }
    // Wide nodes (with the transition index), the empty key, values that are not ranks.
    std::vector<std::string> wide = {"", "a", "ab"};
    // 256 keys whose first bytes cover every value 0 to 255, plus "" and "a", give the root a
    // transition for every byte.
    for (int i = 0; i < 256; ++i) wide.push_back(std::string(1, static_cast<char>(i)) + "x" + std::to_string(i % 3));
    std::mt19937_64 rng(5);
    Pairs valued = ranked(wide);
    for (auto& p : valued) p.second = rng();
    for (const Pairs& pairs : {ranked(wide), valued, Pairs{}, Pairs{{"", 4}}}) {
        const Bytes bytes = build_pairs(pairs);
        ASSERT_EQ(by_key_stream(open(bytes), 0, "", SIZE_MAX).pairs, pairs);
        same_walks(bytes, wide, SIZE_MAX);
        // Same comparison over a version 2 layout, using a few probes around the wide root.
        same_walks(without_checksum(bytes, 2), {"", "a", "\x80", "zz"}, SIZE_MAX);
    }
}

}  // namespace
