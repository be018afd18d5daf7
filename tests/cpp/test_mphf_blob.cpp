// MPH blobs: MPH3 round trips, MPH2 conversion, MPH1 written back byte for
// byte, every reader message in its order, and hostile bytes (truncation at
// every length, corrupted fields) that must fail cleanly or load a function
// whose slots stay in range.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "mphf_test_models.hpp"

namespace {

using namespace mphf_test;
using quembrel::IndexError;
using quembrel::Status;
using Bytes = std::vector<std::uint8_t>;
namespace blob = quembrel::blob;

// Produces reproducible pseudo-random 64-bit hashes from a seeded mt19937_64. They probe where a
// function sends inputs that are not its keys.
std::vector<std::uint64_t> strangers(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> h(count);
    for (auto& x : h) x = rng();
    return h;
}

// A failure must be a format error, and its fixed message is returned so that tests can compare
// reader messages as plain strings.
std::string message_of(const Bytes& b) {
    auto r = Mphf::from_bytes(b);
    if (r.ok()) return "loaded";
    EXPECT_TRUE(r.error().is_format());
    return r.error().static_message();
}

void expect_same_slots(const Mphf& a, const Mphf& b, const std::vector<std::uint64_t>& hashes) {
    // ASSERT_EQ inside this void helper leaves only the helper, at the first hash whose slots
    // differ.
    for (std::uint64_t h : hashes) ASSERT_EQ(a.index(h), b.index(h));
}

// A loaded function must keep every slot in [0, n) (0 for an empty one).
void expect_in_range(const Mphf& m, std::uint64_t seed) {
    const auto hashes = strangers(300, seed);
    const std::uint64_t n = m.key_count();
    for (std::uint64_t h : hashes) {
        const std::uint64_t s = m.index(h);
        if (n == 0) {
            ASSERT_EQ(s, 0u);
        } else {
            ASSERT_LT(s, n);
        }
    }
    const auto batch = m.index_all(hashes);
    // The batch lookup must give, element by element, the same slot as single lookups.
    for (std::size_t i = 0; i < hashes.size(); ++i) ASSERT_EQ(batch[i], m.index(hashes[i]));
}

// ---- MPH3 / MPH2 header fields, for crafting blobs ---------------------------

struct LevelFields {
    // One 24-byte level record: slots, buckets and slice, in that order.
    std::uint64_t slots, buckets, slice;
};

// The header as these tests read it. It has a 4-byte magic, a u16 version at byte 4, a geometry
// byte at 6 and a reserved byte at 7. Seven u64 words follow from byte 8 (field56 is the one at
// byte 56), then 24 bytes per level from byte 64, then a 4-byte checksum. When seal is false,
// serialize writes a wrong checksum.
struct Fields {
    char magic[4];
    std::uint16_t version;
    std::uint8_t geometry, reserved;
    std::uint64_t n, levels, tail_keys, tail_buckets, tail_slots, tail_seed, field56;
    std::vector<LevelFields> shapes;
    Bytes body;  // everything after the header
    bool seal = true;
};

// There is no bounds checking, so b must hold the full header. The body starts after the checksum,
// at 68 + 24 * levels.
Fields parse(const Bytes& b) {
    Fields f;
    std::memcpy(f.magic, b.data(), 4);
    f.version = blob::get_u16(&b[4]);
    f.geometry = b[6];
    f.reserved = b[7];
    // The seven u64 fields are read in header order through pointers, so one loop fills them all.
    std::uint64_t* u[] = {&f.n, &f.levels, &f.tail_keys, &f.tail_buckets, &f.tail_slots, &f.tail_seed, &f.field56};
    for (int i = 0; i < 7; ++i) *u[i] = blob::get_u64(&b[8 + 8 * i]);
    for (std::uint64_t j = 0; j < f.levels; ++j) {
        const std::uint8_t* p = &b[64 + 24 * j];
        f.shapes.push_back({blob::get_u64(p), blob::get_u64(p + 8), blob::get_u64(p + 16)});
    }
    f.body.assign(b.begin() + 68 + 24 * f.levels, b.end());
    return f;
}

Bytes serialize(const Fields& f) {
    // The header is sized from shapes, while the level count written is f.levels. Setting levels
    // without adding shapes therefore yields a header that claims more level records than it
    // holds.
    Bytes b(64 + 24 * f.shapes.size(), 0);
    std::memcpy(b.data(), f.magic, 4);
    blob::put_u16(&b[4], f.version);
    b[6] = f.geometry;
    b[7] = f.reserved;
    const std::uint64_t u[] = {f.n, f.levels, f.tail_keys, f.tail_buckets, f.tail_slots, f.tail_seed, f.field56};
    for (int i = 0; i < 7; ++i) blob::put_u64(&b[8 + 8 * i], u[i]);
    for (std::size_t j = 0; j < f.shapes.size(); ++j) {
        blob::put_u64(&b[64 + 24 * j], f.shapes[j].slots);
        blob::put_u64(&b[72 + 24 * j], f.shapes[j].buckets);
        blob::put_u64(&b[80 + 24 * j], f.shapes[j].slice);
    }
    // The checksum covers every header byte before it, so any mutated field is resealed unless
    // seal is false, in which case sum + 1 is written.
    const std::uint32_t sum = blob::header_checksum(b.data(), b.size());
    b.resize(b.size() + 4);
    blob::put_u32(&b[b.size() - 4], f.seal ? sum : sum + 1);
    blob::push_bytes(b, f.body.data(), f.body.size());
    return b;
}

// A function with level 0, later levels and a tail.
Built full_function(std::uint32_t mode_bits = 2, std::uint64_t slice = 256, std::size_t n = 3000) {
    Shape s;
    s.mode_bits = mode_bits;
    s.slice = slice;
    s.keys_per_bucket = 7;
    s.tail_below = 40;
    return build_valid(random_keys(n, 77 + n), s);
}

// ---- MPH3 --------------------------------------------------------------------

TEST(MphfBlob, RoundTripsEveryShape) {
    struct Case {
        const char* what;
        std::size_t n;
        Shape shape;
    };
    const Case cases[] = {
        {"tail only", 200, {.level0 = false}},
        {"one key", 1, {.level0 = false}},
        {"levels and tail", 3000, {.slice = 256, .keys_per_bucket = 7, .tail_below = 40}},
        {"no rotation bits (seed geometry 0)", 3000, {.mode_bits = 0, .slice = 512}},
        {"no rotation bits, slice 32", 2000, {.mode_bits = 0, .slice = 32}},
        {"level 0 only", 3000, {.max_later_levels = 0}},
    };
    // For each shape, byte 6 must be geometry 2 with two mode bits and 0 otherwise. write_into
    // through a VecWriter must match to_bytes, and the loaded copy must place members and
    // strangers identically and write the same bytes back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto keys = random_keys(c.n, c.n + 1);
        const Mphf m(build_valid(keys, c.shape).mphf);
        const Bytes bytes = m.to_bytes();
        EXPECT_EQ(bytes.size(), m.byte_len());
        EXPECT_EQ(bytes[6], c.shape.mode_bits == 2 ? 2 : 0) << "seed geometry";
        blob::VecWriter w;
        ASSERT_TRUE(m.write_into(w).ok());
        EXPECT_EQ(w.bytes(), bytes);
        auto back = Mphf::from_bytes(bytes);
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(back->key_count(), c.n);
        EXPECT_EQ(back->v2()->seed_geometry, c.shape.mode_bits == 2);
        expect_same_slots(m, back.value(), keys);
        expect_same_slots(m, back.value(), strangers(2000, 1));
        EXPECT_EQ(back->to_bytes(), bytes);
    }
}

