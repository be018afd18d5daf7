// Hand-made minimal perfect hashes for the evaluation and blob tests.
//
// `reference_slot` and `reference_index` restate the evaluation rules plainly
// (no tables, no pipeline) so that the library's evaluation is compared with
// an independent reading of them. `build_valid` makes real minimal perfect
// hashes of any geometry (mode bits 0 or 2, any slice, any number of later
// levels, a tail) by greedy search, placing keys with the reference rules; a
// library that evaluates them to a permutation of 0 .. n-1 agrees with the
// rules. `random_model` makes arbitrary (not perfect) structures of any size,
// for comparing evaluation paths with each other.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "hashing/mphf/mphf.hpp"

namespace mphf_test {

using quembrel::Level;
using quembrel::Mphf;
using quembrel::Pages;
using quembrel::Remap;
using quembrel::V1;
using quembrel::V2;
namespace mphf = quembrel::mphf;

inline std::vector<std::uint64_t> random_keys(std::size_t n, std::uint64_t seed) {
    // mix is a bijection, so distinct counters give distinct keys.
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = mphf::mix(seed * 0x100000000ULL + i + 1);
    return keys;
}

inline Pages<std::uint8_t> pages_of(const std::vector<std::uint8_t>& bytes) {
    auto p = Pages<std::uint8_t>::allocate(bytes.size());
    std::copy(bytes.begin(), bytes.end(), p.begin());
    return p;
}

inline std::uint64_t hi_mul(std::uint64_t x, std::uint64_t m) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * m) >> 64);
}

// The slot of x at a level for seed byte b, read straight off the rules.
inline std::uint64_t reference_slot(const Level& l, std::uint64_t x, std::uint8_t b) {
    const unsigned offset_bits = 8 - l.mode_bits;
    const std::uint64_t o = b % (1u << offset_bits);
    const unsigned r = 8 * (b / (1u << offset_bits));
    const std::uint64_t d = ((x >> r) + (o << l.shift)) % l.slice;
    std::uint64_t s = hi_mul(x, l.slots) + d;
    if (s >= l.slots) s -= l.slots;
    return s;
}

inline std::uint64_t reference_remap(const std::vector<std::uint64_t>& values, std::uint64_t p) {
    return p < values.size() ? values[p] : 0;
}

// Evaluation by the rules, with the remap given as its plain value list.
inline std::uint64_t reference_index(const V2& f, const std::vector<std::uint64_t>& remap_values, std::uint64_t h) {
    if (f.level0) {
        const std::uint8_t b = f.level0->seed_bytes[hi_mul(h, f.level0->buckets)];
        if (b != 0) return reference_slot(*f.level0, h, b);
    }
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < f.later_levels.size(); ++j) {
        const Level& l = f.later_levels[j];
        const std::uint64_t x = mphf::mix((h ^ ((j + 1) * mphf::PHI)) + mphf::PHI);
        const std::uint8_t b = l.seed_bytes[hi_mul(x, l.buckets)];
        if (b != 0) return reference_remap(remap_values, sum + reference_slot(l, x, b));
        sum += l.slots;
    }
    if (f.tail_buckets == 0) return 0;
    const std::uint64_t a = mphf::mix((h ^ f.tail_seed) + mphf::PHI);
    const std::uint64_t q = f.tail_pilots[hi_mul(a, f.tail_buckets)];
    return reference_remap(remap_values, sum + hi_mul(mphf::mix(a + (q + 1) * mphf::PHI), f.tail_slots));
}

// A level shape: shift follows the mode bits as the blob reader sets it.
inline Level make_level(std::uint64_t slots, std::uint64_t buckets, std::uint64_t slice, std::uint32_t mode_bits) {
    Level l;
    l.slots = slots;
    l.buckets = buckets;
    l.slice = slice;
    l.mode_bits = mode_bits;
    l.shift = mode_bits == 2 ? static_cast<std::uint32_t>(std::countr_zero(slice)) - 6 : (slice >= 512 ? 1 : 0);
    return l;
}

struct Shape {
    std::uint32_t mode_bits = 2;
    std::uint64_t slice = 1024;      // capped at the level's slots (rounded down to a power of two)
    double keys_per_bucket = 4.5;
    bool level0 = true;              // false: everything in the tail
    std::size_t max_later_levels = 15;
    std::size_t tail_below = 64;     // hand to the tail once this few keys are left
};

