// Batched evaluation: the same slots as Mphf::index, with the memory latency
// of a large level 0 hidden.
//
// A level 0 of 262,144 buckets or more does not sit in cache, so every
// seed-byte load would be a miss. The pipeline computes each key's bucket D
// keys ahead of use (a ring of 64 bucket indices) and prefetches its seed
// byte; by the time the key is answered the byte has arrived. Bumped keys are
// set aside per block of 1,024 so the level-0 pass never waits on the later
// levels or the remap, then resolved in a three-stage software pipeline that
// prefetches the level-1 seed byte and the remap words 8 steps before use.
#include <algorithm>

#include "hashing/mphf/mphf.hpp"

namespace quembrel {

namespace {

constexpr std::size_t BLOCK = 1024;
constexpr std::size_t RING = 64;
constexpr std::uint64_t PIPELINE_BUCKETS = 262144;  // level 0 from here on is pipelined
constexpr std::uint64_t DEEP_BUCKETS = std::uint64_t{1} << 24;
constexpr std::size_t V1_AHEAD = 16;
constexpr std::size_t STAGE = 8;  // pipeline steps between a bumped key's stages

inline void prefetch(const void* p) noexcept { __builtin_prefetch(p, 0, 3); }

using Bumped = V2::BumpedKey;

// Level 0 of mode bits 2, shift 4, slice 1024: every level 0 of 32,768 keys
// or more.
bool default_geometry(const Level& l) noexcept { return l.mode_bits == 2 && l.shift == 4 && l.slice == 1024; }

template <bool Deep>
constexpr std::size_t LOOKAHEAD = Deep ? 56 : 64;

template <bool Default>
[[gnu::always_inline]] inline std::uint64_t level0_slot(const Level& l, std::uint64_t h, std::uint8_t b) noexcept {
    if constexpr (Default) {
        const std::uint64_t d =
            ((h + 4 * std::uint64_t{mphf::SEED_TABLES.offset[b]}) >> mphf::SEED_TABLES.rotation[b]) & 1023;
        return l.place(h, d);
    } else {
        return l.slot(h, b);
    }
}

}  // namespace

template <bool DefaultGeometry, bool DeepLookahead>
void V2::answer_block(const Level& l0, std::span<const std::uint64_t> block, std::span<const std::uint64_t> ahead,
                      std::size_t with_ahead, std::size_t ring_start, std::uint64_t* ring, std::uint64_t* out,
                      std::vector<BumpedKey>& bumped) {
    constexpr std::size_t distance = LOOKAHEAD<DeepLookahead>;
    const std::uint8_t* seeds = l0.seed_bytes.data();
    const std::uint64_t buckets = l0.buckets;
    for (std::size_t j = 0; j < block.size(); ++j) {
        const std::size_t i = ring_start + j;
        // Read before the slot is reused for the key `distance` ahead (with
        // distance 64 it is the same slot).
        const std::uint64_t bucket = ring[i % RING];
        if (j < with_ahead) {
            const std::uint64_t next = mphf::fastrange(ahead[j], buckets);
            ring[(i + distance) % RING] = next;
            prefetch(seeds + next);
            if constexpr (DeepLookahead) {
                prefetch(seeds + ring[(i + 28) % RING]);
                prefetch(seeds + ring[(i + 14) % RING]);
            }
        }
        const std::uint8_t b = seeds[bucket];
        if (b != 0) [[likely]] {
            out[j] = level0_slot<DefaultGeometry>(l0, block[j], b);
        } else {
            bumped.push_back({static_cast<std::uint32_t>(j), 0});
        }
    }
}

namespace {

// The remap words a lookup of position p will read.
void prefetch_remap(const Remap& r, std::uint64_t p) noexcept {
    if ((p >> 11) >= r.super_samples.size() || (p >> 6) >= r.sub_samples.size()) return;
    const std::uint64_t s = std::uint64_t{r.super_samples[p >> 11]} + r.sub_samples[p >> 6];
    const std::uint64_t word = s >> 6;
    if (word < r.high_words.size()) prefetch(r.high_words.data() + word);
    if (word + 3 < r.high_words.size()) prefetch(r.high_words.data() + word + 3);
    const std::uint64_t low = (p * r.low_width) >> 6;
    if (low < r.low_words.size()) prefetch(r.low_words.data() + low);
}

// Resolves a block's bumped keys: stage 1 prefetches the level-1 seed byte,
// stage 2 (8 steps later) walks the later levels and the tail and prefetches
// the remap words, stage 3 (8 more) reads the remap.
void resolve_bumped(const V2& f, const std::uint64_t* h, std::uint64_t* out, std::vector<Bumped>& bumped,
                    bool popcnt) {
    const std::size_t m = bumped.size();
    const Level* level1 = f.later_levels.empty() ? nullptr : &f.later_levels.front();
    for (std::size_t t = 0; t < m + 2 * STAGE; ++t) {
        if (t < m && level1 != nullptr) {
            const std::uint64_t bucket = mphf::fastrange(mphf::level_hash(h[bumped[t].key], 1), level1->buckets);
            if (bucket < level1->seed_bytes.size()) prefetch(level1->seed_bytes.data() + bucket);
        }
        if (t >= STAGE && t - STAGE < m) {
            Bumped& e = bumped[t - STAGE];
            e.position = f.extension_position(h[e.key]);
            if (e.position != V2::NO_POSITION) prefetch_remap(f.remap, e.position);
        }
        if (t >= 2 * STAGE && t - 2 * STAGE < m) {
            const Bumped& e = bumped[t - 2 * STAGE];
            if (e.position == V2::NO_POSITION) {
                out[e.key] = 0;
            } else {
                out[e.key] = popcnt ? f.remap.get_popcnt(e.position) : f.remap.get_fallback(e.position);
            }
        }
    }
}

template <bool Default, bool Deep>
void pipelined(const V2& f, std::span<const std::uint64_t> hashes, std::uint64_t* out) {
    constexpr std::size_t ahead = LOOKAHEAD<Deep>;
    const Level& l0 = *f.level0;
    const std::size_t n = hashes.size();
    // Zeroed so that every entry is a valid bucket even before it is filled.
    std::uint64_t ring[RING] = {};
    for (std::size_t i = 0; i < std::min(n, ahead); ++i) {
        ring[i] = mphf::fastrange(hashes[i], l0.buckets);
        prefetch(l0.seed_bytes.data() + ring[i]);
    }
    const bool popcnt = mphf::remap_uses_popcnt();
    std::vector<Bumped> bumped;
    bumped.reserve(BLOCK);
    for (std::size_t start = 0; start < n; start += BLOCK) {
        const std::size_t length = std::min(BLOCK, n - start);
        const auto later = hashes.subspan(std::min(n, start + ahead));
        const std::size_t with_ahead = std::min(length, later.size());
        bumped.clear();
        V2::answer_block<Default, Deep>(l0, hashes.subspan(start, length), later, with_ahead, start, ring,
                                        out + start, bumped);
        resolve_bumped(f, hashes.data() + start, out + start, bumped, popcnt);
    }
}

void index_all_v1(const V1& f, std::span<const std::uint64_t> hashes, std::uint64_t* out) {
    const std::size_t n = hashes.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + V1_AHEAD < n && f.n != 0) {
            std::uint64_t part, e;
            const std::uint64_t bucket = f.global_bucket(hashes[i + V1_AHEAD], part, e);
            if (bucket < f.pilots.size()) prefetch(f.pilots.data() + bucket);
        }
        out[i] = f.index(hashes[i]);
    }
}

