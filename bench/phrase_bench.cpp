// Phrase mining and tiered coding at the scale of a real dictionary build.
//
//   phrase_bench [--keys N] [--threads T]
//
// For each shape (URLs, file paths, words) it draws the per-shard samples a
// block-256 build of N keys takes (shards of 65,536 sorted keys, windows of
// 256 keys every 6th window, heads skipped), trains one table per shard, and
// times: the packed-only test, mining with 1 and T threads, laying out the
// dictionary and its trie, and the block encoder's share per shard (settling
// on 8,192 suffixes, then parsing every suffix). Key generation is not timed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dict/fsst.hpp"
#include "dict/phrase.hpp"

namespace {

using namespace quembrel;
using Clock = std::chrono::steady_clock;
using dict_index::ByteView;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Returns one of three fixed vocabularies: shape 0 gives URL parts, 1 gives path parts, and any
// other value gives word pieces. Each static is built once, on first use.
const std::vector<std::string>& vocabulary(int shape) {
    // key_of takes the first five entries as hosts and the rest as path segments, so the host
    // names must stay at the front.
    static const std::vector<std::string> urls = {
        "www.example.com", "static.example.org", "cdn.images.net", "api.service.io", "blog.writers.dev",
        "products", "category", "download", "images", "article", "search?q=", "account", "settings",
        "index.html", "2024", "en-us", "user", "profile", "checkout", "item"};
    static const std::vector<std::string> paths = {"usr", "lib", "share", "include", "python3", "site-packages",
                                                   "home", "projects", "src", "tests", "node_modules", "build",
                                                   "__init__.py", "README.md", "setup.cfg", "docs"};
    static const std::vector<std::string> words = {"con", "tion", "ing", "pre", "ab", "ment", "er", "st",
                                                   "qu", "ly", "ous", "inter", "trans", "ness", "able", "re"};
    return shape == 0 ? urls : shape == 1 ? paths : words;
}

// Draws one key from rng. Shape 0 gives https three times in four (else http), a host, one to four
// segments and a number below 10^6. Shape 1 gives two to six segments, then /f and a number below
// 100,000. Any other shape gives one to four word pieces and a number below 100.
std::string key_of(int shape, std::mt19937_64& rng) {
    const auto& v = vocabulary(shape);
    std::string s;
    if (shape == 0) {
        s = rng() % 4 ? "https://" : "http://";
        s += v[rng() % 5];
        for (std::size_t d = 1 + rng() % 4; d > 0; --d) {
            s += '/';
            s += v[5 + rng() % (v.size() - 5)];
        }
        s += '/';
        s += std::to_string(rng() % 1000000);
    } else if (shape == 1) {
        for (std::size_t d = 2 + rng() % 5; d > 0; --d) {
            s += '/';
            s += v[rng() % v.size()];
        }
        s += "/f";
        s += std::to_string(rng() % 100000);
    } else {
        for (std::size_t k = 1 + rng() % 4; k > 0; --k) s += v[rng() % v.size()];
        s += std::to_string(rng() % 100);
    }
    return s;
}

// Holds one shape's drawn samples. The views in samples point into the strings of suffixes, so
// suffixes must not change once samples is filled.
struct Build {
    std::vector<std::string> suffixes;  // every shard's samples back to back
    // Each entry is one past its shard's last suffix, so shard k spans ends[k-1] to ends[k].
    std::vector<std::size_t> ends;      // per shard
    std::vector<std::vector<ByteView>> samples;
    std::vector<fsst::Table> tables;
    std::uint64_t n = 0;
};

Build draw(int shape, std::uint64_t n) {
    Build b;
    b.n = n;
    // Seeded by shape alone, so every run and every thread count sees the same keys.
    std::mt19937_64 rng(1234 + shape);
    const std::size_t shard = 65536;
    std::vector<std::string> keys;
    for (std::uint64_t at = 0; at < n; at += shard) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(shard, n - at));
        keys.clear();
        for (std::size_t i = 0; i < count; ++i) keys.push_back(key_of(shape, rng));
        std::sort(keys.begin(), keys.end());
        // A full shard of 65,536 keys gives step 6. Of its 256 windows, 0, 6, ..., 252 are kept:
        // 43 windows of 255 samples each once the head is dropped, 10,965 in all. A shard under
        // 20,000 keys gets step 1 and keeps every window.
        const std::size_t step = std::max<std::size_t>(1, count / 10000);
        for (std::size_t i = 0; i < count; ++i) {
            if ((i / 256) % step != 0 || i % 256 == 0) continue;
            // Strips the prefix shared with the previous sorted key; i is never 0 here, since
            // window heads are skipped.
            std::size_t l = 0;
            while (l < keys[i].size() && l < keys[i - 1].size() && keys[i][l] == keys[i - 1][l]) ++l;
            b.suffixes.push_back(keys[i].substr(l));
        }
        b.ends.push_back(b.suffixes.size());
    }
    // Views are taken only after every suffix is pushed, since growing suffixes could move the
    // strings and leave earlier views dangling.
    std::size_t start = 0;
    for (std::size_t end : b.ends) {
        std::vector<ByteView> list;
        for (std::size_t i = start; i < end; ++i) list.push_back(dict_index::as_bytes(b.suffixes[i]));
        b.samples.push_back(std::move(list));
        start = end;
    }
    // One table per shard, trained on that shard's samples alone.
    for (const auto& list : b.samples) b.tables.push_back(fsst::Table::train_to(list, 255));
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t n = 10000000;
    std::size_t threads = 4;
    // Options are read in pairs. An unknown flag or a lone last argument is ignored, and a value
    // with no digits parses as 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--keys") == 0) n = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--threads") == 0) threads = std::strtoull(argv[i + 1], nullptr, 10);
    }
    const char* names[] = {"urls", "paths", "words"};
    std::printf("%-6s %10s %8s %9s %8s %9s %9s %8s %10s %10s\n", "shape", "keys", "samples", "packed_s", "phrases",
                "mine1_s", "mineT_s", "lay_s", "settle_ms", "parseMB/s");
    for (int shape = 0; shape < 3; ++shape) {
        const Build b = draw(shape, n);
        auto t0 = Clock::now();
        const bool packed = phrase::packed_only(b.samples, b.tables);
        const double packed_s = seconds_since(t0);
        // The mining budget is n/8, kept between 4,096 and 524,288: the default 10^7 keys give
        // 1,250,000, which is capped to 524,288.
        const std::uint64_t budget = std::min<std::uint64_t>(std::max<std::uint64_t>(n / 8, 4096), 524288);
        t0 = Clock::now();
        const auto list = phrase::mine(b.samples, b.tables, n, budget, 1);
        const double mine1 = seconds_since(t0);
        t0 = Clock::now();
        const auto again = phrase::mine(b.samples, b.tables, n, budget, threads);
        const double mine_t = seconds_since(t0);
        // Mining must give the same list at any thread count; a difference is reported, but the
        // row is still printed.
        if (again != list) std::printf("  the phrase list changed with the thread count!\n");
        t0 = Clock::now();
        const phrase::Dict dict = phrase::Dict::of(list);
        const phrase::Trie trie = phrase::Trie::of(list);
        const double lay = seconds_since(t0);
        // The block encoder's share for the first shard: settle on at most
        // 8,192 samples, then parse every sample under the proposal.
        phrase::Scratch scratch;
        const auto& shard = b.samples[0];
        std::vector<ByteView> settle_on;
        // Takes every stride-th sample of the first shard, where stride is the shard's sample
        // count divided by 8,192, rounded down and at least 1.
        const std::size_t stride = std::max<std::size_t>(1, shard.size() / 8192);
        for (std::size_t i = 0; i < shard.size(); i += stride) settle_on.push_back(shard[i]);
        t0 = Clock::now();
        const auto proposal = phrase::settle(settle_on, b.tables[0], trie.rows, dict.count, scratch);
        const double settle_ms = seconds_since(t0) * 1e3;
        // Without a proposal, the encoder falls back to the shard's own trained table and the
        // mining limits.
        const fsst::Table& table = proposal ? proposal->table : b.tables[0];
        const phrase::Limits limits =
            proposal ? phrase::Limits::tiered(proposal->symbols, proposal->long_leads) : phrase::Limits::mining();
        const fsst::Encoder enc = table.encoder();
        std::uint64_t bytes = 0;
        t0 = Clock::now();
        // Makes five passes over the whole first shard. bytes sums every pass, so the rate is
        // suffix bytes parsed per second.
        for (int rep = 0; rep < 5; ++rep) {
            for (ByteView s : shard) {
                phrase::parse(s, enc, trie.rows, limits, scratch);
                phrase::read_out(s.size(), scratch);
                bytes += s.size();
            }
        }
        const double parse_mbs = static_cast<double>(bytes) / 1e6 / seconds_since(t0);
        std::printf("%-6s %10llu %8zu %9.3f %8zu %9.3f %9.3f %8.3f %10.1f %10.1f%s\n", names[shape],
                    static_cast<unsigned long long>(n), b.suffixes.size(), packed_s, list.size(), mine1, mine_t, lay,
                    settle_ms, parse_mbs, packed ? "  (packed only)" : "");
    }
    return 0;
}
