// The lean state decoder of the string index's walks: from a node's address
// it reads only what one step needs (the transition on one byte, or the final
// output) and builds no node record. Every byte it reads is first proved to
// lie inside the transducer; a node that does not fit stops the walk with an
// internal failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transducer/fst.hpp"

namespace quembrel::fst_walk {

struct Arc {
    std::uint64_t target;
    std::uint64_t output;
};

// The transducer bytes and the transition count above which a node carries
// its 256-byte index (no index at all for version 1).
struct Walker {
    std::span<const std::uint8_t> bytes;
    std::uint64_t index_threshold;

    // The transition on byte c of the node at address a (address 0 has none).
    std::optional<Arc> step(std::uint64_t a, std::uint8_t c) const;
    // The final output of the node at a, none when it is not final.
    std::optional<std::uint64_t> final_output(std::uint64_t a) const;
};

// The first-character table: for every character below U+10000 that begins
// a key, the state after its bytes and the outputs gathered on the way, so a
// matching walk takes its first character with one bit test, one population
// count and one read instead of up to three node decodes.
struct FirstChars {
    bool root_is_final = false;
    std::uint64_t root_final_output = 0;
    std::vector<std::uint64_t> words;   // presence bit per code point
    std::vector<std::uint32_t> ranks;   // present characters in earlier words
    std::vector<std::uint64_t> targets; // address | output << 32, by code point

    // The (address, output) after character c, when some key begins with it.
    std::optional<Arc> find(char32_t c) const noexcept {
        const std::size_t w = c >> 6;
        if (w >= words.size()) return std::nullopt;
        const std::uint64_t bit = std::uint64_t{1} << (c & 63);
        if (!(words[w] & bit)) return std::nullopt;
        const std::uint64_t t = targets[ranks[w] + static_cast<std::size_t>(__builtin_popcountll(words[w] & (bit - 1)))];
        return Arc{t & 0xFFFFFFFFu, t >> 32};
    }

    // From the root; none when an address or an output needs above 32 bits.
    static std::optional<FirstChars> derive(const vandrel::Fst& fst);
};

struct CharEntry {
    std::uint32_t code_point;
    std::uint32_t address;
    std::uint32_t output;
};

// Completes one character below a root transition: `bytes[0 .. known)` read so
// far of a `length`-byte character, at `address` with `output` gathered.
// Appends its entries; false when an address or output needs above 32 bits.
bool descend(const vandrel::Fst& fst, std::uint64_t address, std::uint64_t output, std::uint8_t bytes[3],
             unsigned known, unsigned length, std::vector<CharEntry>& entries);

}  // namespace quembrel::fst_walk
