// Construction driver: level 0 over all keys, further levels over what each
// level bumped while more than 256 keys remain, the tail for the rest, then
// the remap that folds the extension positions onto level 0's holes.
#include "hashing/mphf/build.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "storage/index_error.hpp"
#include "storage/stop.hpp"
#include "hashing/mphf/levels.hpp"
#include "hashing/mphf/map.hpp"
#include "hashing/mphf/mphf.hpp"
#include "hashing/mphf/tail.hpp"
#include "storage/threads.hpp"

namespace quembrel {

namespace mphf {

namespace {

constexpr const char* COUNT_MISMATCH =
    "minimal perfect hash: the source yielded other than the promised number of keys";
constexpr const char* TOO_MANY_KEYS = "minimal perfect hash: more than u32::MAX keys";
constexpr std::uint64_t MAX_KEYS = std::uint64_t{1} << 32;
// Below this many hashes per thread the sortedness check stays on one thread.
constexpr std::uint64_t PARALLEL_CHECK_MIN = 0x100000;
constexpr std::uint64_t GROUPING_MIN_BUCKETS = 4096;

// Every key of a feed, for a key set small enough to be all tail.
std::vector<std::uint64_t> draw_all(Feed& feed) {
    if (auto* sorted = std::get_if<SortedSlice>(&feed)) return {sorted->keys.begin(), sorted->keys.end()};
    if (auto* unsorted = std::get_if<UnsortedSlice>(&feed)) return {unsorted->keys.begin(), unsorted->keys.end()};
    auto& stream = std::get<KeyStream>(feed);
    QM_INVARIANT(stream.source != nullptr, "a stream feed has a source");
    std::vector<std::uint64_t> keys;
    while (std::optional<std::uint64_t> x = stream.source->next()) keys.push_back(*x);
    return keys;
}

// The holes of level 0 in increasing order (all of 0 .. n - 1 without one).
class HoleSource {
public:
    HoleSource(const Map* level0, std::uint64_t n) : n_(n) {
        if (level0) holes_.emplace(*level0, n);
    }
    bool next(std::uint64_t& slot) {
        if (holes_) return holes_->next(slot);
        if (counter_ >= n_) return false;
        slot = counter_++;
        return true;
    }

private:
    std::optional<Holes> holes_;
    std::uint64_t n_;
    std::uint64_t counter_ = 0;
};

// One remap value per extension position: an occupied position takes the
// next hole, a free one repeats the value before it (the first hole before
// any occupied one).
// `current` starts as the first hole, already drawn (`first_unused`).
template <class Occupied>
void assign(std::uint64_t positions, Occupied&& occupied, HoleSource& holes, bool& first_unused,
            std::uint64_t& current, std::vector<std::uint64_t>& values) {
    for (std::uint64_t s = 0; s < positions; ++s) {
        if (occupied(s)) {
            if (first_unused) {
                first_unused = false;
            } else {
                QM_INVARIANT(holes.next(current), "a hole per value a key landed on");
            }
        }
        values.push_back(current);
    }
}

}  // namespace

bool is_sorted(std::span<const std::uint64_t> hashes, std::uint64_t threads) {
    const std::uint64_t n = hashes.size();
    const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
    const std::uint64_t per = (n + t - 1) / t;
    if (per < PARALLEL_CHECK_MIN || threads < 2) return std::is_sorted(hashes.begin(), hashes.end());
    const std::uint64_t pieces = (n + per - 1) / per;
    std::vector<std::uint8_t> sorted(pieces, 0);
    run_scoped(pieces, [&](std::size_t i) {
        const std::uint64_t lo = i * per, hi = std::min(n, lo + per);
        const bool joined = i == 0 || hashes[lo - 1] <= hashes[lo];
        sorted[i] = joined && std::is_sorted(hashes.begin() + lo, hashes.begin() + hi);
    });
    return std::all_of(sorted.begin(), sorted.end(), [](std::uint8_t s) { return s != 0; });
}

std::vector<std::uint64_t> group_by_bucket(std::span<const std::uint64_t> keys, std::uint64_t level,
                                           std::uint64_t buckets, std::uint64_t threads) {
    // First position of every bucket (4 bytes per bucket + 4).
    std::vector<std::uint32_t> first(buckets + 1, 0);
    for (std::uint64_t h : keys) ++first[fastrange(level_hash(h, level), buckets) + 1];
    for (std::uint64_t b = 1; b <= buckets; ++b) first[b] += first[b - 1];

    std::vector<std::uint64_t> grouped(keys.size());
    const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
    const std::uint64_t per = std::max<std::uint64_t>((buckets + t - 1) / t, GROUPING_MIN_BUCKETS);
    const std::uint64_t workers = (buckets + per - 1) / per;
    run_scoped(workers, [&](std::size_t w) {
        const std::uint64_t lo = w * per, hi = std::min(buckets, lo + per);
        std::vector<std::uint32_t> at(first.begin() + lo, first.begin() + hi);
        for (std::uint64_t h : keys) {
            const std::uint64_t e = level_hash(h, level);
            const std::uint64_t b = fastrange(e, buckets);
            if (b >= lo && b < hi) grouped[at[b - lo]++] = e;
        }
    });
    return grouped;
}

}  // namespace mphf

Result<V2> V2::build_from(std::uint64_t n, Feed feed, std::uint64_t threads) {
    using namespace mphf;
    // Bucket ends are 32-bit: refuse what they cannot count, whoever calls.
    if (n >= MAX_KEYS) return IndexError::build(TOO_MANY_KEYS);
    V2 out;
    out.n = n;
    out.seed_geometry = true;
    std::optional<Map> level0_map;
    std::vector<Map> later_maps;
    std::vector<std::uint64_t> keys;  // always the hashes themselves

    if (n <= TAIL_ONLY_KEYS) {
        keys = draw_all(feed);
        if (keys.size() != n) return IndexError::build(COUNT_MISMATCH);
    } else {
        BuiltLevel level0 = build_level(n, feed, threads, false);
        if (level0.delivered != n) return IndexError::build(COUNT_MISMATCH);
        // A command stopped meanwhile fails here, between levels.
        QM_TRY(stop::check());
        keys = std::move(level0.bumped);
        out.level0 = std::move(level0.level);
        level0_map = std::move(level0.map);

        while (keys.size() > TAIL_ONLY_KEYS && 1 + out.later_levels.size() < MAX_LEVELS) {
            const std::uint64_t j = 1 + out.later_levels.size();
            const std::uint64_t k = keys.size();
            const std::uint64_t buckets = (2 * k + 8) / 9;
            BuiltLevel level;
            {
                const std::vector<std::uint64_t> grouped = group_by_bucket(keys, j, buckets, threads);
                Feed level_feed{SortedSlice{grouped}};
                level = build_level(k, level_feed, threads, true);
            }
            std::vector<std::uint64_t> kept;
            for (std::uint64_t h : keys)
                if (level.level.seed_of(level_hash(h, j)) == 0) kept.push_back(h);
            // A level that placed nothing would only add slots: the rest is tail.
            if (kept.size() == k) break;
            out.later_levels.push_back(std::move(level.level));
            later_maps.push_back(std::move(level.map));
            keys = std::move(kept);
            QM_TRY(stop::check());
        }
    }

    QM_TRY_ASSIGN(Tail tail, build_tail(keys));
    keys = {};
    QM_TRY(stop::check());

    std::uint64_t positions = tail.slots;
    for (const Level& l : out.later_levels) positions += l.slots;
    std::vector<std::uint64_t> values;
    values.reserve(positions);
    HoleSource holes(level0_map ? &*level0_map : nullptr, n);
    std::uint64_t current = 0;
    bool first_unused = holes.next(current);
    for (std::size_t j = 0; j < out.later_levels.size(); ++j) {
        const Map& map = later_maps[j];
        assign(out.later_levels[j].slots, [&](std::uint64_t s) { return map.test(s); }, holes, first_unused,
               current, values);
    }
    assign(tail.slots, [&](std::uint64_t s) { return tail.occupied(s); }, holes, first_unused, current, values);
    std::uint64_t spare = 0;
    QM_INVARIANT(!first_unused && !holes.next(spare), "every hole takes a value");
    QM_TRY_ASSIGN(out.remap, Remap::encode(values, n));

    out.tail_pilots = std::move(tail.pilots);
    out.tail_keys = tail.keys;
    out.tail_buckets = tail.buckets;
    out.tail_slots = tail.slots;
    out.tail_seed = tail.seed;
    return out;
}

Result<Mphf> Mphf::build_with_threads(std::span<const std::uint64_t> hashes, std::uint64_t threads) {
    const std::uint64_t n = hashes.size();
    if (n >= mphf::MAX_KEYS) return IndexError::build(mphf::TOO_MANY_KEYS);
    const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
    Feed feed = mphf::is_sorted(hashes, threads) ? Feed{SortedSlice{hashes}} : Feed{UnsortedSlice{hashes}};
    QM_TRY_ASSIGN(V2 v2, V2::build_from(n, std::move(feed), t));
    return Mphf(std::move(v2));
}

}  // namespace quembrel