struct Built {
    V2 mphf;
    std::vector<std::uint64_t> remap_values;
    std::vector<bool> occupied;  // per extension position
    std::vector<std::uint64_t> holes;
};

inline std::uint64_t slice_for(const Shape& s, std::uint64_t slots) {
    std::uint64_t w = s.slice;
    while (w > slots) w >>= 1;
    return w;
}

// Seeds one level greedily; returns the keys it bumped (as hashes h).
inline std::vector<std::uint64_t> seed_level(Level& l, const std::vector<std::uint64_t>& hashes,
                                             std::uint64_t j, std::vector<bool>& taken) {
    auto value = [&](std::uint64_t h) { return j == 0 ? h : mphf::mix((h ^ (j * mphf::PHI)) + mphf::PHI); };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> by_bucket;  // (bucket, h)
    by_bucket.reserve(hashes.size());
    for (std::uint64_t h : hashes) by_bucket.push_back({hi_mul(value(h), l.buckets), h});
    std::sort(by_bucket.begin(), by_bucket.end());
    std::vector<std::uint8_t> seeds(l.buckets, 0);
    taken.assign(l.slots, false);
    std::vector<std::uint64_t> bumped, slots;
    for (std::size_t i = 0; i < by_bucket.size();) {
        std::size_t end = i;
        while (end < by_bucket.size() && by_bucket[end].first == by_bucket[i].first) ++end;
        std::uint8_t chosen = 0;
        for (unsigned b = 1; b < 256 && chosen == 0; ++b) {
            slots.clear();
            bool fits = true;
            for (std::size_t k = i; k < end && fits; ++k) {
                const std::uint64_t s = reference_slot(l, value(by_bucket[k].second), static_cast<std::uint8_t>(b));
                fits = !taken[s] && std::find(slots.begin(), slots.end(), s) == slots.end();
                slots.push_back(s);
            }
            if (fits) chosen = static_cast<std::uint8_t>(b);
        }
        if (chosen != 0) {
            for (std::uint64_t s : slots) taken[s] = true;
        } else {
            for (std::size_t k = i; k < end; ++k) bumped.push_back(by_bucket[k].second);
        }
        seeds[by_bucket[i].first] = chosen;
        i = end;
    }
    l.seed_bytes = pages_of(seeds);
    return bumped;
}

