/*
 * Tests StringArena, which stores keys as one byte buffer: a little-endian 64-bit count of offsets
 * (one more than the keys), a tag byte naming the offset encoding, an offset table, the key bytes,
 * and for overflow encodings a table of overflow entries closed by its 64-bit length. Arenas come
 * from assemble (keys streamed with a promised count and an estimated byte total) or build_exact,
 * and prefix_for_lengths plus the key bytes and overflow table is checked against assemble byte
 * for byte. craft writes any valid tag directly, so the loader is tested beyond the builders'
 * choices. Loading refuses malformed buffers with format errors in a fixed order of checks.
 * Entries whose stored spans are broken read back as absent rather than out of range.
 */
#include "storage/arena.hpp"

#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quembrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using PerKey = std::optional<std::span<const std::uint8_t>>;

// Loads through SharedBytes::copy_of; a refusal comes back as the Result's error, which the tests
// compare as text.
Result<StringArena> load(const Bytes& bytes) { return StringArena::from_shared(SharedBytes::copy_of(bytes)); }

// Copies out the arena's bytes so they can be compared with expected byte lists.
Bytes bytes_of(const StringArena& a) { return Bytes(a.bytes().begin(), a.bytes().end()); }

std::vector<std::uint32_t> lengths_of(const std::vector<std::string>& keys) {
    std::vector<std::uint32_t> out;
    for (const auto& k : keys) out.push_back(static_cast<std::uint32_t>(k.size()));
    return out;
}

// Feeds keys one at a time through a source that returns nullopt at the end. n and estimate
// default to the true count and byte total; passing other values lets tests break the count
// promise or give a wrong size estimate.
std::optional<StringArena> assemble(const std::vector<std::string>& keys, PerKey per_key = std::nullopt,
                                    std::optional<std::uint64_t> estimate = std::nullopt,
                                    std::optional<std::uint64_t> n = std::nullopt) {
    std::uint64_t total = 0;
    for (const auto& k : keys) total += k.size();
    std::size_t at = 0;
    return StringArena::assemble(
        [&]() -> std::optional<std::string_view> {
            if (at == keys.size()) return std::nullopt;
            return std::string_view(keys[at++]);
        },
        n.value_or(keys.size()), estimate.value_or(total), per_key);
}

// The arena of these keys in an encoding of the caller's choice, laid out by
// the writer the builders use.
Bytes craft(std::uint8_t tag, const std::vector<std::string>& keys, PerKey per_key = std::nullopt) {
    const auto lengths = lengths_of(keys);
    const auto t = arena::table_size(tag, keys.size());
    // The 9-byte header (offset count at 0, tag at 8) and a zero-filled table of the size the tag
    // needs. write_offsets fills the table and returns the overflow entries, which go after the
    // key bytes as in a built arena.
    Bytes out(9 + *t, 0);
    blob::put_u64(out.data(), keys.size() + 1);
    out[8] = tag;
    const Bytes overflow = arena::write_offsets(out, tag, lengths, per_key);
    for (const auto& k : keys) out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), overflow.begin(), overflow.end());
    return out;
}

