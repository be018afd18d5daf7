// Minimal perfect hash: space, construction and evaluation speed over random
// 64-bit hashes, beside the machine's own floor for the same memory pattern.
//
//   mphf_bench [--huge] [--reps N]
//
// --huge adds 10^8 keys. Every figure is the median of N runs (3 by default;
// 1 at 10^8). The floor rows chase pointers (dependent loads) and read with
// prefetching (independent loads) over an array as large as level 0's seed
// bytes, which is what one evaluation and one batched evaluation must touch.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "hashing/mphf/mphf.hpp"
#include "storage/threads.hpp"

namespace {

using namespace quembrel;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double median_ns_per(std::uint64_t items, int reps, F&& body) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        body();
        t.push_back(seconds_since(t0) * 1e9 / static_cast<double>(items));
    }
    return median(t);
}

std::vector<std::uint64_t> random_hashes(std::uint64_t n, std::uint64_t seed) {
    std::vector<std::uint64_t> keys(n);
    for (std::uint64_t i = 0; i < n; ++i) keys[i] = mphf::mix((seed << 48) + i + 1);  // a bijection: distinct
    return keys;
}

volatile std::uint64_t sink;

// Dependent loads: a random cycle through the array, one load waiting for the last.
double chase_ns(std::uint64_t bytes, std::uint64_t steps) {
    const std::uint64_t m = std::max<std::uint64_t>(bytes / 4, 2);
    std::vector<std::uint32_t> order(m);
    std::iota(order.begin(), order.end(), 0u);
    for (std::uint64_t i = m - 1; i > 0; --i) std::swap(order[i], order[mphf::fastrange(mphf::mix(i), i + 1)]);
    std::vector<std::uint32_t> next(m);
    for (std::uint64_t i = 0; i < m; ++i) next[order[i]] = order[(i + 1) % m];
    std::uint32_t at = order[0];
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < steps; ++i) at = next[at];
    const double ns = seconds_since(t0) * 1e9 / static_cast<double>(steps);
    sink = at;
    return ns;
}

// Independent loads of random bytes with a prefetch 64 loads ahead.
double prefetched_ns(std::uint64_t bytes, std::uint64_t steps) {
    std::vector<std::uint8_t> table(std::max<std::uint64_t>(bytes, 1));
    for (std::uint64_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(mphf::mix(i));
    const std::uint64_t m = table.size();
    auto index = [&](std::uint64_t i) { return mphf::fastrange(mphf::mix(i), m); };
    std::uint64_t sum = 0;
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < steps; ++i) {
        __builtin_prefetch(&table[index(i + 64)]);
        sum += table[index(i)];
    }
    const double ns = seconds_since(t0) * 1e9 / static_cast<double>(steps);
    sink = sum;
    return ns;
}

void run(std::uint64_t n, int reps, std::uint64_t threads) {
    const std::vector<std::uint64_t> keys = random_hashes(n, n);
    std::vector<std::uint64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());

    std::vector<std::uint8_t> bytes;
    auto build = [&](const std::vector<std::uint64_t>& input, std::uint64_t t) {
        return median_ns_per(n, reps, [&] {
            Result<Mphf> f = Mphf::build_with_threads(input, t);
            if (!f.ok()) {
                std::fprintf(stderr, "build failed: %s\n", f.error().text().c_str());
                std::exit(1);
            }
            bytes = f->to_bytes();
        });
    };
    const double build_1 = build(keys, 1);
    const double build_all = build(keys, threads);
    const double build_sorted_1 = build(sorted, 1);
    const double build_sorted_all = build(sorted, threads);

    Result<Mphf> made = Mphf::build_with_threads(keys, threads);
    const Mphf& f = *made;
    const V2& v = *f.v2();
    std::uint64_t later_keys = 0;
    for (const Level& l : v.later_levels) later_keys += l.slots;

    // Single evaluation, each hash depending on the previous slot (the shift
    // is always 0 for slots below 2^40, which the compiler cannot know).
    const double single = median_ns_per(n, reps, [&] {
        std::uint64_t s = 0;
        for (std::uint64_t i = 0; i < n; ++i) s = f.index(keys[i] + (s >> 40));
        sink = s;
    });
    std::vector<std::uint64_t> out(n);
    const double batched = median_ns_per(n, reps, [&] { f.index_all_into(keys, out); });

    const std::uint64_t seed_bytes = v.level0 ? v.level0->buckets : 1;
    const std::uint64_t steps = std::max<std::uint64_t>(n, 1000000);
    const double chase = chase_ns(seed_bytes, steps);
    const double prefetched = prefetched_ns(seed_bytes, steps);

    std::printf("\nn = %llu (threads: %llu, median of %d)\n", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(threads), reps);
    std::printf("  %-44s %10.3f\n", "bits per key", 8.0 * static_cast<double>(bytes.size()) / static_cast<double>(n));
    std::printf("  %-44s %10llu / %llu / %llu\n", "keys past level 0 / later levels / tail",
                static_cast<unsigned long long>(later_keys + v.tail_keys),
                static_cast<unsigned long long>(v.later_levels.size()), static_cast<unsigned long long>(v.tail_keys));
    std::printf("  %-44s %10.1f\n", "build ns/key, unsorted, 1 thread", build_1);
    std::printf("  %-44s %10.1f  (x%.1f)\n", "build ns/key, unsorted, all threads", build_all, build_1 / build_all);
    std::printf("  %-44s %10.1f\n", "build ns/key, sorted, 1 thread", build_sorted_1);
    std::printf("  %-44s %10.1f  (x%.1f)\n", "build ns/key, sorted, all threads", build_sorted_all,
                build_sorted_1 / build_sorted_all);
    std::printf("  %-44s %10.2f\n", "index ns/key, dependent loop", single);
    std::printf("  %-44s %10.2f\n", "index_all ns/key", batched);
    std::printf("  %-44s %10.2f  (%llu-byte array)\n", "floor: dependent random load ns",
                chase, static_cast<unsigned long long>(seed_bytes));
    std::printf("  %-44s %10.2f\n", "floor: prefetched random load ns", prefetched);
}

}  // namespace

int main(int argc, char** argv) {
    bool huge = false;
    int reps = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--huge") == 0) {
            huge = true;
        } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: mphf_bench [--huge] [--reps N]\n");
            return 2;
        }
    }
    const std::uint64_t threads = available_threads();
    run(1000000, reps, threads);
    run(10000000, reps, threads);
    if (huge) run(100000000, 1, threads);
    return 0;
}