TEST(MphfBlob, BuiltFunctionsRoundTrip) {
    // The sizes include a single key and a 300000-key build on 2 threads.
    for (std::size_t n : {1u, 256u, 5000u, 300000u}) {
        SCOPED_TRACE(n);
        const auto keys = random_keys(n, 12);
        auto m = Mphf::build_with_threads(keys, 2);
        ASSERT_TRUE(m.ok()) << m.error().text();
        const Bytes bytes = m->to_bytes();
        EXPECT_EQ(bytes.size(), m->byte_len());
        EXPECT_EQ(bytes[6], 2) << "builds carry two rotation bits";
        auto back = Mphf::from_bytes(bytes);
        ASSERT_TRUE(back.ok()) << back.error().text();
        expect_same_slots(m.value(), back.value(), keys);
        expect_same_slots(m.value(), back.value(), strangers(5000, n));
        EXPECT_EQ(back->to_bytes(), bytes);
    }
}

TEST(MphfBlob, EmptyFunction) {
    // An empty function is 68 bytes: a 64-byte header with no level records, plus the checksum. A
    // function that is absent has byte length 0.
    const Mphf m{V2{}};
    const Bytes bytes = m.to_bytes();
    ASSERT_EQ(bytes.size(), 68u);
    EXPECT_EQ(m.byte_len(), 68u);
    EXPECT_EQ(quembrel::mphf::byte_len(std::nullopt), 0u);
    auto back = Mphf::from_bytes(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->key_count(), 0u);
    // With no keys, every hash maps to slot 0.
    EXPECT_EQ(back->index(99), 0u);
    EXPECT_EQ(back->to_bytes(), bytes);
}

// Counts writes and fails the k-th.
class FailingWriter final : public blob::Writer {
public:
    explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
    Status flush() override { return quembrel::ok_status(); }
    int calls = 0;

protected:
    Status write_bytes(const std::uint8_t*, std::size_t) override {
        if (++calls == fail_at_) return IndexError::io_errno(28);
        return quembrel::ok_status();
    }

private:
    int fail_at_;
};

TEST(MphfBlob, WriteStopsAtTheFirstFailure) {
    const Mphf m(full_function().mphf);
    // The writer fails on call k for k from 1 to 3. Finding calls equal to k afterwards shows
    // write_into made no further write after the failure.
    for (int k = 1; k <= 3; ++k) {
        FailingWriter w(k);
        Status s = m.write_into(w);
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.error().is_io());
        EXPECT_EQ(w.calls, k) << "nothing written after the failure";
    }
}

