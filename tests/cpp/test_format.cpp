// Format descriptions: the header a description writes, the bounds-checked
// reads, header-only inspection, and every kind's byte breakdown against its
// real blob.
#include "storage/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hash_index_testing.hpp"
#include "hashing/closed_hash.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "mphf_test_models.hpp"
#include "storage/blob.hpp"

namespace quembrel::blob {
// Readable failures.
inline std::ostream& operator<<(std::ostream& os, const FieldValue& f) { return os << f.name << "=" << f.value; }
// gtest prints the values of a failed EXPECT_EQ through operator<<, so these overloads show a
// mismatched FieldValue as name=value and a SectionSize as name:bytes.
inline std::ostream& operator<<(std::ostream& os, const SectionSize& s) { return os << s.name << ":" << s.bytes; }
}  // namespace quembrel::blob

namespace {

using namespace quembrel;
using Bytes = std::vector<std::uint8_t>;
using blob::FieldValue;
using blob::Section;
using blob::SectionSize;

// A small format with every kind of field and section.
constexpr auto DEMO = blob::format("DEMO",
                                   {
                                       {"a", 4, 1},
                                       {"b", 5, 2},
                                       {"pad", 7, 1, blob::Field::Reserved},
                                       {"c", 8, 8},
                                       {"d", 16, 4},
                                   },
                                   {
                                       {"by_field", Section::Bytes, "d"},
                                       {"rest", Section::Rest},
                                       {"items", Section::Items, "a", 3},
                                       {"derived"},
                                   });
// The 4-byte magic fills offsets 0 to 3 and the last field, d, ends at 16 + 4 = 20, so checked_len
// is 20. A 4-byte header checksum follows, which gives header_len 24.
static_assert(DEMO.header_len() == 24 && DEMO.checked_len() == 20);
// section() gives the position in the section list: by_field is 0, rest is 1 and items is 2.
static_assert(DEMO.field("c").offset == 8 && DEMO.section("items") == 2);

// The same with a group of two fields repeated "a" times, at most 3.
constexpr auto GROUPED = DEMO.repeated("a", 3, {{"x", 0, 4}, {"y", 4, 2}});
// Each group is 6 bytes: x is 4 bytes at offset 0 and y is 2 bytes at offset 4. With a = 0 there
// are no groups, so the header is DEMO's 24 bytes.
static_assert(GROUPED.min_header_len() == 24);

TEST(FormatDescription, EncodesFieldsInOrderAndSeals) {
    // The buffer starts as 0xee, so the expected bytes show that encode overwrites everything it
    // owns, including the reserved pad at offset 7, which comes out 0.
    Bytes h(DEMO.header_len(), 0xee);
    DEMO.encode(h, {0x11, 0x2233, 0x0102030405060708ULL, 7});
    // Values are taken in field order a, b, c, d, and the reserved pad takes none. They are stored
    // little-endian: b = 0x2233 becomes 0x33 0x22 at offsets 5 and 6.
    const Bytes want_front = {'D', 'E', 'M', 'O', 0x11, 0x33, 0x22, 0x00, 8, 7, 6, 5, 4, 3, 2, 1, 7, 0, 0, 0};
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 20), want_front);
    EXPECT_EQ(blob::get_u32(h.data() + 20), blob::header_checksum(h.data(), 20));

    const auto v = DEMO.view(h);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->checksum_ok());
    EXPECT_EQ((*v)[DEMO.field("b")], 0x2233u);
    EXPECT_EQ((*v)[DEMO.field("c")], 0x0102030405060708ULL);
    EXPECT_EQ(v->len(), 24u);
    // Offset 9 lies inside c, so the header still parses but checksum_ok turns false. view itself
    // does not reject a bad checksum.
    h[9] ^= 1;
    EXPECT_FALSE(DEMO.view(h)->checksum_ok());
}

TEST(FormatDescription, ViewsNeedTheWholeHeader) {
    Bytes h(DEMO.header_len());
    DEMO.encode(h, {1, 2, 3, 4});
    // Every length from 0 to 23 falls short of the 24-byte header, and both view and header_fields
    // refuse each one.
    for (std::size_t len = 0; len < h.size(); ++len) {
        EXPECT_FALSE(DEMO.view(std::span(h.data(), len)).has_value()) << len;
        EXPECT_FALSE(blob::header_fields(DEMO, std::span(h.data(), len)).has_value()) << len;
    }
    EXPECT_TRUE(DEMO.view(h).has_value());
    EXPECT_TRUE(DEMO.has_magic(h));
    // has_magic needs only the 4 magic bytes, so 3 bytes fail while the full header passes.
    EXPECT_FALSE(DEMO.has_magic(std::span(h.data(), 3)));
}

