// The dictionary build on its own, without Python: keys read from a file (one
// per line), then the in-memory build and the streamed build to a file timed
// over them, best of several rounds. Meant to be run under a profiler too.
//
//   dict_build_bench KEYS_FILE [--block B] [--rounds R] [--stream] [--memory] [--sort]
//   dict_build_bench KEYS_FILE --lazy [--block B]
//
// Without --stream or --memory both builds run. Key reading is not timed.
// --lazy runs one streamed build that reads the keys file line by line as the
// build pulls them, so no key is held outside the build, and reports the
// process's peak resident memory above what it held before the build.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "proc_status.hpp"
#include "dict/dict_index.hpp"

namespace {

using namespace quembrel;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }


int lazy_build(const char* keys_path, std::uint64_t block) {
    const std::string path = std::string(keys_path) + ".bench.bdx";
    std::ifstream in(keys_path);
    std::string line;
    std::uint64_t text = 0;
    const StringStream source = [&]() -> std::optional<std::string_view> {
        if (!std::getline(in, line)) return std::nullopt;
        text += line.size();
        return std::string_view(line);
    };
    const std::uint64_t base = status_kib("VmRSS:");
    const auto t0 = Clock::now();
    auto n = DictIndex::build_to_file_runs(source, path, block);
    const double s = seconds_since(t0);
    const std::uint64_t peak = status_kib("VmHWM:");
    if (!n) {
        std::fprintf(stderr, "streamed build failed: %s\n", n.error().text().c_str());
        return 1;
    }
    std::remove(path.c_str());
    std::printf("lazy streamed: %llu keys, block %llu, %.3f s, %.1f MB/s, peak %.1f MiB above %.1f MiB\n",
                static_cast<unsigned long long>(n.value()), static_cast<unsigned long long>(block), s,
                static_cast<double>(text) / 1e6 / s, static_cast<double>(peak - base) / 1024.0,
                static_cast<double>(base) / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dict_build_bench KEYS_FILE [--block B] [--rounds R] [--stream] [--memory]\n");
        return 2;
    }
    std::uint64_t block = 256;
    int rounds = 1;
    bool memory = false, stream = false, sort = false, lazy = false;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--block") && i + 1 < argc) block = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--stream")) stream = true;
        else if (!std::strcmp(argv[i], "--memory")) memory = true;
        else if (!std::strcmp(argv[i], "--sort")) sort = true;
        else if (!std::strcmp(argv[i], "--lazy")) lazy = true;
    }
    if (lazy) return lazy_build(argv[1], block);
    if (!memory && !stream && !sort) memory = stream = true;

    std::vector<std::string> keys;
    std::uint64_t text = 0;
    {
        std::ifstream in(argv[1]);
        for (std::string line; std::getline(in, line);) {
            text += line.size();
            keys.push_back(std::move(line));
        }
    }
    const double mb = static_cast<double>(text) / 1e6;
    std::printf("%zu keys, %.1f MB of text, block %llu\n", keys.size(), mb, static_cast<unsigned long long>(block));

    if (sort) {
        double best = 1e30;
        for (int r = 0; r < rounds; ++r) {
            auto views = dict_index::view_of(std::span<const std::string>(keys));
            const auto t0 = Clock::now();
            (void)dict_index::sort_distinct(views, 1);
            best = std::min(best, seconds_since(t0));
        }
        std::printf("sort: %.3f s\n", best);
    }
    if (memory) {
        double best = 1e30;
        std::uint64_t bytes = 0;
        for (int r = 0; r < rounds; ++r) {
            const auto t0 = Clock::now();
            auto d = DictIndex::build_with_block(keys, block);
            best = std::min(best, seconds_since(t0));
            if (!d) {
                std::fprintf(stderr, "build failed: %s\n", d.error().text().c_str());
                return 1;
            }
            bytes = d->serialized_len();
        }
        std::printf("in memory: %.3f s, %.1f MB/s, %.3f B/key\n", best, mb / best,
                    static_cast<double>(bytes) / static_cast<double>(std::max<std::size_t>(keys.size(), 1)));
    }
    if (stream) {
        const std::string path = std::string(argv[1]) + ".bench.bdx";
        double best = 1e30;
        for (int r = 0; r < rounds; ++r) {
            std::size_t at = 0;
            const StringStream source = [&]() -> std::optional<std::string_view> {
                if (at == keys.size()) return std::nullopt;
                return std::string_view(keys[at++]);
            };
            const auto t0 = Clock::now();
            auto n = DictIndex::build_to_file_runs(source, path, block);
            best = std::min(best, seconds_since(t0));
            if (!n) {
                std::fprintf(stderr, "streamed build failed: %s\n", n.error().text().c_str());
                return 1;
            }
        }
        std::remove(path.c_str());
        std::printf("streamed: %.3f s, %.1f MB/s\n", best, mb / best);
    }
    return 0;
}