// One mutation per reader check, in the order the reader applies them.
struct Step {
    const char* message;
    std::function<void(Fields&)> mutate;
    std::size_t truncate_to = 0;  // 0: keep the length
};

// Mutations apply in the given order, and when several steps truncate, the shortest cut wins. The
// cut comes after serializing, so the checksum is computed over the full header before bytes are
// dropped.
Bytes apply(const Bytes& base, std::initializer_list<const Step*> steps) {
    Fields f = parse(base);
    std::size_t cut = 0;
    for (const Step* s : steps) {
        s->mutate(f);
        if (s->truncate_to != 0) cut = cut == 0 ? s->truncate_to : std::min(cut, s->truncate_to);
    }
    Bytes b = serialize(f);
    if (cut != 0) b.resize(cut);
    return b;
}

// Each step alone must give its own message. Combined with the next step it must still give its
// own message, which shows the reader makes check i before check i + 1. The base must load
// untouched.
void expect_steps_in_order(const Bytes& base, const std::vector<Step>& steps) {
    ASSERT_EQ(message_of(base), "loaded");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].message);
        EXPECT_EQ(message_of(apply(base, {&steps[i]})), steps[i].message) << "alone, step " << i;
        if (i + 1 < steps.size()) {
            EXPECT_EQ(message_of(apply(base, {&steps[i], &steps[i + 1]})), steps[i].message)
                << "before " << steps[i + 1].message;
        }
    }
}

TEST(MphfBlob, Mph3ReaderMessagesInOrder) {
    const Bytes base = Mphf(full_function().mphf).to_bytes();
    // The header length is 64 bytes of fixed fields, 24 per level and 4 of checksum.
    const std::size_t header_len = 68 + 24 * parse(base).levels;
    auto nothing = [](Fields&) {};
    // Changing the last magic byte leaves a magic no reader knows. A cut to 67 bytes leaves the
    // header one byte short even with no levels. Setting field56 to 64 hits the remap width check.
    // Flipping bit 0x40 of the last body byte sends a remap entry out of the image.
    const std::vector<Step> steps = {
        {"mphf: bad magic or truncated header", [](Fields& f) { f.magic[3] = '9'; }},
        {"mphf: truncated header", nothing, 67},
        {"mphf: too many levels", [](Fields& f) { f.levels = 17; }},
        {"mphf: truncated header", nothing, header_len - 1},
        {"mphf: header checksum mismatch", [](Fields& f) { f.seal = false; }},
        {"mphf: unsupported format version", [](Fields& f) { f.version = 4; }},
        {"mphf: unsupported seed geometry", [](Fields& f) { f.geometry = 1; }},
        {"mphf: reserved header field is not zero", [](Fields& f) { f.reserved = 1; }},
        {"mphf: empty table with a non-empty shape", [](Fields& f) { f.n = 0; }},
        {"mphf: a level's shape is inconsistent", [](Fields& f) { f.shapes[0].buckets = 0; }},
        {"mphf: a level's slice is too narrow for its mode bits", [](Fields& f) { f.shapes[0].slice = 32; }},
        {"mphf: the first level does not cover the table", [](Fields& f) { f.shapes[0].slots += 1; }},
        {"mphf: the tail's shape is inconsistent", [](Fields& f) { f.tail_slots = 0; }},
        {"mphf: blob sections do not fit in memory", [](Fields& f) { f.tail_buckets = 1ULL << 63; }},
        {"mphf: remap low bits out of range", [](Fields& f) { f.field56 = 64; }},
        {"mphf: blob length disagrees with the header", [](Fields& f) { f.body.push_back(0); }},
        {"mphf: a remap entry points outside the image", [](Fields& f) { f.body[f.body.size() - 1] ^= 0x40; }},
    };
    expect_steps_in_order(base, steps);
}