TEST(FormatDescription, InspectionReadsEveryNamedField) {
    Bytes h(DEMO.header_len());
    DEMO.encode(h, {1, 2, 3, 4});
    // The result lists the named fields in offset order, leaves out the reserved pad, and ends
    // with the stored checksum under the name header_checksum.
    const auto fields = blob::header_fields(DEMO, h);
    ASSERT_TRUE(fields.has_value());
    const std::vector<FieldValue> want = {
        {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"header_checksum", blob::get_u32(h.data() + 20)}};
    EXPECT_EQ(*fields, want);
}

TEST(FormatDescription, SectionsFromTheHeaderAlone) {
    Bytes h(DEMO.header_len());
    // Here a = 5 gives five 3-byte items, and d = 100 sets the size of by_field.
    DEMO.encode(h, {5, 0, 0, 100});
    using Got = std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>>;
    // 24 header + 100 by field + 15 items: the rest of a 200-byte blob is 61.
    EXPECT_EQ(blob::sections_from_header(DEMO, *DEMO.view(h), 200),
              (Got{{"by_field", 100}, {"rest", std::nullopt}, {"items", 15}, {"derived", std::nullopt}}))
        << "a derived section leaves the rest unknown";

    // PLAIN's header is 4 bytes of magic + 8 for n + 4 for k + 4 for the checksum = 20 bytes. It
    // has no derived section, so rest can be worked out.
    constexpr auto PLAIN = blob::format("PLAN", {{"n", 4, 8}, {"k", 12, 4}},
                                        {{"head", Section::Bytes, "n"}, {"rest", Section::Rest},
                                         {"tail", Section::Items, "k", 12}});
    Bytes p(PLAIN.header_len());
    PLAIN.encode(p, {100, 2});
    // Rest is the blob length minus the header, head and tail: 200 - 20 - 100 - 2 * 12 = 56.
    EXPECT_EQ(blob::sections_from_header(PLAIN, *PLAIN.view(p), 200),
              (Got{{"head", 100}, {"rest", 200 - 20 - 100 - 24}, {"tail", 24}}));
    // With a 100-byte blob the fixed parts need 144 bytes, so rest is unknown, while head and tail
    // are still reported from the header.
    EXPECT_EQ(blob::sections_from_header(PLAIN, *PLAIN.view(p), 100),
              (Got{{"head", 100}, {"rest", std::nullopt}, {"tail", 24}}))
        << "no room left for the rest";
    // n = 2^64 - 1 makes header + head + tail wrap around, so rest is reported as unknown rather
    // than taken from the wrapped sum.
    PLAIN.encode(p, {~std::uint64_t{0}, 2});
    EXPECT_EQ(blob::sections_from_header(PLAIN, *PLAIN.view(p), 200),
              (Got{{"head", ~std::uint64_t{0}}, {"rest", std::nullopt}, {"tail", 24}}))
        << "an overflowing sum leaves the rest unknown";
}

TEST(FormatDescription, RepeatedGroups) {
    // header_len(2) is 24 + 2 * 6 = 36. The encoded values are a through d, then x and y for each
    // group, and a = 2 is the group count.
    Bytes h(GROUPED.ref().header_len(2));
    GROUPED.encode(h, {2, 0, 0, 0, 10, 11, 20, 21});
    EXPECT_EQ(h.size(), 24u + 2 * 6);
    const auto v = GROUPED.view(h);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->groups(), 2u);
    EXPECT_EQ(v->len(), h.size());
    EXPECT_TRUE(v->checksum_ok());
    EXPECT_EQ(v->group(1, GROUPED.group_field("x")), 20u);
    EXPECT_EQ(v->group(1, GROUPED.group_field("y")), 21u);
    // Group fields carry their group index and come after the fixed fields. The checksum is read
    // from the last 4 bytes because it follows the groups.
    const std::vector<FieldValue> want = {{"a", 2},     {"b", 0},     {"c", 0},     {"d", 0},
                                          {"x[0]", 10}, {"y[0]", 11}, {"x[1]", 20}, {"y[1]", 21},
                                          {"header_checksum", blob::get_u32(h.data() + h.size() - 4)}};
    EXPECT_EQ(blob::header_fields(GROUPED, h), want);

    EXPECT_FALSE(blob::header_fields(GROUPED, std::span(h.data(), h.size() - 1)).has_value())
        << "the groups must be all there";
    // Offset 4 is field a, and 4 exceeds the limit of 3, so view still succeeds but len() has no
    // value and header_fields fails.
    h[4] = 4;  // more groups than the format allows
    EXPECT_FALSE(GROUPED.view(h)->len().has_value());
    EXPECT_FALSE(blob::header_fields(GROUPED, h).has_value());
}

