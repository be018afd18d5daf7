// StringIndex builds from streams: from_sorted, build_sorted_to_file and
// build_to_file (through the external sort) against the in-memory build's
// bytes, and what a refused or failed build leaves behind.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/extsort.hpp"
#include "string_index/string_index.hpp"
#include "temp_dir.hpp"
#include "transducer_testing.hpp"

namespace {

using quembrel::SourceFailed;
using quembrel::StringIndex;
using quembrel::StringStream;
namespace string_index = quembrel::string_index;
namespace fs = std::filesystem;

// A stream over the keys that reports a failed source once `fail_after` keys
// have been given (never when nullopt).
struct Source {
    // The keys in the order the stream hands them out, repeats and all.
    std::vector<std::string> keys;
    // The index at which the stream stops early. failed() reports true whenever this is set, not
    // only once the stream has reached it.
    std::optional<std::size_t> fail_after;
    // Position of the next key, read and advanced through `this` by the stream's lambda, so the
    // Source must outlive that stream, and a second stream() resumes where the first one stopped.
    std::size_t at = 0;

    explicit Source(std::vector<std::string> k, std::optional<std::size_t> fail = std::nullopt)
        : keys(std::move(k)), fail_after(fail) {}

    // Each call yields a view into keys[at], which stays valid while keys is not resized. For
    // example, keys {"a","b","c"} with fail_after 2 gives "a", "b", then nullopt.
    StringStream stream() {
        return [this]() -> std::optional<std::string_view> {
            if (at == keys.size() || (fail_after && at == *fail_after)) return std::nullopt;
            return std::string_view(keys[at++]);
        };
    }
    SourceFailed failed() {
        return [this] { return fail_after.has_value(); };
    }
};

// Reads the whole file as raw bytes. A file that cannot be opened reads as the empty string,
// because the stream's iterator starts at its end.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The reference bytes that every file and streamed build must reproduce exactly.
std::string in_memory_blob(std::vector<std::string> keys) {
    const auto bytes = StringIndex::build(std::move(keys)).value().to_bytes();
    return {bytes.begin(), bytes.end()};
}

// Names are sorted so the check against {"out.bix"} does not depend on directory order. Any run or
// temporary file a build left behind shows up here.
std::vector<std::string> entries(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The distinct, ascending keys; their count is what each successful build returns.
std::vector<std::string> sorted_distinct(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Keys with repeats, in a shuffled order.
std::vector<std::string> shuffled_with_repeats(std::size_t n, std::uint64_t seed) {
    auto keys = transducer_testing::word_keys(n, seed, true);
    const std::size_t half = keys.size() / 2;
    // Repeats every third key of the first half: 300 keys give half 150 and i = 0, 3, …, 147, so
    // 50 repeats.
    for (std::size_t i = 0; i < half; i += 3) keys.push_back(keys[i]);
    std::mt19937_64 rng(seed);
    // Seeded with the same seed, so each corpus and its order are reproducible.
    std::shuffle(keys.begin(), keys.end(), rng);
    return keys;
}

TEST(StringIndexFileBuilds, EveryFormGivesTheInMemoryBytes) {
    // An empty corpus, a corpus holding only the empty key, adjacent and scattered duplicates, and
    // keys of one to four UTF-8 bytes.
    std::vector<std::vector<std::string>> corpora = {{}, {""}, {"b", "a", "b", "a"}, {"", "a", "ab", "é", "€", "😀"}};
    for (std::uint64_t seed = 1; seed <= 3; ++seed) corpora.push_back(shuffled_with_repeats(seed * 300, seed));
    // 32 bytes: a few keys per run, so the larger corpora spill more than the
    // merge's fan-in of runs and go through an intermediate merge.
    const std::uint64_t budgets[] = {quembrel::extsort::DEFAULT_BUDGET, 256, 32};
    for (const auto& keys : corpora) {
        const std::string expected = in_memory_blob(keys);
        const std::vector<std::string> distinct = sorted_distinct(keys);
        TempDir dir;
        const std::string path = dir.file("out.bix");
        for (const std::uint64_t budget : budgets) {
            Source src{keys};
            // The same path is reused for every budget, so each build must overwrite the previous
            // one's file.
            auto n = StringIndex::build_to_file(src.stream(), path, src.failed(), budget);
            ASSERT_TRUE(n.ok()) << n.error().text();
            EXPECT_EQ(n.value(), distinct.size());
            EXPECT_EQ(read_file(path), expected) << "budget " << budget << ", " << keys.size() << " keys";
            // Only the output remains, so the sort's spilled runs were removed after the merge.
            EXPECT_EQ(entries(dir), std::vector<std::string>{"out.bix"});
        }
        // The sorted forms see the ascending keys with their repeats adjacent.
        std::vector<std::string> ascending = keys;
        std::sort(ascending.begin(), ascending.end());
        // A fresh Source is needed because the stream advances the shared position in its Source.
        Source src{ascending};
        // Removed first, so the byte check below shows this build wrote the file and not the
        // loop's last one.
        fs::remove(path);
        auto n = StringIndex::build_sorted_to_file_checked(src.stream(), path, src.failed());
        ASSERT_TRUE(n.ok()) << n.error().text();
        EXPECT_EQ(n.value(), distinct.size());
        EXPECT_EQ(read_file(path), expected);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"out.bix"});

        Source again{ascending};
        // The same ascending stream again, built in memory, with no file involved.
        auto index = StringIndex::from_sorted(again.stream(), again.failed());
        ASSERT_TRUE(index.ok()) << index.error().text();
        const auto bytes = index.value().to_bytes();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
        EXPECT_EQ(index.value().len(), distinct.size());
    }
}

TEST(StringIndexFileBuilds, RefusalsLeaveThePathAndNoLeftovers) {
    TempDir dir;
    const std::string path = dir.file("out.bix");
    const std::string old = "old content";
    {
        // The temporary ofstream is destroyed at the end of the statement, so the old content is
        // flushed before any build runs.
        std::ofstream(path, std::ios::binary) << old;
    }
    // A refused build must leave the target's old bytes and no other entry in the directory.
    const auto untouched = [&] {
        EXPECT_EQ(read_file(path), old);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"out.bix"});
    };

    // Unsorted input to the sorted forms: the builder's out-of-order error.
    {
        // "b" after "c" is out of order, so the failure comes from the builder and not from the
        // source.
        Source src{{"a", "c", "b"}};
        auto n = StringIndex::build_sorted_to_file_checked(src.stream(), path, src.failed());
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error().text(), "fst error: FST error");
        untouched();
        Source again{{"a", "c", "b"}};
        auto index = StringIndex::from_sorted(again.stream(), again.failed());
        ASSERT_FALSE(index.ok());
        EXPECT_EQ(index.error().text(), "fst error: FST error");
    }

    // A source that fails midway: its own error, whether or not runs spilled.
    const std::string source_failed = std::string("format error: ") + string_index::SOURCE_FAILED;
    // With 8 bytes, some of "d", "c", "b", "a" spill before the failure. The default budget keeps
    // them all in one run.
    for (const std::uint64_t budget : {quembrel::extsort::DEFAULT_BUDGET, std::uint64_t{8}}) {
        // Yields "d", "c", "b", "a" and then stops with failed() true, so "e" is never read.
        Source src{{"d", "c", "b", "a", "e"}, 4};
        auto n = StringIndex::build_to_file(src.stream(), path, src.failed(), budget);
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error().text(), source_failed);
        untouched();
    }
    {
        Source src{{"a", "b", "c"}, 2};
        auto n = StringIndex::build_sorted_to_file_checked(src.stream(), path, src.failed());
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error().text(), source_failed);
        untouched();
        Source again{{"a", "b", "c"}, 2};
        auto index = StringIndex::from_sorted(again.stream(), again.failed());
        ASSERT_FALSE(index.ok());
        EXPECT_EQ(index.error().text(), source_failed);
    }

    // A key that fits an empty run fits; one byte more does not, after other
    // keys have spilled or not.
    {
        // "12345678" is 8 bytes, exactly the budget, and arrives after "b" has already filled part
        // of a run.
        Source src{{"b", "12345678", "a"}};
        // Written to a separate name and then removed, so the later checks on out.bix and on the
        // directory listing are unaffected.
        auto n = StringIndex::build_to_file(src.stream(), dir.file("fits.bix"), src.failed(), 8);
        ASSERT_TRUE(n.ok()) << n.error().text();
        EXPECT_EQ(n.value(), 3u);
        fs::remove(dir.file("fits.bix"));
    }
    // A 9-byte key, once as the first key and once after two short keys.
    for (const std::vector<std::string>& keys :
         {std::vector<std::string>{"123456789"}, std::vector<std::string>{"a", "b", "123456789"}}) {
        Source src{keys};
        auto n = StringIndex::build_to_file(src.stream(), path, src.failed(), 8);
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error().text(), std::string("format error: ") + string_index::KEY_TOO_LONG);
        untouched();
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QM_UNDER_SANITIZER 1
#endif
#endif

