// The one key hash of every hash-based index, and the split of a build's keys
// into distinct first words and repeats. The hash is part of every stored
// hash-index format: changing a single constant or branch below makes every
// existing blob answer wrongly, so it is pinned by known-answer tests.
//
// Keys up to 32 bytes are gathered into four words by overlapping loads (one
// branch per length class); longer keys run two independent folded-multiply
// lanes over 32-byte blocks and end on the last 32 bytes. The length enters
// both output words so that "a" and "aaa", which gather the same word, differ.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace quembrel::hash {

struct HashPair {
    std::uint64_t h1;  // keys the minimal perfect hash; orders collision tables
    std::uint64_t h2;  // fingerprint source; separates keys whose h1 repeats
    friend bool operator==(const HashPair&, const HashPair&) = default;
};

namespace detail {

inline constexpr std::uint64_t P0 = 0x243f6a8885a308d3ULL;
inline constexpr std::uint64_t P1 = 0x082efa98ec4e6c89ULL;
inline constexpr std::uint64_t P2 = 0x452821e638d01377ULL;
inline constexpr std::uint64_t P3 = 0xc0ac29b7c97c50ddULL;
inline constexpr std::uint64_t P4 = 0x3f84d5b5b5470917ULL;
inline constexpr std::uint64_t P5 = 0x9216d5d98979fb1bULL;
inline constexpr std::uint64_t P6 = 0xd71577c1bd314b27ULL;
inline constexpr std::uint64_t P7 = 0xa15486af7c72e993ULL;
inline constexpr std::uint64_t S0 = 0xba7c9045f12c7f99ULL;
inline constexpr std::uint64_t S1 = 0x24a19947b3916cf7ULL;

inline std::uint64_t load64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline std::uint64_t load32(const unsigned char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// Low XOR high half of the full 128-bit product.
inline std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

}  // namespace detail

// The key hash of n bytes (n below 4 GiB). Pure; same value on every machine.
inline HashPair hash_pair(const void* data, std::size_t n) noexcept {
    using namespace detail;
    const auto* k = static_cast<const unsigned char*>(data);
    std::uint64_t x0 = 0, x1 = 0, x2 = 0, x3 = 0;
    if (n <= 16) {
        if (n >= 4) {
            const std::size_t d = 4 * ((n >> 3) & 3);
            x0 = (load32(k + d) << 32) | load32(k);
            x1 = (load32(k + n - 4 - d) << 32) | load32(k + n - 4);
        } else if (n > 0) {
            x0 = std::uint64_t{k[0]} | (std::uint64_t{k[n / 2]} << 16) | (std::uint64_t{k[n - 1]} << 32);
        }
    } else if (n <= 32) {
        x0 = load64(k);
        x1 = load64(k + 8);
        x2 = load64(k + n - 16);
        x3 = load64(k + n - 8);
    } else {
        std::uint64_t a = S0, b = S1;
        std::size_t i = 0;
        std::size_t remaining = n;
        do {
            a = fold(load64(k + i + 8) ^ P0, a ^ load64(k + i));
            b = fold(load64(k + i + 24) ^ P1, b ^ load64(k + i + 16));
            i += 32;
            remaining -= 32;
        } while (remaining > 32);
        x0 = a ^ load64(k + n - 32);
        x1 = load64(k + n - 24);
        x2 = b ^ load64(k + n - 16);
        x3 = load64(k + n - 8);
    }
    const std::uint64_t len = static_cast<std::uint64_t>(n);
    const std::uint64_t f1 = fold(x0 ^ P0, x1 ^ P1);
    const std::uint64_t f2 = fold(x2 ^ P2, x3 ^ P3);
    return HashPair{fold(f1 ^ len ^ P4, f2 ^ P5), fold(f1 ^ (len << 32) ^ P6, f2 ^ P7)};
}

inline HashPair hash_pair(std::string_view key) noexcept { return hash_pair(key.data(), key.size()); }
inline HashPair hash_pair(std::span<const std::uint8_t> key) noexcept { return hash_pair(key.data(), key.size()); }

// A key whose first word repeats that of an earlier key.
struct Collision {
    std::uint64_t h1;
    std::uint32_t index;  // the key's position in the input
    friend bool operator==(const Collision&, const Collision&) = default;
};

struct Split {
    std::vector<std::uint64_t> distinct;  // ascending, no repeats
    std::vector<Collision> collisions;    // ascending by index
};

// Separates the distinct first words (for the minimal perfect hash) from the
// keys whose first word an earlier key already has. Fewer than 2^32 inputs.
Split split_collisions(std::span<const std::uint64_t> first_words);

}  // namespace quembrel::hash