// A real minimal perfect hash over distinct keys, of the given shape.
inline Built build_valid(const std::vector<std::uint64_t>& keys, const Shape& shape) {
    Built out;
    V2& f = out.mphf;
    const std::uint64_t n = keys.size();
    f.n = n;
    f.seed_geometry = shape.mode_bits == 2;
    std::vector<std::uint64_t> left = keys;
    std::vector<bool> level0_taken;
    if (shape.level0 && n > 0) {
        const auto buckets = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(n / shape.keys_per_bucket));
        f.level0 = make_level(n, buckets, slice_for(shape, n), shape.mode_bits);
        left = seed_level(*f.level0, left, 0, level0_taken);
        for (std::uint64_t j = 1; j <= shape.max_later_levels && left.size() > shape.tail_below; ++j) {
            const std::uint64_t k = left.size();
            if (shape.mode_bits == 2 && k < 64) break;  // two rotation bits need a slice of 64
            const auto buckets_j = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(k / shape.keys_per_bucket));
            Level l = make_level(k, buckets_j, slice_for(shape, k), shape.mode_bits);
            std::vector<bool> taken;
            std::vector<std::uint64_t> next = seed_level(l, left, j, taken);
            if (next.size() == left.size()) break;
            for (std::uint64_t s = 0; s < k; ++s) out.occupied.push_back(taken[s]);
            f.later_levels.push_back(std::move(l));
            left = std::move(next);
        }
    }
    // Tail: pilots by brute force, the seed changed until every bucket fits.
    const std::uint64_t k = left.size();
    if (k > 0) {
        f.tail_keys = k;
        // Roomier than a real build's tail so that the plain search below
        // always succeeds quickly.
        f.tail_buckets = std::max<std::uint64_t>(1, k / 3);
        f.tail_slots = k + k / 2 + 1;
        for (std::uint64_t attempt = 0;; ++attempt) {
            if (attempt == 64) throw std::runtime_error("the test's tail search found no seed");
            f.tail_seed = mphf::mix(0x5eed0000ULL + attempt);
            std::vector<std::vector<std::uint64_t>> buckets(f.tail_buckets);
            for (std::uint64_t h : left) {
                const std::uint64_t a = mphf::mix((h ^ f.tail_seed) + mphf::PHI);
                buckets[hi_mul(a, f.tail_buckets)].push_back(a);
            }
            std::vector<bool> taken(f.tail_slots, false);
            f.tail_pilots.assign(f.tail_buckets, 0);
            std::vector<std::size_t> order(buckets.size());
            for (std::size_t b = 0; b < order.size(); ++b) order[b] = b;
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t x, std::size_t y) { return buckets[x].size() > buckets[y].size(); });
            bool all = true;
            std::vector<std::uint64_t> slots;
            for (std::size_t b : order) {
                if (!all) break;
                bool placed = buckets[b].empty();
                for (std::uint32_t p = 0; p < 65536 && !placed; ++p) {
                    slots.clear();
                    bool fits = true;
                    for (std::uint64_t a : buckets[b]) {
                        const std::uint64_t s = hi_mul(mphf::mix(a + (p + 1) * mphf::PHI), f.tail_slots);
                        fits = fits && !taken[s] && std::find(slots.begin(), slots.end(), s) == slots.end();
                        slots.push_back(s);
                    }
                    if (fits) {
                        for (std::uint64_t s : slots) taken[s] = true;
                        f.tail_pilots[b] = static_cast<std::uint16_t>(p);
                        placed = true;
                    }
                }
                all = placed;
            }
            if (all) {
                for (bool t : taken) out.occupied.push_back(t);
                break;
            }
        }
    }
    // Holes of level 0 (every slot when there is none), handed out in order.
    for (std::uint64_t s = 0; s < n; ++s) {
        if (!f.level0 || !level0_taken[s]) out.holes.push_back(s);
    }
    std::size_t next_hole = 0;
    std::uint64_t current = out.holes.empty() ? 0 : out.holes.front();
    for (bool occ : out.occupied) {
        if (occ) current = out.holes.at(next_hole++);
        out.remap_values.push_back(current);
    }
    auto remap = Remap::encode(out.remap_values, n);
    f.remap = std::move(remap.value());
    return out;
}

// An arbitrary structure of the given size: seed bytes with a share of zeros,
// random pilots, a random non-decreasing remap. Not perfect, but every
// evaluation path must agree on it.
struct ModelShape {
    std::uint64_t n = 1000;
    std::uint64_t level0_buckets = 200;  // 0: no level 0
    std::uint64_t level0_slice = 1024;
    std::uint32_t mode_bits = 2;
    std::vector<std::uint64_t> later_slots = {300, 80};
    std::uint64_t tail_buckets = 7;  // 0: no tail
    std::uint64_t tail_slots = 40;
    double zero_share = 0.2;  // share of bumped buckets
};

inline V2 random_model(const ModelShape& s, std::uint64_t seed, std::vector<std::uint64_t>* values_out = nullptr) {
    std::mt19937_64 rng(seed);
    auto seed_bytes = [&](std::uint64_t count) {
        std::vector<std::uint8_t> v(count);
        std::bernoulli_distribution zero(s.zero_share);
        for (auto& b : v) b = zero(rng) ? 0 : static_cast<std::uint8_t>(1 + rng() % 255);
        return pages_of(v);
    };
    auto slice_below = [&](std::uint64_t slots, std::uint64_t want) {
        std::uint64_t w = want;
        while (w > slots) w >>= 1;
        if (s.mode_bits == 2) w = std::max<std::uint64_t>(w, 64);
        return w;
    };
    V2 f;
    f.n = s.n;
    f.seed_geometry = s.mode_bits == 2;
    if (s.level0_buckets > 0) {
        f.level0 = make_level(s.n, s.level0_buckets, slice_below(s.n, s.level0_slice), s.mode_bits);
        f.level0->seed_bytes = seed_bytes(s.level0_buckets);
    }
    std::uint64_t e = 0;
    for (std::uint64_t slots : s.later_slots) {
        const std::uint64_t buckets = std::max<std::uint64_t>(1, slots / 4);
        Level l = make_level(slots, buckets, slice_below(slots, 256), s.mode_bits);
        l.seed_bytes = seed_bytes(buckets);
        f.later_levels.push_back(std::move(l));
        e += slots;
    }
    if (s.tail_buckets > 0) {
        f.tail_keys = s.tail_slots / 2 + 1;
        f.tail_buckets = s.tail_buckets;
        f.tail_slots = s.tail_slots;
        f.tail_seed = rng();
        for (std::uint64_t i = 0; i < s.tail_buckets; ++i) f.tail_pilots.push_back(static_cast<std::uint16_t>(rng()));
        e += s.tail_slots;
    }
    std::vector<std::uint64_t> values(e);
    for (auto& v : values) v = rng() % s.n;
    std::sort(values.begin(), values.end());
    f.remap = std::move(Remap::encode(values, s.n).value());
    if (values_out) *values_out = std::move(values);
    return f;
}

