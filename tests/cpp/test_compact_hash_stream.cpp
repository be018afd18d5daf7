// The compact index streamed to a file: equal bytes, failures, private scratch, range mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/blob.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/hash_build.hpp"
#include "compact_hash_testing.hpp"
#include "hash_index_testing.hpp"

namespace {

using namespace quembrel;
using namespace hash_testing;
using namespace compact_testing;
using compact_hash::KeyPair;
using compact_hash::SideEntry;
using compact_hash::StreamTuning;

// ---- streamed builds ---------------------------------------------------------------------

struct StreamCase {
    const char* what;
    std::size_t keys;
    std::uint32_t w;
    StreamTuning tuning;
};

// The streamed file equals the in-memory build followed by a save, through
// memory, many spilled runs and the fingerprint range mode, at several
// thread counts, with and without first words that repeat.
TEST(CompactHashStream, FileEqualsInMemoryBuild) {
    TempDir dir;
    StreamTuning grouped{};
    grouped.hash = grouped_hash;
    auto tune = [](StreamTuning t, std::uint64_t budget, std::uint64_t limit, std::uint64_t range, std::size_t th) {
        t.pair_budget = budget;
        t.table_limit = limit;
        t.slot_range = range;
        t.threads = th;
        return t;
    };
    const StreamCase cases[] = {
        {"memory", 5000, 8, tune({}, 1 << 24, 1 << 28, 1 << 24, 0)},
        {"memory, ranges", 5000, 12, tune({}, 1 << 24, 100, 64, 3)},
        {"runs, 1 thread", 20000, 8, tune({}, 1000, 1 << 28, 1 << 24, 1)},
        {"runs, 3 threads", 20000, 16, tune({}, 1000, 1 << 28, 1 << 24, 3)},
        {"runs, 8 threads, ranges", 20000, 12, tune({}, 777, 1000, 1024, 8)},
        {"runs, 5 threads, ranges w=64", 9000, 64, tune({}, 1000, 1000, 512, 5)},
        {"grouped, memory", 6000, 8, tune(grouped, 1 << 24, 1 << 28, 1 << 24, 2)},
        {"grouped, runs, ranges", 20000, 7, tune(grouped, 999, 500, 256, 4)},
        {"grouped, runs, direct", 20000, 33, tune(grouped, 1500, 1 << 28, 1 << 24, 1)},
    };
    for (const StreamCase& c : cases) {
        auto ks = keys(c.keys);
        // Repeats inside a run and across runs count once.
        for (std::size_t i = 0; i < c.keys; i += 7) ks.push_back(ks[i]);
        const std::string path = dir / "out.bch";
        auto n = CompactHashIndex::build_to_file_with(source_of(ks), path, c.w, {}, c.tuning);
        ASSERT_TRUE(n.ok()) << c.what << ": " << n.error().text();
        EXPECT_EQ(n.value(), c.keys) << c.what;
        CompactHashIndex mem = build(pairs_of(ks, c.tuning.hash), c.w);
        const std::string saved = dir / "saved.bch";
        ASSERT_TRUE(mem.save(saved).ok());
        EXPECT_EQ(read_file(path), read_file(saved)) << c.what;
        EXPECT_EQ(list_dir(dir.path()).size(), 2u) << c.what << ": scratch left behind";
    }
}

TEST(CompactHashStream, EmptyAndWidthErrors) {
    TempDir dir;
    const std::vector<std::string> none;
    const std::string path = dir / "empty.bch";
    auto n = CompactHashIndex::build_bits_to_file(source_of(none), path, 9);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 0u);
    EXPECT_EQ(read_file(path), build({}, 9).to_bytes());
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"empty.bch"});

    bool pulled = false;
    compact_hash::StringSource spy = [&]() -> std::optional<std::string_view> {
        pulled = true;
        return std::nullopt;
    };
    EXPECT_EQ(error_text(CompactHashIndex::build_bits_to_file(spy, dir / "w.bch", 65)),
              "format error: compact-hash: fingerprint_bits must be in 1..=64");
    EXPECT_FALSE(pulled);
}