TEST(MphfBlob, Mph3ReaderEdgeCases) {
    const Bytes base = Mphf(full_function().mphf).to_bytes();
    // At least three levels are needed because the cases below touch shapes[1] and shapes[2].
    ASSERT_GE(parse(base).levels, 3u);
    const Bytes empty = Mphf(V2{}).to_bytes();
    struct Case {
        const char* what;
        Bytes blob;
        const char* message;
    };
    // Each case is one mutation of the parsed header, resealed by serialize so that checks deeper
    // than the checksum are reached.
    auto with = [](const Bytes& b, const std::function<void(Fields&)>& m) {
        Fields f = parse(b);
        m(f);
        return serialize(f);
    };
    constexpr const char* NO_PLACE = "mphf: a table without levels or tail cannot place more than one key";
    // One byte after an empty blob is reported as a non-empty shape, not as a length mismatch.
    Bytes longer_empty = empty;
    longer_empty.push_back(0);
    // In the cases, 17 levels with a bad checksum gives the level message, so the level count is
    // checked before the checksum. Geometry 0 on a build with rotation bits still loads. A table
    // with no levels or tail loads for one key and is refused for two.
    const Case cases[] = {
        {"nothing", {}, "mphf: bad magic or truncated header"},
        {"three bytes", Bytes(base.begin(), base.begin() + 3), "mphf: bad magic or truncated header"},
        {"magic only", Bytes(base.begin(), base.begin() + 4), "mphf: truncated header"},
        {"MPH2 magic only", {'M', 'P', 'H', '2'}, "mphf: truncated header"},
        {"other magic", with(base, [](Fields& f) { std::memcpy(f.magic, "BMP8", 4); }),
         "mphf: bad magic or truncated header"},
        {"17 levels and a bad checksum", with(base, [](Fields& f) { f.levels = 17; f.seal = false; }),
         "mphf: too many levels"},
        {"empty with a tail seed", with(empty, [](Fields& f) { f.tail_seed = 1; }),
         "mphf: empty table with a non-empty shape"},
        {"empty with a low width", with(empty, [](Fields& f) { f.field56 = 1; }),
         "mphf: empty table with a non-empty shape"},
        {"empty with a byte behind it", longer_empty, "mphf: empty table with a non-empty shape"},
        {"slice above slots", with(base, [](Fields& f) { f.shapes[1].slice = 2 * f.shapes[1].slots + 2; }),
         "mphf: a level's shape is inconsistent"},
        {"slice not a power of two", with(base, [](Fields& f) { f.shapes[1].slice = 96; }),
         "mphf: a level's shape is inconsistent"},
        {"level of no slots", with(base, [](Fields& f) { f.shapes[2].slots = 0; }),
         "mphf: a level's shape is inconsistent"},
        {"tail keys without slots", with(base, [](Fields& f) { f.tail_slots = 0; f.tail_buckets = 0; }),
         "mphf: the tail's shape is inconsistent"},
        {"later slots overflow", with(base, [](Fields& f) { f.shapes[1].slots = ~0ULL; f.shapes[1].slice = 64; }),
         "mphf: blob sections do not fit in memory"},
        {"buckets overflow", with(base, [](Fields& f) { f.shapes[1].buckets = ~0ULL - 10; }),
         "mphf: blob sections do not fit in memory"},
        {"one byte short", Bytes(base.begin(), base.end() - 1), "mphf: blob length disagrees with the header"},
        {"geometry 0 on a rotation-bit build", with(base, [](Fields& f) { f.geometry = 0; }), "loaded"},
        // Neither levels nor a tail: every hash falls through to slot 0.
        {"no levels, no tail, one key", with(empty, [](Fields& f) { f.n = 1; }), "loaded"},
        {"no levels, no tail, two keys", with(empty, [](Fields& f) { f.n = 2; }), NO_PLACE},
        {"no levels, no tail, two keys, MPH2",
         with(empty,
              [](Fields& f) {
                  std::memcpy(f.magic, "MPH2", 4);
                  f.version = 2;
                  f.geometry = 0;
                  f.n = 2;
              }),
         NO_PLACE},
        {"no levels, half a tail", with(empty, [](Fields& f) { f.n = 2; f.tail_keys = 2; }),
         "mphf: the tail's shape is inconsistent"},
        {"no levels, no tail, low width 64", with(empty, [](Fields& f) { f.n = 2; f.field56 = 64; }), NO_PLACE},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(c.blob), c.message) << c.what;

    // The one key of a table without levels or tail takes slot 0.
    auto one = Mphf::from_bytes(with(empty, [](Fields& f) { f.n = 1; }));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->index(0x1234), 0u);
    EXPECT_EQ(one->index_all(strangers(5, 1)), std::vector<std::uint64_t>(5, 0));
}

// ---- MPH2 --------------------------------------------------------------------

