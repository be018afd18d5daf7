/*
 * Splits a list of first hash words into the distinct words, in ascending order, and the later
 * repeats. It pairs each word with its position and sorts the pairs so that equal words sit side
 * by side. It keeps the first of each run and records every other member of the run as a collision
 * with its original index. Collisions end up ordered by that index.
 */
#include "storage/hash.hpp"

#include <algorithm>
#include <utility>

#include "storage/index_error.hpp"

namespace quembrel::hash {

namespace {

struct Entry {
    std::uint64_t h1;
    std::uint32_t index;
};

inline bool entry_less(const Entry& a, const Entry& b) noexcept {
    // Ties go to the lower index, so the earliest key of each run is the one kept as distinct,
    // whichever sort runs.
    return a.h1 != b.h1 ? a.h1 < b.h1 : a.index < b.index;
}

// Short lists are the common case (most builds have no or few collisions),
// and insertion sort beats the general sort's set-up there.
template <class T, class Less>
void sort_small_or_large(std::vector<T>& v, Less less) {
    if (v.size() <= 20) {
        for (std::size_t i = 1; i < v.size(); ++i) {
            T x = v[i];
            std::size_t j = i;
            for (; j > 0 && less(x, v[j - 1]); --j) v[j] = v[j - 1];
            v[j] = x;
        }
    } else {
        std::sort(v.begin(), v.end(), less);
    }
}

}  // namespace

Split split_collisions(std::span<const std::uint64_t> first_words) {
    // Indices are stored in 32 bits, so 2^32 keys, numbered 0 to 2^32-1, is the most allowed.
    QM_INVARIANT(first_words.size() <= std::uint64_t{UINT32_MAX} + 1, "a build has fewer than 2^32 keys");
    Split out;
    const std::size_t m = first_words.size();
    std::vector<Entry> pairs(m);
    for (std::size_t i = 0; i < m; ++i) pairs[i] = Entry{first_words[i], static_cast<std::uint32_t>(i)};
    sort_small_or_large(pairs, entry_less);

    out.distinct.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
        // For first words {7,3,7,7}, the sorted pairs are (3,1),(7,0),(7,2),(7,3), giving distinct
        // {3,7} and collisions (7,2),(7,3).
        if (i > 0 && pairs[i].h1 == pairs[i - 1].h1) {
            out.collisions.push_back(Collision{pairs[i].h1, pairs[i].index});
        } else {
            out.distinct.push_back(pairs[i].h1);
        }
    }
    if (out.collisions.size() >= 2) {
        sort_small_or_large(out.collisions,
                            [](const Collision& a, const Collision& b) { return a.index < b.index; });
    }
    return out;
}

}  // namespace quembrel::hash
