// StringIndex: the BIX4 blob and its trusted and verified loads, the builds in
// memory and from sorted streams, and the rank queries against a sorted list.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/extsort.hpp"
#include "string_index/string_index.hpp"
#include "temp_dir.hpp"
#include "transducer/crc32c.hpp"
#include "transducer_testing.hpp"

namespace {

using namespace transducer_testing;
using quembrel::FstError;
using quembrel::IndexError;
using quembrel::InternalFailure;
using quembrel::Result;
using quembrel::StringIndex;
namespace string_index = quembrel::string_index;

// Wraps raw transducer bytes in a blob: the four magic bytes, then the transducer unchanged. This
// lets hand-built transducers from build_pairs, whose values need not be ranks, reach the
// StringIndex loaders.
Bytes blob_of(const Bytes& transducer) {
    Bytes b = {'B', 'I', 'X', '4'};
    quembrel::blob::push_bytes(b, transducer.data(), transducer.size());
    return b;
}

// Recomputes a version 3 transducer's checksum inside a blob.
void reseal(Bytes& blob) {
    // The checksum covers everything after the magic except the stored checksum itself. For a
    // 40-byte blob that is bytes 4 to 35, and the masked CRC goes into bytes 36 to 39. A field
    // edited in a blob must be resealed so the verified load gets past the checksum to the check
    // under test.
    const std::size_t n = blob.size();
    quembrel::blob::put_u32(blob.data() + n - 4, v::mask_checksum(v::crc32c({blob.data() + 4, n - 8})));
}

// verify picks the mode: false loads without the checks, true runs the checksum and rank checks as
// well.
Result<StringIndex> load(const Bytes& blob, bool verify) { return StringIndex::from_shared(exact_shared(blob), verify); }

// Folds success and failure into one string, so both modes can be compared with a single
// EXPECT_EQ.
std::string error_text(const Bytes& blob, bool verify) {
    auto r = load(blob, verify);
    return r.ok() ? "loaded" : r.error().text();
}

// Takes the value without looking at the status, so the keys given must build.
StringIndex built(std::vector<std::string> keys) { return StringIndex::build(std::move(keys)).value(); }

// Three bytes cannot hold the magic, and "BIX3" is the wrong magic; both get the same framing
// message. The third case has a correct magic and 35 zero bytes, one fewer than the 36-byte
// transducer of the one-key index below, and fails as a malformed transducer instead.
TEST(StringIndexBlob, FramingErrors) {
    for (const bool verify : {false, true}) {
        EXPECT_EQ(error_text({'B', 'I', 'X'}, verify), "format error: bad magic or truncated header");
        EXPECT_EQ(error_text({'B', 'I', 'X', '3'}, verify), "format error: bad magic or truncated header");
        Bytes short_one = {'B', 'I', 'X', '4'};
        short_one.resize(4 + 35);
        auto r = load(short_one, verify);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(v::fst_cause(r.error()), FstError::Cause::Malformed);
        EXPECT_EQ(r.error().text(), "fst error: FST error");
    }
}

TEST(StringIndexBlob, SmallIndexesLoadInBothModes) {
    const StringIndex none = built({});
    EXPECT_EQ(none.len(), 0u);
    const StringIndex only_empty = built({""});
    // 36 transducer bytes plus the 4-byte magic give the serialized length of 40.
    EXPECT_EQ(only_empty.transducer().size(), 36u);
    EXPECT_EQ(only_empty.serialized_len(), 40u);
    EXPECT_EQ(only_empty.root(), 0u);
    for (const StringIndex* index : {&none, &only_empty}) {
        const Bytes blob = index->to_bytes();
        for (const bool verify : {false, true}) {
            auto again = load(blob, verify);
            ASSERT_TRUE(again.ok()) << again.error().text();
            EXPECT_EQ(again->to_bytes(), blob);  // a loaded blob writes back byte for byte
            EXPECT_EQ(again->len(), index->len());
        }
    }
    EXPECT_EQ(only_empty.id(""), 0u);
    EXPECT_FALSE(only_empty.id("a"));
}

// Versions 1 and 2 store the version as a u64 right after the magic and carry no trailing
// checksum, so the last 4 bytes are dropped. The unverified load accepts them and writes them back
// unchanged. The verified load refuses them with NoChecksum.
TEST(StringIndexBlob, OlderVersionsLoadTrustedOnly) {
    const StringIndex index = built({"ant", "bee", "cat"});
    for (const std::uint64_t version : {1u, 2u}) {
        Bytes blob = index.to_bytes();
        quembrel::blob::put_u64(blob.data() + 4, version);
        blob.resize(blob.size() - 4);
        auto trusted = load(blob, false);
        ASSERT_TRUE(trusted.ok());
        EXPECT_EQ(trusted->index_threshold(), version == 1 ? StringIndex::NO_INDEX_THRESHOLD : 32u);
        EXPECT_EQ(trusted->id("bee"), 1u);
        EXPECT_EQ(trusted->to_bytes(), blob);
        auto verified = load(blob, true);
        ASSERT_FALSE(verified.ok());
        EXPECT_EQ(v::fst_cause(verified.error()), FstError::Cause::NoChecksum);
    }
}

TEST(StringIndexBlob, ChecksumRootAndRanks) {
    const StringIndex index = built({"ant", "bee", "cat", "cow", "dog"});
    const Bytes blob = index.to_bytes();
    // A flipped node byte: trusted loads, verified sees the checksum.
    Bytes flipped = blob;
    // Offset 4 + 17 lies inside the transducer, past the magic.
    flipped[4 + 17] ^= 0x01;
    EXPECT_TRUE(load(flipped, false).ok());
    auto r = load(flipped, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(v::fst_cause(r.error()), FstError::Cause::ChecksumDiffers);
    // A root at the transducer's length, checksum resealed: the same message in
    // both modes, before the rank check could read outside.
    Bytes root_out = blob;
    // The transducer's length is the blob less its magic. The root address is the u64 in the 8
    // bytes just before the 4-byte checksum, so an address equal to t_len is one past the last
    // byte.
    const std::size_t t_len = blob.size() - 4;
    quembrel::blob::put_u64(root_out.data() + blob.size() - 12, t_len);
    reseal(root_out);
    EXPECT_EQ(error_text(root_out, false), "format error: fst node address is outside the blob");
    EXPECT_EQ(error_text(root_out, true), "format error: fst node address is outside the blob");
    // One byte lower the root is inside the blob, and the unverified load accepts it.
    quembrel::blob::put_u64(root_out.data() + blob.size() - 12, t_len - 1);
    reseal(root_out);
    EXPECT_EQ(error_text(root_out, false), "loaded");
    // Values that do not start at 0: the rank check refuses them.
    const Bytes shifted = blob_of(build_pairs({{"a", 1}, {"b", 2}}));
    EXPECT_EQ(error_text(shifted, false), "loaded");
    EXPECT_EQ(error_text(shifted, true), "format error: string-index: FST values are not the sorted ranks");
    // The last rank must walk to a key.
    const Bytes short_of = blob_of(build_pairs({{"a", 0}, {"b", 5}, {"c", 9}}));
    // Three keys make the last rank 2, and no key here carries 2, so walking that rank finds no
    // key.
    EXPECT_EQ(error_text(short_of, true), "format error: string-index: FST values are not the sorted ranks");
    // The check proves the two ends only: these values are not ranks, yet pass.
    const Bytes ends_only = blob_of(build_pairs({{"a", 0}, {"b", 2}, {"c", 9}}));
    // Here "a" carries 0 and "b" carries 2, so both ends walk even though "c" carries 9.
    EXPECT_EQ(error_text(ends_only, true), "loaded");
}

// The saved file holds exactly the bytes of to_bytes, and reloading it writes them back unchanged.
TEST(StringIndexBlob, SaveWritesTheBlob) {
    TempDir tmp("qm-string-index");
    const StringIndex index = built(word_keys(500, 3, true));
    const std::string path = tmp.file("index.bix");
    ASSERT_TRUE(index.save(path).ok());
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(file, index.to_bytes());
    auto copy = StringIndex::from_bytes(file);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy->to_bytes(), file);
}

TEST(StringIndexBuild, InMemory) {
    // The duplicate "b" collapses, so there are two keys, and ids follow the sorted order.
    const StringIndex a = built({"b", "a", "b"});
    EXPECT_EQ(a.len(), 2u);
    EXPECT_EQ(a.id("a"), 0u);
    EXPECT_EQ(a.id("b"), 1u);
    const StringIndex e = built({"a", ""});
    EXPECT_EQ(e.id(""), 0u);
    EXPECT_EQ(e.id("a"), 1u);
    // Order is bytewise: "B" (0x42) comes before "a" (0x61), and a prefix comes before its
    // extensions.
    const StringIndex order = built({"abc", "a", "B", "ab"});
    EXPECT_EQ(order.id("B"), 0u);
    EXPECT_EQ(order.id("a"), 1u);
    EXPECT_EQ(order.id("ab"), 2u);
    EXPECT_EQ(order.id("abc"), 3u);
    // Borrowed keys give the same bytes as owned ones.
    const std::vector<std::string> keys = word_keys(2000, 4, true);
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    EXPECT_EQ(StringIndex::build(views).value().to_bytes(), built(keys).to_bytes());
    const Bytes none = built({}).to_bytes();
    EXPECT_TRUE(load(none, false).ok());
    EXPECT_TRUE(load(none, true).ok());
}

TEST(StringIndexBuild, FromSortedStreamsIntoAFile) {
    TempDir tmp("qm-string-index");
    const std::vector<std::string> keys = word_keys(3000, 5, true);
    const Bytes expected = built(keys).to_bytes();
    // Spilled runs: the merge repeats keys that several runs hold.
    quembrel::Runs runs(tmp.file("out"));
    for (std::size_t part = 0; part < 3; ++part) {
        quembrel::Run run(1 << 20);
        for (std::size_t i = part; i < keys.size(); i += 2) run.push(keys[i]);  // overlapping halves
        ASSERT_TRUE(runs.spill(run.sorted().value()).ok());
    }
    quembrel::extsort::ErrorSlot slot;
    auto merged = runs.merge(slot);
    ASSERT_TRUE(merged.ok());
    const std::string path = tmp.file("merged.bix");
    std::uint64_t count = 0;
    // The magic goes out before the builder writes, because a blob is the magic followed by the
    // transducer. The file must then match the in-memory build byte for byte.
    auto st = quembrel::blob::write_atomically_with(path, [&](quembrel::blob::FileWriter& w) -> quembrel::Status {
        QM_TRY(w.write(StringIndex::MAGIC, 4));
        QM_TRY_ASSIGN(auto b, v::Builder::new_type(w, 0));
        QM_TRY_ASSIGN(count, StringIndex::insert_sorted(b, merged.value()));
        return std::move(b).finish();
    });
    ASSERT_TRUE(st.ok()) << st.error().debug();
    // The merge reports read failures through the slot, not through its result, so the slot is
    // checked only after insert_sorted has drained it.
    EXPECT_FALSE(slot.error);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), {}), expected);
    EXPECT_EQ(count, built(keys).len());
    // One in-memory run.
    quembrel::Run run(1 << 20);
    for (const auto& k : keys) run.push(k);
    // A memory builder gives back the bare transducer, which blob_of wraps before comparing with
    // the file's bytes.
    auto b = v::Builder::memory();
    EXPECT_EQ(StringIndex::insert_sorted(b, run.sorted().value()).value(), count);
    EXPECT_EQ(blob_of(std::move(b).into_inner().value()), expected);
    // An empty source inserts nothing.
    quembrel::Run empty(1 << 10);
    auto c = v::Builder::memory();
    EXPECT_EQ(StringIndex::insert_sorted(c, empty.sorted().value()).value(), 0u);
}

