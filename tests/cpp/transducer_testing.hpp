// Shared pieces of the transducer tests: building from keys, opening over an
// exact-size heap block (so any overread is an AddressSanitizer report), and
// the corpora the oracles run over.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/blob.hpp"
#include "transducer/builder.hpp"
#include "transducer/fst.hpp"

namespace transducer_testing {

using Bytes = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;
namespace v = quembrel::vandrel;

inline std::span<const std::uint8_t> as_span(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string as_string(std::span<const std::uint8_t> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline quembrel::SharedBytes exact_shared(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[bytes.size()]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    const std::uint8_t* data = block.get();
    return quembrel::SharedBytes::from_owner(quembrel::SharedBytes::Tag::Heap,
                                             std::shared_ptr<const void>(block, block.get()), data, bytes.size());
}

// The transducer of sorted, distinct (key, value) pairs.
inline Bytes build_pairs(const Pairs& pairs) {
    auto b = v::Builder::memory();
    for (const auto& [k, value] : pairs) {
        auto st = b.insert(k, value);
        EXPECT_TRUE(st.ok()) << st.error().debug();
    }
    return std::move(b).into_inner().value();
}

// Keys sorted and de-duplicated, each valued by its rank.
inline Pairs ranked(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Pairs out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.emplace_back(keys[i], i);
    return out;
}

inline Bytes build_keys(std::vector<std::string> keys) { return build_pairs(ranked(std::move(keys))); }

inline v::Fst open(const Bytes& bytes) { return v::Fst::open(exact_shared(bytes)).value(); }

inline Pairs all_pairs(const v::Fst& fst) {
    Pairs out;
    v::Stream s = v::StreamBuilder(fst).into_stream();
    while (auto item = s.next()) out.emplace_back(as_string(item->first), item->second);
    return out;
}

// Random byte strings over a small alphabet (so prefixes and suffixes repeat),
// with the extreme bytes 0x00 and 0xff among them.
inline std::vector<std::string> random_byte_keys(std::size_t n, std::uint64_t seed, std::size_t max_len = 8) {
    std::mt19937_64 rng(seed);
    const std::string alphabet("\x00\x01" "abcz\x7f\x80\xfe\xff", 10);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string k;
        const std::size_t len = rng() % (max_len + 1);
        for (std::size_t j = 0; j < len; ++j) k.push_back(alphabet[rng() % alphabet.size()]);
        out.push_back(std::move(k));
    }
    return out;
}

// Words shaped like a real vocabulary: stems with common endings, some upper
// case, digits, and non-ASCII letters of several scripts.
inline std::vector<std::string> word_keys(std::size_t n, std::uint64_t seed, bool non_ascii) {
    std::mt19937_64 rng(seed);
    static const std::vector<std::string> stems = {"café", "cafe", "naïve", "über", "straße", "résumé", "jalapeño",
                                                   "pre", "con", "data", "index", "key", "tree", "walk", "run",
                                                   "東京", "日本語", "漢字", "かな", "한국", "😀", "👍🏽", "ñ", "ø",
                                                   "è", "é", "ê", "ë", "α", "β", "ж", "中"};
    static const std::vector<std::string> ends = {"", "s", "ed", "ing", "er", "é", "è", "们", "😀", "-1", "2", "ß"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string k;
        const std::size_t parts = 1 + rng() % 2;
        for (std::size_t p = 0; p < parts; ++p) {
            const std::string& stem = stems[rng() % stems.size()];
            if (!non_ascii && static_cast<unsigned char>(stem[0]) >= 0x80) {
                k += "x";
                continue;
            }
            k += stem;
        }
        const std::string& end = ends[rng() % ends.size()];
        if (non_ascii || end.empty() || static_cast<unsigned char>(end[0]) < 0x80) k += end;
        if (rng() % 7 == 0) k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
        out.push_back(std::move(k));
    }
    return out;
}

}  // namespace transducer_testing