// The address space this process maps now, in bytes (0 when unknown).
[[maybe_unused]] std::uint64_t mapped_bytes() {
    // Linux-specific. VmSize is the process's total virtual size, given in kB.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 is a starts-with test. stoull skips the padding and stops at " kB",
        // so "VmSize:   5000 kB" gives 5000 * 1024.
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

TEST(StringIndexFileBuilds, ASmallBuildWorksUnderATightMemoryLimit) {
#ifdef QM_UNDER_SANITIZER
    GTEST_SKIP() << "sanitizers map more address space than the limit allows";
#else
    // Measured before the fork. The child begins with the same mappings, so the limit is set
    // relative to them.
    const std::uint64_t now = mapped_bytes();
    if (now == 0) GTEST_SKIP() << "no /proc/self/status";
    TempDir dir;
    const std::string path = dir.file("small.bix");
    // The limit is applied only in the child, so the test process keeps its own address space.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Far below the run's budget of data and spans, well above what three
        // keys and the builder need.
        const rlimit limit{now + (std::uint64_t{96} << 20), now + (std::uint64_t{96} << 20)};
        // Exit code 2 separates a limit that could not be set from a failed build, which exits
        // with 1.
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
        Source src{{"pear", "apple", "fig"}};
        auto n = StringIndex::build_to_file(src.stream(), path, src.failed());
        ::_exit(n.ok() && n.value() == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent reads the file the child wrote, so the build's bytes are checked as well as its
    // exit status.
    EXPECT_EQ(read_file(path), in_memory_blob({"pear", "apple", "fig"}));
#endif
}

}  // namespace