TEST(StringIndexRanks, SmallCases) {
    const StringIndex abc = built({"a", "b", "c"});
    EXPECT_EQ(abc.id("a"), 0u);
    EXPECT_EQ(abc.id("c"), 2u);
    EXPECT_FALSE(abc.id(""));
    EXPECT_FALSE(abc.id("ab"));
    EXPECT_FALSE(abc.id("d"));
    // rank_walk maps a rank back to its key. Rank 3 of three keys is past the end and gives no
    // key.
    EXPECT_EQ(string_index::rank_walk(abc.transducer(), 1), "b");
    EXPECT_FALSE(string_index::rank_walk(abc.transducer(), 3));
    EXPECT_EQ(abc.rank_of_first_ge(""), 0u);
    // "b" < "bb" < "c", so the first key at or after "bb" has rank 2. For "z", nothing is at or
    // after it, so the answer is the key count, 3.
    EXPECT_EQ(abc.rank_of_first_ge("bb"), 2u);
    EXPECT_EQ(abc.rank_of_first_ge("z"), 3u);
    const StringIndex only_empty = built({""});
    EXPECT_EQ(string_index::rank_walk(only_empty.transducer(), 0), "");
    const StringIndex none = built({});
    EXPECT_FALSE(none.id(""));
    EXPECT_FALSE(string_index::rank_walk(none.transducer(), 0));
    EXPECT_EQ(none.rank_of_first_ge("x"), 0u);
    EXPECT_EQ(none.prefix_id_range("x"), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    const StringIndex p = built({"ab", "abc", "abd", "b"});
    using R = std::pair<std::uint64_t, std::uint64_t>;
    // Ids here are ab 0, abc 1, abd 2, b 3, and ranges are half-open. "ab" covers [0, 3). "aa"
    // matches nothing and gives the empty range where it would sort, 0.
    EXPECT_EQ(p.prefix_id_range("ab"), R(0, 3));
    EXPECT_EQ(p.prefix_id_range("abc"), R(1, 2));
    EXPECT_EQ(p.prefix_id_range("aa"), R(0, 0));
    EXPECT_EQ(p.prefix_id_range(""), R(0, 4));
    // A prefix ending in 0xff: its upper end is the first key at or after "b".
    EXPECT_EQ(p.prefix_id_range(std::string("a\xff", 2)), R(3, 3));
    // Sorted, these are a\xff (0), a\xff\x01 (1) and b (2). Both a-keys start with the prefix,
    // giving [0, 2).
    EXPECT_EQ(built({std::string("a\xff", 2), std::string("a\xff\x01", 3), "b"})
                  .prefix_id_range(std::string("a\xff", 2)),
              R(0, 2));
}

TEST(StringIndexFuzzy, IdsAndLimits) {
    const StringIndex index = built({"cafe", "café", "cafè", "coffee", "東京"});
    using P = std::vector<std::pair<std::string, std::uint64_t>>;
    // Results come in id order. Bytewise "cafè" (C3 A8) sorts before "café" (C3 A9), which gives
    // ids 0, 1, 2, and a limit of 1 keeps only the first.
    EXPECT_EQ(index.fuzzy("café", 1, std::nullopt).value(), (P{{"cafe", 0}, {"cafè", 1}, {"café", 2}}));
    EXPECT_EQ(index.fuzzy("café", 1, 1).value(), (P{{"cafe", 0}}));
    // "東京" is one insertion away from "東" though 京 is three bytes, so distance counts code points
    // here.
    EXPECT_EQ(index.fuzzy("東", 1, std::nullopt).value(), (P{{"東京", 4}}));
    EXPECT_EQ(index.fuzzy("", 527, 0).error().text(),
              "automaton error: Levenshtein automaton exceeds size limit of 10000 states");
}

// Checks the index against the ordered list that ranked gives. Each key's id must equal its
// position, and probes are compared with std::lower_bound and with a brute-force prefix scan.
void check_ranks(const std::vector<std::string>& raw, std::uint64_t seed) {
    const Pairs pairs = ranked(raw);
    const StringIndex index = built(raw);
    ASSERT_EQ(index.len(), pairs.size());
    std::vector<std::string> keys;
    for (const auto& p : pairs) keys.push_back(p.first);
    for (std::uint64_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(index.id(keys[i]), i);
        // Keys that are not UTF-8 (never built from text) have no answer.
        const auto want = quembrel::extsort::is_utf8(keys[i]) ? std::optional<std::string>(keys[i]) : std::nullopt;
        ASSERT_EQ(string_index::rank_walk(index.transducer(), i), want);
    }
    EXPECT_FALSE(string_index::rank_walk(index.transducer(), keys.size()));
    std::vector<std::string> probes = random_byte_keys(200, seed, 5);
    // The probes are halves of every seventh key and keys with 0xff appended. Together they fall
    // between neighbours and past extensions.
    for (std::size_t i = 0; i < keys.size(); i += 7) {
        probes.push_back(keys[i].substr(0, keys[i].size() / 2));
        probes.push_back(keys[i] + "\xff");
    }
    for (const auto& q : probes) {
        const auto lb = std::lower_bound(keys.begin(), keys.end(), q) - keys.begin();
        const bool present = static_cast<std::size_t>(lb) < keys.size() && keys[lb] == q;
        ASSERT_EQ(index.id(q).has_value(), present);
        ASSERT_EQ(index.rank_of_first_ge(q), static_cast<std::uint64_t>(lb));
        // The scan sets hi to one past the last match, keeping the range half-open. Matching keys
        // are contiguous in sorted order, so lo and hi bound them.
        std::uint64_t lo = keys.size(), hi = 0;
        for (std::uint64_t i = 0; i < keys.size(); ++i) {
            if (keys[i].compare(0, q.size(), q) == 0) {
                lo = std::min(lo, i);
                hi = i + 1;
            }
        }
        // With no match, both ends sit at the lower bound, as the index answers for "aa" above.
        if (hi == 0) lo = hi = static_cast<std::uint64_t>(lb);
        ASSERT_EQ(index.prefix_id_range(q), std::make_pair(lo, hi)) << q;
    }
}

TEST(StringIndexRanks, MatchASortedList) {
    // Eight random byte sets of 60 to 480 keys, then word keys.
    for (std::uint64_t seed = 1; seed <= 8; ++seed) check_ranks(random_byte_keys(seed * 60, seed), seed);
    check_ranks(word_keys(3000, 9, true), 9);
    // Wide nodes crossed through their transition index and by a scan.
    std::vector<std::string> wide;
    for (int i = 0; i < 256; ++i) {
        wide.push_back(std::string(1, static_cast<char>(i)));
        wide.push_back(std::string("m") + static_cast<char>(i) + "x");
    }
    check_ranks(wide, 10);
    // The same nodes read as version 2 (the index is read) give the same ids.
    Bytes v2 = built(wide).to_bytes();
    quembrel::blob::put_u64(v2.data() + 4, 2);
    v2.resize(v2.size() - 4);
    const StringIndex old = load(v2, false).value();
    const Pairs pairs = ranked(wide);
    for (const auto& [k, id] : pairs) ASSERT_EQ(old.id(k), id);
}

// Flips each byte from offset 20 on with five masks. Blobs the unverified load accepts are then
// queried for every key, prefix range and rank 0 to 11. An InternalFailure is an accepted outcome,
// while any other exception escapes and fails the test.
TEST(StringIndexRanks, DamagedBlobsNeverReadOutside) {
    const std::vector<std::string> keys = {"", "a", "ab", "abc", "b", "café", "東京", "zzz", "zzzz"};
    const Bytes good = built(keys).to_bytes();
    for (std::size_t at = 4 + 16; at < good.size(); ++at) {
        for (const std::uint8_t x : {0x01, 0x08, 0x40, 0x80, 0xff}) {
            Bytes b = good;
            b[at] ^= x;
            auto index = load(b, false);
            if (!index.ok()) continue;
            for (const auto& k : keys) {
                try {
                    (void)index->id(k);
                } catch (const InternalFailure&) {
                }
                try {
                    (void)index->prefix_id_range(k);
                } catch (const InternalFailure&) {
                }
            }
            for (std::uint64_t r = 0; r < 12; ++r) {
                try {
                    (void)string_index::rank_walk(index->transducer(), r);
                } catch (const InternalFailure&) {
                }
            }
        }
    }
}

}  // namespace