// An MPH2 blob of a hand-built function with no rotation bits.
Bytes mph2_of(const Built& built) {
    const V2& f = built.mphf;
    Fields h{};
    std::memcpy(h.magic, "MPH2", 4);
    h.version = 2;
    h.n = f.n;
    h.tail_keys = f.tail_keys;
    h.tail_buckets = f.tail_buckets;
    h.tail_slots = f.tail_slots;
    h.tail_seed = f.tail_seed;
    std::vector<const Level*> levels;
    if (f.level0) levels.push_back(&*f.level0);
    for (const Level& l : f.later_levels) levels.push_back(&l);
    h.levels = levels.size();
    for (const Level* l : levels) h.shapes.push_back({l->slots, l->buckets, l->slice});
    std::vector<std::uint64_t> holes;
    std::size_t occupied = 0;
    for (bool o : built.occupied) occupied += o;
    holes.assign(built.holes.begin(), built.holes.begin() + std::min(occupied, built.holes.size()));
    h.field56 = holes.size();
    Bytes& body = h.body;
    // Writes v as width little-endian bytes.
    auto push = [&](std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const Level* l : levels) body.insert(body.end(), l->seed_bytes.begin(), l->seed_bytes.end());
    for (std::uint16_t p : f.tail_pilots) push(p, 2);
    const std::uint64_t e = built.occupied.size();
    // (e + 63) / 64 rounds the occupancy bits up to whole words. For example, 130 values take 3
    // words.
    for (std::uint64_t w = 0; w < (e + 63) / 64; ++w) {
        std::uint64_t word = 0;
        for (std::uint64_t b = 0; b < 64 && w * 64 + b < e; ++b) word |= std::uint64_t{built.occupied[w * 64 + b]} << b;
        push(word, 8);
    }
    for (std::uint64_t i = 0; i < (e + 511) / 512; ++i) push(0xdeadbeef, 4);  // not read
    const std::uint64_t count = holes.size();
    std::uint32_t width = 0;
    // The width is floor(log2(n / count)), and 0 when n / count is at most 1. For example, n =
    // 3000 and 100 holes give 3000 / 100 = 30, bit_width 5 and width 4.
    if (count > 0 && f.n / count > 1) width = std::bit_width(f.n / count) - 1;
    std::vector<std::uint64_t> low(count > 0 ? (count * width + 63) / 64 : 0, 0);
    // The high part needs (n >> width) + count + 1 bits. With n = 3000, width 4 and 100 holes that
    // is 187 + 100 + 1 = 288 bits, which takes 5 words.
    std::vector<std::uint64_t> high(count > 0 ? ((f.n >> width) + count + 1 + 63) / 64 : 0, 0);
    for (std::uint64_t i = 0; i < count; ++i) {
        for (std::uint32_t b = 0; b < width; ++b) {
            if ((holes[i] >> b) & 1) low[(i * width + b) / 64] |= 1ULL << ((i * width + b) % 64);
        }
        // Hole i sets bit (hole >> width) + i. For example, hole 37 at index 0 with width 4 sets
        // bit 2.
        const std::uint64_t q = (holes[i] >> width) + i;
        high[q / 64] |= 1ULL << (q % 64);
    }
    for (auto w : low) push(w, 8);
    for (auto w : high) push(w, 8);
    for (std::uint64_t i = 0; i < (count + 127) / 128; ++i) push(0xfeedface, 4);  // not read
    return serialize(h);
}

// With no rotation bits and slices of 512 and 32, the MPH2 blob loads with seed geometry false and
// members keep their slots. It is then written as MPH3 with geometry 0, and that copy must agree
// with the read one on members and on strangers.
TEST(MphfBlob, Mph2IsConvertedAndWrittenAsMph3) {
    for (std::uint64_t slice : {512u, 32u}) {
        SCOPED_TRACE(slice);
        const auto keys = random_keys(4000, slice);
        Shape shape{.mode_bits = 0, .slice = slice, .keys_per_bucket = 6, .tail_below = 40};
        Built built = build_valid(keys, shape);
        ASSERT_FALSE(built.mphf.later_levels.empty());
        const Bytes mph2 = mph2_of(built);
        auto read = Mphf::from_bytes(mph2);
        ASSERT_TRUE(read.ok()) << read.error().text();
        EXPECT_FALSE(read->v2()->seed_geometry);
        const Mphf original(std::move(built.mphf));
        expect_same_slots(original, read.value(), keys);  // members keep their slots

        const Bytes mph3 = read->to_bytes();
        EXPECT_EQ(std::memcmp(mph3.data(), "MPH3", 4), 0);
        EXPECT_EQ(mph3[6], 0) << "written with seed geometry 0";
        auto again = Mphf::from_bytes(mph3);
        ASSERT_TRUE(again.ok()) << again.error().text();
        expect_same_slots(read.value(), again.value(), keys);
        expect_same_slots(read.value(), again.value(), strangers(3000, 2));
    }
}

TEST(MphfBlob, Mph2WithoutLevelsHoldsAtMostOneKey) {
    // Without levels there are no holes, so the tail's positions can only all
    // remap to slot 0: with two keys or more the function is not perfect.
    for (std::size_t n : {1u, 2u, 100u}) {
        Shape tail_only{.level0 = false};
        Built built = build_valid(random_keys(n, 3), tail_only);
        // The occupancy is cleared, so mph2_of keeps no holes and field56 is 0.
        built.occupied.assign(built.occupied.size(), false);  // MPH2 kept no occupancy here
        const std::string message = message_of(mph2_of(built));
        if (n == 1) {
            EXPECT_EQ(message, "loaded");
            auto m = Mphf::from_bytes(mph2_of(built));
            EXPECT_EQ(m->index(12345), 0u);
        } else {
            // This MPH2 message reads "without levels", unlike the MPH3 one, which also names the
            // tail.
            EXPECT_EQ(message, "mphf: a table without levels cannot place more than one key") << n;
        }
    }
}

