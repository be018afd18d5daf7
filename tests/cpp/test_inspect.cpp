// Header inspection: crafted headers at the edges of every rule, and real
// blobs of every kind whose facts must agree with the loaded index.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/inspect.hpp"
#include "dict/dict_index.hpp"
#include "hashing/closed_hash.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "overlay/overlay.hpp"
#include "overlay/overlay_bases.hpp"
#include "storage/blob.hpp"
#include "string_index/string_index.hpp"
#include "temp_dir.hpp"

using namespace quembrel;
using inspect::BlobInfo;
using inspect::BlobKind;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds a zero-filled buffer of len bytes that begins with the magic, so every header field a
// test leaves alone reads as zero.
Bytes blob_of(std::string_view magic, std::size_t len) {
    Bytes b(len, 0);
    std::copy(magic.begin(), magic.end(), b.begin());
    return b;
}
// Each helper writes a little-endian field at a byte offset through the blob helpers, so tests can
// poke single header fields.
void put64(Bytes& b, std::size_t at, std::uint64_t v) { blob::put_u64(b.data() + at, v); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) { blob::put_u32(b.data() + at, v); }

// Parses the bytes as one whole window over an in-memory source, passing false as the second
// argument unchanged.
Result<BlobInfo> parse_bytes(const Bytes& b) {
    const inspect::SliceSource source(b);
    return inspect::parse(inspect::Window::whole(source), false);
}

// The error text of a parse that must fail.
std::string error_of(const Bytes& b) {
    Result<BlobInfo> r = parse_bytes(b);
    // Any blob that unexpectedly parses shows up as "(parsed)" in the failed expectation instead
    // of an error text.
    return r.ok() ? "(parsed)" : r.error().text();
}

std::string fmt(const char* m) { return std::string("format error: ") + m; }

// Lays out an OVL2 blob. The 49-byte header holds the base tag at byte 4 and then u64 fields at 5,
// 13, 21 and 29: the base length, the addition count, the length of the added bytes and the number
// of tombstone words. The base, the added bytes and the tombstone words follow in that order.
Bytes overlay_v2(std::uint8_t tag, const Bytes& base, std::uint64_t additions, const Bytes& added,
                 const std::vector<std::uint64_t>& tombstones) {
    Bytes b = blob_of("OVL2", 49);
    b[4] = tag;
    put64(b, 5, base.size());
    put64(b, 13, additions);
    put64(b, 21, added.size());
    put64(b, 29, tombstones.size());
    b.insert(b.end(), base.begin(), base.end());
    b.insert(b.end(), added.begin(), added.end());
    for (std::uint64_t w : tombstones) blob::push_u64(b, w);
    return b;
}

// A bare 36-byte BMP8 header whose key count sits at byte 4. The overlay tests use it as a base of
// n keys.
Bytes bmp8(std::uint64_t n) {
    Bytes b = blob_of("BMP8", 36);
    put64(b, 4, n);
    return b;
}

// Reports 0 when the index holds no perfect hash function, which matches how the inspector reports
// mph_bytes for such a blob.
std::uint64_t cl_mph_len(const PerfectHashIndex& ph) { return ph.mphf() ? ph.mphf()->byte_len() : 0; }

}  // namespace