// Eight little-endian bytes of v, the form of the count, 8-byte offsets and the overflow trailer.
Bytes le64(std::uint64_t v) {
    Bytes b(8);
    blob::put_u64(b.data(), v);
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every entry reads back as the key it was built from, and nothing past the end.
void expect_entries(const StringArena& a, const std::vector<std::string>& keys, const Bytes* per_key = nullptr) {
    // Also checks that the per-key byte is present exactly when the arena was built with marks,
    // and calls prefetch on every index, so it runs on each valid index.
    ASSERT_EQ(a.len(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto e = a.entry(i);
        ASSERT_TRUE(e.has_value()) << "entry " << i;
        EXPECT_EQ(*e, keys[i]) << "entry " << i;
        if (per_key) {
            EXPECT_EQ(a.per_key_byte(i), std::optional<std::uint8_t>((*per_key)[i]));
        } else {
            EXPECT_FALSE(a.per_key_byte(i).has_value());
        }
        a.prefetch(i);
    }
    EXPECT_FALSE(a.entry(keys.size()).has_value());
    EXPECT_FALSE(a.per_key_byte(keys.size()).has_value());
}

std::vector<std::string> random_keys(std::mt19937_64& rng, std::size_t n, std::size_t max_len) {
    std::vector<std::string> keys(n);
    for (auto& k : keys) {
        // Lengths run from 0 to max_len inclusive over lowercase letters, so small max_len gives
        // empty and repeated keys.
        k.resize(max_len == 0 ? 0 : rng() % (max_len + 1));
        for (auto& c : k) c = static_cast<char>('a' + rng() % 26);
    }
    return keys;
}

TEST(ArenaLayout, EmptyArenas) {
    // With zero keys there is no table and no data: one offset in the count, then the tag, 9 bytes
    // in all. Marking only sets the 0x80 bit of the tag.
    const Bytes plain = {1, 0, 0, 0, 0, 0, 0, 0, 0x11};
    const Bytes marked = {1, 0, 0, 0, 0, 0, 0, 0, 0x91};
    EXPECT_EQ(bytes_of(StringArena::build_exact({}, false)), plain);
    EXPECT_EQ(bytes_of(StringArena::build_exact({}, true)), marked);
    auto a = load(marked);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->len(), 0u);
    EXPECT_TRUE(a->has_per_key_bytes());
    EXPECT_FALSE(a->entry(0).has_value());
    // An empty span, unlike nullopt, asks for per-key bytes, so the prefix is the marked one.
    const auto prefix = StringArena::prefix_for_lengths({}, std::span<const std::uint8_t>{});
    EXPECT_EQ(prefix.prefix, marked);
    EXPECT_EQ(prefix.tag, 0x91);
    EXPECT_TRUE(prefix.overflow.empty());
}

TEST(ArenaLayout, ThreeKeys) {
    const std::vector<std::string> keys = {"a", "bc", ""};
    // Count 4, tag 0x11, then one 16-key block: a 4-byte base of 0 and 17 one-byte offsets. "a"
    // ends at 1 and "bc" at 3, the empty key also ends at 3, and the 13 unused slots repeat 3.
    // Total 9 + 21 + 3 = 33.
    Bytes want = cat({le64(4), {0x11}, {0, 0, 0, 0}, {0, 1}, Bytes(15, 3), {'a', 'b', 'c'}});
    ASSERT_EQ(want.size(), 33u);
    auto a = assemble(keys);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(bytes_of(*a), want);
    expect_entries(*a, keys);
    EXPECT_EQ(a->entry(2), std::optional<std::string_view>(""));

    const Bytes marks = {1, 2, 3};
    // With marks each block gains 16 per-key bytes after its offsets, the 13 unused ones zero: 9 +
    // 37 + 3 = 49.
    Bytes marked = cat({le64(4), {0x91}, {0, 0, 0, 0}, {0, 1}, Bytes(15, 3), {1, 2, 3}, Bytes(13, 0), {'a', 'b', 'c'}});
    ASSERT_EQ(marked.size(), 49u);
    auto m = assemble(keys, marks);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(bytes_of(*m), marked);
    expect_entries(*m, keys, &marks);
}

TEST(ArenaBuild, TagChoice) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> lengths;
        std::uint64_t total;  // 0: the sum of the lengths
        bool per_key;
        std::uint8_t tag;
    };
    // Key 5 at 200 bytes makes block 0 total 15 * 10 + 200 = 350, too much for one-byte offsets,
    // while the other nine blocks fit; the expected tag for this case is 0x51.
    std::vector<std::uint32_t> one_long(160, 10);
    one_long[5] = 200;
    // Worked totals: 16 keys of 20 put 320 in one block, past 255, and the flat 0x04 is expected.
    // 16 keys totalling 255 (15 * 15 + 30) still fit one-byte offsets. 1000 keys of 20 get 256-key
    // blocks (0x12), whose 256 * 20 = 5120 fits two-byte offsets. A total of 2^32 adds 0x20 to the
    // block tag or gives 8-byte flat offsets (0x08).
    const Case cases[] = {
        {"100 keys of 10", std::vector<std::uint32_t>(100, 10), 0, false, 0x11},
        {"100 keys of 10, per-key bytes", std::vector<std::uint32_t>(100, 10), 0, true, 0x91},
        {"1 key of 300", {300}, 0, false, 0x04},
        {"16 keys of 20", std::vector<std::uint32_t>(16, 20), 0, false, 0x04},
        {"160 keys, one of 200", one_long, 0, false, 0x51},
        {"1000 keys of 20", std::vector<std::uint32_t>(1000, 20), 0, false, 0x12},
        {"1000 keys of 20, per-key bytes", std::vector<std::uint32_t>(1000, 20), 0, true, 0x92},
        {"16 keys totalling 255", [] { std::vector<std::uint32_t> v(16, 15); v[0] = 30; return v; }(), 0, false, 0x11},
        {"no keys", {}, 0, false, 0x11},
        {"no keys, per-key bytes", {}, 0, true, 0x91},
        {"wide total, small blocks", std::vector<std::uint32_t>(100, 10), std::uint64_t{1} << 32, false, 0x31},
        {"wide total, flat", {0xffffffffu, 1}, 0, false, 0x08},
        {"wide total, flat, per-key bytes", {0xffffffffu, 1}, 0, true, 0x88},
    };
    for (const auto& c : cases) {
        std::uint64_t total = c.total;
        // A set total may exceed the lengths' sum, as in the wide block case where 100 keys of 10
        // are given a total of 2^32.
        if (total == 0)
            for (auto l : c.lengths) total += l;
        EXPECT_EQ(arena::tag_for(c.lengths, total, c.per_key), c.tag) << c.name;
    }
}