TEST(MphfBlob, Mph2ReaderMessages) {
    // The base must load before any mutation, so each case isolates one refusal.
    Shape shape{.mode_bits = 0, .slice = 512, .keys_per_bucket = 6, .tail_below = 40};
    const Bytes base = mph2_of(build_valid(random_keys(3000, 9), shape));
    ASSERT_EQ(message_of(base), "loaded");
    struct Case {
        const char* what;
        std::function<void(Fields&)> mutate;
        const char* message;
    };
    const Case cases[] = {
        {"version 3", [](Fields& f) { f.version = 3; }, "mphf: unsupported format version"},
        {"rotation bits", [](Fields& f) { f.geometry = 2; }, "mphf: unsupported seed geometry"},
        {"more holes than keys", [](Fields& f) { f.field56 = f.n + 1; }, "mphf: hole count out of range"},
        {"holes without levels",
         [](Fields& f) {
             f.levels = 0;
             f.shapes.clear();
         },
         "mphf: hole count out of range"},
        {"an occupied bit cleared", [](Fields& f) {
             // The first occupancy word follows the seed bytes and pilots.
             std::size_t at = 0;
             // The offset adds one seed byte per bucket of each level and two bytes per tail
             // pilot, which are the layouts mph2_of writes.
             for (const auto& s : f.shapes) at += s.buckets;
             at += 2 * f.tail_buckets;
             // Flipping bit 0 of the first occupancy word changes the occupied count so that it no
             // longer matches field56.
             f.body[at] ^= 1;
         },
         "mphf: occupied values disagree with the hole count"},
    };
    for (const Case& c : cases) {
        Fields f = parse(base);
        c.mutate(f);
        EXPECT_EQ(message_of(serialize(f)), c.message) << c.what;
    }
}

// ---- MPH1 --------------------------------------------------------------------

TEST(MphfBlob, Mph1IsWrittenBackByteForByte) {
    // Each MPH1 shape loads as a non-v2 function whose byte length equals the input. to_bytes and
    // write_into both reproduce the input exactly.
    const V1Shape shapes[] = {{}, {.skew_boundary = 50}, {.n = 3 * 1920, .parts = 3}};
    for (const V1Shape& s : shapes) {
        const Bytes bytes = make_mph1(s, 21);
        auto m = Mphf::from_bytes(bytes);
        ASSERT_TRUE(m.ok()) << m.error().text();
        EXPECT_FALSE(m->is_v2());
        EXPECT_EQ(m->byte_len(), bytes.size());
        EXPECT_EQ(m->to_bytes(), bytes);
        blob::VecWriter w;
        ASSERT_TRUE(m->write_into(w).ok());
        EXPECT_EQ(w.bytes(), bytes);
    }
    // An empty table keeps whatever seed it had.
    Bytes empty(76, 0);
    std::memcpy(empty.data(), "MPH1", 4);
    empty[4] = 1;
    blob::put_u64(&empty[64], 0x1234567890abcdefULL);
    blob::seal_header(empty.data(), 72);
    auto m = Mphf::from_bytes(empty);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->key_count(), 0u);
    EXPECT_EQ(m->index(5), 0u);
    EXPECT_EQ(m->index_all(std::vector<std::uint64_t>(70, 3)), std::vector<std::uint64_t>(70, 0));
    EXPECT_EQ(m->to_bytes(), empty);
}

// The eight u64 words sit at bytes 8 to 71, the checksum at 72 and the body from 76.
struct V1Fields {
    std::uint16_t version, reserved;
    std::uint64_t u[8];  // n, slots, parts, buckets per part, slots per part, stride, skew, seed
    Bytes body;
    bool seal = true;
};
// Names for the positions in V1Fields::u, in header order.
enum { N, SLOTS, PARTS, BPP, SPP, STRIDE, SKEW, SEED };

V1Fields parse_v1(const Bytes& b) {
    V1Fields f;
    f.version = blob::get_u16(&b[4]);
    f.reserved = blob::get_u16(&b[6]);
    for (int i = 0; i < 8; ++i) f.u[i] = blob::get_u64(&b[8 + 8 * i]);
    f.body.assign(b.begin() + 76, b.end());
    return f;
}

Bytes serialize_v1(const V1Fields& f) {
    Bytes b(76, 0);
    std::memcpy(b.data(), "MPH1", 4);
    blob::put_u16(&b[4], f.version);
    blob::put_u16(&b[6], f.reserved);
    for (int i = 0; i < 8; ++i) blob::put_u64(&b[8 + 8 * i], f.u[i]);
    // Adding 1 when seal is false makes the stored checksum wrong on purpose.
    blob::put_u32(&b[72], blob::header_checksum(b.data(), 72) + (f.seal ? 0 : 1));
    blob::push_bytes(b, f.body.data(), f.body.size());
    return b;
}

