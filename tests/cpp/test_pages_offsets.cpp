#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <random>
#include <vector>

#include "storage/offsets.hpp"
#include "storage/pages.hpp"

namespace {

using quembrel::InternalFailure;
using quembrel::Offsets;
using quembrel::Pages;
namespace offsets = quembrel::offsets;

bool huge_aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % (std::size_t{1} << 21) == 0; }

TEST(Pages, EmptyAllocatesNothing) {
    auto p = Pages<std::uint64_t>::allocate(0);
    EXPECT_EQ(p.data(), nullptr);
    EXPECT_EQ(p.size(), 0u);
    EXPECT_TRUE(p.empty());
}

// The 2 MiB boundary in bytes, whatever the element width. Only the large side
// is checked for alignment: a small buffer may land on a 2 MiB boundary by chance.
TEST(Pages, TwoMiBAndUpAreHugePageAligned) {
    auto u8 = Pages<std::uint8_t>::allocate(2097152);
    auto u16 = Pages<std::uint16_t>::allocate(1048576);
    auto u32 = Pages<std::uint32_t>::allocate(524288);
    auto u64 = Pages<std::uint64_t>::allocate_uninit(262144);
    auto odd = Pages<std::uint8_t>::allocate(2097152 + 1);
    EXPECT_TRUE(huge_aligned(u8.data()));
    EXPECT_TRUE(huge_aligned(u16.data()));
    EXPECT_TRUE(huge_aligned(u32.data()));
    EXPECT_TRUE(huge_aligned(u64.data()));
    EXPECT_TRUE(huge_aligned(odd.data()));
    EXPECT_FALSE(quembrel::pages::is_huge(2097151));
    EXPECT_TRUE(quembrel::pages::is_huge(2097152));
    // Every byte of the rounded-up allocation is usable.
    odd[odd.size() - 1] = 7;
    u64[u64.size() - 1] = 1;
    EXPECT_EQ(odd[2097152], 7);
}

TEST(Pages, SmallBuffersKeepNaturalAlignmentAndMove) {
    auto a = Pages<std::uint64_t>::allocate(3);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % alignof(std::uint64_t), 0u);
    for (std::size_t i = 0; i < 3; ++i) a[i] = i * 10;
    const auto* before = a.data();
    Pages<std::uint64_t> b = std::move(a);
    EXPECT_EQ(b.data(), before);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b[2], 20u);
}

TEST(Pages, ImpossibleSizeIsAnInternalFailure) {
    try {
        (void)Pages<std::uint64_t>::allocate(SIZE_MAX / 4);
        FAIL() << "no failure";
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "a table's bytes fit an address");
    }
    // Fits a signed word, but not once rounded up to whole huge pages.
    try {
        (void)Pages<std::uint8_t>::allocate(PTRDIFF_MAX);
        FAIL() << "no failure";
    } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "a huge page is a power of two");
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define QM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_UNDER_ASAN 1
#endif
#endif

// Memory the system refuses is std::bad_alloc, like every other allocation,
// which the Python boundary raises as MemoryError.
TEST(Pages, RefusedAllocationIsBadAlloc) {
#if defined(QM_UNDER_ASAN)
    // Unless told otherwise, the sanitizer's allocator stops the process instead.
    if (std::getenv("ASAN_OPTIONS") == nullptr ||
        std::string(std::getenv("ASAN_OPTIONS")).find("allocator_may_return_null=1") == std::string::npos)
        GTEST_SKIP() << "AddressSanitizer stops the process on a refused allocation";
#endif
    EXPECT_THROW((void)Pages<std::uint64_t>::allocate(PTRDIFF_MAX / 8 - (std::size_t{1} << 21)), std::bad_alloc);
}

Offsets wrap(const std::vector<std::uint64_t>& values, std::uint32_t width) {
    return Offsets::from_packed(offsets::pack(values, width), width);
}