TEST(ArenaBuild, WideFlatPrefix) {
    // Flat offsets become 8 bytes wide once the key bytes reach 4 GiB.
    const std::vector<std::uint32_t> lengths = {0xffffffffu, 1};
    const auto p = StringArena::prefix_for_lengths(lengths, std::nullopt);
    EXPECT_EQ(p.tag, 0x08);
    EXPECT_EQ(p.data_len, std::uint64_t{1} << 32);
    // Count 3, tag 0x08, then three 8-byte offsets 0, 0xffffffff and 2^32: the second key ends one
    // past the 32-bit range.
    EXPECT_EQ(p.prefix, cat({le64(3), {0x08}, le64(0), le64(0xffffffffu), le64(std::uint64_t{1} << 32)}));
    EXPECT_TRUE(p.overflow.empty());
    // span_at reads key 1 from the prefix alone, as 0xffffffff to 2^32 relative to the key data.
    EXPECT_EQ(StringArena::span_at(p.prefix, p.overflow, p.tag, 1),
              std::optional<arena::Span>(arena::Span{0xffffffffu, std::uint64_t{1} << 32}));
}

TEST(ArenaBuild, SixteenKeyOverflowBlock) {
    // Blocks of 10-byte keys but one totalling 256 bytes: 16-key blocks still
    // win, and that block keeps its offsets in the overflow table.
    std::vector<std::string> keys(160, std::string(10, 'k'));
    keys[3] = std::string(106, 'L');  // block 0: 15 * 10 + 106 = 256
    auto a = assemble(keys);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->tag(), 0x51);
    const Bytes b = bytes_of(*a);
    // Block 0: base 0, rel[0] = 0xff, entry number 0, the rest zero.
    EXPECT_EQ(Bytes(b.begin() + 9, b.begin() + 9 + 4), Bytes(4, 0));
    EXPECT_EQ(b[13], 0xff);
    // The 4-byte overflow entry number sits right after the 0xff marker at 13.
    EXPECT_EQ(blob::get_u32(b.data() + 14), 0u);
    EXPECT_EQ(Bytes(b.begin() + 18, b.begin() + 30), Bytes(12, 0));
    // Block 1's base is block 0's total.
    EXPECT_EQ(blob::get_u32(b.data() + 30), 256u);
    // One overflow entry of 17 four-byte offsets, then its length.
    const std::uint64_t v = blob::get_u64(b.data() + b.size() - 8);
    EXPECT_EQ(v, 17u * 4);
    // The entry sits just before the trailer. Its offsets count from the block base: 0, 10, 20,
    // 30, then 30 + 106 = 136 and 146, ending at 256.
    const std::uint8_t* entry = b.data() + b.size() - 8 - v;
    const std::uint32_t want[] = {0, 10, 20, 30, 136, 146};
    for (std::size_t j = 0; j < std::size(want); ++j) EXPECT_EQ(blob::get_u32(entry + 4 * j), want[j]);
    EXPECT_EQ(blob::get_u32(entry + 4 * 16), 256u);
    expect_entries(*a, keys);

    // One byte less stays an ordinary block (and no other block overflows).
    keys[3] = std::string(105, 'L');
    auto ordinary = assemble(keys);
    ASSERT_TRUE(ordinary.has_value());
    EXPECT_EQ(ordinary->tag(), 0x11);
    // rel[16] holds block 0's total, 15 * 10 + 105 = 255, the largest a one-byte offset holds.
    EXPECT_EQ(bytes_of(*ordinary)[13 + 16], 255);  // rel[16]
    expect_entries(*ordinary, keys);
}

