/*
 * Tests for the dictionary index: building from keys in memory or streamed to a file, the exact
 * bytes of small blobs, sameness of output across key order, repeats, thread counts and run
 * budgets, and the loader's refusals with their messages. blob_of builds and serialises in one
 * step. stream_build pulls keys one by one into the file build. reseal recomputes the payload hash
 * and header seal after a test edits bytes, so a planted fault passes the checksums and reaches
 * the check it targets. TempDir keeps scratch files in a fresh directory removed on destruction.
 * Several loader tests compare error text, so they also pin the order of the checks.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dict/dict_index.hpp"
#include "dict_test_inputs.hpp"

using namespace quembrel;
using dict_index::ByteView;
using Bytes = std::vector<std::uint8_t>;
using dict_test::Shape;

namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; the default block of 256 matches the pinned small blobs.
Bytes blob_of(const std::vector<std::string>& keys, std::uint64_t block = 256) {
    Result<DictIndex> d = DictIndex::build_with_block(keys, block);
    EXPECT_TRUE(d.ok());
    Result<Bytes> b = d->to_blob();
    EXPECT_TRUE(b.ok());
    return std::move(b).value();
}

// Reads the whole file as raw bytes; if the file cannot be opened the stream yields nothing and
// the result is empty.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Only spaces and newlines are skipped, and every other pair of characters is read as one hex
// byte, so adjacent string literals joined with no space between them, as in "00 00" "06 00",
// still split into the right bytes.
Bytes parse_hex(const char* hex) {
    Bytes out;
    for (const char* p = hex; *p;) {
        if (*p == ' ' || *p == '\n') {
            ++p;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Success maps to the fixed text "(loaded)", which no error message equals, so each load outcome
// can be compared as one string.
std::string message_of(const Result<DictIndex>& r) {
    if (r.ok()) return "(loaded)";
    return const_cast<Result<DictIndex>&>(r).error().static_message();
}

// Copies the blob into shared storage first, so each call loads its own copy; verify switches the
// payload and layout checks on or off.
std::string load_message(const Bytes& blob, bool verify) {
    return message_of(DictIndex::from_shared(SharedBytes::copy_of(blob), verify));
}

// Seals a crafted header again (and, when asked, the payload checksum), so
// that a fault placed in a field reaches the check that concerns it.
void reseal(Bytes& blob, bool payload = true) {
    // The payload starts at offset 72 and its hash is stored as a u64 at offset 36; the size guard
    // keeps size - 72 from wrapping on a blob shorter than the header.
    if (payload && blob.size() >= 72) {
        blob::put_u64(blob.data() + 36, blob::hash_block(blob.data() + 72, blob.size() - 72));
    }
    // Runs after the payload hash is written, because offset 36 lies inside the 68 bytes passed to
    // seal_header and the seal has to cover the new hash.
    blob::seal_header(blob.data(), 68);
}

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable local array;
        // the string keeps a copy of the resulting name.
        char tmpl[] = "/tmp/dict_index_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the directory and all its contents, so scratch left behind by a failed build does
    // not leak into later tests.
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Lists bare file names, which lets tests check that the directory holds only the output file.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename());
        return out;
    }
};

// The streamed build over a list of keys, with a run budget of `budget` bytes.
Result<std::uint64_t> stream_build(const std::vector<std::string>& keys, const std::string& path,
                                   std::uint64_t block, std::uint64_t budget = extsort::DEFAULT_BUDGET) {
    // The pull function returns a view into keys[at] and then nullopt once every key is consumed;
    // the views stay valid because keys outlives the call.
    std::size_t at = 0;
    return DictIndex::build_to_file_runs(
        [&]() -> std::optional<std::string_view> {
            if (at == keys.size()) return std::nullopt;
            return std::string_view(keys[at++]);
        },
        path, block, {}, budget);
}

// Fixed seed 77, so every call with the same n yields the same keys; three hosts and eight path
// parts repeat across keys, with two word pieces and an id below 1,000,000 added.
std::vector<std::string> url_keys(std::size_t n) {
    // Shared fragments across hosts and paths, so phrases pay and shards tier.
    std::mt19937_64 rng(77);
    static const char* hosts[] = {"https://www.example.com/", "https://shop.example.org/catalogue/",
                                  "https://news.site.net/articles/"};
    static const char* parts[] = {"products/", "category/", "electronics/", "furniture/", "garden-tools/",
                                  "accessories/", "clearance-sale/", "international/"};
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) {
        std::string s = hosts[rng() % 3];
        s += parts[rng() % 8];
        s += parts[rng() % 8];
        s += dict_test::word(rng) + "-" + dict_test::word(rng) + "?ref=newsletter&id=" + std::to_string(rng() % 1000000);
        keys.push_back(std::move(s));
    }
    return keys;
}

}  // namespace

// In each row the microblock size divides the block, e.g. 100 into 5 × 20 and 1023 into 33 × 31,
// while the primes 37, 257 and 997 stay whole.
TEST(DictIndexGeometry, MicroblockSizes) {
    const std::pair<std::uint64_t, std::uint64_t> rows[] = {
        {1, 1},    {2, 2},     {8, 8},    {15, 15},  {16, 16},  {17, 17},    {31, 31},   {32, 16},  {33, 11},
        {37, 37},  {48, 16},   {64, 16},  {100, 20}, {128, 16}, {255, 17},   {256, 16},  {257, 257}, {300, 20},
        {384, 24}, {500, 25},  {512, 32}, {900, 30}, {997, 997}, {1000, 25}, {1023, 31}, {1024, 32}};
    for (const auto& [block, micro] : rows) EXPECT_EQ(dict_index::micro_for(block), micro) << block;
    // 32 × 2048 and 1024 × 64 both give 65,536 keys per shard, but block 1 gives 65,535 blocks per
    // shard, not 65,536.
    EXPECT_EQ(dict_index::blocks_per_shard_for(1), 65535u);
    EXPECT_EQ(dict_index::blocks_per_shard_for(32), 2048u);
    EXPECT_EQ(dict_index::blocks_per_shard_for(1024), 64u);
}

// Derived by hand from the layouts: header fields in order, then the sections.
// [] : no heads, entries, anchors or deltas; one shard of the empty symbol
//      table (u32 2, tag 0, count 0), two fit codes of zero bases and widths
//      (7 bytes each: tag, two varints, the width byte, m, l, the x/y byte),
//      phrases as their u32 count 0: 72 + 6 + 14 + 4 = 96.
// ["hello"]: one block, its head "hello" (prefix 5), head ends anchor 5 and 8
//      slack bytes at width 0; a block of one key has no payload; the table is
//      trained on nothing (a head gives no sample); block offsets anchor 0 and
//      slack; one microblock offset (U = ceil(1 / 16)) packed at width 0: 8
//      slack bytes. 72 + 5 + 16 + 6 + 14 + 4 + 16 + 8 = 141.
// ["a", "b"]: head "a" (prefix 1); the entry "b" against "a" shares 0 bytes
//      and its suffix is the one symbol of a table trained on "b" (codec 00 01
//      01 62, code 0). The entry-run code is a fit code with length base 1 and
//      length width 1 (bytes 00 00 01 01 00 00 00), so the one header is the
//      bit 0 in a byte, followed by the code byte 00: entries 00 00. The
//      restart code stays all zero. 72 + 1 + 16 + 2 + 8 + 14 + 4 + 16 + 8 = 141.
// The two checksums come from the payload and header hashes pinned elsewhere.
TEST(DictIndexBlob, SmallBlobsPinnedByteForByte) {
    const Bytes empty = parse_hex(
        "42 44 58 33 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "06 00 00 00 73 98 6e bc f9 52 a0 eb 00 00 06 00 10 00 00 01 0e 00 00 00 00 00 04 00 00 00 00 00"
        "00 00 00 00 d9 17 2a 0d 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    const Bytes hello = parse_hex(
        "42 44 58 33 01 00 00 00 00 00 00 00 00 01 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "06 00 00 00 99 f5 17 ee 5a 78 22 df 00 00 06 00 10 00 00 01 0e 00 00 00 05 00 04 00 00 00 00 00"
        "00 00 00 00 14 a2 00 fa 68 65 6c 6c 6f 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00"
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "00 00 00 00 00 00 00 00 00 00 00 00 00");
    const Bytes ab = parse_hex(
        "42 44 58 33 02 00 00 00 00 00 00 00 00 01 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"
        "08 00 00 00 81 e7 c2 5b e6 cb 74 c8 00 00 06 00 10 00 00 01 0e 00 00 00 01 00 04 00 00 00 00 00"
        "00 00 00 00 c9 50 3b c5 61 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 00"
        "01 01 62 00 00 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "00 00 00 00 00 00 00 00 00 00 00 00 00");
    // Three keys "b", "a", "b" give the same blob as "a", "b": repeats and input order must not
    // change the output; bytes 4 to 11 of each blob read 0, 1 and 2, the key count.
    EXPECT_EQ(empty.size(), 96u);
    EXPECT_EQ(hello.size(), 141u);
    EXPECT_EQ(ab.size(), 141u);
    EXPECT_EQ(blob_of({}), empty);
    EXPECT_EQ(blob_of({"hello"}), hello);
    EXPECT_EQ(blob_of({"b", "a", "b"}), ab);

    // The same path is rewritten on every pass; each pinned blob must also come out of the
    // streamed build, reload through from_bytes, and serialise back unchanged.
    TempDir dir;
    for (const auto& [keys, expected] : {std::pair{std::vector<std::string>{}, empty},
                                         std::pair{std::vector<std::string>{"hello"}, hello},
                                         std::pair{std::vector<std::string>{"a", "b"}, ab}}) {
        const std::string path = dir.file("small.bdx");
        ASSERT_TRUE(stream_build(keys, path, 256).ok());
        EXPECT_EQ(read_file(path), expected);
        Result<DictIndex> back = DictIndex::from_bytes(expected);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->key_count(), keys.size());
        EXPECT_EQ(back->serialized_len(), expected.size());
        EXPECT_EQ(back->to_blob().value(), expected);
    }
}

TEST(DictIndexBlob, SectionsSumToTheBlob) {
    // Block 1 gives a head per key, 33 a block that is not a power of two, and 256 the default,
    // each across three key shapes.
    for (const Shape shape : {Shape::Words, Shape::Urls, Shape::Cjk}) {
        const auto keys = dict_test::keys_of(shape, 5000, 3);
        for (const std::uint64_t block : {1, 33, 256}) {
            Result<DictIndex> d = DictIndex::build_with_block(keys, block);
            ASSERT_TRUE(d.ok());
            const SectionBytes s = d->sections();
            const std::uint64_t sum = s.header + s.tables + s.header_codes + s.phrases + s.heads + s.head_ends +
                                      s.block_offsets + s.micro_offsets + s.chars + s.restart_headers +
                                      s.restart_wide + s.restart_codes + s.entry_headers + s.entry_wide +
                                      s.entry_codes;
            // The fifteen per-section byte counts must add up exactly to the blob; none may be
            // counted twice or left out.
            EXPECT_EQ(sum, d->serialized_len()) << shape_name(shape) << " " << block;
            // Every key is counted once, as a block head, a restart or an entry.
            EXPECT_EQ(s.restarts + s.entries + d->blocks(), d->key_count()) << shape_name(shape) << " " << block;
            std::array<std::uint64_t, 11> lens = d->section_lengths();
            // A blob with a character code uses the BDX4 layout, otherwise BDX3; both are totalled
            // from the 72-byte header plus the 11 section lengths, and the breakdown has 12 rows,
            // one more than the lengths.
            const auto& format = d->char_code ? dict_index::BDX4 : dict_index::BDX3;
            EXPECT_EQ(format.total(72, lens), d->serialized_len());
            EXPECT_EQ(format.breakdown(72, lens).size(), 12u);
        }
    }
}

TEST(DictIndexBuild, SameKeysSameBlobInAnyOrderAndMultiplicity) {
    auto keys = dict_test::keys_of(Shape::Words, 3000, 5);
    const Bytes reference = blob_of(keys, 32);
    std::mt19937_64 rng(9);
    auto again = keys;
    // Repeats 700 of the keys and shuffles, then tries ascending and descending order, so the
    // build must drop repeats and sort whatever it is given.
    again.insert(again.end(), keys.begin(), keys.begin() + 700);
    std::shuffle(again.begin(), again.end(), rng);
    EXPECT_EQ(blob_of(again, 32), reference);
    std::sort(again.begin(), again.end());
    EXPECT_EQ(blob_of(again, 32), reference);  // ascending with repeats: compacted in place
    std::reverse(again.begin(), again.end());
    EXPECT_EQ(blob_of(again, 32), reference);
}

TEST(DictIndexBuild, ViewsFaultedInByWorkersAreTheKeys) {
    const auto keys = dict_test::keys_of(Shape::Urls, 5000, 3);
    for (const std::size_t t : {1, 3, 8}) {
        // The views must point at each string's own storage, not copies, whichever thread count
        // fills them in.
        const std::vector<ByteView> views = dict_index::view_of(std::span<const std::string>(keys), t);
        ASSERT_EQ(views.size(), keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            ASSERT_EQ(static_cast<const void*>(views[i].data()), static_cast<const void*>(keys[i].data())) << t;
            ASSERT_EQ(views[i].size(), keys[i].size()) << t;
        }
    }
}

TEST(DictIndexBuild, ThreadCountDoesNotShapeTheBlob) {
    // 200,000 words at block 32: B = 6,250, and 8 threads give 4 ranges of whole shards.
    auto keys = dict_test::keys_of(Shape::Words, 60000, 11);
    // 1,000,003 is prime and 7919 has an inverse modulo it, so i × 7919 mod 1,000,003 differs for
    // each i below 140,000 and every "k" key is distinct.
    for (std::size_t i = 0; i < 140000; ++i) keys.push_back(std::string("k").append(std::to_string(i * 7919 % 1000003)));
    std::vector<ByteView> views = dict_test::views_of(keys);
    // Sorting with one thread and with eight must give the same views in the same order, compared
    // byte by byte.
    ASSERT_TRUE(dict_index::sort_distinct(views, 1).ok());
    std::vector<ByteView> parallel = dict_test::views_of(keys);
    ASSERT_TRUE(dict_index::sort_distinct(parallel, 8).ok());
    ASSERT_EQ(views.size(), parallel.size());
    EXPECT_TRUE(std::equal(views.begin(), views.end(), parallel.begin(), [](ByteView a, ByteView b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }));
    Bytes reference;
    for (const std::size_t t : {1, 2, 8}) {
        // 16 here equals micro_for(32) from the geometry table; the blob must be the same for 1, 2
        // and 8 threads and must also match the plain in-memory build.
        const DictIndex d = DictIndex::from_sorted_as(views, 32, 16, t, views.size()).value();
        const Bytes b = d.to_blob().value();
        if (t == 1) reference = b;
        EXPECT_EQ(b, reference) << t;
    }
    EXPECT_EQ(blob_of(keys, 32), reference);
}

TEST(DictIndexBuild, StreamedEqualsInMemory) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;
    };
    std::vector<Case> cases = {
        {"words", dict_test::keys_of(Shape::Words, 6000, 1)},
        {"cjk", dict_test::keys_of(Shape::Cjk, 4000, 2)},
        {"mixed", dict_test::keys_of(Shape::Mixed, 3000, 4)},
    };
    {
        // Every key appears twice, shuffled, so the streamed build has to drop repeats that land
        // in different runs.
        auto repeats = dict_test::keys_of(Shape::Words, 2000, 6);
        repeats.insert(repeats.end(), repeats.begin(), repeats.end());
        std::mt19937_64 rng(3);
        std::shuffle(repeats.begin(), repeats.end(), rng);
        cases.push_back({"shuffled repeats", std::move(repeats)});
    }
    TempDir dir;
    const std::string path = dir.file("out.bdx");
    for (const Case& c : cases) {
        for (const std::uint64_t block : {1, 32, 33, 37, 256, 1024}) {
            const Bytes expected = blob_of(c.keys, block);
            // A 4,096-byte budget forces many sorted runs to merge, while the default budget keeps
            // far more in memory; both must give the in-memory blob.
            for (const std::uint64_t budget : {extsort::DEFAULT_BUDGET, std::uint64_t{4096}}) {
                Result<std::uint64_t> n = stream_build(c.keys, path, block, budget);
                ASSERT_TRUE(n.ok()) << c.name << " " << block;
                // The returned count is the number of distinct keys, checked against a std::set of
                // the input.
                EXPECT_EQ(*n, std::set<std::string>(c.keys.begin(), c.keys.end()).size());
                EXPECT_EQ(read_file(path), expected) << c.name << " block " << block << " budget " << budget;
            }
        }
    }
    const Bytes cjk = blob_of(cases[1].keys, 256);
    EXPECT_EQ(std::string(cjk.begin(), cjk.begin() + 4), "BDX4");
    // After every build only the output file is left, so scratch runs and temporary files must all
    // be removed on success.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bdx"});  // no scratch or temporary file left
}

TEST(DictIndexBuild, UrlsTierTheirShardsAndStreamTheSame) {
    const auto keys = url_keys(24000);
    Result<DictIndex> d = DictIndex::build_with_block(keys, 256);
    ASSERT_TRUE(d.ok());
    // These URL keys must produce at least one phrase and at least one tiered symbol table, so the
    // streamed build is tested on those paths too.
    EXPECT_GT(d->phrases.count, 0u);
    EXPECT_TRUE(std::any_of(d->tables.begin(), d->tables.end(),
                            [](const dict_index::Codec& c) { return c.kind == dict_index::Codec::Kind::Tiered; }));
    const Bytes expected = d->to_blob().value();
    TempDir dir;
    // 1 << 16 bytes forces several runs on 24,000 URLs; the streamed file must still match byte
    // for byte.
    for (const std::uint64_t budget : {extsort::DEFAULT_BUDGET, std::uint64_t{1} << 16}) {
        ASSERT_TRUE(stream_build(keys, dir.file("urls.bdx"), 256, budget).ok());
        EXPECT_EQ(read_file(dir.file("urls.bdx")), expected);
    }
    EXPECT_EQ(DictIndex::from_bytes(expected)->to_blob().value(), expected);
}

TEST(DictIndexBuild, BlockChecksAndEdgeKeys) {
    EXPECT_STREQ(DictIndex::build_with_block(std::vector<std::string>{}, 0).error().static_message(), "dict: block must be in 1..=1024");
    EXPECT_STREQ(DictIndex::build_with_block(std::vector<std::string>{}, 1025).error().static_message(), "dict: block must be in 1..=1024");
    bool pulled = false;
    // The path does not exist and the pull function must never run: block 0 is refused before any
    // key is read or any file opened.
    Result<std::uint64_t> r = DictIndex::build_to_file_runs(
        [&]() -> std::optional<std::string_view> {
            pulled = true;
            return std::nullopt;
        },
        "/nonexistent/x", 0);
    EXPECT_STREQ(r.error().static_message(), "dict: block must be in 1..=1024");
    EXPECT_FALSE(pulled);

    // The empty key sorts first; one long key caps the head prefix at 65,535.
    Result<DictIndex> d = DictIndex::build_with_block(std::vector<std::string>{"b", "", "a"}, 2);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->key_count(), 3u);
    // The empty key sorts before "a", so it becomes the head of block 0 and has no bytes.
    EXPECT_EQ(d->head(0).size(), 0u);
    const std::string big(70000, 'x');
    // A single 70,002-byte key: the head prefix length stops at 65,535, and the first head word
    // holds eight 0x78 bytes, one per 'x'.
    Result<DictIndex> one = DictIndex::build_with_block(std::vector<std::string>{big + "yz"}, 256);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->head_prefix, 65535u);
    EXPECT_EQ(one->head_words[0], 0x7878787878787878ull);
}

TEST(DictIndexBuild, PlannerTrialsMatchTheBuildsBelowMiningSize) {
    auto keys = dict_test::keys_of(Shape::Urls, 5000, 40);
    std::vector<ByteView> views = dict_test::views_of(keys);
    ASSERT_TRUE(dict_index::sort_distinct(views, 1).ok());
    const std::uint64_t blocks[] = {32, 256, 1024};
    // Phrases::none() with 5,000 keys matches the regular builds, which per the comment below mine
    // no phrases under 16,384 keys.
    Result<std::vector<DictIndex>> built = DictIndex::plan_builds(views, dict_index::Phrases::none(), blocks);
    ASSERT_TRUE(built.ok());
    ASSERT_EQ(built->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*built)[i].block, blocks[i]);
        EXPECT_EQ((*built)[i].to_blob().value(), blob_of(keys, blocks[i]));  // no phrases below 16,384 keys
    }
}

TEST(DictIndexBuild, KeyLongerThanTheRunBudget) {
    TempDir dir;
    const std::vector<std::string> keys = {"a", std::string(5000, 'k')};
    // A 5,000-byte key cannot fit a 4,096-byte run, but a key of exactly 4,096 bytes can, so the
    // limit includes the budget itself.
    EXPECT_STREQ(stream_build(keys, dir.file("x"), 256, 4096).error().static_message(),
                 "dict: a key longer than the run budget");
    EXPECT_TRUE(stream_build({std::string(4096, 'k')}, dir.file("x"), 256, 4096).ok());
}

// A replay that yields one key more from its second pass on.
class GrowingReplay final : public Replay {
public:
    explicit GrowingReplay(std::vector<std::string> keys) : keys_(std::move(keys)) {}

protected:
    // On the first call passes_ is 0, so only the keys are replayed; every later call adds
    // "zzzz-extra", and QM_TRY passes any error from fn straight out.
    Status replay(void* context, extsort::KeyFn fn) override {
        for (const auto& k : keys_) QM_TRY(fn(context, k));
        if (passes_++ > 0) QM_TRY(fn(context, "zzzz-extra"));
        return ok_status();
    }

private:
    std::vector<std::string> keys_;
    int passes_ = 0;
};

TEST(DictIndexBuild, ReplayThatGrowsFailsAtOnce) {
    TempDir dir;
    std::vector<std::string> keys;
    for (int i = 0; i < 600; ++i) keys.push_back("key" + std::to_string(1000 + i));
    {
        // The scope closes the stream so "old" is flushed before the build tries to replace this
        // file.
        std::ofstream(dir.file("keep.bdx")) << "old";
    }
    GrowingReplay replay(keys);
    // The keys are already in order, and write_sorted reads the replay more than once; the extra
    // key in the second pass must stop it.
    Result<std::uint64_t> r = DictIndex::write_sorted(replay, dir.file("keep.bdx"), 256);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().static_message(), "dict: the key stream changed between passes");
    // A failed build must leave the existing file untouched and leave no other file in the
    // directory.
    EXPECT_EQ(read_file(dir.file("keep.bdx")), Bytes({'o', 'l', 'd'}));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.bdx"});
}

TEST(DictIndexBuild, ScratchIsPrivate) {
    TempDir dir;
    const std::string path = dir.file("out.bdx");
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back("scratch-key-" + std::to_string(i * 37 % 3001));
    std::size_t at = 0;
    int dirs_seen = 0;
    // With umask 0 the process does not mask any permission bits, so the 0700 and 0600 modes
    // checked below must come from the build itself.
    const mode_t old_mask = ::umask(0);  // the modes come from the code, not the umask
    Result<std::uint64_t> r = DictIndex::build_to_file_runs(
        [&]() -> std::optional<std::string_view> {
            if (at == keys.size()) return std::nullopt;
            // By the 2,500th key the 4,096-byte budget has already spilled runs, so the scratch
            // directory and its run files exist to be inspected.
            if (at == 2500) {
                for (const std::string& name : dir.entries()) {
                    if (name.find(".runs") == std::string::npos) continue;
                    ++dirs_seen;
                    struct stat st {};
                    EXPECT_EQ(::stat(dir.file(name).c_str(), &st), 0);
                    EXPECT_EQ(st.st_mode & 0777, 0700u);
                    for (const auto& f : std::filesystem::directory_iterator(dir.file(name))) {
                        EXPECT_EQ(::stat(f.path().c_str(), &st), 0);
                        EXPECT_EQ(st.st_mode & 0777, 0600u);
                    }
                }
            }
            return std::string_view(keys[at++]);
        },
        path, 64, {}, 4096);
    ::umask(old_mask);
    ASSERT_TRUE(r.ok());
    // Exactly one scratch directory, with ".runs" in its name, must exist during the build.
    EXPECT_EQ(dirs_seen, 1);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bdx"});
}

TEST(DictIndexBlob, SectionsPastFourGiBFailTheWriter) {
    Result<DictIndex> d = DictIndex::build_with_block(std::vector<std::string>{"a", "b"}, 256);
    ASSERT_TRUE(d.ok());
    d->phrases.byte_length = std::uint64_t{1} << 32;  // only its length is read before the check
    EXPECT_STREQ(d->to_blob().error().static_message(), "dict: a section passes the 4 GiB its length field holds");
    // header() fails on the same oversized length as to_blob.
    EXPECT_FALSE(d->header().ok());
}

// ---- the loader -----------------------------------------------------------------------

TEST(DictIndexLoad, MessagesInOrder) {
    // Block 16 over 2,000 words gives 120-odd blocks, enough for every section to have content.
    const Bytes good = blob_of(dict_test::keys_of(Shape::Words, 2000, 8), 16);  // 120-odd blocks
    ASSERT_EQ(load_message(good, true), "(loaded)");
    // Copies the good blob, applies one edit, and reseals the header and, unless told not to, the
    // payload hash.
    auto with = [&](auto change, bool payload = true) {
        Bytes b = good;
        change(b);
        reseal(b, payload);
        return b;
    };
    EXPECT_EQ(load_message(Bytes(good.begin(), good.begin() + 3), true), "bad magic or truncated header");
    EXPECT_EQ(load_message(Bytes{'B', 'D', 'X', '2'}, true),
              "dict: blob written by quembrel 2.2 or 3.x, which spent a byte on every entry's header; rebuild "
              "the index from its keys");
    EXPECT_EQ(load_message(Bytes{'B', 'D', 'X', '1', 0}, false),
              "dict: blob written by quembrel 2.0 or 2.1, whose blocks interleaved an entry's header with its "
              "suffix; rebuild the index from its keys");
    // 71 bytes is one short of the 72-byte header.
    EXPECT_EQ(load_message(Bytes(good.begin(), good.begin() + 71), true), "bad magic or truncated header");
    EXPECT_EQ(load_message(with([](Bytes& b) { b[3] = '5'; }), true), "bad magic or truncated header");
    Bytes flipped = good;
    // Without resealing, one flipped header bit is caught by the header checksum even when verify
    // is off.
    flipped[13] ^= 1;
    EXPECT_EQ(load_message(flipped, false), "header checksum mismatch");
    Bytes damaged = good;
    // Twenty bytes from the end lies past the header, so only the payload hash can see it, and
    // only when verifying.
    damaged[good.size() - 20] ^= 0x40;  // in the offset arrays, header intact
    EXPECT_EQ(load_message(damaged, true), "payload checksum mismatch");
    EXPECT_EQ(load_message(damaged, false), "(loaded)");

    // Writes v little-endian into width bytes at offset at, e.g. set(12, 4, 1025) puts 01 04 00 00
    // at offsets 12 to 15.
    auto set = [](std::size_t at, std::size_t width, std::uint64_t v) {
        return [=](Bytes& b) {
            for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
    };
    EXPECT_EQ(load_message(with(set(12, 4, 0)), true), "dict: block size out of range");
    EXPECT_EQ(load_message(with(set(12, 4, 1025)), true), "dict: block size out of range");
    // 57 is refused at offsets 44, 45 and 47 and 32 at 46, while 56 and 31 pass the range check
    // and fail later on section lengths.
    EXPECT_EQ(load_message(with(set(44, 1, 57)), true), "dict: offset widths out of range");
    EXPECT_EQ(load_message(with(set(45, 1, 57)), true), "dict: offset widths out of range");
    EXPECT_EQ(load_message(with(set(46, 1, 32)), true), "dict: offset widths out of range");
    EXPECT_EQ(load_message(with(set(47, 1, 57)), true), "dict: offset widths out of range");
    EXPECT_EQ(load_message(with(set(44, 1, 56)), true), "dict: the section lengths do not add up to the blob");
    EXPECT_EQ(load_message(with(set(46, 1, 31)), true), "dict: the section lengths do not add up to the blob");
    // 0 and 17 are both refused, and this blob was built with block 16.
    EXPECT_EQ(load_message(with(set(48, 2, 0)), true), "dict: microblock size out of range");
    EXPECT_EQ(load_message(with(set(48, 2, 17)), true), "dict: microblock size out of range");
    EXPECT_EQ(load_message(with(set(50, 2, 0)), true), "dict: symbol-table shard out of range");
    // A key count far beyond what the sections could describe.
    EXPECT_EQ(load_message(with(set(4, 8, std::uint64_t{1} << 62)), true), "dict: block count out of range");
    EXPECT_EQ(load_message(with(set(4, 8, ~std::uint64_t{0})), true), "dict: block count out of range");
    EXPECT_EQ(load_message(with(set(50, 2, 1)), true), "dict: block count out of range");  // a shard per block
    // An extra byte with the payload hash left stale: without verify the section lengths catch it,
    // with verify the payload hash is checked first.
    EXPECT_EQ(load_message(with([](Bytes& b) { b.push_back(0); }, false), false),
              "dict: the section lengths do not add up to the blob");
    EXPECT_EQ(load_message(with([](Bytes& b) { b.push_back(0); }, false), true), "payload checksum mismatch");
    // Two faults: the earlier check speaks.
    EXPECT_EQ(load_message(with([&](Bytes& b) { set(12, 4, 0)(b); set(44, 1, 57)(b); }), true),
              "dict: block size out of range");
    EXPECT_EQ(load_message(with([&](Bytes& b) { set(48, 2, 0)(b); set(50, 2, 0)(b); }), true),
              "dict: microblock size out of range");
}

TEST(DictIndexLoad, SectionMessages) {
    // Section offsets of a small BDX4 blob from its header fields.
    const Bytes good = blob_of(dict_test::keys_of(Shape::Cjk, 4000, 12), 16);
    ASSERT_EQ(std::string(good.begin(), good.begin() + 4), "BDX4");
    // Reads the section lengths straight from the header: u64s at 16 and 24, u32s at 32, 52, 58
    // and 62.
    const std::uint64_t heads = blob::get_u64(good.data() + 16), entries = blob::get_u64(good.data() + 24);
    const std::uint32_t tables = blob::get_u32(good.data() + 32), codes = blob::get_u32(good.data() + 52);
    const std::uint32_t phrases = blob::get_u32(good.data() + 58), chars = blob::get_u32(good.data() + 62);
    Result<DictIndex> d = DictIndex::from_bytes(good);
    ASSERT_TRUE(d.ok());
    const auto lens = d->section_lengths();
    // Symbol tables follow the heads, the two sections sized by lens[1] and lens[2], and the
    // entries; the character code is the last section, so it is found by counting back from the
    // end.
    const std::uint64_t tables_at = 72 + heads + lens[1] + lens[2] + entries;
    const std::uint64_t codes_at = tables_at + tables, phrases_at = codes_at + codes;
    const std::uint64_t chars_at = good.size() - chars;
    auto damaged = [&](std::uint64_t at, std::uint8_t v) {
        Bytes b = good;
        b[at] = v;
        reseal(b);
        return b;
    };
    // Four bytes past the start of the tables skips a shard's u32 length, so the 9 lands on its
    // codec tag.
    EXPECT_EQ(load_message(damaged(tables_at + 4, 9), false), "dict: bad symbol table");  // a codec tag of 9
    EXPECT_EQ(load_message(damaged(codes_at, 7), false), "dict: bad header code");
    // This blob's phrase section is just its 4-byte u32 count of zero (checked below), so writing
    // 1 there claims one phrase that has no data.
    EXPECT_EQ(load_message(damaged(phrases_at, 1), false), "dict: bad phrase dictionary");  // 1 phrase, no groups
    EXPECT_EQ(load_message(damaged(chars_at, 0xEE), false), "dict: bad character code");
    // The same chars field in a BDX3 blob is ignored but still sealed.
    Bytes bdx3 = blob_of({"a", "b"});
    // BDX3 has no character code, so a nonzero chars length must be ignored; reseal still covers
    // the edited byte.
    bdx3[62] = 5;
    reseal(bdx3);
    EXPECT_EQ(load_message(bdx3, true), "(loaded)");
    EXPECT_EQ(phrases, 4u);
}

TEST(DictIndexLoad, LayoutChecksOnlyWhenVerifying) {
    const Bytes good = blob_of(dict_test::keys_of(Shape::Words, 2000, 21), 64);
    // A head prefix longer than the heads share.
    Bytes b = good;
    // The head prefix length is the u16 at offset 56; 60,000 only fails when verifying, since the
    // plain load does not check the layout.
    blob::put_u16(b.data() + 56, 60000);
    reseal(b);
    EXPECT_EQ(load_message(b, true), "dict: the head prefix is longer than the heads share");
    EXPECT_EQ(load_message(b, false), "(loaded)");
    // Block offsets out of order: the first block offset no longer 0.
    Result<DictIndex> d = DictIndex::from_bytes(good);
    // Counting back from the end past the three trailing sections lands on the first block offset,
    // which must be 0.
    const std::uint64_t anchors_at = good.size() - d->section_lengths()[9] - d->section_lengths()[8] -
                                     d->section_lengths()[7];
    b = good;
    b[anchors_at] = 1;
    reseal(b);
    EXPECT_EQ(load_message(b, true), "dict: block table out of order");
    EXPECT_EQ(load_message(b, false), "(loaded)");
    // Head ends: the first anchor past the heads.
    const std::uint64_t head_anchors_at = 72 + blob::get_u64(good.data() + 16);
    b = good;
    // Byte 7 is the top byte of the first little-endian u64 anchor, so 0x10 makes it at least
    // 2^60, far past the heads.
    b[head_anchors_at + 7] = 0x10;
    reseal(b);
    EXPECT_EQ(load_message(b, true), "dict: head table out of order");
    // An empty index whose heads section holds a byte.
    Bytes empty = blob_of({});
    // Puts one byte into the heads section of an index with no keys and raises the heads length at
    // offset 16 to match, so only the emptiness check can catch it.
    empty.insert(empty.begin() + 72, 'x');
    blob::put_u64(empty.data() + 16, 1);
    reseal(empty);
    EXPECT_EQ(load_message(empty, true), "dict: an empty index with key bytes");
}

TEST(DictIndexLoad, TruncationsAndFlippedHeaderBytes) {
    for (const Bytes& good : {blob_of({"alpha", "beta", "gamma"}, 2), blob_of(dict_test::keys_of(Shape::Cjk, 50, 1), 8)}) {
        // Every strict prefix of a good blob, down to zero bytes, must be refused in both modes.
        for (std::size_t len = 0; len < good.size(); ++len) {
            const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
            EXPECT_NE(load_message(cut, true), "(loaded)") << len;
            EXPECT_NE(load_message(cut, false), "(loaded)") << len;
        }
        for (std::size_t at = 0; at < 72; ++at) {
            for (const std::uint8_t bit : {0x01, 0x80}) {
                Bytes b = good;
                b[at] ^= bit;
                // Unsealed, a flipped header bit must always fail; once resealed any result is
                // allowed, as long as loading does not crash.
                EXPECT_NE(load_message(b, false), "(loaded)") << at;
                reseal(b);  // resealed, the fault reaches the field checks; nothing may crash
                (void)load_message(b, true);
                (void)load_message(b, false);
            }
        }
    }
}

TEST(DictIndexLoad, SaveLoadAndMapRoundTrip) {
    const auto keys = dict_test::keys_of(Shape::Urls, 3000, 30);
    Result<DictIndex> d = DictIndex::build_with_block(keys, 128);
    ASSERT_TRUE(d.ok());
    TempDir dir;
    ASSERT_TRUE(d->save(dir.file("a.bdx")).ok());
    const Bytes blob = d->to_blob().value();
    EXPECT_EQ(read_file(dir.file("a.bdx")), blob);
    // Loads from a memory map instead of a copy, with verify off.
    Result<SharedBytes> mapped = blob::map_file(dir.file("a.bdx"));
    ASSERT_TRUE(mapped.ok());
    Result<DictIndex> m = DictIndex::from_shared(std::move(*mapped), false);
    ASSERT_TRUE(m.ok());
    // The mapped load must read entries straight from the mapping, and still serialise to the same
    // blob with the same head words and entry-code size as the built index.
    EXPECT_TRUE(m->entries.is_mapped());
    EXPECT_EQ(m->to_blob().value(), blob);
    EXPECT_EQ(m->head_words, d->head_words);
    EXPECT_EQ(m->sections().entry_codes, d->sections().entry_codes);
}
