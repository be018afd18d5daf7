// Shared helpers of the phrase tests: real-shaped key sets (URLs with shared
// fragments, file paths, words, non-ASCII text), their sorted suffixes as
// samples, and views of strings as byte views.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dict/bits.hpp"

namespace phrase_testing {

using quembrel::dict_index::ByteView;

inline ByteView view(const std::string& s) { return quembrel::dict_index::as_bytes(s); }

// Keeps the order of v, one view per string, so index i of the result matches index i of v.
inline std::vector<ByteView> views(const std::vector<std::string>& v) {
    std::vector<ByteView> out;
    out.reserve(v.size());
    for (const auto& s : v) out.push_back(view(s));
    return out;
}

// Draws by taking the generator's output modulo the size, so from must not be empty; every caller
// here passes a fixed non-empty list.
inline std::string pick(std::mt19937_64& rng, const std::vector<std::string>& from) {
    return from[rng() % from.size()];
}

// Keys built from a few hosts and path parts, so sorted neighbours share long prefixes. The
// generator is seeded here and used by nothing else, so a seed gives the same list each run.
inline std::vector<std::string> urls(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::vector<std::string> hosts = {"www.example.com", "static.example.org", "cdn.images.net",
                                            "api.service.io", "blog.writers.dev", "shop.market.co.uk"};
    const std::vector<std::string> parts = {"products", "category", "download", "images", "article",
                                            "search?q=", "account", "settings", "index.html", "2024"};
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // About one key in four gets the plain scheme.
        std::string s = rng() % 4 == 0 ? "http://" : "https://";
        s += pick(rng, hosts);
        // One to four path parts, drawn with repetition, then a number below 100000, so keys with
        // the same parts mostly differ at the end.
        const std::size_t depth = 1 + rng() % 4;
        for (std::size_t d = 0; d < depth; ++d) {
            s += '/';
            s += pick(rng, parts);
        }
        s += '/';
        s += std::to_string(rng() % 100000);
        out.push_back(std::move(s));
    }
    return out;
}

inline std::vector<std::string> paths(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::vector<std::string> dirs = {"usr", "lib", "share", "include", "python3", "site-packages",
                                           "home", "projects", "src", "tests", "node_modules"};
    const std::vector<std::string> exts = {".py", ".hpp", ".cpp", ".json", ".txt", ".so"};
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string s;
        // Two to six directory levels, then a numbered file name and an extension; numbers below
        // 5000 let keys repeat.
        const std::size_t depth = 2 + rng() % 5;
        for (std::size_t d = 0; d < depth; ++d) {
            s += '/';
            s += pick(rng, dirs);
        }
        s += "/file_";
        s += std::to_string(rng() % 5000);
        s += pick(rng, exts);
        out.push_back(std::move(s));
    }
    return out;
}

inline std::vector<std::string> words(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::vector<std::string> syll = {"con", "tion", "ing", "pre", "ab", "ment", "er", "st", "qu", "ly"};
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string s;
        // One to four of ten syllables, so short keys repeat often; suffixes drops the duplicates.
        const std::size_t k = 1 + rng() % 4;
        for (std::size_t j = 0; j < k; ++j) s += pick(rng, syll);
        out.push_back(std::move(s));
    }
    return out;
}

inline std::vector<std::string> non_ascii(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::vector<std::string> pieces = {"東京", "大阪", "駅", "ñandú", "Ørsted", "Straße", "Київ", "🙂", "\xff\x00\x80"};
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string s;
        // Keys join one to four multi-byte pieces, so a prefix shared with a neighbour can end
        // inside a character.
        const std::size_t k = 1 + rng() % 4;
        for (std::size_t j = 0; j < k; ++j) s += pick(rng, pieces);
        out.push_back(std::move(s));
    }
    return out;
}

inline std::vector<std::string> random_bytes(std::size_t n, std::uint64_t seed, std::size_t max_len = 40) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Unlike the other generators, keys may be empty (length 0 to max_len inclusive).
        std::string s(rng() % (max_len + 1), '\0');
        // About one byte in six takes any value, zero included; the rest come from four letters,
        // so shared prefixes are common.
        for (char& c : s) c = static_cast<char>(rng() % 6 == 0 ? rng() : 'a' + rng() % 4);
        out.push_back(std::move(s));
    }
    return out;
}

// Sorted distinct keys and each key's suffix after its predecessor: what a
// block encoder codes and what sampling draws from.
inline std::vector<std::string> suffixes(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    // After sort and unique each key is greater than its predecessor, so each suffix is non-empty.
    // Either the predecessor is a prefix and the key is longer, or the two differ at l.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::string> out;
    // The first key has no predecessor, so n distinct keys give n - 1 suffixes, and one key or
    // none gives none.
    for (std::size_t i = 1; i < keys.size(); ++i) {
        std::size_t l = 0;
        while (l < keys[i].size() && l < keys[i - 1].size() && keys[i][l] == keys[i - 1][l]) ++l;
        // After "abc", the key "abd" gives l = 2 and suffix "d"; after "ab", the key "abc" gives
        // "c".
        out.push_back(keys[i].substr(l));
    }
    return out;
}

}  // namespace phrase_testing