TEST(ArenaBuild, TwoFiftySixKeyBlockBoundary) {
    for (const std::uint32_t block_total : {65535u, 65536u}) {
        std::vector<std::string> keys(1024, std::string(20, 'k'));
        // Key 255 is the last of block 0 (keys 0 to 255), sized so the block totals block_total:
        // 255 * 20 + (block_total - 5100).
        keys[255] = std::string(block_total - 255 * 20, 'L');
        auto a = assemble(keys);
        ASSERT_TRUE(a.has_value());
        // Two-byte relative offsets hold at most 65535. One byte more turns block 0 into an
        // overflow block with 0xffff in its first slot.
        const bool overflows = block_total > 65535;
        EXPECT_EQ(a->tag(), overflows ? 0x52 : 0x12) << block_total;
        const Bytes b = bytes_of(*a);
        const std::uint16_t rel0 = blob::get_u16(b.data() + 13);
        EXPECT_EQ(rel0, overflows ? 0xffff : 0);
        if (!overflows) {
            // rel[256], at 13 + 2 * 256, is block 0's end, exactly 65535.
            EXPECT_EQ(blob::get_u16(b.data() + 13 + 2 * 256), 65535);
        }
        expect_entries(*a, keys);
    }
}

TEST(ArenaBuild, AssembleRefusesBrokenPromises) {
    const std::vector<std::string> three = {"x", "yy", "zzz"};
    const Bytes two_marks = {1, 2};
    // Each refusal breaks one promise: the source ends before the count n, the source still yields
    // a key after n keys, or there are fewer per-key bytes than keys. The last line shows the same
    // keys pass when the promises hold.
    EXPECT_FALSE(assemble({"x", "yy"}, std::nullopt, std::nullopt, 3).has_value());
    EXPECT_FALSE(assemble({"x", "yy", "zzz", "w"}, std::nullopt, std::nullopt, 3).has_value());
    EXPECT_FALSE(assemble(three, two_marks).has_value());
    EXPECT_TRUE(assemble(three).has_value());
}

TEST(ArenaBuild, EstimateDoesNotChangeTheResult) {
    std::mt19937_64 rng(7);
    // From all-empty keys to keys of up to 400 bytes, the estimate is tried from 0 to the largest
    // 64-bit value, and the bytes must match the exact-total build each time.
    for (const std::size_t max_len : {0, 5, 40, 400}) {
        const auto keys = random_keys(rng, 300, max_len);
        std::uint64_t total = 0;
        for (const auto& k : keys) total += k.size();
        const auto exact = assemble(keys, std::nullopt, total);
        ASSERT_TRUE(exact.has_value());
        for (const std::uint64_t estimate : {std::uint64_t{0}, total / 2, std::uint64_t{1} << 30,
                                             std::numeric_limits<std::uint64_t>::max()}) {
            const auto other = assemble(keys, std::nullopt, estimate);
            ASSERT_TRUE(other.has_value());
            EXPECT_EQ(bytes_of(*other), bytes_of(*exact)) << max_len << " " << estimate;
        }
    }
}

TEST(ArenaBuild, BuildExactMarksOnlyAnEmptyList) {
    // build_exact keeps the given order, here unsorted. Marking is accepted for an empty list
    // (EmptyArenas) but throws InternalFailure once there is a key.
    const auto a = StringArena::build_exact({"b", "a"}, false);
    expect_entries(a, {"b", "a"});
    EXPECT_THROW((void)StringArena::build_exact({"b"}, true), InternalFailure);
}

