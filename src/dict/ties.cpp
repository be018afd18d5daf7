// The tie tree: derivation from the heads, and the walk a lookup takes.
#include "dict/ties.hpp"

#include <algorithm>
#include <deque>

#include "dict/dict_index.hpp"

namespace quembrel {

using dict_index::ByteView;
using dict_index::query_word;

namespace {

// Node offsets and block numbers are kept as 32-bit values, so offsets and block counts at or
// above this limit are refused.
constexpr std::uint64_t U32_LIMIT = std::uint64_t{1} << 32;

// A node waiting for its children: blocks [lo, hi), the window offset its children are keyed on,
// and its depth, with a root at depth 1.
struct Pending {
    std::uint32_t node;
    std::uint64_t lo, hi, offset;
    std::uint32_t depth;
};

// A sub-range can be split when its end heads differ in the window at their
// common-prefix length (not only in padding zero bytes).
std::optional<std::uint64_t> split_offset(ByteView first, ByteView last) noexcept {
    // For heads "ab" and "ab\0" the common prefix is 2 and both windows at offset 2 read as zero,
    // so there is no split.
    const std::uint64_t o = dict_index::common_prefix(first, last);
    if (o >= U32_LIMIT || query_word(first, o) == query_word(last, o)) return std::nullopt;
    return o;
}

}  // namespace

// Returns none when there are too many blocks or when no run of equal head words can be split;
// otherwise roots are created in block order, and their subtrees are filled breadth-first from the
// queue.
std::optional<Ties> Ties::derive(const std::vector<std::uint64_t>& hw, const HeadReader& head) {
    const std::uint64_t B = hw.size();
    if (B >= U32_LIMIT) return std::nullopt;
    Ties t;
    std::deque<Pending> queue;
    std::uint64_t g = 0;
    while (B - g >= ties::MIN_RUN) {
        std::uint64_t i = g;
        while (i + 7 < B && hw[i] != hw[i + 7]) ++i;
        if (i + 7 >= B) break;
        std::uint64_t e = i + 8;
        while (e < B && hw[e] == hw[i]) ++e;
        if (const auto o = split_offset(head(i), head(e - 1))) {
            const auto r = static_cast<std::uint32_t>(t.nodes.size());
            t.run_starts.push_back(static_cast<std::uint32_t>(i));
            // The root's child range is left zero here and is set when its queue entry is
            // processed; only its offset and end are final now.
            t.nodes.push_back({static_cast<std::uint32_t>(*o), 0, 0, static_cast<std::uint32_t>(e)});
            queue.push_back({r, i, e, *o, 1});
        }
        g = e;
    }
    if (t.run_starts.empty()) return std::nullopt;

    std::vector<std::uint64_t> words;  // one run level's words, reused
    while (!queue.empty()) {
        const Pending p = queue.front();
        queue.pop_front();
        words.clear();
        // Children are keyed on each block's window at the node's offset; consecutive equal
        // windows form one child.
        for (std::uint64_t b = p.lo; b < p.hi; ++b) words.push_back(query_word(head(b), p.offset));
        const auto first = static_cast<std::uint32_t>(t.child_words.size());
        std::uint64_t x = p.lo;
        while (x < p.hi) {
            std::uint64_t y = x + 1;
            while (y < p.hi && words[y - p.lo] == words[x - p.lo]) ++y;
            // A one-block child is SINGLE. A larger child is UNSPLIT unless the depth allows it
            // and its end heads split, in which case it gets a fresh node index and a queued
            // entry.
            std::uint32_t next = ties::SINGLE;
            if (y - x > 1) {
                next = ties::UNSPLIT;
                if (p.depth < ties::MAX_DEPTH) {
                    if (const auto o = split_offset(head(x), head(y - 1))) {
                        next = static_cast<std::uint32_t>(t.nodes.size());
                        // This placeholder is overwritten when its entry is popped, which keeps
                        // each node's children contiguous in the child arrays.
                        t.nodes.push_back({});
                        queue.push_back({next, x, y, *o, p.depth + 1});
                    }
                }
            }
            t.child_words.push_back(words[x - p.lo]);
            t.child_blocks.push_back(static_cast<std::uint32_t>(x));
            t.child_next.push_back(next);
            x = y;
        }
        // first is the child count before this node's children were appended, so the new children
        // are [first, size).
        t.nodes[p.node] = {static_cast<std::uint32_t>(p.offset), first,
                           static_cast<std::uint32_t>(t.child_words.size()) - first, static_cast<std::uint32_t>(p.hi)};
    }
    t.run_starts.shrink_to_fit();
    t.nodes.shrink_to_fit();
    t.child_words.shrink_to_fit();
    t.child_blocks.shrink_to_fit();
    t.child_next.shrink_to_fit();
    return t;
}

std::pair<bool, std::uint64_t> Ties::root(std::uint64_t block) const noexcept {
    // A block number of 32 bits or more cannot be a run start; the position returned is the
    // run-start count, the same as for any block after the last run.
    if (block >= U32_LIMIT) return {false, run_starts.size()};
    const auto it = std::lower_bound(run_starts.begin(), run_starts.end(), static_cast<std::uint32_t>(block));
    const auto at = static_cast<std::uint64_t>(it - run_starts.begin());
    // The position is the index of the first run start at or above block, which is the root index
    // when the block is found.
    return {it != run_starts.end() && *it == block, at};
}

ties::Boundary Ties::boundary(std::uint64_t r, ByteView q, const DictIndex& dict) const noexcept {
    enum class Kind { Plain, Single, Group } kind;
    std::uint64_t node = r, candidate = 0, b0 = 0, group_end = 0;
    for (;;) {
        const ties::Node& nd = nodes[node];
        const std::uint64_t w = query_word(q, nd.offset);
        const std::uint64_t begin = nd.first_child, end = begin + nd.child_count;
        const auto first = child_words.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = child_words.begin() + static_cast<std::ptrdiff_t>(end);
        // k is the first child whose word is not less than the query's window at this node.
        const std::uint64_t k = begin + static_cast<std::uint64_t>(std::lower_bound(first, last, w) - first);
        if (k < end && child_words[k] == w) {
            const std::uint32_t next = child_next[k];
            if (next < ties::UNSPLIT) {
                node = next;
                continue;
            }
            candidate = child_blocks[k];
            if (next == ties::SINGLE) {
                kind = Kind::Single;
            } else {
                kind = Kind::Group;
                // The group spans from its first block to the next child's first block, or to the
                // node's end for the last child.
                group_end = k + 1 < end ? child_blocks[k + 1] : nd.end;
            }
            break;
        }
        // Without a match, the boundary lies before child k's first block. With child blocks 40,
        // 43, 47 and end 50, a window between the second and third words gives b0 = 47 and
        // candidate 46; one above all words gives 50 and 49; one below all words gives 40 and 40.
        b0 = k < end ? child_blocks[k] : nd.end;
        const std::uint64_t first_block = child_blocks[begin];
        candidate = b0 > first_block ? b0 - 1 : first_block;
        kind = Kind::Plain;
        break;
    }
    const ByteView h = dict.head(candidate);
    const std::uint64_t c = dict_index::common_prefix(q, h);
    // below holds when q sorts before the candidate head: q ends at the common prefix, or its next
    // byte is smaller.
    const bool below = c < h.size() && (c == q.size() || q[c] < h[c]);
    std::uint64_t b;
    // If q leaves the candidate head before this node's window, the window comparisons did not
    // place q, so the range is recomputed from the known prefix.
    if (c < nodes[node].offset) {
        b = correct(r, q, c, below);
    } else if (kind == Kind::Plain) {
        b = b0;
    } else if (kind == Kind::Single) {
        b = below ? candidate : candidate + 1;
    } else {
        b = dict.head_boundary(q, candidate, group_end);
    }
    // When the boundary falls right after the candidate, the caller also gets the common prefix
    // with that head and the head's length.
    if (b == candidate + 1) return {b, true, c, h.size()};
    return {b, false, 0, 0};
}

std::uint64_t Ties::correct(std::uint64_t r, ByteView q, std::uint64_t known, bool below) const noexcept {
    const ties::Node& root = nodes[r];
    std::uint64_t C = run_starts[r], D = root.end;
    // The known prefix ends before the root's window, so below alone decides: the run's first
    // block or its end.
    if (known < root.offset) return below ? C : D;
    std::uint64_t node = r;
    for (;;) {
        const ties::Node& nd = nodes[node];
        const std::uint64_t w = query_word(q, nd.offset);
        const std::uint64_t begin = nd.first_child, end = begin + nd.child_count;
        const auto first = child_words.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = child_words.begin() + static_cast<std::ptrdiff_t>(end);
        const std::uint64_t k = begin + static_cast<std::uint64_t>(std::lower_bound(first, last, w) - first);
        // Each matching child narrows [C, D) to its own blocks; the walk stops at a mismatch, at a
        // leaf child, or at a node whose window starts past the known prefix.
        if (k >= end || child_words[k] != w) break;
        C = child_blocks[k];
        D = k + 1 < end ? child_blocks[k + 1] : nd.end;
        const std::uint32_t next = child_next[k];
        if (next >= ties::UNSPLIT) break;
        node = next;
        if (known < nodes[node].offset) break;
    }
    return below ? C : D;
}

}  // namespace quembrel