TEST(FormatDescription, MagicOnlyAndRenamedFormats) {
    // With the trailing false the header is the magic alone, 4 bytes with no checksum, and the
    // single Rest section takes the remaining bytes.
    constexpr auto BARE = blob::format("BARE", {{"body", Section::Rest}}, false);
    static_assert(BARE.header_len() == 4);
    const Bytes b = {'B', 'A', 'R', 'E', 1, 2, 3};
    ASSERT_TRUE(BARE.view(b).has_value());
    EXPECT_EQ(blob::header_fields(BARE, b), std::vector<FieldValue>{});
    using Got = std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>>;
    // body is 7 - 4 = 3 bytes.
    EXPECT_EQ(blob::sections_from_header(BARE, *BARE.view(b), b.size()), (Got{{"body", 3}}));
    Bytes h(4);
    BARE.encode(h, {});
    EXPECT_EQ(h, Bytes(b.begin(), b.begin() + 4));

    // with_magic keeps every field and section and changes only the magic, so offsets match but
    // DEMO no longer accepts the renamed blob.
    constexpr auto OTHER = DEMO.with_magic("DEM2");
    static_assert(OTHER.field("c").offset == DEMO.field("c").offset);
    Bytes o(OTHER.header_len());
    OTHER.encode(o, {1, 2, 3, 4});
    EXPECT_TRUE(OTHER.has_magic(o));
    EXPECT_FALSE(DEMO.has_magic(o));
}

// ---- every kind's breakdown against its real blob ------------------------------

std::uint64_t sum(const std::vector<SectionSize>& parts) {
    std::uint64_t s = 0;
    for (const SectionSize& p : parts) s += p.bytes;
    return s;
}

std::vector<std::string_view> names(const std::vector<SectionSize>& parts) {
    std::vector<std::string_view> out;
    for (const SectionSize& p : parts) out.push_back(p.name);
    return out;
}

// Every section whose length the header gives must agree with the breakdown.
void expect_header_agrees(const blob::FormatRef& format, const Bytes& blob, const std::vector<SectionSize>& parts) {
    const auto view = format.view(blob);
    ASSERT_TRUE(view.has_value());
    const auto from_header = blob::sections_from_header(format, *view, blob.size());
    // parts[0] is the header, so the breakdown has one entry more than the header-derived
    // sections, which line up by index with parts[1] onward.
    ASSERT_EQ(from_header.size() + 1, parts.size());
    // The header entry must equal the header length that the view reads, groups included.
    EXPECT_EQ(parts[0].bytes, view->len());
    for (std::size_t i = 0; i < from_header.size(); ++i) {
        EXPECT_EQ(from_header[i].first, parts[i + 1].name);
        // Sections the header cannot size come back as nullopt, and for those only the names are
        // compared.
        if (from_header[i].second) { EXPECT_EQ(*from_header[i].second, parts[i + 1].bytes) << parts[i + 1].name; }
    }
}