// Random key sets over every encoding the builders choose: the arena reads
// back, the streamed prefix reproduces it, and span_at agrees with the loader.
TEST(ArenaBuild, RandomSetsRoundTripAndPrefixAgrees) {
    std::mt19937_64 rng(99);
    struct Shape {
        std::size_t n, max_len;
        bool huge_key;  // one key of 70,000 bytes: a 256-key overflow block
    };
    // Shapes run from single keys and partial blocks (17, 33) to sets large enough for 256-key
    // blocks; the 70,000-byte key is more than the 65535 a two-byte offset holds.
    const Shape shapes[] = {{1, 0, false},    {1, 3, false},     {17, 2, false},   {33, 40, false},
                            {300, 8, false},  {700, 60, true},   {2000, 300, true}, {600, 25, false},
                            {1000, 38, false}};
    std::set<std::uint8_t> tags_seen;
    for (const auto& s : shapes) {
        for (const bool marked : {false, true}) {
            auto keys = random_keys(rng, s.n, s.max_len);
            if (s.huge_key) keys[s.n / 2] = std::string(70000, 'q');
            Bytes marks(keys.size());
            for (auto& m : marks) m = static_cast<std::uint8_t>(rng());
            // Random marks would show any shift between keys and their per-key bytes in
            // expect_entries.
            const PerKey per_key = marked ? PerKey(marks) : std::nullopt;
            auto a = assemble(keys, per_key);
            ASSERT_TRUE(a.has_value());
            tags_seen.insert(a->tag());
            expect_entries(*a, keys, marked ? &marks : nullptr);

            const auto p = StringArena::prefix_for_lengths(lengths_of(keys), per_key);
            EXPECT_EQ(p.tag, a->tag());
            // prefix_for_lengths sees only lengths, so its prefix, then the key bytes, then its
            // overflow table must equal the assembled arena byte for byte.
            Bytes joined = p.prefix;
            for (const auto& k : keys) joined.insert(joined.end(), k.begin(), k.end());
            joined.insert(joined.end(), p.overflow.begin(), p.overflow.end());
            EXPECT_EQ(joined, bytes_of(*a));
            Bytes untagged = p.prefix;
            untagged[8] = 0;  // span_at goes by the tag it is given
            for (std::size_t i = 0; i < keys.size(); ++i) {
                // span_at gives spans relative to the key data and locate gives positions in the
                // arena, hence the data_start shift.
                const auto span = StringArena::span_at(untagged, p.overflow, p.tag, i);
                const auto where = a->locate(i);
                ASSERT_TRUE(span && where);
                EXPECT_EQ(span->start + a->data_start(), where->start);
                EXPECT_EQ(span->end + a->data_start(), where->end);
            }
        }
    }
    // The builders must produce each of these: flat and 16- and 256-key blocks, marked or not,
    // both block sizes with overflow, and marked overflow of 256-key blocks.
    for (const int tag : {0x04, 0x84, 0x11, 0x91, 0x12, 0x92, 0x51, 0x52, 0xd2}) EXPECT_TRUE(tags_seen.count(tag)) << tag;
}

// The loader accepts every valid tag, whatever the builders would choose.
TEST(ArenaLoad, EveryValidEncodingReadsBack) {
    std::mt19937_64 rng(5);
    // 530 keys leave a partial last block both for 16-key blocks (33 full) and for 256-key blocks
    // (2 full).
    const auto keys = random_keys(rng, 530, 12);
    Bytes marks(keys.size());
    for (auto& m : marks) m = static_cast<std::uint8_t>(rng());
    for (int tag = 0; tag < 256; ++tag) {
        if (!arena::valid_tag(static_cast<std::uint8_t>(tag))) continue;
        // PER_KEY is the tag bit for per-key bytes; marked tags get the random marks and the
        // others none.
        const bool marked = tag & arena::PER_KEY;
        const Bytes b = craft(static_cast<std::uint8_t>(tag), keys, marked ? PerKey(marks) : std::nullopt);
        auto a = load(b);
        ASSERT_TRUE(a.ok()) << tag << ": " << a.error().text();
        expect_entries(*a, keys, marked ? &marks : nullptr);
    }
    std::vector<int> valid;
    for (int tag = 0; tag < 256; ++tag)
        if (arena::valid_tag(static_cast<std::uint8_t>(tag))) valid.push_back(tag);
    // Four flat tags (4- or 8-byte offsets, marked or not) and sixteen block tags (16 or 256 keys,
    // with or without 0x20, overflow and marks).
    EXPECT_EQ(valid.size(), 4u + 16u);
}

