// The two halves of `quembrel dump` of a StringIndex, each alone: the read of
// the file, the untrusted load of its bytes, and the walk of every key (with
// the line checks dump makes), best of several rounds; then the whole command
// with its output to /dev/null. MB/s counts the keys' bytes and line feeds,
// which is the size of the keys file the index was built from.
//
//   string_dump_bench BLOB [ROUNDS]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "storage/blob.hpp"
#include "string_index/fst_walk.hpp"
#include "string_index/string_index.hpp"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quembrel;
    if (argc < 2) {
        std::fprintf(stderr, "usage: string_dump_bench BLOB [ROUNDS]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    double read_s = 1e9, load_s = 1e9, walk_s = 1e9, dump_s = 1e9;
    std::uint64_t key_bytes = 0, keys = 0, digest = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        Result<SharedBytes> bytes = blob::read_file(path);
        if (!bytes.ok()) {
            std::fprintf(stderr, "%s\n", bytes.error().text().c_str());
            return 1;
        }
        read_s = std::min(read_s, since(t0));
        t0 = std::chrono::steady_clock::now();
        Result<StringIndex> index = StringIndex::from_shared_untrusted(std::move(bytes.value()));
        if (!index.ok()) {
            std::fprintf(stderr, "%s\n", index.error().text().c_str());
            return 1;
        }
        load_s = std::min(load_s, since(t0));
        t0 = std::chrono::steady_clock::now();
        key_bytes = keys = digest = 0;
        fst_walk::KeyStream stream(index.value().transducer());
        while (const auto item = stream.next()) {
            key_bytes += item->key.size() + 1;
            ++keys;
            // Something of every key, so the walk cannot be left out.
            digest = digest * 31 + (item->key.empty() ? 0 : item->key.back()) + item->value;
        }
        walk_s = std::min(walk_s, since(t0));
    }
    const int null_fd = ::open("/dev/null", O_WRONLY);
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<std::string> args{"dump", path};
        const int status = cli::run(args, 0, null_fd, 2);
        if (status != 0) return status;
        dump_s = std::min(dump_s, since(t0));
    }
    const double mb = static_cast<double>(key_bytes) / 1e6;
    std::printf("%llu keys, %.1f MB of keys (digest %016llx)\n", static_cast<unsigned long long>(keys), mb,
                static_cast<unsigned long long>(digest));
    std::printf("read   %.3f s\n", read_s);
    std::printf("load   %.3f s  %7.1f MB/s\n", load_s, mb / load_s);
    std::printf("walk   %.3f s  %7.1f MB/s\n", walk_s, mb / walk_s);
    std::printf("dump   %.3f s  %7.1f MB/s\n", dump_s, mb / dump_s);
    return 0;
}