void index_all_v2(const V2& f, std::span<const std::uint64_t> hashes, std::uint64_t* out) {
    if (!f.level0) {
        for (std::size_t i = 0; i < hashes.size(); ++i) out[i] = f.index_bumped(hashes[i]);
        return;
    }
    const Level& l0 = *f.level0;
    if (l0.buckets < PIPELINE_BUCKETS) {
        for (std::size_t i = 0; i < hashes.size(); ++i) out[i] = f.index(hashes[i]);
        return;
    }
    const bool deep = l0.buckets >= DEEP_BUCKETS;
    if (default_geometry(l0)) {
        deep ? pipelined<true, true>(f, hashes, out) : pipelined<true, false>(f, hashes, out);
    } else {
        deep ? pipelined<false, true>(f, hashes, out) : pipelined<false, false>(f, hashes, out);
    }
}

}  // namespace

void Mphf::index_all_into(std::span<const std::uint64_t> hashes, std::span<std::uint64_t> out) const {
    QM_INVARIANT(out.size() >= hashes.size(), "the output holds a slot per hash");
    if (hashes.empty()) return;
    if (const V2* f = v2()) {
        index_all_v2(*f, hashes, out.data());
    } else {
        index_all_v1(*v1(), hashes, out.data());
    }
}

std::vector<std::uint64_t> Mphf::index_all(std::span<const std::uint64_t> hashes) const {
    std::vector<std::uint64_t> out(hashes.size());
    index_all_into(hashes, out);
    return out;
}

}  // namespace quembrel
