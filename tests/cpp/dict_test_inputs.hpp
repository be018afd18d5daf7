// Real-shaped and random key sets for the dictionary codec tests: the shapes
// a dictionary meets (words, URL-like keys, CJK, emoji, binary-ish bytes).
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dict/bits.hpp"
#include "dict/fsst.hpp"

namespace dict_test {

// Encodes one code point as UTF-8 in 1 to 4 bytes chosen by its range; for example 0xE9 gives
// 0xC0|(0xE9>>6)=0xC3 and then 0x80|(0xE9&0x3F)=0xA9.
inline void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The key families that keys_of can generate, one branch each in key_of.
enum class Shape { Words, Urls, Cjk, Emoji, Binary, Mixed };

inline const char* shape_name(Shape s) {
    switch (s) {
        case Shape::Words: return "words";
        case Shape::Urls: return "urls";
        case Shape::Cjk: return "cjk";
        case Shape::Emoji: return "emoji";
        case Shape::Binary: return "binary";
        case Shape::Mixed: return "mixed";
    }
    // Reached only for a value outside the enum.
    return "?";
}

inline constexpr Shape ALL_SHAPES[] = {Shape::Words, Shape::Urls, Shape::Cjk, Shape::Emoji, Shape::Binary, Shape::Mixed};

inline std::string word(std::mt19937_64& rng) {
    static const char* syllables[] = {"an", "ber", "cor", "de", "el", "fa", "gen", "hor", "in", "jo", "ka",
                                      "lo",  "man", "ne", "or", "pre", "qu", "re", "sta", "ti", "un", "ver"};
    std::string w;
    const int parts = 1 + static_cast<int>(rng() % 4);
    // Indexing with rng() % 22 relies on the array holding exactly 22 syllables; a word has 1 to 4
    // of them.
    for (int i = 0; i < parts; ++i) w += syllables[rng() % 22];
    // About one word in five gets a trailing s.
    if (rng() % 5 == 0) w += "s";
    return w;
}

// Every branch draws from the caller's generator, so the keys depend on the seed and on the order
// of calls.
inline std::string key_of(Shape shape, std::mt19937_64& rng) {
    std::string s;
    switch (shape) {
        case Shape::Words:
            return word(rng);
        case Shape::Urls: {
            static const char* hosts[] = {"https://www.example.com/", "http://shop.example.org/", "https://news.site.net/"};
            s = hosts[rng() % 3];
            const int depth = 1 + static_cast<int>(rng() % 3);
            for (int i = 0; i < depth; ++i) s += word(rng) + "/";
            // Half of the URLs end in a query whose id is below 100000.
            if (rng() % 2) s += "index.html?id=" + std::to_string(rng() % 100000);
            return s;
        }
        case Shape::Cjk: {
            const int n = 1 + static_cast<int>(rng() % 8);
            // Adds 1 to 8 ideographs from U+4E00 onward, each three UTF-8 bytes long.
            for (int i = 0; i < n; ++i) append_utf8(s, 0x4E00 + static_cast<std::uint32_t>(rng() % 600));
            return s;
        }
        case Shape::Emoji: {
            const int n = 1 + static_cast<int>(rng() % 5);
            for (int i = 0; i < n; ++i) {
                // Code points U+1F600 to U+1F64F take four bytes each; about a third of them are
                // followed by a word.
                append_utf8(s, 0x1F600 + static_cast<std::uint32_t>(rng() % 80));
                if (rng() % 3 == 0) s += word(rng);
            }
            return s;
        }
        case Shape::Binary: {
            const int n = static_cast<int>(rng() % 24);
            // Makes 0 to 23 bytes, so the key may be empty; the first draw sets about a quarter of
            // them to 0xFF, and the rest take a second draw for any byte, so these keys need not
            // be valid UTF-8.
            for (int i = 0; i < n; ++i) s += static_cast<char>(rng() % 4 == 0 ? 0xFF : rng() % 256);
            return s;
        }
        case Shape::Mixed: {
            s = word(rng);
            // Joins ASCII, a two-byte é and a three-byte code point from U+3042, so one key mixes
            // sequence lengths.
            append_utf8(s, 0xE9);
            append_utf8(s, 0x3042 + static_cast<std::uint32_t>(rng() % 80));
            s += std::to_string(rng() % 1000);
            return s;
        }
    }
    return s;
}

// The same shape, count and seed always give the same keys; duplicates are not removed.
inline std::vector<std::string> keys_of(Shape shape, std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) keys.push_back(key_of(shape, rng));
    return keys;
}

inline std::vector<quembrel::dict_index::ByteView> views_of(const std::vector<std::string>& keys) {
    std::vector<quembrel::dict_index::ByteView> v;
    v.reserve(keys.size());
    for (const auto& k : keys) v.push_back(quembrel::dict_index::as_bytes(k));
    return v;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A symbol table of the given symbols in code order.
inline quembrel::fsst::Table table_of(std::initializer_list<std::string_view> symbols) {
    quembrel::fsst::Table t;
    for (auto s : symbols) {
        // Symbols and lengths stay parallel, so entry i of each describes code i.
        t.symbols.push_back(quembrel::dict_index::padded_word(quembrel::dict_index::as_bytes(s).data(), s.size()));
        t.lengths.push_back(static_cast<std::uint8_t>(s.size()));
    }
    return t;
}

}  // namespace dict_test
