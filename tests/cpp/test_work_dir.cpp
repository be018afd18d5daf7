// Where the engine's relative paths lead: within a command, the directory it
// began in, whatever the working directory has become; outside one, the
// working directory as it is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compact_hash_testing.hpp"
#include "hash_index_testing.hpp"
#include "hashing/compact_hash.hpp"
#include "hashing/hash_build.hpp"
#include "storage/blob.hpp"
#include "storage/threads.hpp"
#include "storage/work_dir.hpp"

namespace {

using namespace quembrel;
using namespace hash_testing;
using Bytes = std::vector<std::uint8_t>;

const Bytes NEW = {'n', 'e', 'w'};
const Bytes THEIRS = {'t', 'h', 'e', 'i', 'r', 's'};

Status write(const std::string& path, const Bytes& bytes) {
    return blob::write_parts(path, {std::span<const std::uint8_t>(bytes)});
}

std::vector<std::string> sorted_names(const std::string& dir) {
    auto names = list_dir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The process starts each test in `began`, beside `elsewhere`, and goes back
// to where it was at the end.
class WorkDir : public ::testing::Test {
protected:
    WorkDir() : back_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_EQ(::mkdir(began.c_str(), 0700), 0);
        EXPECT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        EXPECT_EQ(::chdir(began.c_str()), 0);
    }
    ~WorkDir() override { EXPECT_EQ(::fchdir(back_.get()), 0); }

    // What another thread of the program does while a command runs.
    static void move_to(const std::string& dir) { ASSERT_EQ(::chdir(dir.c_str()), 0); }

    TempDir tmp;
    const std::string began = tmp / "began";
    const std::string elsewhere = tmp / "elsewhere";

private:
    blob::UniqueFd back_;
};

TEST_F(WorkDir, OutsideACommandRelativePathsFollowTheWorkingDirectory) {
    EXPECT_EQ(work_dir::base(), AT_FDCWD);
    move_to(elsewhere);
    ASSERT_TRUE(write("out.idx", NEW).ok());
    EXPECT_EQ(read_file(elsewhere + "/out.idx"), NEW);
    EXPECT_TRUE(list_dir(began).empty());
}

TEST_F(WorkDir, AtomicWritesAndLoadsStayWhereTheCommandBegan) {
    write_file(began + "/out.idx", {'o', 'l', 'd'});
    ASSERT_EQ(::chmod((began + "/out.idx").c_str(), 0640), 0);
    write_file(elsewhere + "/out.idx", THEIRS);
    {
        const work_dir::Fixed here;
        move_to(elsewhere);
        ASSERT_TRUE(write("out.idx", NEW).ok());
        {
            // A scope opened meanwhile resolves like the one around it.
            const work_dir::Fixed nested;
            ASSERT_TRUE(write("nested.idx", NEW).ok());
        }
        auto read = blob::read_file("out.idx");
        ASSERT_TRUE(read.ok()) << read.error().text();
        EXPECT_EQ(Bytes(read.value().begin(), read.value().end()), NEW);
    }
    EXPECT_EQ(work_dir::base(), AT_FDCWD);
    EXPECT_EQ(sorted_names(began), (std::vector<std::string>{"nested.idx", "out.idx"}));
    EXPECT_EQ(read_file(began + "/out.idx"), NEW);
    // The bits of the file replaced are those of the command's own target.
    struct stat st;
    ASSERT_EQ(::stat((began + "/out.idx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(list_dir(elsewhere), std::vector<std::string>{"out.idx"});
    EXPECT_EQ(read_file(elsewhere + "/out.idx"), THEIRS);
}

TEST_F(WorkDir, WorkersResolveLikeTheThreadThatStartedThem) {
    constexpr std::size_t WORKERS = 4;
    std::vector<int> written(WORKERS, 0);
    {
        const work_dir::Fixed here;
        move_to(elsewhere);
        run_scoped(WORKERS, [&](std::size_t i) { written[i] = write("w" + std::to_string(i), NEW).ok(); });
    }
    EXPECT_EQ(written, std::vector<int>(WORKERS, 1));
    EXPECT_EQ(sorted_names(began), (std::vector<std::string>{"w0", "w1", "w2", "w3"}));
    EXPECT_TRUE(list_dir(elsewhere).empty());
}

// A streamed build that spills runs into a scratch directory, merges them on
// worker threads and writes range files, while the working directory moves
// away in the middle of its keys.
TEST_F(WorkDir, AStreamedBuildWithScratchStaysWhereItBegan) {
    const auto ks = keys(3000);
    std::size_t at = 0;
    compact_hash::StringSource source = [&]() -> std::optional<std::string_view> {
        if (at == 1500) move_to(elsewhere);
        if (at == ks.size()) return std::nullopt;
        return std::string_view(ks[at++]);
    };
    compact_hash::StreamTuning t;
    t.pair_budget = 500;
    t.table_limit = 1000;
    t.slot_range = 1024;
    t.threads = 3;
    {
        const work_dir::Fixed here;
        auto built = CompactHashIndex::build_to_file_with(source, "out.bch", 8, {}, t);
        ASSERT_TRUE(built.ok()) << built.error().text();
        EXPECT_EQ(built.value(), ks.size());
    }
    EXPECT_EQ(list_dir(began), std::vector<std::string>{"out.bch"});
    EXPECT_EQ(read_file(began + "/out.bch"), compact_testing::build_keys(ks, 8).to_bytes());
    EXPECT_TRUE(list_dir(elsewhere).empty());
}

}  // namespace
