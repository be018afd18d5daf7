// Streamed builds whose source fails late, after some or all of its keys
// (the Python binding's check reports Ctrl-C this way): at every point a build
// asks, a failure stops it with the build's own error, asked on the calling
// thread only, with the target as it was and no scratch left beside it. And
// the in-memory road of a command a handled signal has stopped: every build,
// save and plan fails as interrupted and leaves nothing behind.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dict/dict_index.hpp"
#include "hashing/closed_hash.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/hash_build.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "planner/planner.hpp"
#include "storage/retry.hpp"
#include "storage/stop.hpp"
#include "string_index/string_index.hpp"
#include "temp_dir.hpp"

namespace {

using namespace quembrel;
namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

// Distinct keys in a shuffled order; with `wide`, mostly Cyrillic, so the
// dictionary chooses a character code and makes its tally pass.
Keys shuffled_keys(std::size_t n, bool wide) {
    Keys keys;
    for (std::size_t i = 0; i < n; ++i) {
        std::string key = wide ? "ключ-" : "key-";
        key += std::to_string(i * 7919 % 100003);
        keys.push_back(std::move(key));
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(n));
    return keys;
}

Keys sorted_keys(Keys keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A source check that reports a failure from its fail_at-th call on (never
// when 0). It counts its calls, notes the count when the keys first end, and
// notes a call made on any thread but the one that started the build.
class LateFailure {
public:
    explicit LateFailure(std::uint64_t fail_at = 0) : fail_at_(fail_at) {}

    SourceFailed check() {
        return [this] {
            if (std::this_thread::get_id() != caller_) off_thread_ = true;
            return ++calls_ >= fail_at_ && fail_at_ != 0;
        };
    }
    StringStream stream(const Keys& keys) {
        return [this, &keys, at = std::size_t{0}]() mutable -> std::optional<std::string_view> {
            if (at < keys.size()) return std::string_view(keys[at++]);
            if (!at_end_) at_end_ = calls_.load();
            return std::nullopt;
        };
    }

    std::uint64_t calls() const { return calls_; }
    std::uint64_t calls_after_the_keys() const { return calls_ - at_end_.value_or(calls_); }
    bool off_thread() const { return off_thread_; }

private:
    std::uint64_t fail_at_;
    std::atomic<std::uint64_t> calls_{0};
    std::optional<std::uint64_t> at_end_;
    std::atomic<bool> off_thread_{false};
    std::thread::id caller_ = std::this_thread::get_id();
};

struct BuildCase {
    const char* what;
    const char* failed_text;             // the build's error once its source failed
    std::uint64_t least_after_the_keys;  // checks it asks at least once the keys first end
    std::function<Result<std::uint64_t>(LateFailure&, const std::string& path)> build;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entries(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<BuildCase> build_cases(const Keys& keys, const Keys& sorted, const Keys& wide) {
    auto string_runs = [&](std::uint64_t budget) {
        return [&keys, budget](LateFailure& late, const std::string& path) {
            return StringIndex::build_to_file(late.stream(keys), path, late.check(), budget);
        };
    };
    auto dict = [](const Keys& ks, std::uint64_t budget) {
        return [&ks, budget](LateFailure& late, const std::string& path) {
            return DictIndex::build_to_file_runs(late.stream(ks), path, 64, late.check(), budget);
        };
    };
    auto compact = [&keys](std::uint64_t pair_budget, std::uint64_t table_limit) {
        return [&keys, pair_budget, table_limit](LateFailure& late, const std::string& path) {
            compact_hash::StreamTuning tuning;
            tuning.pair_budget = pair_budget;
            tuning.table_limit = table_limit;
            tuning.slot_range = 1024;
            tuning.threads = 3;
            return CompactHashIndex::build_to_file_with(late.stream(keys), path, 12, late.check(), tuning);
        };
    };
    auto perfect = [&keys](std::uint64_t window) {
        return [&keys, window](LateFailure& late, const std::string& path) {
            const perfect_hash::KeySource source = [&] { return late.stream(keys); };
            return PerfectHashIndex::build_to_file_windowed(source, late.check(), true, path, window);
        };
    };
    const char* string_failed = string_index::SOURCE_FAILED;
    const char* dict_failed = dict_index::ITERABLE_RAISED;
    const char* compact_failed = "compact-hash: the input iterable raised before it ended";
    const char* perfect_failed = "perfect-hash: the source raised before it ended";
    return {
        {"string, one run", string_failed, 4, string_runs(extsort::DEFAULT_BUDGET)},
        {"string, spilled runs", string_failed, 4, string_runs(16384)},
        {"string, intermediate merges", string_failed, 6, string_runs(512)},
        {"string, sorted", string_failed, 1,
         [&sorted](LateFailure& late, const std::string& path) {
             return StringIndex::build_sorted_to_file_checked(late.stream(sorted), path, late.check());
         }},
        {"dict, one run", dict_failed, 8, dict(keys, extsort::DEFAULT_BUDGET)},
        {"dict, spilled runs, code", dict_failed, 9, dict(wide, 16384)},
        {"compact, in memory", compact_failed, 6, compact(std::uint64_t{1} << 24, std::uint64_t{1} << 28)},
        {"compact, spilled runs, ranges", compact_failed, 8, compact(1000, 100)},
        {"perfect, direct", perfect_failed, 6, perfect(perfect_hash::KEY_WINDOW)},
        {"perfect, windowed", perfect_failed, 10, perfect(4096)},
    };
}

TEST(BuildStops, EveryCheckStopsTheBuildAndLeavesNothing) {
    const Keys keys = shuffled_keys(10000, false);
    const Keys sorted = sorted_keys(keys);
    const Keys wide = shuffled_keys(10000, true);
    const std::string old_bytes = "old bytes";
    for (const BuildCase& c : build_cases(keys, sorted, wide)) {
        TempDir dir;
        const std::string path = dir.file("out");
        // Never failing, the build succeeds and shows how often it asks.
        LateFailure never;
        Result<std::uint64_t> built = c.build(never, path);
        ASSERT_TRUE(built.ok()) << c.what << ": " << built.error().text();
        EXPECT_FALSE(never.off_thread()) << c.what;
        EXPECT_GE(never.calls_after_the_keys(), c.least_after_the_keys) << c.what;
        fs::remove(path);
        for (std::uint64_t k = 1; k <= never.calls(); ++k) {
            const bool existing = k % 2 == 0;
            if (existing) std::ofstream(path, std::ios::binary) << old_bytes;
            LateFailure late(k);
            Result<std::uint64_t> stopped = c.build(late, path);
            ASSERT_FALSE(stopped.ok()) << c.what << ", failing from check " << k;
            EXPECT_TRUE(stopped.error().is_format()) << c.what << ", check " << k << ": " << stopped.error().text();
            if (stopped.error().is_format()) {
                EXPECT_STREQ(stopped.error().static_message(), c.failed_text) << c.what;
            }
            // The first failure ends the build: nothing asks again.
            EXPECT_EQ(late.calls(), k) << c.what;
            EXPECT_FALSE(late.off_thread()) << c.what;
            EXPECT_EQ(entries(dir), existing ? std::vector<std::string>{"out"} : std::vector<std::string>{})
                << c.what << ", failing from check " << k;
            if (existing) {
                EXPECT_EQ(read_file(path), old_bytes) << c.what;
            }
            fs::remove(path);
        }
    }
}

// ---- a command stopped by a handled signal, on the in-memory road ----

// Runs `call` on this thread as a watched command that a handled SIGINT has
// stopped before the call begins.
Status stopped(const std::function<Status()>& call) {
    const stop::Command command;
    EXPECT_EQ(stop::request(command.id(), SIGINT, false), stop::Asked::Stop);
    return call();
}

template <class T>
Status status_of(Result<T> r) {
    if (r.ok()) return ok_status();
    return std::move(r).error();
}

// What a call came to: "ok", or its error.
std::string shown(Status& s) { return s.ok() ? "ok" : s.error().text(); }
bool interrupted(Status& s) { return !s.ok() && is_interrupted(s.error()); }

// More keys than a sort takes whole, so that the sorts partition and check too.
constexpr std::size_t STOPPED_KEYS = 20000;

TEST(BuildStops, AStoppedCommandFailsEveryInMemoryBuildAndPlan) {
    const Keys keys = shuffled_keys(STOPPED_KEYS, false);
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    TempDir dir;
    const std::string keys_file = dir.file("keys.txt");
    {
        std::ofstream out(keys_file, std::ios::binary);
        for (const std::string& k : keys) out << k << '\n';
    }
    const std::span<const std::string> owned(keys);
    const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
        {"compact", [&] { return status_of(CompactHashIndex::build(owned)); }},
        {"closed", [&] { return status_of(ClosedHashIndex::build(owned)); }},
        {"perfect", [&] { return status_of(PerfectHashIndex::build_with(views, false)); }},
        {"string", [&] { return status_of(StringIndex::build(std::span<const std::string_view>(views))); }},
        {"dict", [&] { return status_of(DictIndex::build_with_block(owned, 256)); }},
        {"plan in memory", [&] { return status_of(estimate::plan_for(owned, Needs{}, Objective::memory())); }},
        {"plan of a file", [&] { return status_of(estimate::plan_file(keys_file, Needs{}, Objective::memory())); }},
    };
    for (const auto& [what, call] : calls) {
        // A command that is not stopped goes through.
        {
            const stop::Command command;
            Status s = call();
            EXPECT_TRUE(s.ok()) << what << ": " << shown(s);
        }
        Status s = stopped(call);
        EXPECT_TRUE(interrupted(s)) << what << ": " << shown(s);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"keys.txt"}) << what;
    }
}

TEST(BuildStops, AStoppedCommandSavesNothing) {
    const Keys keys = shuffled_keys(STOPPED_KEYS, false);
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    const std::span<const std::string> owned(keys);
    // Built before the command; only the save is stopped.
    const CompactHashIndex compact = CompactHashIndex::build(owned).value();
    const ClosedHashIndex closed = ClosedHashIndex::build(owned).value();
    const PerfectHashIndex perfect = PerfectHashIndex::build_with(views, false).value();
    const StringIndex string = StringIndex::build(std::span<const std::string_view>(views)).value();
    const DictIndex dict = DictIndex::build_with_block(owned, 256).value();
    const std::vector<std::pair<const char*, std::function<Status(const std::string&)>>> saves = {
        {"compact", [&](const std::string& path) { return compact.save(path); }},
        {"closed", [&](const std::string& path) { return closed.save(path); }},
        {"perfect", [&](const std::string& path) { return perfect.save(path); }},
        {"string", [&](const std::string& path) { return string.save(path); }},
        {"dict", [&](const std::string& path) { return dict.save(path); }},
    };
    const std::string old_bytes = "old bytes";
    for (const auto& [what, save_of] : saves) {
        // clang 14 cannot capture a structured binding in a lambda.
        const auto& save = save_of;
        for (const bool existing : {false, true}) {
            TempDir dir;
            const std::string path = dir.file("out");
            if (existing) std::ofstream(path, std::ios::binary) << old_bytes;
            Status s = stopped([&] { return save(path); });
            EXPECT_TRUE(interrupted(s)) << what << ": " << shown(s);
            EXPECT_EQ(entries(dir), existing ? std::vector<std::string>{"out"} : std::vector<std::string>{}) << what;
            if (existing) {
                EXPECT_EQ(read_file(path), old_bytes) << what;
            }
        }
    }
}

}  // namespace
