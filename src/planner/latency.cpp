// The latency model and the ranking. Speeds are never measured: each kind has
// a row of coefficients fitted once on one machine, and an operation's time
// is t = b + l·Y + c·Z + x·Y·Z, with Y the log2 of the index's size in 64 KiB
// units (scaled up to 100,000 keys, never below the row's floor) and Z the
// mean key length (never below 4.89).
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "planner/planner.hpp"

namespace quembrel {

namespace {

// Coefficients of one operation, in the order of the header's formula: b is the base, l goes on Y,
// c on Z and x on Y·Z.
struct Coef {
    double b, l, c, x;
};

// Operations in the order of a row: reverse, prefix, common_prefix,
// longest_prefix (optional), then id, hit, miss, batch 16, batch 1024.
enum Op : std::size_t { REVERSE, PREFIX, COMMON_PREFIX, LONGEST_PREFIX, ID, HIT, MISS, BATCH16, BATCH1024, OPS };

// `key` matters only to dictionary rows, which row_of searches and interpolates by it. `supported`
// covers the first four operations, and `floor` is the least Y the row is priced at.
struct Row {
    double key;  // the block of a dictionary row
    std::array<bool, 4> supported;
    double floor;
    std::array<Coef, OPS> ops;
};

// Zero coefficients fill the operations a kind lacks; those operations are marked unsupported, so
// nanos_of prices them as infinite rather than as zero.
constexpr Coef NONE{0, 0, 0, 0};
constexpr std::array<bool, 4> ALL{true, true, true, true};

// clang-format off
constexpr Row COMPACT{0, {false, false, false, false}, 0.92, {{NONE, NONE, NONE, NONE,
    {43.1, 16.1, 0.095, 0}, {37.5, 15.9, 0.11, 0}, {26.6, 15.13, 0.103, 0.01}, {39, 3.06, 0.09, 0}, {33.7, 1.45, 0.07, 0}}}};
constexpr Row CLOSED{1, {false, false, false, false}, 0.0, {{NONE, NONE, NONE, NONE,
    {47.4, 8.87, 0.06, 0}, {47.5, 8.47, 0.062, 0}, {45.3, 8.78, 0.068, 0}, {34.1, 1.98, 0.073, 0}, {31.9, 0.78, 0.063, 0}}}};
constexpr Row PERFECT{2, {true, false, false, false}, 3.3, {{{-4.7, 21.27, 0.042, 0}, NONE, NONE, NONE,
    {-7.7, 22.55, 0, 0}, {-23.3, 27.28, 0, 0}, {-21.6, 16.27, 0, 0}, {36.9, 5.38, 0.028, 0}, {35.6, 2.62, 0.066, 0}}}};
constexpr Row STRING{3, ALL, 0.0, {{{251.3, 22.94, 10.942, 1.541}, {365.8, 88.14, 1.537, 0}, {347.8, 0, 0, 1.149},
    {212.7, 17.36, 0, 0.968}, {152.2, 15.3, 0, 1.209}, {150.1, 18.16, 0, 1.185}, {142, 15.55, 0, 1.206},
    {143.2, 18.03, 0, 1.191}, {138.9, 18.45, 0, 1.186}}}};
// Rows rise by block size, which the clamping and forward search in row_of rely on.
constexpr std::array<Row, 4> DICT{{
    {32, ALL, 0.86, {{{151.8, 20.66, 0, 0.319}, {270.8, 0, 0, 0}, {1158.8, 56.94, 44.316, 4.957},
        {513.8, 40.82, 0, 0.478}, {147.3, 34.02, 0, 0.358}, {130.4, 40.33, 0, 0.325}, {130, 39.71, 0, 0.339},
        {223.9, 23.65, 0, 0.31}, {211.4, 23.94, 0, 0.308}}}},
    {128, ALL, 0.65, {{{189.4, 18.28, 0.024, 0.43}, {274.1, 0, 0, 0}, {1222.8, 48.86, 54.566, 4.425},
        {592.7, 32.15, 0, 0.49}, {191.1, 27.69, 0, 0.395}, {177.7, 32.61, 0, 0.373}, {174.3, 32.61, 0, 0.38},
        {238.5, 24.68, 0, 0.345}, {223.8, 25.77, 0, 0.34}}}},
    {256, ALL, 0.63, {{{209.9, 16.45, 0.591, 0.382}, {282.5, 0, 0, 0}, {1191.7, 56.7, 65.209, 3.793},
        {634.6, 28.12, 0, 0.525}, {222, 22.85, 0, 0.419}, {210.7, 27.38, 0, 0.392}, {206.3, 27.4, 0, 0.4},
        {257.7, 24.13, 0, 0.355}, {243.9, 24.82, 0, 0.351}}}},
    {1024, ALL, 0.49, {{{267.1, 18.74, 1.136, 0.406}, {352.2, 0, 0, 0}, {1232.7, 81.44, 92.909, 2.122},
        {744.2, 26.8, 0.849, 0.432}, {289.2, 18.6, 0, 0.428}, {280.2, 21.96, 0, 0.416}, {274, 21.96, 0, 0.417},
        {317.5, 22.11, 0, 0.383}, {303.6, 22.25, 0, 0.38}}}},
}};
// clang-format on

double lerp(double lo, double hi, double t) noexcept { return lo + (hi - lo) * t; }

// The row of an estimate; a dictionary block between two rows interpolates
// them in log2 of the block.
Row row_of(const Estimate& e) noexcept {
    switch (e.kind) {
        case IndexKind::CompactHashIndex: return COMPACT;
        case IndexKind::ClosedHashIndex: return CLOSED;
        case IndexKind::PerfectHashIndex: return PERFECT;
        case IndexKind::StringIndex: return STRING;
        case IndexKind::DictIndex: break;
    }
    // An estimate without a block is priced as block 256; blocks below 32 or above 1024 take the
    // end rows.
    const double s = static_cast<double>(e.block.value_or(256));
    if (s <= DICT.front().key) return DICT.front();
    if (s > DICT.back().key) return DICT.back();
    // The search stops at the first row whose block is at least s; the clamps above keep hi inside
    // the table.
    std::size_t hi = 1;
    while (DICT[hi].key < s) ++hi;
    const Row& lo_row = DICT[hi - 1];
    const Row& hi_row = DICT[hi];
    if (s == hi_row.key) return hi_row;
    // Block 64 lies between 32 and 128, giving t = (6 - 5) / (7 - 5) = 0.5, so every coefficient
    // and the floor sit halfway; the floor becomes 0.755.
    const double t = (std::log2(s) - std::log2(lo_row.key)) / (std::log2(hi_row.key) - std::log2(lo_row.key));
    Row r{s, ALL, lerp(lo_row.floor, hi_row.floor, t), {}};
    for (std::size_t op = 0; op < OPS; ++op) {
        const Coef& a = lo_row.ops[op];
        const Coef& b = hi_row.ops[op];
        r.ops[op] = {lerp(a.b, b.b, t), lerp(a.l, b.l, t), lerp(a.c, b.c, t), lerp(a.x, b.x, t)};
    }
    return r;
}

double time_of(const Coef& k, double y, double z) noexcept { return k.b + k.l * y + k.c * z + k.x * y * z; }

// Doubles in the IEEE total order, as integers.
std::int64_t total_order_key(double v) noexcept {
    const auto bits = std::bit_cast<std::int64_t>(v);
    // Negative doubles have every bit but the sign flipped, so integer order matches numeric order
    // and -0 sorts before +0; a NaN with the sign bit clear sorts after +infinity.
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

namespace estimate {

double nanos_of(const Objective& objective, const Estimate& estimate, std::uint64_t keys, double mean_length) {
    const Row row = row_of(estimate);
    // m scales the size up to 100,000 keys and never shrinks it: 25,000 keys give m = 4, so a 1
    // MiB estimate counts as 4 MiB, which is 64 units of 64 KiB, and Y = 6.
    const double m = std::max(100000.0 / static_cast<double>(std::max<std::uint64_t>(keys, 1)), 1.0);
    const double y = std::max(std::log2(static_cast<double>(estimate.bytes) * m / 65536.0), row.floor);
    const double z = std::max(mean_length, 4.89);
    const auto t = [&](Op op) { return time_of(row.ops[op], y, z); };
    const double single = t(ID);
    // Without a workload the time is one id lookup.
    if (objective.tag != Objective::Tag::Workload) return single;

    const Workload& w = objective.workload;
    // u is log2 of the batch, with a batch of 0 counted as 1 and u capped at 10. The per-lookup
    // time moves from id to batch 16 over u 0..4, then on to batch 1024, so a batch of 4 lands
    // halfway between id and batch 16.
    const double u = std::min(std::log2(static_cast<double>(std::max<std::uint32_t>(w.batch, 1))), 10.0);
    const double per = u <= 4.0 ? single + (t(BATCH16) - single) * u * 0.25
                                : t(BATCH16) + (t(BATCH1024) - t(BATCH16)) * (u - 4.0) / 6.0;
    const double total = static_cast<double>(w.hits) + static_cast<double>(w.misses) + static_cast<double>(w.reverse) +
                         static_cast<double>(w.prefix) + static_cast<double>(w.common_prefix) +
                         static_cast<double>(w.longest_prefix);
    // A workload with no counted operations is priced at the batched id time alone.
    if (total == 0.0) return per;
    // Hits and misses are scaled by how much batching changes an id lookup.
    const double ratio = per / single;
    double sum = 0.0;
    // Skipping zero weights keeps an unsupported operation's infinity from becoming NaN through
    // 0·∞.
    const auto add = [&](std::uint64_t weight, double time) {
        if (weight != 0) sum += static_cast<double>(weight) * time;
    };
    const auto optional = [&](Op op) {
        return row.supported[op] ? t(op) : std::numeric_limits<double>::infinity();
    };
    add(w.hits, t(HIT) * ratio);
    add(w.misses, t(MISS) * ratio);
    add(w.reverse, optional(REVERSE));
    add(w.prefix, optional(PREFIX));
    add(w.common_prefix, optional(COMMON_PREFIX));
    add(w.longest_prefix, optional(LONGEST_PREFIX));
    // The mean over all counted operations; any weighted unsupported operation makes it infinite.
    return sum / total;
}

void rank(std::vector<Estimate>& estimates, const Objective& objective, std::uint64_t keys, double mean_length) {
    const std::size_t n = estimates.size();
    std::vector<double> nanos(n);
    for (std::size_t i = 0; i < n; ++i) nanos[i] = nanos_of(objective, estimates[i], keys, mean_length);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    const auto bytes = [&](std::size_t i) { return estimates[i].bytes; };

    switch (objective.tag) {
        case Objective::Tag::Memory:
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bytes(a) < bytes(b); });
            break;
        case Objective::Tag::Latency:
        case Objective::Tag::Workload:
            // Times compare through total_order_key, so the sort stays well ordered even with NaN;
            // equal times fall back to size, and the stable sort keeps candidate order on full
            // ties.
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                const auto ka = total_order_key(nanos[a]), kb = total_order_key(nanos[b]);
                return ka != kb ? ka < kb : bytes(a) < bytes(b);
            });
            break;
        // Balanced scores each estimate by the worse of its two ratios to the best: twice the
        // smallest size at 1.5 times the fastest time scores 2.
        case Objective::Tag::Balanced: {
            std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
            double fastest = std::numeric_limits<double>::infinity();
            for (std::size_t i = 0; i < n; ++i) {
                least = std::min(least, bytes(i));
                if (!std::isnan(nanos[i])) fastest = std::min(fastest, nanos[i]);
            }
            // A smallest size of zero counts as 1 and the fastest time as at least 1, keeping both
            // divisors positive; NaN times are left out when finding the fastest.
            const double best_bytes = least == 0 ? 1.0 : static_cast<double>(least);
            const double best_nanos = std::max(fastest, 1.0);
            std::vector<double> score(n);
            for (std::size_t i = 0; i < n; ++i) {
                const double a = static_cast<double>(bytes(i)) / best_bytes;
                const double b = nanos[i] / best_nanos;
                // When one ratio is NaN, the other alone is the score.
                score[i] = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
            }
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                const auto ka = total_order_key(score[a]), kb = total_order_key(score[b]);
                return ka != kb ? ka < kb : bytes(a) < bytes(b);
            });
            break;
        }
    }
    std::vector<Estimate> ranked;
    ranked.reserve(n);
    for (std::size_t i : order) ranked.push_back(estimates[i]);
    estimates = std::move(ranked);
}

}  // namespace estimate

// The cheapest estimate by bytes, the first on ties, is compared with the cheapest of any other
// kind. They are close when the other is at most 1.3 times larger, so 100 against 130 is close and
// 100 against 131 is not; a single kind never counts as close.
bool Plan::close(std::span<const Estimate> estimates) noexcept {
    if (estimates.empty()) return false;
    const Estimate* cheapest = &estimates[0];
    for (const Estimate& e : estimates) {
        if (e.bytes < cheapest->bytes) cheapest = &e;
    }
    std::optional<std::uint64_t> other;
    for (const Estimate& e : estimates) {
        if (e.kind != cheapest->kind && (!other || e.bytes < *other)) other = e.bytes;
    }
    if (!other) return false;
    return static_cast<double>(cheapest->bytes) * 1.3 >= static_cast<double>(*other);
}

// A plan is thin when its top estimate is not measured and the mean key length exceeds the mean
// shared prefix by less than 2.
bool Plan::thin(const Plan& plan) noexcept {
    if (plan.estimates.empty()) return false;
    return !plan.estimates.front().measured && plan.mean_length - plan.mean_shared_prefix < 2.0;
}

}  // namespace quembrel
