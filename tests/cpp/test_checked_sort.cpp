// The sort a stopped command does not wait for: std::sort's order over the
// shapes that trouble a quicksort, and a stop or a failed source that ends it
// with the elements all still there.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "storage/checked_sort.hpp"
#include "storage/retry.hpp"
#include "storage/stop.hpp"

namespace {

using namespace quembrel;
using Values = std::vector<std::uint64_t>;

// Enough elements that the sort partitions before std::sort takes the parts.
constexpr std::size_t N = 3 * SORT_WHOLE + 7;

// Calls `at` once per index, from 0 up to N, so a generator that captures `rng` draws its values
// in index order. N is 3 * SORT_WHOLE + 7, so the sort has to split the range before it can hand
// whole parts to std::sort.
Values shaped(const std::function<std::uint64_t(std::size_t)>& at) {
    Values v(N);
    for (std::size_t i = 0; i < N; ++i) v[i] = at(i);
    return v;
}

TEST(CheckedSort, SortsAsStdSortDoes) {
    std::mt19937_64 rng(17);
    // The shapes include already ordered input, reversed input, all-equal values, only three
    // distinct values, a rise then fall ("organ pipe") and a short repeating run (sawtooth). The
    // two random cases take successive draws from the one seeded `rng`, because a braced list is
    // evaluated left to right.
    const std::vector<std::pair<const char*, Values>> cases = {
        {"random", shaped([&](std::size_t) { return rng(); })},
        {"ascending", shaped([](std::size_t i) { return i; })},
        {"descending", shaped([](std::size_t i) { return N - i; })},
        {"all equal", shaped([](std::size_t) { return 5; })},
        {"three values", shaped([&](std::size_t) { return rng() % 3; })},
        {"organ pipe", shaped([](std::size_t i) { return std::min(i, N - i); })},
        {"sawtooth", shaped([](std::size_t i) { return i % 1000; })},
    };
    for (const auto& [what, values] : cases) {
        Values sorted = values, want = values;
        std::sort(want.begin(), want.end());
        // Runs on a copy of the input so the result can be compared with std::sort's order on an
        // identical copy.
        const Status s = sort_checked(sorted.begin(), sorted.end(), std::less<>());
        ASSERT_TRUE(s.ok()) << what;
        EXPECT_EQ(sorted, want) << what;
    }
}

// Each way of stopping must end the sort with an error of its own kind. The range must be left
// unsorted, but it must still hold exactly the values it started with.
TEST(CheckedSort, AStopOrAFailedSourceEndsItWithEveryElementKept) {
    const SourceFailed failed = [] { return true; };
    struct Stopper {
        const char* what;
        // True when the error must be an interruption. False when it must be the source's format
        // error, named by the text given to SourceCheck.
        bool interrupted;  // else the source's own error
        std::function<Status(Values&)> sort;
    };
    const std::vector<Stopper> stoppers = {
        {"stopped command", true,
         [](Values& v) {
             // The command exists and has its SIGINT stop requested before sort_checked starts, so
             // the first check the sort makes already sees the stop.
             const stop::Command command;
             EXPECT_EQ(stop::request(command.id(), SIGINT, false), stop::Asked::Stop);
             return sort_checked(v.begin(), v.end(), std::less<>());
         }},
        {"failed source", false,
         [&](Values& v) { return sort_checked(v.begin(), v.end(), std::less<>(), SourceCheck(failed, "failed")); }},
    };
    std::mt19937_64 rng(5);
    const Values values = shaped([&](std::size_t) { return rng(); });
    for (const auto& [what, interrupted, sort] : stoppers) {
        Values v = values;
        Status s = sort(v);
        ASSERT_FALSE(s.ok()) << what;
        EXPECT_EQ(is_interrupted(s.error()), interrupted) << what;
        EXPECT_EQ(s.error().is_format(), !interrupted) << what;
        // With random values, a sort cut short this early cannot have left the range in order.
        EXPECT_FALSE(std::is_sorted(v.begin(), v.end())) << what;
        // Sorting both copies compares them as multisets: the stopped sort may only have moved
        // elements, never lost or duplicated one.
        Values kept = v, want = values;
        std::sort(kept.begin(), kept.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(kept, want) << what;
    }
}

}  // namespace