TEST(FormatBreakdown, EveryKindSumsToItsBlob) {
    std::vector<compact_hash::KeyPair> pairs = hash_testing::pairs_of(hash_testing::keys(3000), hash_testing::grouped_hash);
    // Both fingerprint widths, 1 and 13 bits, must give a breakdown that sums to the blob.
    for (const std::uint32_t w : {1u, 13u}) {
        const CompactHashIndex index = CompactHashIndex::build_from_pairs(pairs, w).value();
        const Bytes b = index.to_bytes();
        const auto parts = index.sections();
        EXPECT_EQ(names(parts), (std::vector<std::string_view>{"header", "mph", "fingerprints", "side"}));
        EXPECT_EQ(sum(parts), b.size());
        EXPECT_EQ(parts[3].bytes, 2000u * 20) << "two of every three keys share a first word";
        expect_header_agrees(compact_hash::BCH8, b, parts);
    }

    const ClosedHashIndex closed = ClosedHashIndex::build_from_pairs(pairs).value();
    const Bytes cb = closed.to_bytes();
    EXPECT_EQ(names(closed.sections()), (std::vector<std::string_view>{"header", "mph", "side"}));
    EXPECT_EQ(sum(closed.sections()), cb.size());
    expect_header_agrees(closed_hash::BCL2, cb, closed.sections());

    const PerfectHashIndex perfect = PerfectHashIndex::build_with(hash_testing::keys(2000), true).value();
    const Bytes pb = perfect.to_bytes().value();
    EXPECT_EQ(names(perfect.sections()), (std::vector<std::string_view>{"header", "mph", "arena", "side"}));
    EXPECT_EQ(sum(perfect.sections()), pb.size());
    expect_header_agrees(perfect_hash::BMP8, pb, perfect.sections());

    // The closed index's perfect hash is encoded as MPH3, and its seven sections must add up on
    // their own.
    const Mphf& mph = *closed.mphf();
    EXPECT_EQ(names(mph.sections()), (std::vector<std::string_view>{"header", "seeds", "tail_pilots", "remap_low",
                                                                    "remap_high", "remap_super", "remap_sub"}));
    EXPECT_EQ(sum(mph.sections()), mph.to_bytes().size());
    expect_header_agrees(mphf::MPH3, mph.to_bytes(), mph.sections());

    // An MPH1 blob from the test model is decoded and encoded again, so the five-section MPH1
    // layout is checked too.
    const Mphf v1 = Mphf::from_bytes(mphf_test::make_mph1({}, 4)).value();
    EXPECT_EQ(names(v1.sections()),
              (std::vector<std::string_view>{"header", "part_seeds", "pilots", "remap_bases", "remap_offsets"}));
    EXPECT_EQ(sum(v1.sections()), v1.to_bytes().size());
    expect_header_agrees(mphf::MPH1, v1.to_bytes(), v1.sections());
}

TEST(FormatInspection, ReadsAnIndexHeaderWithoutLoading) {
    const CompactHashIndex index = CompactHashIndex::build_from_pairs(
        hash_testing::pairs_of(hash_testing::keys(3000), hash_testing::grouped_hash), 13).value();
    Bytes b = index.to_bytes();
    // Flipping the last byte corrupts only the payload, and header_fields still succeeds because
    // it reads no further than the header.
    b.back() ^= 0xff;  // the payload is not looked at
    const auto fields = blob::header_fields(compact_hash::BCH8, b);
    ASSERT_TRUE(fields.has_value());
    ASSERT_EQ(fields->size(), 6u);
    EXPECT_EQ((*fields)[0], (FieldValue{"keys", 3000}));
    EXPECT_EQ((*fields)[1], (FieldValue{"fingerprint_bits", 13}));
    EXPECT_EQ((*fields)[2], (FieldValue{"mph_bytes", index.mph_byte_len()}));
    // 3000 keys with 2000 side entries leave 1000 distinct first words, which matches the 1000
    // slots at level 0 of the perfect hash below.
    EXPECT_EQ((*fields)[3], (FieldValue{"side_entries", 2000}));
    EXPECT_EQ((*fields)[4].name, "payload_checksum");

    const Bytes mph = index.mphf()->to_bytes();
    const auto mph_fields = blob::header_fields(mphf::MPH3, mph);
    ASSERT_TRUE(mph_fields.has_value());
    const std::uint64_t levels = index.mphf()->v2()->header_levels();
    // The MPH3 header has 9 fixed fields, 3 per level and one more at the end, so its field count
    // grows with the number of levels.
    EXPECT_EQ(mph_fields->size(), 9 + 3 * levels + 1);
    EXPECT_EQ((*mph_fields)[3], (FieldValue{"levels", levels}));
    ASSERT_GT(levels, 0u);
    EXPECT_EQ((*mph_fields)[9], (FieldValue{"slots[0]", 1000}));
}

}  // namespace
