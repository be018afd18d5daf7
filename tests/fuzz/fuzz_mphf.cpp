// Mphf::from_bytes (MPH3, MPH2, MPH1) over hostile bytes; a loaded hash is
// evaluated one hash at a time and in batches, written back and read again.
//
// Input: a control byte (bit 0: reseal the MPH header checksum; bit 1: widen
// level 0, see WIDEN), then the blob.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "hashing/mphf/mphf.hpp"
#include "tests/cpp/mphf_test_models.hpp"

using quembrel::Mphf;
using quembrel::V2;
namespace blob = quembrel::blob;

namespace fuzz {

// Control bits of this target.
inline constexpr std::uint8_t RESEAL = 1;
// Tile level 0's seed bytes out to WIDE_BUCKETS buckets before loading: the
// pipelined batch evaluation serves only a level 0 that large, and a corpus of
// 256 KiB inputs would slow the whole search down.
inline constexpr std::uint8_t WIDEN = 2;
inline constexpr std::uint64_t WIDE_BUCKETS = 262144;

// The blob with its first level's seed bytes repeated out to WIDE_BUCKETS
// buckets, header adjusted; unchanged when it has no readable first level.
Bytes widened(const Bytes& b) {
    if (b.size() < 68 + 24 || (std::memcmp(b.data(), "MPH3", 4) != 0 && std::memcmp(b.data(), "MPH2", 4) != 0)) return b;
    const std::uint64_t levels = blob::get_u64(b.data() + 16);
    if (levels == 0 || levels > 16) return b;
    const std::size_t header = 68 + 24 * levels;
    const std::uint64_t buckets = blob::get_u64(b.data() + 72);
    if (buckets == 0 || buckets >= WIDE_BUCKETS || header > b.size() || buckets > b.size() - header) return b;
    Bytes out(b.size() - buckets + WIDE_BUCKETS);
    std::memcpy(out.data(), b.data(), header);
    blob::put_u64(out.data() + 72, WIDE_BUCKETS);
    std::uint8_t* tiles = out.data() + header;
    std::memcpy(tiles, b.data() + header, buckets);
    for (std::uint64_t have = buckets; have < WIDE_BUCKETS; have *= 2) {
        std::memcpy(tiles + have, tiles, std::min(have, WIDE_BUCKETS - have));
    }
    std::memcpy(tiles + WIDE_BUCKETS, b.data() + header + buckets, b.size() - header - buckets);
    return out;
}

namespace {

std::vector<std::uint64_t> distinct_hashes(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint64_t> h(n);
    for (std::size_t i = 0; i < n; ++i) h[i] = quembrel::mphf::mix(seed * 0x100000000ULL + i + 1);
    return h;
}

// An MPH2 blob (an older V2 form, read only) with random seed bytes and pilots:
// level shapes as given, `holes` occupied extension positions spread evenly and
// as many level-0 holes, encoded the way that form stores them.
struct Mph2Shape {
    std::uint64_t n;
    std::vector<std::array<std::uint64_t, 3>> levels;  // slots, buckets, slice; the first is level 0
    std::uint64_t tail_keys, tail_buckets, tail_slots;
    std::uint64_t holes;
};

Bytes make_mph2(const Mph2Shape& s, std::uint64_t seed) {
    std::uint64_t x = seed;
    auto next = [&] { return x = quembrel::mphf::splitmix(x); };
    Bytes b(68 + 24 * s.levels.size(), 0);
    std::memcpy(b.data(), "MPH2", 4);
    blob::put_u16(b.data() + 4, 2);
    const std::uint64_t fields[7] = {s.n, s.levels.size(), s.tail_keys, s.tail_buckets, s.tail_slots, next(), s.holes};
    for (int i = 0; i < 7; ++i) blob::put_u64(b.data() + 8 + 8 * i, fields[i]);
    std::uint64_t e = s.tail_slots;
    for (std::size_t j = 0; j < s.levels.size(); ++j) {
        for (int f = 0; f < 3; ++f) blob::put_u64(b.data() + 64 + 24 * j + 8 * f, s.levels[j][f]);
        if (j > 0) e += s.levels[j][0];
    }
    blob::seal_header(b.data(), 64 + 24 * s.levels.size());
    for (const auto& level : s.levels) {
        for (std::uint64_t i = 0; i < level[1]; ++i) b.push_back(static_cast<std::uint8_t>(next()));
    }
    for (std::uint64_t i = 0; i < s.tail_buckets; ++i) blob::push_u16(b, static_cast<std::uint16_t>(next()));
    std::vector<std::uint64_t> occupancy((e + 63) / 64, 0);
    for (std::uint64_t k = 0; k < s.holes; ++k) {
        const std::uint64_t p = k * e / s.holes;
        occupancy[p / 64] |= std::uint64_t{1} << (p % 64);
    }
    for (const auto w : occupancy) blob::push_u64(b, w);
    for (std::uint64_t i = 0; i < (e + 511) / 512; ++i) blob::push_u32(b, 0);
    if (s.holes != 0) {
        const std::uint64_t ratio = s.n / s.holes;
        const std::uint32_t width = ratio <= 1 ? 0 : static_cast<std::uint32_t>(std::bit_width(ratio) - 1);
        std::vector<std::uint64_t> low((s.holes * width + 63) / 64, 0);
        std::vector<std::uint64_t> high(((s.n >> width) + s.holes + 1 + 63) / 64, 0);
        for (std::uint64_t k = 0; k < s.holes; ++k) {
            const std::uint64_t v = k * s.n / s.holes;  // increasing, below n
            for (std::uint32_t bit = 0; bit < width; ++bit) {
                if ((v >> bit) & 1) low[(k * width + bit) / 64] |= std::uint64_t{1} << ((k * width + bit) % 64);
            }
            const std::uint64_t q = (v >> width) + k;
            high[q / 64] |= std::uint64_t{1} << (q % 64);
        }
        for (const auto w : low) blob::push_u64(b, w);
        for (const auto w : high) blob::push_u64(b, w);
    }
    for (std::uint64_t i = 0; i < (s.holes + 127) / 128; ++i) blob::push_u32(b, 0);
    return b;
}

void add(SeedWriter& seeds, const std::string& name, const Bytes& mph) {
    if (!Mphf::from_bytes(mph).ok()) {
        std::fprintf(stderr, "seed %s does not load: %s\n", name.c_str(), Mphf::from_bytes(mph).error().text().c_str());
        std::exit(1);
    }
    const bool has_level0 = blob::get_u64(mph.data() + 16) > 0;
    for (const int control : {0, int{RESEAL}, RESEAL | WIDEN}) {
        if ((control & WIDEN) && !has_level0) continue;
        Bytes b{static_cast<std::uint8_t>(control)};
        b.insert(b.end(), mph.begin(), mph.end());
        seeds.add(name + "-c" + std::to_string(control), b);
    }
}

}  // namespace

void write_seeds(SeedWriter& seeds) {
    add(seeds, "empty", Mphf(V2{}).to_bytes());
    for (const std::size_t n : {1, 2, 17, 256, 257, 1000, 5000, 40000}) {
        const auto built = Mphf::build_with_threads(distinct_hashes(n, n), 2);
        const Bytes mph = built.value().to_bytes();
        add(seeds, "mph3-" + std::to_string(n), mph);
        // The same shape without rotation bits, as an older writer left it.
        Bytes flat = mph;
        flat[6] = 0;
        blob::seal_header(flat.data(), 64 + 24 * blob::get_u64(flat.data() + 16));
        if (n <= 5000) add(seeds, "mph3-geometry0-" + std::to_string(n), flat);
    }
    // Arbitrary structures (not perfect, but every evaluation path must agree)
    // in the default level-0 geometry and in a general one; widened, they take
    // the pipelined batch evaluation.
    mphf_test::ModelShape shape;
    shape.n = 1024;
    shape.level0_buckets = 300;
    shape.level0_slice = 1024;
    add(seeds, "model-default", Mphf(mphf_test::random_model(shape, 1)).to_bytes());
    shape.n = 1000;
    shape.level0_slice = 512;
    shape.zero_share = 0.6;
    add(seeds, "model-general", Mphf(mphf_test::random_model(shape, 2)).to_bytes());
    add(seeds, "mph2-tail-only", make_mph2({1, {}, 1, 3, 5, 0}, 1));
    add(seeds, "mph2-levels", make_mph2({600, {{600, 100, 64}, {40, 10, 32}}, 5, 2, 8, 20}, 2));
    add(seeds, "mph2-no-tail", make_mph2({3000, {{3000, 700, 1024}, {90, 30, 64}, {9, 3, 8}}, 0, 0, 0, 90}, 3));
    mphf_test::V1Shape small;
    small.n = 10;
    small.parts = 1;
    small.buckets_per_part = 4;
    small.slots_per_part = 12;
    add(seeds, "mph1-small", mphf_test::make_mph1(small, 1));
    mphf_test::V1Shape skewed;
    skewed.n = 700;
    skewed.parts = 3;
    skewed.buckets_per_part = 60;
    skewed.slots_per_part = 250;
    skewed.skew_boundary = 36;
    skewed.extra_stride = 64;
    add(seeds, "mph1-skewed", mphf_test::make_mph1(skewed, 2));
    Bytes empty_v1(76, 0);
    std::memcpy(empty_v1.data(), "MPH1", 4);
    blob::put_u16(empty_v1.data() + 4, 1);
    blob::seal_header(empty_v1.data(), 72);
    add(seeds, "mph1-empty", empty_v1);
}

}  // namespace fuzz

