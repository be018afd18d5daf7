// Every index kind's blob over a fixed corpus, pinned by length and payload
// hash: a change to how a blob is written (or read back and written again)
// must show up here, never pass silently. The MPH blobs alone are pinned in
// test_mphf_blob.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hash_index_testing.hpp"
#include "hashing/closed_hash.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "storage/blob.hpp"

namespace {

using namespace quembrel;
using Bytes = std::vector<std::uint8_t>;
using compact_hash::KeyPair;

// A colliding pair that is valid UTF-8 on both sides: the whole hash pair repeats.
const std::string PAIR_A = "\xc2\x81\x59\xd1\xad\x33\x38\xee\xac\x82\xe2\xa1\x88\xec\x8f\xa0";
const std::string PAIR_B = "\xd2\x88\x62\xc9\xbc\x12\xf3\x8d\xbd\xa3\x29\xc2\x98\xe5\xb4\xb8";

// 3,000 distinct keys of a few shapes (short, long, multi-byte, the empty key).
std::vector<std::string> corpus() {
    // 2000 + 600 + 399 + 1 makes the 3,000 keys.
    std::vector<std::string> keys = hash_testing::keys(2000, "key-");
    // Multiplying by 7919 spreads the numbers, and distinct i still give distinct keys.
    for (std::size_t i = 0; i < 600; ++i) keys.push_back("日本" + std::to_string(i * 7919) + "é");
    // Run lengths cycle through 20 to 69 and letters through a to z; the number suffix keeps each
    // key distinct.
    for (std::size_t i = 0; i < 399; ++i) keys.push_back(std::string(20 + i % 50, static_cast<char>('a' + i % 26)) + std::to_string(i));
    keys.push_back("");
    return keys;
}

// The corpus's pairs plus two that repeat a member's first word with another
// second word: both go to the side table.
std::vector<KeyPair> corpus_pairs() {
    std::vector<KeyPair> pairs;
    for (const std::string& k : corpus()) pairs.push_back(hash::hash_pair(k));
    // Flipping the low bit of h2 keeps pairs[5]'s first word with a new second word.
    pairs.push_back({pairs[5].h1, pairs[5].h2 ^ 1});
    pairs.push_back({pairs[1234].h1, 0x0123456789abcdefULL});
    return pairs;
}

struct Digest {
    std::string what;
    std::uint64_t len;
    std::uint64_t hash;
    friend bool operator==(const Digest&, const Digest&) = default;
};

// Identifies a blob by its length and hash_block over all of its bytes.
Digest digest(std::string what, const Bytes& b) { return {std::move(what), b.size(), blob::hash_block(b)}; }

// Prints each digest in the form of an entry of the want table below, so a changed result can be
// read straight off the failure message.
std::string show(const std::vector<Digest>& ds) {
    std::string out;
    char line[160];
    for (const Digest& d : ds) {
        std::snprintf(line, sizeof line, "        {\"%s\", %llu, 0x%016llxULL},\n", d.what.c_str(),
                      static_cast<unsigned long long>(d.len), static_cast<unsigned long long>(d.hash));
        out += line;
    }
    return out;
}

// Unwraps a Result, recording a test failure with the error's text when it is not ok.
template <class T>
T ok(Result<T>&& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return std::move(r).value();
}

// The blob written, read back and written again: both must be the same bytes.
template <class Index, class Load>
Bytes round_trip(const Bytes& written, Load&& load) {
    const Index loaded = ok(load(written));
    const Bytes again = [&] {
        // PerfectHashIndex::to_bytes returns a Result while the other kinds return bytes directly,
        // so only that kind is unwrapped.
        if constexpr (std::is_same_v<Index, PerfectHashIndex>) {
            return ok(loaded.to_bytes());
        } else {
            return loaded.to_bytes();
        }
    }();
    EXPECT_EQ(again, written);
    // serialized_len must predict the exact length of the blob.
    EXPECT_EQ(loaded.serialized_len(), written.size());
    // The first written bytes are returned, so each digest covers what was built; the equality
    // above ties the reloaded bytes to them.
    return written;
}

TEST(BlobDigests, EveryKindOverAFixedCorpus) {
    std::vector<Digest> got;
    const std::vector<std::string> keys = corpus();

    for (const bool fp : {false, true}) {
        std::vector<std::string> with_pair = keys;
        // The colliding pair repeats its whole hash pair, so exactly one entry goes to the side
        // table.
        with_pair.push_back(PAIR_A);
        with_pair.push_back(PAIR_B);
        const PerfectHashIndex index = ok(PerfectHashIndex::build_with(with_pair, fp));
        EXPECT_EQ(index.side().size(), 1u);
        got.push_back(digest(fp ? "BMP8 fingerprints" : "BMP8",
                             round_trip<PerfectHashIndex>(ok(index.to_bytes()), PerfectHashIndex::from_bytes)));
        const PerfectHashIndex empty = ok(PerfectHashIndex::build_with(std::vector<std::string>{}, fp));
        got.push_back(digest(fp ? "BMP8 empty fingerprints" : "BMP8 empty",
                             round_trip<PerfectHashIndex>(ok(empty.to_bytes()), PerfectHashIndex::from_bytes)));
    }

    // The same pairs are built at six widths; only the width changes between these blobs.
    for (const std::uint32_t w : {1u, 7u, 8u, 13u, 16u, 64u}) {
        const CompactHashIndex index = ok(CompactHashIndex::build_from_pairs(corpus_pairs(), w));
        EXPECT_EQ(index.side_entries(), 2u);
        got.push_back(digest("BCH8 w" + std::to_string(w),
                             round_trip<CompactHashIndex>(index.to_bytes(), CompactHashIndex::from_bytes)));
    }
    for (const std::uint32_t w : {8u, 13u}) {
        const CompactHashIndex empty = ok(CompactHashIndex::build_from_pairs({}, w));
        got.push_back(digest("BCH8 empty w" + std::to_string(w),
                             round_trip<CompactHashIndex>(empty.to_bytes(), CompactHashIndex::from_bytes)));
    }

    const ClosedHashIndex closed = ok(ClosedHashIndex::build_from_pairs(corpus_pairs()));
    EXPECT_EQ(closed.side_entries(), 2u);
    got.push_back(digest("BCL2", round_trip<ClosedHashIndex>(closed.to_bytes(), ClosedHashIndex::from_bytes)));
    const ClosedHashIndex closed_empty = ok(ClosedHashIndex::build_from_pairs({}));
    got.push_back(digest("BCL2 empty", round_trip<ClosedHashIndex>(closed_empty.to_bytes(), ClosedHashIndex::from_bytes)));

    const std::vector<Digest> want = {
        {"BMP8", 49775, 0x96e3ec4c5ec98841ULL},
        {"BMP8 empty", 45, 0x3a1c1599cf903179ULL},
        {"BMP8 fingerprints", 52847, 0xe19a1453d9dda012ULL},
        {"BMP8 empty fingerprints", 45, 0x9ba71f1ad7656f59ULL},
        {"BCH8 w1", 1350, 0x258b0e89fac8eca3ULL},
        {"BCH8 w7", 3600, 0x8ba161c6a0a4ec2eULL},
        {"BCH8 w8", 3975, 0xd9b2da423f371296ULL},
        {"BCH8 w13", 5850, 0x9cd31335577cfd79ULL},
        {"BCH8 w16", 6975, 0x8a8887fc1a77b1e9ULL},
        {"BCH8 w64", 24975, 0x44cd0f19b24ffec1ULL},
        {"BCH8 empty w8", 40, 0x4c773d19bad7f43fULL},
        {"BCH8 empty w13", 40, 0x55bea091f34bc0a4ULL},
        {"BCL2", 971, 0xafbbfc918cb3b47aULL},
        {"BCL2 empty", 36, 0xbecc52484624fa1dULL},
    };
    // On a mismatch the message prints the current table through show.
    EXPECT_EQ(got, want) << "now:\n" << show(got);
}

// The streamed file builds write the same bytes as the in-memory builds.
TEST(BlobDigests, StreamedBuildsWriteTheSameBytes) {
    const std::vector<std::string> keys = corpus();
    hash_testing::TempDir dir;
    for (const std::uint32_t w : {8u, 13u}) {
        const std::string path = dir / ("c" + std::to_string(w));
        ASSERT_TRUE(CompactHashIndex::build_bits_to_file(hash_testing::source_of(keys), path, w).ok());
        std::vector<KeyPair> pairs;
        for (const std::string& k : keys) pairs.push_back(hash::hash_pair(k));
        // The streamed build reads only the corpus keys, so it is compared with an in-memory build
        // of their pairs without the two extra side pairs.
        EXPECT_EQ(hash_testing::read_file(path), ok(CompactHashIndex::build_from_pairs(pairs, w)).to_bytes());
    }
    const std::string closed_path = dir / "closed";
    ASSERT_TRUE(ClosedHashIndex::build_to_file(hash_testing::source_of(keys), closed_path).ok());
    EXPECT_EQ(hash_testing::read_file(closed_path), ok(ClosedHashIndex::build(std::span<const std::string>(keys))).to_bytes());

    const std::string perfect_path = dir / "perfect";
    // Each call of the source gives a fresh KeyStream over the same keys.
    const perfect_hash::KeySource source = [&keys] { return perfect_hash::KeyStream(hash_testing::source_of(keys)); };
    ASSERT_TRUE(PerfectHashIndex::build_to_file(source, perfect_path).ok());
    // Compared with an in-memory build of the same keys without fingerprints.
    EXPECT_EQ(hash_testing::read_file(perfect_path), ok(ok(PerfectHashIndex::build_with(keys, false)).to_bytes()));
}

}  // namespace
