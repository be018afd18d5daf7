// A sort that a stopped command does not wait for.
//
// std::sort over millions of keys runs for seconds without a pause. This is
// the same introsort with its partitions written out, so that they count the
// elements they pass, and those of the stretches they hand to std::sort, like
// any per-key loop (KeyCheck): a failed check ends the sort with its error,
// the range left a permutation of what it was. A range small enough for
// std::sort to take whole is sorted without a check.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "storage/string_stream.hpp"

namespace quembrel {

// Ranges of at most this many elements go to std::sort whole: a few
// milliseconds for strings, a fraction of that for words.
inline constexpr std::ptrdiff_t SORT_WHOLE = 16384;

// Sorts [first, last) by `less`, a strict weak order, as std::sort does (not
// stable), asking `check` as it goes.
template <class It, class Less>
Status sort_checked(It first, It last, Less less, const SourceCheck& check = {}) {
    if (last - first <= SORT_WHOLE) {
        std::sort(first, last, less);
        return ok_status();
    }
    struct Range {
        It lo, hi;
        int depth;  // partitions left before std::sort takes over
    };
    KeyCheck per_step(check);
    std::vector<Range> pending{{first, last, 2 * static_cast<int>(std::bit_width(static_cast<std::size_t>(last - first)))}};
    while (!pending.empty()) {
        const Range r = pending.back();
        pending.pop_back();
        // A range whose partitions keep coming out lopsided goes to std::sort,
        // which bounds it at n log n.
        if (r.hi - r.lo <= SORT_WHOLE || r.depth == 0) {
            std::sort(r.lo, r.hi, less);
            QM_TRY(per_step.keys(static_cast<std::uint64_t>(r.hi - r.lo)));
            continue;
        }
        // The median of three as the pivot, at lo: it and the largest of the
        // three stop the scans below inside the range.
        const It a = r.lo + 1, b = r.lo + (r.hi - r.lo) / 2, c = r.hi - 1;
        if (less(*a, *b)) {
            std::iter_swap(r.lo, less(*b, *c) ? b : less(*a, *c) ? c : a);
        } else {
            std::iter_swap(r.lo, less(*a, *c) ? a : less(*b, *c) ? c : b);
        }
        It left = r.lo + 1, right = r.hi;
        for (;;) {
            const It left_was = left, right_was = right;
            while (less(*left, *r.lo)) ++left;
            --right;
            while (less(*r.lo, *right)) --right;
            QM_TRY(per_step.keys(static_cast<std::uint64_t>((left - left_was) + (right_was - right))));
            if (!(left < right)) break;
            std::iter_swap(left, right);
            ++left;
        }
        // The smaller part first, so that few ranges wait at any time.
        Range lower{r.lo, left, r.depth - 1}, upper{left, r.hi, r.depth - 1};
        if (lower.hi - lower.lo < upper.hi - upper.lo) std::swap(lower, upper);
        pending.push_back(lower);
        pending.push_back(upper);
    }
    return ok_status();
}

}  // namespace quembrel
