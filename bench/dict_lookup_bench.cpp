// The dictionary's exact lookups on their own, without Python: keys read from
// a file (one per line), the dictionary built over them, then single `id`
// calls, the batched group search and `key` timed over a random sample of
// the keys (and over misses read from a second file), best of several
// rounds in CPU time, before and after route_microblocks(). Meant to be run under a
// profiler too (--only picks one measurement).
//
//   dict_lookup_bench KEYS_FILE [--misses FILE] [--block B] [--rounds R]
//                     [--sample N] [--routed] [--only id|miss|batch|key]
//                     [--blob FILE]
//
// Every answer is checked: a hit must find its key, a batch must answer as
// the single calls did.
#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dict/batch_lookup.hpp"
#include "dict/dict_index.hpp"

namespace {

using namespace quembrel;

std::vector<std::string> read_lines(const char* path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(std::move(line));
    return out;
}

// This thread's CPU time in ns: on a shared machine the waits for a
// processor do not count.
double cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

std::vector<std::uint8_t> read_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class F>
double best_ns(int rounds, std::size_t count, F&& f) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = cpu_ns();
        f();
        best = std::min(best, cpu_ns() - t0);
    }
    return best / static_cast<double>(std::max<std::size_t>(count, 1));
}

volatile std::uint64_t sink;

void measure(const DictIndex& d, const std::vector<std::string_view>& hits, const std::vector<std::string_view>& misses,
             const std::vector<std::uint64_t>& ids, int rounds, const std::string& only, const char* label) {
    std::vector<std::uint64_t> single(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const auto id = d.id(hits[i]);
        if (!id) {
            std::fprintf(stderr, "a hit is not found: %.*s\n", static_cast<int>(hits[i].size()), hits[i].data());
            std::exit(1);
        }
        single[i] = *id;
    }
    std::printf("%-10s", label);
    if (only.empty() || only == "id") {
        const double ns = best_ns(rounds, hits.size(), [&] {
            std::uint64_t acc = 0;
            for (const auto k : hits) acc += d.id(k).value_or(0);
            sink = acc;
        });
        std::printf(" id %7.0f", ns);
    }
    if ((only.empty() || only == "miss") && !misses.empty()) {
        const double ns = best_ns(rounds, misses.size(), [&] {
            std::uint64_t acc = 0;
            for (const auto k : misses) acc += d.id(k).value_or(1);
            sink = acc;
        });
        std::printf(" miss %7.0f", ns);
    }
    if (only.empty() || only == "batch") {
        std::vector<std::uint64_t> out(hits.size());
        const double ns = best_ns(rounds, hits.size(), [&] {
            dict_index::ids_into(d, hits.size(), [&](std::size_t i) { return hits[i]; }, std::span<std::uint64_t>(out),
                                 false);
        });
        if (out != single) {
            std::fprintf(stderr, "the batch differs from the single calls\n");
            std::exit(1);
        }
        std::printf(" batch %7.0f", ns);
    }
    if (only.empty() || only == "key") {
        const double ns = best_ns(rounds, ids.size(), [&] {
            std::uint64_t acc = 0;
            for (const auto id : ids) acc += d.key(id)->size();
            sink = acc;
        });
        std::printf(" key %7.0f", ns);
    }
    std::printf("  (ns per key)\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: dict_lookup_bench KEYS_FILE [--misses FILE] [--block B] [--rounds R] [--sample N] "
                     "[--routed] [--only id|miss|batch|key]\n");
        return 2;
    }
    std::uint64_t block = 256;
    int rounds = 3;
    std::size_t sample = 200000;
    bool routed_only = false;
    const char* misses_path = nullptr;
    const char* blob_path = nullptr;
    std::string only;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--block") && i + 1 < argc) block = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--sample") && i + 1 < argc) sample = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--misses") && i + 1 < argc) misses_path = argv[++i];
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        else if (!std::strcmp(argv[i], "--blob") && i + 1 < argc) blob_path = argv[++i];
        else if (!std::strcmp(argv[i], "--routed")) routed_only = true;
    }
    const std::vector<std::string> keys = read_lines(argv[1]);
    const std::vector<std::string> miss_keys = misses_path ? read_lines(misses_path) : std::vector<std::string>();
    // With --blob the dictionary is read from that file when it is there,
    // else built and saved to it (profiles then show the lookups alone).
    auto built = blob_path ? DictIndex::from_bytes(read_bytes(blob_path)) : DictIndex::build_with_block(keys, block);
    if (blob_path && !built.ok()) {
        built = DictIndex::build_with_block(keys, block);
        if (built.ok() && !built.value().save(blob_path).ok()) std::fprintf(stderr, "cannot save %s\n", blob_path);
    }
    if (!built.ok()) {
        std::fprintf(stderr, "build: %s\n", built.error().text().c_str());
        return 1;
    }
    const DictIndex& d = built.value();
    std::size_t kinds[3] = {0, 0, 0};
    for (const auto& codec : d.tables) ++kinds[static_cast<int>(codec.kind)];
    std::printf("%zu keys, block %llu, %s; shards: %zu symbols, %zu packed, %zu tiered; %llu phrases\n", keys.size(),
                static_cast<unsigned long long>(block), d.char_code ? "character-coded" : "bytes", kinds[0], kinds[1],
                kinds[2], static_cast<unsigned long long>(d.phrases.count));

    std::mt19937_64 rng(1);
    std::vector<std::string_view> hits, misses;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < sample && !keys.empty(); ++i) {
        hits.emplace_back(keys[rng() % keys.size()]);
        ids.push_back(rng() % d.key_count());
    }
    for (std::size_t i = 0; i < std::min(sample, miss_keys.size()); ++i) misses.emplace_back(miss_keys[i]);

    if (!routed_only) measure(d, hits, misses, ids, rounds, only, "unrouted");
    d.route_microblocks();
    measure(d, hits, misses, ids, rounds, only, "routed");
    return 0;
}