TEST(ArenaLoad, RefusalsInOrder) {
    // Built once in a static and copied out: the 33-byte arena of ThreeKeys, whose block table
    // ends at 30.
    const Bytes three = *[] {
        static Bytes b = bytes_of(*assemble({"a", "bc", ""}));
        return &b;
    }();
    Bytes flat = craft(0x04, {"ab", "c"});  // count 3, offsets 0 2 3 at 9, 13, 17, data at 21
    auto with_flat = [&](std::size_t at, std::uint32_t v) {
        Bytes b = flat;
        blob::put_u32(b.data() + at, v);
        return b;
    };
    // Key 0 at 200 bytes overflows block 0 only (200 + 150 = 350), so ov has a one-entry overflow
    // table.
    std::vector<std::string> ov_keys(160, std::string(10, 'k'));
    ov_keys[0] = std::string(200, 'L');
    const Bytes ov = bytes_of(*assemble(ov_keys));  // tag 0x51, one overflow entry of 68 bytes
    ASSERT_EQ(ov[8], 0x51);
    auto with_trailer = [&](std::uint64_t v) {
        Bytes b = ov;
        blob::put_u64(b.data() + b.size() - 8, v);
        return b;
    };
    // The bytes between the 219-byte header and table (10 blocks of 21) and the 8-byte trailer:
    // 1790 key bytes plus the 68-byte entry.
    const std::uint64_t ov_space = ov.size() - 8 - (9 + 10 * 21);  // key bytes plus the table
    auto with_entry_number = [&](std::uint32_t e) {
        Bytes b = ov;
        // Byte 14 holds block 0's overflow entry number, after its 4-byte base and the 0xff
        // marker.
        blob::put_u32(b.data() + 14, e);
        return b;
    };

    // Worked sizes for the cases: (2^64 - 1) / 8 eight-byte offsets make a table of 2^64 - 8
    // bytes, and the 9-byte header carries it past 64 bits. The flat table needs 21 bytes and the
    // block table 30, one more than each truncation keeps. 0x51 with no keys leaves 3 bytes, too
    // few for the trailer. A trailer of 136 still fits the space but takes bytes from the keys, so
    // the offsets no longer span them.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // Listed in the order of the loader's checks: "count 0 before a bad tag" shows the count is
    // judged first, and a buffer ending before the tag reads as an unknown encoding.
    const Case cases[] = {
        {"empty", {}, "arena: unexpected end of buffer"},
        {"7 bytes", Bytes(7, 1), "arena: unexpected end of buffer"},
        {"count 0", le64(0), "arena: zero offsets (need at least 1)"},
        {"count 0 before a bad tag", cat({le64(0), {0xff}}), "arena: zero offsets (need at least 1)"},
        {"8 bytes, no tag", le64(1), "arena: unknown offset encoding"},
        {"tag 0", cat({le64(1), {0x00}}), "arena: unknown offset encoding"},
        {"flat with 0x20", cat({le64(1), {0x24}, Bytes(4, 0)}), "arena: unknown offset encoding"},
        {"flat with 0x40", cat({le64(1), {0x48}, Bytes(8, 0)}), "arena: unknown offset encoding"},
        {"encoding 0x13", cat({le64(1), {0x13}}), "arena: unknown offset encoding"},
        {"encoding 0x05", cat({le64(1), {0x05}}), "arena: unknown offset encoding"},
        {"flat table past 64 bits", cat({le64(std::uint64_t{1} << 62), {0x08}}), "arena: offset table too large"},
        {"largest count, flat", cat({le64(~std::uint64_t{0}), {0x04}}), "arena: offset table too large"},
        {"largest count, blocks", cat({le64(~std::uint64_t{0}), {0xb2}}), "arena: offset table too large"},
        {"table plus header past 64 bits", cat({le64((~std::uint64_t{0}) / 8), {0x08}}),
         "arena: offset table too large"},
        {"truncated flat table", Bytes(flat.begin(), flat.begin() + 20), "arena: truncated offset table"},
        {"truncated block table", Bytes(three.begin(), three.begin() + 29), "arena: truncated offset table"},
        {"no room for the trailer", cat({le64(1), {0x51}, {0, 0, 0}}), "arena: truncated overflow table"},
        {"trailer one byte too large", with_trailer(ov_space + 1), "arena: overflow table does not fit"},
        {"trailer not whole entries", with_trailer(68 + 4), "arena: overflow table does not fit"},
        {"no keys, one byte of data", cat({le64(1), {0x11}, {'x'}}), "arena: offsets do not span the data"},
        {"first offset decreasing", with_flat(9, 5), "arena: unreadable first offset"},
        {"first block's entry missing", with_entry_number(1), "arena: unreadable first offset"},
        {"last offset decreasing", with_flat(17, 1), "arena: unreadable last offset"},
        {"first offset not zero", with_flat(9, 1), "arena: offsets do not span the data"},
        {"last offset one short", with_flat(17, 2), "arena: offsets do not span the data"},
        {"last offset one long", with_flat(17, 4), "arena: offsets do not span the data"},
        {"extra data byte", cat({three, {'x'}}), "arena: offsets do not span the data"},
        {"trailer claiming two entries", with_trailer(2 * 68), "arena: offsets do not span the data"},
    };
    for (const auto& c : cases) {
        auto a = load(c.bytes);
        ASSERT_FALSE(a.ok()) << c.name;
        EXPECT_TRUE(a.error().is_format()) << c.name;
        // Each refusal is a format error whose text is the message after the "format error: "
        // prefix.
        EXPECT_EQ(a.error().text(), std::string("format error: ") + c.message) << c.name;
    }
    // The untouched originals load.
    EXPECT_TRUE(load(flat).ok());
    EXPECT_TRUE(load(ov).ok());
    EXPECT_TRUE(load(three).ok());
}