namespace {

// Remaps up to this size are expanded for the plain reference evaluation.
constexpr std::uint64_t MAX_REFERENCE_ENTRIES = 1 << 16;

// Every hash lands in [0, n), or on 0 for an empty table.
void check_slot(std::uint64_t slot, std::uint64_t n) { FUZZ_CHECK(n == 0 ? slot == 0 : slot < n); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::Bytes blob_bytes(data + 1, data + size);
    if (data[0] & fuzz::WIDEN) blob_bytes = fuzz::widened(blob_bytes);
    if (data[0] & fuzz::RESEAL) fuzz::reseal_mph(blob_bytes);
    // An exact-size copy: the reader must not look past the blob's end.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[blob_bytes.size()]);
    std::copy(blob_bytes.begin(), blob_bytes.end(), exact.get());
    const std::span<const std::uint8_t> input(exact.get(), blob_bytes.size());

    auto loaded = Mphf::from_bytes(input);
    if (!loaded.ok()) {
        FUZZ_CHECK(loaded.error().is_format());
        FUZZ_CHECK(std::string(loaded.error().static_message()).rfind("mphf: ", 0) == 0);
        return 0;
    }
    const Mphf& m = loaded.value();
    const std::uint64_t n = m.key_count();

    // Two remap lookups, with and without the population-count instruction,
    // give the same entries, each below n.
    if (const V2* v2 = m.v2()) {
        const quembrel::Remap& remap = v2->remap;
        const std::uint64_t e = remap.count;
        for (std::uint64_t p = 0; p < std::min<std::uint64_t>(e + 2, 4096); ++p) {
            const std::uint64_t value = remap.get_fallback(p);
            if (p < e) FUZZ_CHECK(value < n);
            if (quembrel::mphf::remap_uses_popcnt()) FUZZ_CHECK(remap.get_popcnt(p) == value);
            FUZZ_CHECK(remap.get(p) == value);
        }
        for (const std::uint64_t p : {e, e + 1, ~std::uint64_t{0}, e / 2 + 4096}) {
            FUZZ_CHECK(remap.get_fallback(p) == remap.get(p));
        }
    }

    // Long enough to span two blocks of the pipelined batch evaluation.
    const std::vector<std::uint64_t> probes = fuzz::probe_hashes(input, 1100);
    std::vector<std::uint64_t> one_by_one(probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        one_by_one[i] = m.index(probes[i]);
        check_slot(one_by_one[i], n);
    }
    // The same slots as the rules read plainly (no tables, no fast paths),
    // whatever geometry the blob declared.
    if (const V2* v2 = m.v2(); v2 && v2->remap.count <= MAX_REFERENCE_ENTRIES) {
        std::vector<std::uint64_t> values(v2->remap.count);
        for (std::uint64_t p = 0; p < values.size(); ++p) values[p] = v2->remap.get(p);
        for (std::size_t i = 0; i < probes.size(); ++i) {
            FUZZ_CHECK(one_by_one[i] == mphf_test::reference_index(*v2, values, probes[i]));
        }
    }
    if (const quembrel::V1* v1 = m.v1(); v1 && n > 0) {
        for (std::size_t i = 0; i < probes.size(); ++i) FUZZ_CHECK(one_by_one[i] == mphf_test::reference_v1(*v1, probes[i]));
    }
    FUZZ_CHECK(m.index_all(probes) == one_by_one);
    FUZZ_CHECK(m.index_all({}).empty());
    // A batch shorter than the look-ahead, and one that ends inside a block.
    const std::span<const std::uint64_t> all(probes);
    FUZZ_CHECK(m.index_all(all.first(5)) == std::vector<std::uint64_t>(one_by_one.begin(), one_by_one.begin() + 5));

    // The writers agree with each other and with the reader.
    const fuzz::Bytes written = m.to_bytes();
    FUZZ_CHECK(written.size() == m.byte_len());
    quembrel::blob::VecWriter sink;
    FUZZ_CHECK(m.write_into(sink).ok());
    FUZZ_CHECK(sink.bytes() == written);
    const bool legacy = input.size() >= 4 && std::memcmp(input.data(), "MPH1", 4) == 0;
    if (legacy) FUZZ_CHECK(written == fuzz::Bytes(input.begin(), input.end()));
    auto again = Mphf::from_bytes(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value().key_count() == n);
    FUZZ_CHECK(again.value().to_bytes() == written);
    for (std::size_t i = 0; i < probes.size(); ++i) FUZZ_CHECK(again.value().index(probes[i]) == one_by_one[i]);
    return 0;
}