TEST(MphfBlob, Mph1ReaderMessagesInOrder) {
    const Bytes base = make_mph1({}, 4);
    ASSERT_EQ(message_of(base), "loaded");
    struct V1Step {
        const char* message;
        std::function<void(V1Fields&)> mutate;
        std::size_t truncate_to = 0;
    };
    // A 75-byte cut, one byte short of the header, shares its message with a bad magic.
    const std::vector<V1Step> steps = {
        {"mphf: bad magic or truncated header", [](V1Fields&) {}, 75},
        {"mphf: header checksum mismatch", [](V1Fields& f) { f.seal = false; }},
        {"mphf: unsupported format version", [](V1Fields& f) { f.version = 2; }},
        {"mphf: reserved header field is not zero", [](V1Fields& f) { f.reserved = 1; }},
        {"mphf: empty table with a non-empty shape", [](V1Fields& f) { f.u[N] = 0; }},
        {"mphf: a table dimension is zero", [](V1Fields& f) { f.u[PARTS] = 0; }},
        {"mphf: skew boundary outside the bucket range", [](V1Fields& f) { f.u[SKEW] = f.u[BPP]; }},
        {"mphf: slots per part out of range", [](V1Fields& f) { f.u[SPP] = ~0ULL - 62; }},
        {"mphf: stride too small for a key's window", [](V1Fields& f) { f.u[STRIDE] += 1; }},
        {"mphf: slot count disagrees with the parts", [](V1Fields& f) { f.u[SLOTS] += 64; }},
        {"mphf: bucket count out of range", [](V1Fields& f) { f.u[BPP] = 1ULL << 63; }},
        {"mphf: blob sections do not fit in memory",
         [](V1Fields& f) {
             // A stride of 2^62 and slots of 3 * 2^62 pass the earlier checks, but the sections
             // they imply cannot be held in memory.
             f.u[STRIDE] = 1ULL << 62;
             f.u[SLOTS] = 3 * (1ULL << 62);
         }},
        {"mphf: blob length disagrees with the header", [](V1Fields& f) { f.body.push_back(0); }},
        {"mphf: a remap entry points outside the image",
         [](V1Fields& f) {
             // The first remap base follows the part seeds and the pilots.
             const std::size_t at = 8 * f.u[PARTS] + f.u[PARTS] * f.u[BPP];
             blob::put_u32(&f.body[at], static_cast<std::uint32_t>(f.u[N]));
         }},
    };
    // Unlike apply, the last truncation wins here, and only the first step truncates.
    auto apply_v1 = [&](std::initializer_list<const V1Step*> list) {
        V1Fields f = parse_v1(base);
        std::size_t cut = 0;
        for (const V1Step* s : list) {
            s->mutate(f);
            if (s->truncate_to != 0) cut = s->truncate_to;
        }
        Bytes b = serialize_v1(f);
        if (cut != 0) b.resize(cut);
        return b;
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].message);
        EXPECT_EQ(message_of(apply_v1({&steps[i]})), steps[i].message) << "alone";
        if (i + 1 < steps.size()) {
            EXPECT_EQ(message_of(apply_v1({&steps[i], &steps[i + 1]})), steps[i].message)
                << "before " << steps[i + 1].message;
        }
    }
    // The smallest stride is slots per part + 63 rounded up to 64; a larger
    // stride that is not a multiple of 64 is refused.
    V1Fields f = parse_v1(base);
    // For example, 300 slots per part give (300 + 63 + 63) / 64 * 64 = 384.
    EXPECT_EQ(f.u[STRIDE], (f.u[SPP] + 63 + 63) / 64 * 64);
    // Adding 96 gives a stride above the minimum that is not a multiple of 64. The slots are set
    // to parts * stride so that the slot check passes and the stride check is the one that fails.
    f.u[STRIDE] += 64 + 32;
    f.u[SLOTS] = f.u[PARTS] * f.u[STRIDE];
    EXPECT_EQ(message_of(serialize_v1(f)), "mphf: stride too small for a key's window");
}

// ---- hostile bytes -------------------------------------------------------------

std::vector<Bytes> valid_blobs() {
    // There are seven blobs: MPH3 with and without rotation bits, tail only, empty, built on one
    // thread, an MPH2 and an MPH1. The order must match the names in BlobsKeepTheirDigests.
    std::vector<Bytes> blobs;
    blobs.push_back(Mphf(full_function(2, 256, 1500).mphf).to_bytes());
    blobs.push_back(Mphf(full_function(0, 512, 1500).mphf).to_bytes());
    blobs.push_back(Mphf(build_valid(random_keys(100, 5), {.level0 = false}).mphf).to_bytes());
    blobs.push_back(Mphf(V2{}).to_bytes());
    blobs.push_back(Mphf::build_with_threads(random_keys(2000, 8), 1).value().to_bytes());
    Shape mode0{.mode_bits = 0, .slice = 512, .keys_per_bucket = 6, .tail_below = 40};
    blobs.push_back(mph2_of(build_valid(random_keys(1500, 6), mode0)));
    blobs.push_back(make_mph1({.n = 700, .parts = 2, .buckets_per_part = 60, .slots_per_part = 300,
                               .skew_boundary = 10}, 3));
    return blobs;
}

TEST(MphfBlob, TruncationAtEveryLengthFailsCleanly) {
    for (const Bytes& b : valid_blobs()) {
        ASSERT_EQ(message_of(b), "loaded");
        // Every proper prefix, down to zero bytes, must fail with a message that starts with
        // "mphf: ".
        for (std::size_t len = 0; len < b.size(); ++len) {
            auto r = Mphf::from_bytes(std::span<const std::uint8_t>(b.data(), len));
            ASSERT_FALSE(r.ok()) << "prefix of " << len << " of " << b.size() << " bytes loaded";
            ASSERT_EQ(std::string(r.error().static_message()).rfind("mphf: ", 0), 0u);
        }
    }
}