TEST(Offsets, PackedPackKnownBytes) {
    const std::vector<std::uint64_t> v = {1, 2, 3};
    EXPECT_EQ(offsets::packed_pack(v, 2), (std::vector<std::uint8_t>{0x39, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(offsets::packed_pack({}, 5).empty());
    EXPECT_EQ(offsets::packed_pack(std::vector<std::uint64_t>{0, 0}, 0), std::vector<std::uint8_t>(8, 0));
}

TEST(Offsets, PackShapes) {
    const auto empty = offsets::pack({}, 3);
    EXPECT_TRUE(empty.anchors.empty());
    EXPECT_TRUE(empty.packed.empty());

    // One value at width 0: its anchor, and only slack in the packed bytes.
    const auto one = offsets::pack(std::vector<std::uint64_t>{0x0102030405060708}, 0);
    EXPECT_EQ(one.anchors, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(one.packed, std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(wrap({0x0102030405060708}, 0).value(0), 0x0102030405060708u);

    // 65 values: a second group starts at value 64 and reads back as its anchor.
    std::vector<std::uint64_t> v(65);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1000 + 3 * i;
    const std::uint32_t w = offsets::delta_width(v);
    EXPECT_EQ(w, offsets::bit_length(3 * 63));
    const auto two = offsets::pack(v, w);
    ASSERT_EQ(two.anchors.size(), 16u);
    EXPECT_EQ(quembrel::blob::get_u64(two.anchors.data()), 1000u);
    EXPECT_EQ(quembrel::blob::get_u64(two.anchors.data() + 8), v[64]);
    EXPECT_EQ(two.packed.size(), (65 * w + 7) / 8 + 8);
    const Offsets o = Offsets::from_packed(two, w);
    EXPECT_EQ(o.value(64), v[64]);
    EXPECT_EQ(o.value(63), v[63]);
}

// The widest fields read back whole from one 8-byte word: all-ones at width 56
// (every field starts on a byte), and all-ones at width 55 where field 1
// starts at bit phase 7, the largest shift a read applies.
TEST(Offsets, WidestFieldsAtTheLargestShift) {
    constexpr std::uint64_t ones56 = (std::uint64_t{1} << 56) - 1;
    const std::vector<std::uint64_t> v = {0, ones56, ones56, ones56};
    const Offsets o = wrap(v, 56);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(o.value(i), v[i]);

    constexpr std::uint64_t ones55 = (std::uint64_t{1} << 55) - 1;
    const std::vector<std::uint64_t> p = {ones55, ones55, 5};
    const auto bytes = offsets::packed_pack(p, 55);
    ASSERT_EQ(bytes.size(), (3u * 55 + 7) / 8 + 8);
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(offsets::field(bytes.data(), i, 55), p[i]);
}

// Plain model: random non-decreasing sequences of every shape read back whole.
TEST(Offsets, RoundTripAgainstTheValues) {
    std::mt19937_64 rng(3);
    for (std::size_t n : {1u, 2u, 63u, 64u, 65u, 128u, 129u, 1000u}) {
        for (std::uint64_t step : {0ull, 1ull, 1000ull, 1ull << 40}) {
            std::vector<std::uint64_t> v(n);
            std::uint64_t x = rng() >> 8;
            for (auto& e : v) {
                e = x;
                x += step == 0 ? 0 : rng() % step;
            }
            const std::uint32_t w = offsets::delta_width(v);
            const Offsets o = wrap(v, w);
            ASSERT_TRUE(o.covers(n));
            EXPECT_FALSE(o.covers(n + 64));
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(o.value(i), v[i]) << n << " " << step << " " << i;
        }
    }
}

TEST(Offsets, CoversRefusesHostileShapes) {
    Offsets o = wrap({1, 2, 3}, 2);
    EXPECT_TRUE(o.covers(3));
    EXPECT_TRUE(o.covers(0));
    o.width = 57;
    EXPECT_FALSE(o.covers(3));
    o.width = 2;
    o.shift = 64;
    EXPECT_FALSE(o.covers(3));
    o.shift = 6;
    EXPECT_FALSE(o.covers(UINT64_MAX));  // n * width overflows
    std::uint64_t len = 0;
    EXPECT_FALSE(offsets::packed_len(UINT64_MAX / 8, 56, len));
    EXPECT_TRUE(offsets::anchors_len(UINT64_MAX, 6, len));
    EXPECT_EQ(len, ((UINT64_MAX >> 6) + 1) * 8);
}

TEST(Offsets, ValuesWiderThanTheFieldAreRefused) {
    EXPECT_THROW((void)offsets::packed_pack(std::vector<std::uint64_t>{4}, 2), InternalFailure);
    EXPECT_THROW((void)offsets::pack(std::vector<std::uint64_t>{5, 4}, 8), InternalFailure);  // decreasing
    EXPECT_THROW((void)offsets::packed_pack(std::vector<std::uint64_t>{1}, 57), InternalFailure);
}

}  // namespace