TEST(Inspect, RefusalsAndTruncation) {
    const std::string truncated = fmt(inspect::TRUNCATED);
    // Declares one side entry (the count at byte 20) after a 36-byte header. The entry takes 20
    // bytes, and 5 extra bytes come after it. This blob must still parse, while bcl2_short, one
    // byte short of the entry, must be refused.
    Bytes bcl2_trailing = blob_of("BCL2", 36 + 20 + 5);
    put32(bcl2_trailing, 20, 1);
    Bytes bcl2_short = blob_of("BCL2", 36 + 19);
    put32(bcl2_short, 20, 1);
    // A BIX4 blob of version 3 holding only 15 bytes, too few for the footer that is read back
    // from the end.
    Bytes bix4_short = blob_of("BIX4", 15);
    put64(bix4_short, 4, 3);
    // A slot count of 2^61 makes the slot array far larger than 64 bytes, and the parser must
    // report this as truncation.
    Bytes bda1_slots = blob_of("BDA1", 64);
    put64(bda1_slots, 20, std::uint64_t{1} << 61);
    // Two additions declared with only 7 added bytes must be found inconsistent. A stray byte
    // after the single tombstone word must make the tombstones disagree with the blob.
    Bytes ovl2_short_adds = overlay_v2(4, {}, 2, Bytes(7), {});
    Bytes ovl2_tombs = overlay_v2(4, {}, 0, {}, {1});
    ovl2_tombs.push_back(0);
    // Among the cases, an overlay whose base is itself an overlay is refused. So is a base of 1
    // key with 0b111 retiring 3 ids, which is inconsistent.
    const std::pair<Bytes, std::string> cases[] = {
        {{}, fmt(inspect::SHORTER_THAN_MAGIC)},
        {blob_of("BMP", 3), fmt(inspect::SHORTER_THAN_MAGIC)},
        {blob_of("BMP1", 4), fmt(inspect::OLD_PERFECT_HASH)},
        {blob_of("BMP7", 100), fmt(inspect::OLD_PERFECT_HASH)},
        {blob_of("BCH3", 4), fmt(inspect::OLD_COMPACT_HASH)},
        {blob_of("BCL1", 4), fmt(inspect::OLD_CLOSED_HASH)},
        {blob_of("BMP9", 40), fmt(inspect::UNKNOWN_MAGIC)},
        {blob_of("BDX5", 80), fmt(inspect::UNKNOWN_MAGIC)},
        {blob_of("OVL3", 80), fmt(inspect::UNKNOWN_MAGIC)},
        {blob_of("BMP8", 35), truncated},
        {blob_of("BCH8", 39), truncated},
        {blob_of("BHD1", 47), truncated},
        {blob_of("MPH3", 15), truncated},
        {bcl2_short, truncated},
        {bix4_short, truncated},
        {bda1_slots, truncated},
        {blob_of("OVL2", 48), truncated},
        {blob_of("OVL1", 20), truncated},
        {ovl2_short_adds, fmt(inspect::INCONSISTENT)},
        {ovl2_tombs, fmt(inspect::TOMBSTONES_DISAGREE)},
        {overlay_v2(2, overlay_v2(2, bmp8(1), 0, {}, {}), 0, {}, {}), fmt(inspect::NESTED_OVERLAY)},
        {overlay_v2(2, bmp8(1), 0, {}, {0b111}), fmt(inspect::INCONSISTENT)},
    };
    for (const auto& [bytes, text] : cases) {
        // Each case is labelled by at most its first four bytes, so the empty and 3-byte blobs do
        // not read past their end.
        const std::string magic(bytes.begin(), bytes.begin() + std::min<std::size_t>(4, bytes.size()));
        EXPECT_EQ(error_of(bytes), text) << magic << " of " << bytes.size() << " bytes";
    }
    Result<BlobInfo> trailing = parse_bytes(bcl2_trailing);
    ASSERT_TRUE(trailing.ok());
    // The trailing 5 bytes are tolerated, and the one declared entry is still counted.
    EXPECT_EQ(trailing.value().side_entries, 1u);
}

TEST(Inspect, FooterAndMphFacts) {
    // Version 2 keeps its key count 16 bytes before the end, while version 3 keeps it 20 bytes
    // before the end. The v3 copy still holds 77 at the v2 spot, so reading 99 shows each version
    // reads its own place.
    Bytes v2 = blob_of("BIX4", 40);
    put64(v2, 4, 2);
    put64(v2, 40 - 16, 77);
    Bytes v3 = v2;
    put64(v3, 4, 3);
    put64(v3, 40 - 20, 99);
    EXPECT_EQ(parse_bytes(v2).value().keys, 77u);
    EXPECT_EQ(parse_bytes(v3).value().keys, 99u);
    // An MPH3 key count sits at byte 8. The whole 16 bytes count as MPH bytes, and no arena is
    // reported.
    Bytes mph = blob_of("MPH3", 16);
    put64(mph, 8, 5);
    const BlobInfo m = std::move(parse_bytes(mph).value());
    EXPECT_EQ(m.kind, BlobKind::Mphf);
    EXPECT_EQ(m.keys, 5u);
    EXPECT_EQ(m.mph_bytes, 16u);
    EXPECT_FALSE(m.arena_bytes.has_value());
}

