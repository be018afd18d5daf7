// The machine's memory floor: what one random access costs at a given working-set size,
// measured so that index lookups can be read against it.
//
//   dependent   one pointer chase over a random cycle of cache lines: every load waits for
//               the previous one, so this is the full latency of the level the set lives in.
//   independent random loads whose addresses are known ahead (an index array read in order):
//               the core overlaps them as far as it can on its own.
//   prefetched  the same loads with a software prefetch 16 accesses ahead, as batched lookups do.
//
// Output: one JSON object per line, {"bytes":..,"dependent_ns":..,"independent_ns":..,
// "prefetched_ns":..}. Arguments: the largest working set in bytes (default 1 GiB) and the
// smallest (default 32 KiB); sizes step by a factor of 4 (with the largest always included).
//
// Memory is 2 MiB aligned and advised for transparent huge pages, as the library's own page
// buffers are, so that the figures show cache and DRAM cost rather than page-walk cost alone.

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kLine = 64;
constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kPrefetchDistance = 16;

struct Region {
    void* base = nullptr;
    std::size_t bytes = 0;

    explicit Region(std::size_t want) : bytes((want + kHuge - 1) / kHuge * kHuge) {
        base = std::aligned_alloc(kHuge, bytes);
        if (base == nullptr) {
            std::fprintf(stderr, "floor: cannot allocate %zu bytes\n", bytes);
            std::exit(1);
        }
#ifdef MADV_HUGEPAGE
        madvise(base, bytes, MADV_HUGEPAGE);
#endif
        std::memset(base, 0, bytes);
    }
    ~Region() { std::free(base); }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
};

double now_ns() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Enough accesses that the slowest size still runs ~0.1 s and the timer is negligible.
std::size_t access_count(std::size_t bytes) {
    return bytes <= (std::size_t{8} << 20) ? std::size_t{20'000'000} : std::size_t{5'000'000};
}

volatile std::uint64_t g_sink;

// One pointer per cache line, linked into a single random cycle (Sattolo's shuffle), so
// that no line is revisited before all others and the hardware cannot predict the next.
double dependent_ns(std::size_t bytes, std::mt19937_64& rng) {
    const std::size_t lines = bytes / kLine;
    Region region(lines * kLine);
    auto* base = static_cast<unsigned char*>(region.base);
    std::vector<std::uint32_t> order(lines);
    for (std::size_t i = 0; i < lines; ++i) order[i] = static_cast<std::uint32_t>(i);
    for (std::size_t i = lines - 1; i > 0; --i) {
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        std::swap(order[i], order[pick(rng)]);
    }
    for (std::size_t i = 0; i < lines; ++i) {
        void** slot = reinterpret_cast<void**>(base + order[i] * kLine);
        *slot = base + order[(i + 1) % lines] * kLine;
    }
    std::vector<std::uint32_t>().swap(order);

    const std::size_t steps = access_count(bytes);
    void* p = base;
    for (std::size_t i = 0; i < lines; ++i) p = *static_cast<void**>(p);  // warm the set
    const double start = now_ns();
    for (std::size_t i = 0; i < steps; ++i) p = *static_cast<void**>(p);
    const double elapsed = now_ns() - start;
    g_sink = reinterpret_cast<std::uintptr_t>(p);
    return elapsed / static_cast<double>(steps);
}

template <bool Prefetch>
double gather_ns(const std::uint64_t* data, const std::vector<std::uint32_t>& where) {
    const std::size_t count = where.size() - kPrefetchDistance;
    std::uint64_t sum = 0;
    const double start = now_ns();
    for (std::size_t i = 0; i < count; ++i) {
        if constexpr (Prefetch) __builtin_prefetch(data + where[i + kPrefetchDistance]);
        sum += data[where[i]];
    }
    const double elapsed = now_ns() - start;
    g_sink = sum;
    return elapsed / static_cast<double>(count);
}

struct Independent {
    double plain;
    double prefetched;
};

Independent independent_ns(std::size_t bytes, std::mt19937_64& rng) {
    const std::size_t words = bytes / sizeof(std::uint64_t);
    Region region(words * sizeof(std::uint64_t));
    auto* data = static_cast<std::uint64_t*>(region.base);
    for (std::size_t i = 0; i < words; ++i) data[i] = i;
    // One word per line touched, as a lookup touches one slot: the line index is random,
    // the word within it fixed.
    const std::size_t stride = kLine / sizeof(std::uint64_t);
    const std::size_t lines = words / stride;
    std::vector<std::uint32_t> where(access_count(bytes) + kPrefetchDistance);
    std::uniform_int_distribution<std::size_t> pick(0, lines - 1);
    for (auto& w : where) w = static_cast<std::uint32_t>(pick(rng) * stride);
    gather_ns<false>(data, where);  // warm the set and the index array
    return {gather_ns<false>(data, where), gather_ns<true>(data, where)};
}

std::size_t parse_size(const char* text, std::size_t fallback) {
    if (text == nullptr) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value < kLine * 4) {
        std::fprintf(stderr, "floor: bad size '%s'\n", text);
        std::exit(2);
    }
    return static_cast<std::size_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t largest = parse_size(argc > 1 ? argv[1] : nullptr, std::size_t{1} << 30);
    const std::size_t smallest = parse_size(argc > 2 ? argv[2] : nullptr, std::size_t{32} << 10);
    std::vector<std::size_t> sizes;
    for (std::size_t s = smallest; s < largest; s *= 4) sizes.push_back(s);
    sizes.push_back(largest);

    std::mt19937_64 rng(0x5eed);
    for (const std::size_t bytes : sizes) {
        const double dep = dependent_ns(bytes, rng);
        const Independent ind = independent_ns(bytes, rng);
        std::printf(
            "{\"bytes\":%zu,\"dependent_ns\":%.3f,\"independent_ns\":%.3f,\"prefetched_ns\":%.3f}\n",
            bytes, dep, ind.plain, ind.prefetched);
        std::fflush(stdout);
    }
    return 0;
}
