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

}  // namespace quembrel::fst_walk