// BDX3 with block 256, microblocks of 16 and 1,000 keys: 4 blocks and
// 3 x 16 + ceil(232 / 16) = 63 microblocks; at width 8 and anchors every 64
// values each block array takes 8 + 4 + 8 bytes and the microblock offsets
// 63 + 8, so the blob holds at least 72 + 111 bytes.
TEST(Inspect, DictionaryLayout) {
    // The header fields used here are the key count at byte 4, the block size at 12, four
    // single-byte parameters at 44 to 47 and the microblock size at 48.
    const auto dict = [](std::size_t len, std::uint32_t block, std::uint16_t micro) {
        Bytes b = blob_of("BDX3", len);
        put64(b, 4, 1000);
        put32(b, 12, block);
        b[44] = 8;
        b[45] = 8;
        b[46] = 6;
        b[47] = 8;
        blob::put_u16(b.data() + 48, micro);
        return b;
    };
    // 183 bytes is exactly the minimum derived above, and one byte fewer must be truncation.
    EXPECT_TRUE(parse_bytes(dict(183, 256, 16)).ok());
    EXPECT_EQ(error_of(dict(182, 256, 16)), fmt(inspect::TRUNCATED));
    // No microblock offsets for a size of 0 or not below the block.
    EXPECT_TRUE(parse_bytes(dict(112, 256, 0)).ok());
    EXPECT_TRUE(parse_bytes(dict(112, 256, 256)).ok());
    EXPECT_EQ(error_of(dict(111, 256, 256)), fmt(inspect::TRUNCATED));
    // Block 0: no blocks at all.
    EXPECT_TRUE(parse_bytes(dict(72, 0, 16)).ok());
    Bytes shift = dict(400, 256, 16);
    // Raising byte 46 to 32 grows the computed arrays beyond the 400 bytes present.
    shift[46] = 32;
    EXPECT_EQ(error_of(shift), fmt(inspect::TRUNCATED));
    Bytes huge = dict(400, 256, 16);
    // Fields at 16 and 24 set to all-ones and 1 give sizes that a 64-bit sum cannot hold. The
    // reported error must still be truncation.
    put64(huge, 16, ~std::uint64_t{0});
    put64(huge, 24, 1);
    EXPECT_EQ(error_of(huge), fmt(inspect::TRUNCATED));
    // A 48-byte all-zero BDX1 header parses, and its format is reported by its magic.
    Bytes old = blob_of("BDX1", 48);
    const BlobInfo bdx1 = std::move(parse_bytes(old).value());
    EXPECT_EQ(bdx1.kind, BlobKind::DictIndex);
    EXPECT_EQ(bdx1.format, "BDX1");
}

TEST(Inspect, OverlayCounts) {
    // Base of 10 keys, 3 additions, 2 retired ids: 11 live keys.
    const BlobInfo o = std::move(parse_bytes(overlay_v2(2, bmp8(10), 3, Bytes(12), {0b101})).value());
    EXPECT_EQ(o.keys, 11u);
    ASSERT_TRUE(o.overlay && o.overlay->base);
    EXPECT_EQ(o.overlay->retired, 2u);
    EXPECT_EQ(o.overlay->base->keys, 10u);
    // An unknown base tag: no base and no key count, the rest still counted.
    const BlobInfo t = std::move(parse_bytes(overlay_v2(4, bmp8(10), 1, Bytes(4), {0b1, 0b1})).value());
    EXPECT_FALSE(t.keys.has_value());
    EXPECT_EQ(t.overlay->base, nullptr);
    EXPECT_EQ(t.overlay->retired, 2u);
    EXPECT_EQ(t.overlay->additions, 1u);
    // OVL1: records of u32 length and bytes, then the tombstone count and words.
    Bytes v1 = blob_of("OVL1", 21);
    v1[4] = 2;
    const Bytes base = bmp8(4);
    put64(v1, 5, base.size());
    put64(v1, 13, 2);
    v1.insert(v1.end(), base.begin(), base.end());
    for (std::string_view k : {"xy", "z"}) {
        blob::push_u32(v1, static_cast<std::uint32_t>(k.size()));
        v1.insert(v1.end(), k.begin(), k.end());
    }
    blob::push_u64(v1, 1);
    blob::push_u64(v1, 0b1000);
    const BlobInfo one = std::move(parse_bytes(v1).value());
    // The 4 base keys plus the 2 records, less the one id set in 0b1000, give 4 + 2 - 1 = 5.
    EXPECT_EQ(one.keys, 5u);
    Bytes v1_bad = v1;
    // Raising the record count sends the record walk past the end of the blob.
    put64(v1_bad, 13, 1000);  // more records than the blob holds
    EXPECT_EQ(error_of(v1_bad), fmt(inspect::TRUNCATED));
}

