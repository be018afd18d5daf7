// The dictionary's block codecs at build scale, one thread.
//
//   dict_codecs_bench [--keys N] [--block B] [--shape 0..3]
//
// For each shape (URL-like keys, file paths, words) it sorts N keys, trains
// one symbol table per shard of 65,536 keys on every sixth window of 256
// keys, and times the training and the block encoder (collection, settling
// with the symbol table and the packed alphabet, writing every run); for
// CJK keys it times the tally, the character-code choice and the re-coding.
// Figures are MB/s of key text; key generation and sorting are not timed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dict/block.hpp"
#include "dict/charcode.hpp"
#include "dict/fsst.hpp"

namespace {

using namespace quembrel;
using Clock = std::chrono::steady_clock;
using dict_index::ByteView;

// Wall time in seconds from t0 to now; every figure below divides MB of key text by one such
// interval.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Builds one random key of the given shape: 0 joins a scheme, a host, one to four path parts and a
// number below a million; 1 joins two to six directory names and a number below 10000; 2 joins two
// to five syllables; any other shape gives one to six three-byte characters.
std::string key_of(int shape, std::mt19937_64& rng) {
    static const char* hosts[] = {"www.example.com", "static.example.org", "cdn.images.net", "api.service.io"};
    static const char* parts[] = {"products", "category", "download", "images", "article", "search?q=", "account",
                                  "settings", "index.html", "2024", "en-us", "user", "profile", "checkout", "item"};
    static const char* dirs[] = {"usr", "lib", "share", "include", "python3", "site-packages", "home", "projects",
                                 "src", "tests", "node_modules", "build", "__init__.py", "README.md", "docs"};
    static const char* syl[] = {"con", "tion", "ing", "pre", "ab", "ment", "er", "st", "qu", "ly", "ous", "inter",
                                "trans", "ness", "able", "re", "a", "o", "i", "u"};
    std::string s;
    if (shape == 0) {
        s = rng() % 4 ? "https://" : "http://";
        s += hosts[rng() % 4];
        for (std::size_t d = 1 + rng() % 4; d > 0; --d) (s += '/') += parts[rng() % 15];
        (s += '/') += std::to_string(rng() % 1000000);
    } else if (shape == 1) {
        for (std::size_t d = 2 + rng() % 5; d > 0; --d) (s += '/') += dirs[rng() % 15];
        s += std::to_string(rng() % 10000);
    } else if (shape == 2) {
        for (std::size_t d = 2 + rng() % 4; d > 0; --d) s += syl[rng() % 20];
    } else {
        for (std::size_t d = 1 + rng() % 6; d > 0; --d) {
            // Every code point here lies in the 3000 values from 0x4E00 up, all of which need
            // three UTF-8 bytes, so the lead byte 1110xxxx and two continuation bytes 10xxxxxx are
            // written directly.
            const std::uint32_t cp = 0x4E00 + static_cast<std::uint32_t>(rng() % 3000);
            s += static_cast<char>(0xE0 | cp >> 12);
            s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return s;
}

std::vector<std::string> sorted_keys(int shape, std::size_t n) {
    // Seeded per shape, so each shape gets the same keys on every run and shapes differ from each
    // other.
    std::mt19937_64 rng(42 + shape);
    std::vector<std::string> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) keys.push_back(key_of(shape, rng));
    std::sort(keys.begin(), keys.end());
    // Duplicates are dropped after sorting, so the key count printed can be below N, most of all
    // for the short word shape.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 1000000;
    std::uint64_t block = 256;
    int only = -1;
    // Flags are read in pairs with the value always next, so a flag given as the last argument is
    // ignored and an unknown flag skips its value too.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--shape")) only = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--keys")) n = std::strtoull(argv[i + 1], nullptr, 10);
        if (!std::strcmp(argv[i], "--block")) block = std::strtoull(argv[i + 1], nullptr, 10);
    }
    const std::uint64_t micro = std::min<std::uint64_t>(block, 16);
    // Blocks per shard: with block 256 this is 256 blocks, so a shard holds 65,536 keys; with
    // block 1 the 65,536 is capped at 65,535.
    const std::uint64_t bps = std::min<std::uint64_t>(65536 / block, 65535);
    const char* names[] = {"urls", "paths", "words", "cjk"};
    std::printf("%-6s %10s %10s %12s %12s %12s %10s\n", "shape", "keys", "MB", "train MB/s", "encode MB/s", "payload B/k",
                "codecs");
    for (int shape = 0; shape < 4; ++shape) {
        if (only >= 0 && shape != only) continue;
        std::vector<std::string> keys = sorted_keys(shape, n);
        std::uint64_t bytes = 0;
        // The MB figure counts the original key text even for CJK, where training and encoding run
        // on the re-coded bytes.
        for (const auto& k : keys) bytes += k.size();
        const double mb = static_cast<double>(bytes) / 1e6;

        std::vector<std::uint8_t> coded;
        std::vector<std::uint64_t> ends;
        if (shape == 3) {
            const auto t0 = Clock::now();
            Tally tally;
            for (const auto& k : keys) tally.add(dict_index::as_bytes(k));
            auto code = tally.choose_for(tally.total());
            // A failed code choice ends the run with status 1 and no message.
            if (!code) return 1;
            coded.reserve(bytes);
            for (const auto& k : keys) {
                // Keys are appended back to back into one buffer; ends records each key's end
                // offset so its view can be cut out below.
                code->encode_key(dict_index::as_bytes(k), coded);
                ends.push_back(coded.size());
            }
            std::printf("%-6s tally, choose and re-code: %.1f MB/s (%.2f of the bytes)\n", names[shape],
                        mb / seconds_since(t0), static_cast<double>(coded.size()) / static_cast<double>(bytes));
        }
        std::vector<ByteView> views;
        views.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (shape == 3) {
                // Key i spans [ends[i-1], ends[i]) in the coded buffer, the first key starting at
                // 0.
                const std::uint64_t s = i == 0 ? 0 : ends[i - 1];
                views.emplace_back(coded.data() + s, ends[i] - s);
            } else {
                views.push_back(dict_index::as_bytes(keys[i]));
            }
        }

        const auto t0 = Clock::now();
        const std::uint64_t shard_keys = block * bps;
        std::vector<fsst::Table> tables;
        std::vector<ByteView> samples;
        for (std::size_t start = 0; start < views.size(); start += shard_keys) {
            const std::size_t end = std::min<std::size_t>(views.size(), start + shard_keys);
            // With a full shard of 65,536 keys the step is 6, so only windows of 256 keys whose
            // index is a multiple of 6 are sampled; shards under 20,000 keys use every window.
            const std::size_t step = std::max<std::size_t>(1, (end - start) / 10000);
            samples.clear();
            for (std::size_t i = start + 1; i < end; ++i) {
                // The first key of each block is skipped, and each sampled key gives only the part
                // after the prefix it shares with the previous key.
                if (((i - start) / 256) % step != 0 || (i - start) % block == 0) continue;
                const std::size_t shared = dict_index::common_prefix(views[i - 1], views[i]);
                samples.push_back(views[i].subspan(shared));
            }
            // One table per shard, in shard order, as encode_range receives them.
            tables.push_back(fsst::Table::train_to(samples, 255));
        }
        const double train = seconds_since(t0);

        const auto t1 = Clock::now();
        const auto part = dict_index::encode_range(views, block, micro, tables, dict_index::Phrases::none(), bps, 0);
        const double encode = seconds_since(t1);
        std::size_t packed = 0;
        // The comparison yields 0 or 1, so this counts the shards whose codec is Packed.
        for (const auto& c : part.codecs) packed += c.kind == dict_index::Codec::Kind::Packed;
        std::printf("%-6s %10zu %10.1f %12.1f %12.1f %12.2f %4zu/%zu packed\n", names[shape], keys.size(), mb,
                    mb / train, mb / encode, static_cast<double>(part.payload.size()) / static_cast<double>(keys.size()),
                    packed, part.codecs.size());
    }
    return 0;
}