// A failed source abandons the build: nothing at the path, no scratch left.
TEST(CompactHashStream, FailedSourceLeavesNothing) {
    TempDir dir;
    const auto ks = keys(3000);
    const std::string path = dir / "out.bch";
    write_file(path, {1, 2, 3});
    StreamTuning t;
    t.pair_budget = 500;
    auto r = CompactHashIndex::build_to_file_with(source_of(ks), path, 8, [] { return true; }, t);
    EXPECT_EQ(error_text(std::move(r)), "format error: compact-hash: the input iterable raised before it ended");
    EXPECT_EQ(read_file(path), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.bch"});
    // The check runs again inside the write, before the header goes out.
    int calls = 0;
    r = CompactHashIndex::build_to_file_with(source_of(ks), path, 8, [&] { return ++calls != 1; }, t);
    EXPECT_EQ(error_text(std::move(r)), "format error: compact-hash: the input iterable raised before it ended");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(read_file(path), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.bch"});
}

// The scratch directory is private while the build runs and its removal
// does not follow a symbolic link planted in it.
TEST(CompactHashStream, ScratchIsPrivateAndRemovedWithoutFollowingLinks) {
    TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/precious", {42});
    const auto ks = keys(4000);
    std::size_t at = 0;
    bool inspected = false;
    const std::string path = dir / "out.bch";
    compact_hash::StringSource source = [&]() -> std::optional<std::string_view> {
        if (at == 2500 && !inspected) {
            inspected = true;
            for (const auto& name : list_dir(dir.path())) {
                if (name.size() < 5 || name.substr(name.size() - 5) != ".runs") continue;
                const std::string scratch = dir / name;
                struct stat st;
                EXPECT_EQ(::lstat(scratch.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0700u);
                for (const auto& run : list_dir(scratch)) {
                    EXPECT_EQ(::lstat((scratch + "/" + run).c_str(), &st), 0);
                    EXPECT_EQ(st.st_mode & 0777, 0600u) << run;
                }
                EXPECT_EQ(::symlink(outside.c_str(), (scratch + "/link").c_str()), 0);
            }
        }
        if (at == ks.size()) return std::nullopt;
        return std::string_view(ks[at++]);
    };
    StreamTuning t;
    t.pair_budget = 1000;
    ASSERT_TRUE(CompactHashIndex::build_to_file_with(source, path, 8, {}, t).ok());
    EXPECT_TRUE(inspected);
    EXPECT_EQ(read_file(outside + "/precious"), std::vector<std::uint8_t>{42});
    auto names = list_dir(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out.bch", "outside"}));
}

TEST(CompactHashStream, ExistingScratchDirectoryIsNotReused) {
    TempDir dir;
    const std::string path = dir / "out.bch";
    const std::string squatter = path + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(compact_hash::SCRATCH_SEQ.load()) + ".runs";
    ASSERT_EQ(::mkdir(squatter.c_str(), 0700), 0);
    StreamTuning t;
    t.pair_budget = 10;
    const auto ks = keys(50);
    auto r = CompactHashIndex::build_to_file_with(source_of(ks), path, 8, {}, t);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_io());
    EXPECT_EQ(list_dir(squatter).size(), 0u);
    EXPECT_EQ(list_dir(dir.path()).size(), 1u);  // the squatter alone
}

// The scratch directories ("*.runs") inside a directory.
std::vector<std::string> scratch_dirs(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& name : list_dir(dir)) {
        if (name.size() > 5 && name.substr(name.size() - 5) == ".runs") out.push_back(dir + "/" + name);
    }
    return out;
}

// Range mode begins one byte past the table limit, with a file per slot
// range; every scratch file is private, merged range and range files too.
TEST(CompactHashStream, RangeModeStartsPastTheTableLimit) {
    TempDir dir;
    const auto ks = keys(3000);
    for (const auto& row : std::vector<std::pair<std::uint64_t, std::size_t>>{{3000, 0}, {2999, 3}}) {
        const std::uint64_t limit = row.first;
        const std::size_t range_files = row.second;
        StreamTuning t;
        t.pair_budget = 1000;
        t.table_limit = limit;  // w = 8: the table is m = 3000 bytes
        t.slot_range = 1024;
        t.threads = 2;
        bool looked = false;
        t.placed = [&](const compact_hash::Scratch&) {
            looked = true;
            const auto scratch = scratch_dirs(dir.path());
            ASSERT_EQ(scratch.size(), 1u);
            struct stat st;
            ASSERT_EQ(::lstat(scratch[0].c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            std::size_t ranges = 0;
            for (const auto& name : list_dir(scratch[0])) {
                ranges += name[0] == 'r';
                ASSERT_EQ(::lstat((scratch[0] + "/" + name).c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
                EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
            }
            EXPECT_EQ(ranges, range_files) << limit;
        };
        const std::string path = dir / "out.bch";
        ASSERT_TRUE(CompactHashIndex::build_to_file_with(source_of(ks), path, 8, {}, t).ok());
        EXPECT_TRUE(looked);
        EXPECT_EQ(read_file(path), build_keys(ks, 8).to_bytes()) << limit;
    }
}

// The fingerprint range files are read back checked: an entry cut short, a
// slot outside its range or given twice, a slot missing or a fingerprint
// wider than its width makes the build fail as torn, leaving the output as
// it was and no scratch behind.
TEST(CompactHashStream, DamagedRangeFilesAreTorn) {
    TempDir dir;
    const auto ks = keys(3000);
    using Edit = void (*)(std::vector<std::uint8_t>&);
    // w = 12: entries of 4 slot bytes and 2 fingerprint bytes; r0 holds slots 0 .. 1023.
    const std::pair<const char*, Edit> damages[] = {
        {"partial entry", [](std::vector<std::uint8_t>& b) { b.push_back(0); }},
        {"entry cut short", [](std::vector<std::uint8_t>& b) { b.pop_back(); }},
        {"slot missing", [](std::vector<std::uint8_t>& b) { b.resize(b.size() - 6); }},
        {"slot of another range", [](std::vector<std::uint8_t>& b) { blob::put_u32(b.data(), 2000); }},
        {"slot twice", [](std::vector<std::uint8_t>& b) { std::memcpy(b.data(), b.data() + 6, 4); }},
        {"fingerprint above its width", [](std::vector<std::uint8_t>& b) { b[5] |= 0x10; }},
    };
    for (const auto& [what, edit] : damages) {
        const std::string path = dir / "out.bch";
        write_file(path, {7});
        StreamTuning t;
        t.pair_budget = 1000;
        t.table_limit = 100;
        t.slot_range = 1024;
        t.threads = 3;
        t.placed = [edit = edit](const compact_hash::Scratch& scratch) {
            const std::string r0 = scratch.file("r0");
            std::vector<std::uint8_t> b = read_file(r0);
            ASSERT_EQ(b.size(), 1024u * 6);
            edit(b);
            write_file(r0, b);
        };
        EXPECT_EQ(error_text(CompactHashIndex::build_to_file_with(source_of(ks), path, 12, {}, t)),
                  "io error: compact-hash: a scratch file is torn")
            << what;
        EXPECT_EQ(read_file(path), std::vector<std::uint8_t>{7}) << what;
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.bch"}) << what;
    }
}

}  // namespace