// An MPH1 blob with random pilots and remap (a V1 is only ever read).
struct V1Shape {
    std::uint64_t n = 5000;
    std::uint64_t parts = 3;
    std::uint64_t buckets_per_part = 400;
    std::uint64_t slots_per_part = 1800;
    std::uint64_t skew_boundary = 0;
    std::uint64_t extra_stride = 0;  // added to the smallest stride, a multiple of 64
};

inline void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::vector<std::uint8_t> make_mph1(const V1Shape& s, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::uint64_t stride = (s.slots_per_part + 63 + 63) / 64 * 64 + s.extra_stride;
    const std::uint64_t slots = s.parts * stride;
    const std::uint64_t entries = slots - s.n;
    std::vector<std::uint8_t> b(76, 0);
    std::copy_n("MPH1", 4, b.begin());
    b[4] = 1;
    const std::uint64_t fields[8] = {s.n, slots, s.parts, s.buckets_per_part, s.slots_per_part,
                                     stride, s.skew_boundary, rng()};
    for (int i = 0; i < 8; ++i) put64(b, 8 + 8 * i, fields[i]);
    quembrel::blob::seal_header(b.data(), 72);
    auto push = [&](std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (std::uint64_t i = 0; i < s.parts; ++i) push(rng(), 8);
    for (std::uint64_t i = 0; i < s.parts * s.buckets_per_part; ++i) push(rng(), 1);
    // Entry i stands for id bases[i >> 8] + offsets[i], below n.
    const std::uint64_t base_count = (entries + 255) / 256;
    std::vector<std::uint64_t> bases(base_count);
    for (auto& x : bases) x = rng() % (s.n / 2 + 1);
    for (auto x : bases) push(x, 4);
    for (std::uint64_t i = 0; i < entries; ++i) push(rng() % std::min<std::uint64_t>(65536, s.n - bases[i >> 8]), 2);
    return b;
}

// V1 evaluation by the rules.
inline std::uint64_t reference_v1(const V1& f, std::uint64_t h) {
    const std::uint64_t e = (h ^ f.seed) * 0x6a09e667f3bcc909ULL;
    const std::uint64_t part = hi_mul(e, f.parts);
    const std::uint64_t r = std::rotl(e, 17);
    std::uint64_t bucket;
    if (f.skew_boundary == 0) {
        bucket = hi_mul(r, f.buckets_per_part);
    } else if (r < 0x9999999999999999ULL) {
        bucket = hi_mul(std::rotl(e, 40), f.skew_boundary);
    } else {
        bucket = f.skew_boundary + hi_mul(std::rotl(e, 40), f.buckets_per_part - f.skew_boundary);
    }
    const std::uint8_t q = f.pilots[part * f.buckets_per_part + bucket];
    const std::uint64_t m[4] = {0x6a09e667f3bcc909ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                0xa54ff53a5f1d36f1ULL};
    const std::uint64_t x = (h ^ f.part_seeds[part]) * m[q >> 6];
    const std::uint64_t pos = part * f.stride + (q & 63) + hi_mul(x, f.slots_per_part);
    if (pos < f.n) return pos;
    const std::uint64_t i = pos - f.n;
    return f.remap_bases[i >> 8] + f.remap_offsets[i];
}

}  // namespace mphf_test
