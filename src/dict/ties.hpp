// The tie tree: when eight or more consecutive block heads agree in the 8
// bytes after the head prefix, the head words cannot tell those blocks apart
// and a lookup would binary-search their whole heads. The tree splits every
// such run by the 8-byte window at the offset where the heads of a range stop
// agreeing, so a lookup walks down comparing 64-bit words and compares the
// query with one head at the end. It is derived from the heads at every load
// and build, never stored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "dict/bits.hpp"

namespace quembrel {

class DictIndex;

namespace ties {

inline constexpr std::uint32_t SINGLE = 0xFFFFFFFF;   // a group of one block
inline constexpr std::uint32_t UNSPLIT = 0xFFFFFFFE;  // several blocks, not split further
inline constexpr std::uint32_t MAX_DEPTH = 32;
inline constexpr std::uint64_t MIN_RUN = 8;

struct Node {
    std::uint32_t offset = 0;       // where the node reads the query's 8 bytes
    std::uint32_t first_child = 0;  // into the child arrays
    std::uint32_t child_count = 0;
    std::uint32_t end = 0;  // the block after the node's range

    bool operator==(const Node&) const = default;
};

// What a walk down the tree settles: the boundary (blocks whose head sorts at
// or below the query) and, when the last head compared was that of block
// boundary - 1, the common prefix with it and its length.
struct Boundary {
    std::uint64_t boundary = 0;
    bool reuse = false;
    std::uint64_t common = 0;
    std::uint64_t head_len = 0;
};

}  // namespace ties

class Ties {
public:
    std::vector<std::uint32_t> run_starts;
    std::vector<ties::Node> nodes;
    std::vector<std::uint64_t> child_words;
    std::vector<std::uint32_t> child_blocks;
    std::vector<std::uint32_t> child_next;

    using HeadReader = std::function<dict_index::ByteView(std::uint64_t)>;

    // The tree over the head words' runs of 8 or more equal words; none when
    // no run is recorded.
    static std::optional<Ties> derive(const std::vector<std::uint64_t>& head_words, const HeadReader& head);

    // (found, index) of a block among the run starts.
    std::pair<bool, std::uint64_t> root(std::uint64_t block) const noexcept;

    // The boundary of a query inside run r.
    ties::Boundary boundary(std::uint64_t r, dict_index::ByteView q, const DictIndex& dict) const noexcept;

    // The block bound of a query known to share `known` bytes with a head of
    // run r and to sort below it (below) or above it.
    std::uint64_t correct(std::uint64_t r, dict_index::ByteView q, std::uint64_t known, bool below) const noexcept;

    bool operator==(const Ties&) const = default;
};

}  // namespace quembrel