// Real blobs: what the header says is what the loaded index says.
TEST(Inspect, RealBlobsOfEveryKind) {
    std::vector<std::string> keys;
    // Each key number is i * 7919 reduced mod 100003.
    for (int i = 0; i < 3000; ++i) keys.push_back("key-" + std::to_string(i * 7919 % 100003));
    const std::span<const std::string> all(keys);

    // For each index kind the counts read from the header must equal those the built index
    // reports.
    const PerfectHashIndex ph = std::move(PerfectHashIndex::build_with(keys, false).value());
    const Bytes ph_blob = ph.to_bytes().value();
    const BlobInfo p = std::move(parse_bytes(ph_blob).value());
    EXPECT_EQ(p.kind, BlobKind::PerfectHashIndex);
    EXPECT_EQ(p.keys, ph.len());
    EXPECT_EQ(p.mph_bytes, cl_mph_len(ph));
    EXPECT_EQ(p.arena_bytes, ph.arena_bytes().size());

    const CompactHashIndex ch = std::move(CompactHashIndex::build(all).value());
    const BlobInfo c = std::move(parse_bytes(ch.to_bytes()).value());
    EXPECT_EQ(c.keys, ch.key_count());
    EXPECT_EQ(c.fingerprint_bits, 8u);
    EXPECT_EQ(c.bytes, ch.serialized_len());

    const ClosedHashIndex cl = std::move(ClosedHashIndex::build(all).value());
    const BlobInfo l = std::move(parse_bytes(cl.to_bytes()).value());
    EXPECT_EQ(l.keys, cl.key_count());
    EXPECT_EQ(l.mph_bytes, cl.mph_byte_len());

    const DictIndex d = std::move(DictIndex::build_with_block(all, 32).value());
    const BlobInfo di = std::move(parse_bytes(d.to_blob().value()).value());
    EXPECT_EQ(di.keys, d.key_count());
    // The dictionary's arena bytes must equal the sum of all seven section sizes.
    const SectionBytes s = d.sections();
    EXPECT_EQ(di.arena_bytes, s.heads + s.restart_headers + s.restart_wide + s.restart_codes + s.entry_headers +
                                  s.entry_wide + s.entry_codes);

    const StringIndex si = std::move(StringIndex::build(std::vector<std::string>(keys)).value());
    const BlobInfo st = std::move(parse_bytes(si.to_bytes()).value());
    EXPECT_EQ(st.keys, si.len());
    // The magic-only description: no fields, the transducer takes the rest.
    const Bytes si_bytes = si.to_bytes();
    const auto view = string_index::BIX4.view(si_bytes);
    ASSERT_TRUE(view.has_value());
    // The BIX4 description declares no fields, so the only section is the transducer, which spans
    // every byte after the 4-byte magic.
    const auto sections = blob::sections_from_header(string_index::BIX4, *view, si_bytes.size());
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].first, "transducer");
    EXPECT_EQ(sections[0].second, si_bytes.size() - 4);

    // The overlay over a perfect hash index gets two additions and one removal. The header must
    // report 2 additions, 1 retired id and the base's own key count.
    overlay::Overlay<PerfectHashIndex> ov(std::make_shared<const PerfectHashIndex>(
        std::move(PerfectHashIndex::build_with(keys, false).value())));
    ASSERT_TRUE(ov.add("added-1").ok());
    ASSERT_TRUE(ov.add("added-2").ok());
    ov.remove(keys[0]);
    const Bytes ov_blob = ov.to_bytes().value();
    const BlobInfo o = std::move(parse_bytes(ov_blob).value());
    EXPECT_EQ(o.keys, ov.len());
    EXPECT_EQ(o.overlay->additions, 2u);
    EXPECT_EQ(o.overlay->retired, 1u);
    EXPECT_EQ(o.overlay->base->keys, ph.len());

    // Through a file, as the command reads it; a file shorter than the size
    // its source was told is the truncation error, not an I/O error.
    TempDir dir;
    const std::string path = dir.file("ov");
    // The same overlay is written to a file and read through inspect_file, and the counts must
    // agree with the in-memory parse.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(ov_blob.data()),
                                                static_cast<std::streamsize>(ov_blob.size()));
    const BlobInfo f = std::move(inspect::inspect_file(path).value());
    EXPECT_EQ(f.keys, o.keys);
    EXPECT_EQ(f.overlay->base->arena_bytes, o.overlay->base->arena_bytes);
    // The string index's footer lies past the real end.
    const std::string bix = dir.file("bix");
    const Bytes si_blob = si.to_bytes();
    std::ofstream(bix, std::ios::binary).write(reinterpret_cast<const char*>(si_blob.data()),
                                               static_cast<std::streamsize>(si_blob.size()));
    blob::UniqueFd fd(::open(bix.c_str(), O_RDONLY));
    // The source is told the file is 100 bytes longer than it is. The BIX4 footer, read from the
    // claimed end, therefore lies past the real end, and the failed read is reported as
    // truncation.
    const inspect::FileSource longer(fd.get(), si_blob.size() + 100);
    Result<BlobInfo> shrunk = inspect::parse(inspect::Window::whole(longer), false);
    ASSERT_FALSE(shrunk.ok());
    EXPECT_EQ(shrunk.error().text(), fmt(inspect::TRUNCATED));
}