// Every prefix of a valid arena, and bytes flipped at random, load or are
// refused; whatever loads reads only inside its bytes (checked under ASan).
TEST(ArenaLoad, HostileBytesNeverReadOutside) {
    std::mt19937_64 rng(3);
    std::vector<Bytes> seeds;
    seeds.push_back(bytes_of(*assemble({"a", "bc", ""})));
    seeds.push_back(bytes_of(*assemble(random_keys(rng, 40, 30))));  // flat
    std::vector<std::string> ov_keys(40, std::string(10, 'k'));
    ov_keys[20] = std::string(300, 'L');
    const Bytes marks(40, 7);
    seeds.push_back(bytes_of(*assemble(ov_keys, marks)));  // overflow blocks with per-key bytes
    // craft adds encodings left out above: marked overflow 256-key blocks with 0x20 set, and
    // marked 8-byte flat offsets.
    seeds.push_back(craft(0xf2, random_keys(rng, 300, 4)));
    seeds.push_back(craft(0x88, random_keys(rng, 20, 4), marks));
    auto read_all = [](const StringArena& a) {
        std::size_t sum = 0;
        // Goes one index past len to probe the end, and stops at 100000 because a corrupted count
        // can be huge. Summing makes every handed-out byte be read.
        for (std::uint64_t i = 0; i <= a.len() && i < 100000; ++i) {
            if (auto e = a.entry(i)) {
                for (char c : *e) sum += static_cast<unsigned char>(c);
            }
            if (auto p = a.per_key_byte(i)) sum += *p;
            a.prefetch(i);
        }
        return sum;
    };
    for (const auto& seed : seeds) {
        // Each strict prefix, from empty to one byte short, must either be refused or load into an
        // arena that reads only within its bytes.
        for (std::size_t len = 0; len < seed.size(); ++len) {
            auto a = load(Bytes(seed.begin(), seed.begin() + len));
            if (a.ok()) read_all(*a);
        }
        for (int round = 0; round < 300; ++round) {
            Bytes b = seed;
            const int flips = 1 + static_cast<int>(rng() % 4);
            // One to four bytes get random values at random positions, and a position may repeat.
            for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
            auto a = load(b);
            if (!a.ok()) continue;
            read_all(*a);
            // Any span that locate still returns must lie within the key data.
            for (std::uint64_t i = 0; i < a->len(); ++i) {
                if (auto where = a->locate(i)) {
                    EXPECT_LE(where->start, where->end);
                    EXPECT_LE(where->end, a->data_end());
                    EXPECT_GE(where->start, a->data_start());
                }
            }
        }
    }
}

TEST(ArenaLoad, CorruptMiddleOffsetGivesAnAbsentEntry) {
    Bytes b = craft(0x04, {"ab", "cd", "ef", "gh"});
    blob::put_u32(b.data() + 9 + 2 * 4, 0xffff);  // o[2]: past the data, and o[3] < o[2]
    auto a = load(b);
    ASSERT_TRUE(a.ok());  // only the first and last spans are checked at load
    EXPECT_EQ(a->entry(0), std::optional<std::string_view>("ab"));
    // Entry 1 runs from 2 to 0xffff, past the 8 data bytes, and entry 2 runs from 0xffff down to
    // 6. Both read as absent while their neighbours still read back.
    EXPECT_FALSE(a->entry(1).has_value());
    EXPECT_FALSE(a->entry(2).has_value());
    EXPECT_EQ(a->entry(3), std::optional<std::string_view>("gh"));

    // A middle offset that runs past the key bytes into the overflow table
    // (still inside the arena) gives no entry: only key bytes are handed out.
    std::vector<std::string> keys(160, std::string(10, 'k'));
    keys[0] = std::string(200, 'L');
    Bytes ov = bytes_of(*assemble(keys));
    ASSERT_EQ(ov[8], 0x51);
    const std::size_t rel = 9 + 9 * 21 + 4;  // block 9 (keys 144..159): base 1630 of 1790 key bytes
    // rel[4] is where key 147 ends, 4 * 10 = 40 from the block base.
    ASSERT_EQ(ov[rel + 4], 40);
    ov[rel + 4] = 200;  // key 147 would end at 1830, inside the overflow table
    auto o = load(ov);
    ASSERT_TRUE(o.ok());
    // 1830 lies inside the arena, so key 147 is absent because it leaves the key bytes, not
    // because it runs off the buffer.
    ASSERT_LT(o->data_start() + 1830, o->byte_len());
    // Key 146 ends at rel[3], untouched, so it still reads back.
    EXPECT_EQ(o->entry(146), std::optional<std::string_view>(keys[146]));
    EXPECT_FALSE(o->entry(147).has_value());
    EXPECT_FALSE(o->locate(147).has_value());
    EXPECT_EQ(o->entry(159), std::optional<std::string_view>(keys[159]));
}