TEST(MphfBlob, CorruptedBytesFailCleanlyOrStayInRange) {
    // Every byte of the header and a spread of body bytes, each changed and
    // the header checksum made right again, so that the deeper checks see them.
    std::mt19937_64 rng(17);
    for (const Bytes& base : valid_blobs()) {
        const bool v1 = std::memcmp(base.data(), "MPH1", 4) == 0;
        // MPH2 and MPH3 headers grow by 24 bytes for each level counted at byte 16, while the MPH1
        // header is a fixed 76 bytes.
        const std::size_t header_len = v1 ? 76 : 68 + 24 * blob::get_u64(&base[16]);
        // The loop starts after the magic. It visits every header byte, then body bytes at random
        // steps of 1 to 7.
        for (std::size_t at = 4; at < base.size(); at += at < header_len ? 1 : 1 + rng() % 7) {
            // Each byte gets a low-bit flip, a high-bit flip and a random odd mask, which is never
            // zero.
            for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, static_cast<std::uint8_t>(rng() | 1)}) {
                Bytes b = base;
                b[at] ^= flip;
                // Only bytes before the checksum are resealed. A flip inside the checksum itself
                // stays and must give a mismatch.
                if (at < header_len - 4) blob::seal_header(b.data(), header_len - 4);
                auto r = Mphf::from_bytes(b);
                if (r.ok()) {
                    // The position seeds the stranger hashes, so each mutant gets its own probes.
                    expect_in_range(r.value(), at);
                } else {
                    ASSERT_EQ(std::string(r.error().static_message()).rfind("mphf: ", 0), 0u);
                }
            }
        }
    }
}

TEST(MphfBlob, HostileHeaderValuesFailCleanly) {
    // Large and boundary values in every header word of an MPH3 blob.
    const Bytes base = Mphf(full_function(2, 256, 1500).mphf).to_bytes();
    const std::uint64_t values[] = {0, 1, 63, 64, 65, 255, 1ULL << 32, 1ULL << 63, ~0ULL, ~0ULL - 63};
    const std::size_t header_len = 68 + 24 * blob::get_u64(&base[16]);
    // Every u64 word from byte 8 to the end of the level records is tried.
    for (std::size_t word = 8; word + 8 <= header_len - 4; word += 8) {
        for (std::uint64_t v : values) {
            Bytes b = base;
            blob::put_u64(&b[word], v);
            // Values above 16 are kept, because the reader refuses the level count as too many
            // levels before it reaches the checksum.
            if (word == 16 && v <= 16) continue;  // the level count moves the checksum
            blob::seal_header(b.data(), header_len - 4);
            auto r = Mphf::from_bytes(b);
            // Blobs that load must still keep every slot in range.
            if (r.ok()) expect_in_range(r.value(), word + v);
        }
    }
}

// Every blob above, and what reading it and writing it again gives (MPH2 comes
// back as MPH3), pinned by length and payload hash: a change in how an MPH
// blob is written must show up here.
TEST(MphfBlob, BlobsKeepTheirDigests) {
    // Names follow the order of valid_blobs.
    const char* const names[] = {"MPH3", "MPH3 geometry 0", "MPH3 tail only", "MPH3 empty",
                                 "MPH3 built", "MPH2", "MPH1"};
    std::string got;
    const std::vector<Bytes> blobs = valid_blobs();
    ASSERT_EQ(blobs.size(), std::size(names));
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        auto read = Mphf::from_bytes(blobs[i]);
        ASSERT_TRUE(read.ok()) << names[i];
        const Bytes again = read->to_bytes();
        EXPECT_EQ(again.size(), read->byte_len());
        char line[160];
        // Each line records the blob's length and hash, then the length and hash of what reading
        // and writing it again gives.
        std::snprintf(line, sizeof line, "%s: %zu %016llx, again %zu %016llx\n", names[i], blobs[i].size(),
                      static_cast<unsigned long long>(blob::hash_block(blobs[i])), again.size(),
                      static_cast<unsigned long long>(blob::hash_block(again)));
        got += line;
    }
    // Only the MPH2 row changes length and hash after the round trip, since it comes back as MPH3.
    // Every other blob is written back byte for byte.
    const std::string want =
        "MPH3: 736 d67b98a7aa8b582c, again 736 d67b98a7aa8b582c\n"
        "MPH3 geometry 0: 757 433cee6fba3ee862, again 757 433cee6fba3ee862\n"
        "MPH3 tail only: 176 db42689dbea7a569, again 176 db42689dbea7a569\n"
        "MPH3 empty: 68 6943a0f9ff864959, again 68 6943a0f9ff864959\n"
        "MPH3 built: 677 e8cc26518afb71f3, again 677 e8cc26518afb71f3\n"
        "MPH2: 800 832e593852a93ab9, again 778 6d9f2c455ab85869\n"
        "MPH1: 352 a3b4a24a67802158, again 352 a3b4a24a67802158\n";
    EXPECT_EQ(got, want);
}

}  // namespace