TEST(ArenaReads, ReadOffsetAndOverflowSpan) {
    const Bytes b = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Offsets are little-endian: four bytes from index 1 read as 0x05040302.
    EXPECT_EQ(arena::read_offset(b, 1, 4).value(), 0x05040302u);
    EXPECT_EQ(arena::read_offset(b, 1, 8).value(), 0x0908070605040302u);
    struct Case {
        std::uint64_t pos;
        unsigned width;
        const char* message;
    };
    // Eight bytes from 2 or four from 9 run off the 9-byte buffer. A position near 2^64 overflows
    // when the width is added and gets its own message.
    const Case cases[] = {
        {2, 8, "format error: arena: unexpected end of buffer"},
        {9, 4, "format error: arena: unexpected end of buffer"},
        {~std::uint64_t{0} - 2, 4, "format error: arena: offset overflow"},
    };
    for (const auto& c : cases) {
        auto r = arena::read_offset(b, c.pos, c.width);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.message);
    }

    // Two entries of K = 1 (two offsets each): {0, 5} and {5, 3}.
    Bytes t4(16), t8(32);
    const std::uint64_t offs[] = {0, 5, 5, 3};
    for (int i = 0; i < 4; ++i) {
        blob::put_u32(t4.data() + 4 * i, static_cast<std::uint32_t>(offs[i]));
        blob::put_u64(t8.data() + 8 * i, offs[i]);
    }
    // Entry 0 spans 0 to 5, shifted by the base 100.
    EXPECT_EQ(arena::overflow_span4(t4, 0, 1, 0, 100), std::optional<arena::Span>(arena::Span{100, 105}));
    EXPECT_EQ(arena::overflow_span8(t8, 0, 1, 0, 100), std::optional<arena::Span>(arena::Span{100, 105}));
    EXPECT_FALSE(arena::overflow_span4(t4, 1, 1, 0, 0).has_value());  // decreasing
    EXPECT_FALSE(arena::overflow_span8(t8, 1, 1, 0, 0).has_value());
    EXPECT_FALSE(arena::overflow_span4(t4, 2, 1, 0, 0).has_value());  // past the table
    EXPECT_FALSE(arena::overflow_span8(t8, ~std::uint64_t{0}, 1, 0, 0).has_value());
    EXPECT_FALSE(arena::overflow_span8(t8, 0, 1, 0, ~std::uint64_t{0} - 2).has_value());  // base + 5 overflows
}

TEST(ArenaReads, SpanAtIgnoresAShortOverflowTable) {
    std::vector<std::string> keys(10, "k");
    keys[1] = std::string(300, 'L');
    // The flat encoding has no overflow table, so an empty one is enough for span_at.
    const auto p = StringArena::prefix_for_lengths(lengths_of(keys), std::nullopt);
    ASSERT_EQ(p.tag, 0x04);
    EXPECT_EQ(StringArena::span_at(p.prefix, {}, p.tag, 1), std::optional<arena::Span>(arena::Span{1, 301}));

    keys.assign(160, std::string(10, 'k'));
    keys[0] = std::string(200, 'L');
    const auto q = StringArena::prefix_for_lengths(lengths_of(keys), std::nullopt);
    ASSERT_EQ(q.tag, 0x51);
    EXPECT_TRUE(StringArena::span_at(q.prefix, q.overflow, q.tag, 0).has_value());
    // Seven bytes cannot even hold the trailer, so overflow block 0 gets no span. Key 16, in an
    // ordinary block, is still read from the prefix alone.
    const Bytes short_table(q.overflow.begin(), q.overflow.begin() + 7);
    EXPECT_FALSE(StringArena::span_at(q.prefix, short_table, q.tag, 0).has_value());
    EXPECT_TRUE(StringArena::span_at(q.prefix, short_table, q.tag, 16).has_value());  // an ordinary block
    EXPECT_FALSE(StringArena::span_at(q.prefix, q.overflow, 0x13, 0).has_value());     // not a tag
}

TEST(ArenaBuild, MoveData) {
    Bytes v = {9, 9, 1, 2, 3};
    // Copies the 3 bytes at 2 to position 4, growing v to 4 + 3 bytes. The bytes before 4 keep
    // their old values.
    arena::move_data(v, 2, 3, 4);
    EXPECT_EQ(v, (Bytes{9, 9, 1, 2, 1, 2, 3}));
    // Moving down to position 1 leaves v at 1 + 3 bytes, dropping the rest.
    arena::move_data(v, 4, 3, 1);
    EXPECT_EQ(v, (Bytes{9, 1, 2, 3}));
}

}  // namespace
}  // namespace quembrel
