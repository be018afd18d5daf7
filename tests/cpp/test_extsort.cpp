/*
 * Tests the external sorter. `Run` holds keys in memory up to a byte budget and replays them
 * sorted and deduplicated. `Runs` spills sorted runs as numbered files into a scratch directory
 * named after a base path, then merges them. `extsort::Sorter` spills the run each time it fills,
 * and `finish` hands back whichever of the two serves as the `Replay` source. Helpers build run
 * files by hand (an 8-byte little-endian key count, then each key as a 4-byte little-endian length
 * and its bytes), so tests can compare layouts and plant damage. Other tests check the scratch
 * directory's name, modes, fallback location, removal, and group merges that leave at most
 * `MERGE_FAN_IN` runs live.
 */
#include "storage/extsort.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace quembrel {
namespace {

namespace fs = std::filesystem;


// Drains a Replay into a vector in the order its callback sees keys; returning an empty Status
// from the callback lets the replay go on. When status is given, the replay's outcome is handed
// back so a test can inspect a failure; otherwise a failure fails the current test.
std::vector<std::string> collect(Replay& replay, Status* status = nullptr) {
    std::vector<std::string> keys;
    Status st = replay.each([&](std::string_view k) -> Status {
        keys.emplace_back(k);
        return {};
    });
    if (status) *status = std::move(st);
    else EXPECT_TRUE(st.ok()) << st.error().text();
    return keys;
}

// Reads the file's raw bytes, with no newline translation, so run files can be compared byte for
// byte.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Byte i holds bits 8i to 8i+7, so le32(1) is the bytes 01 00 00 00; used for the key lengths in a
// run file.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
// The same little-endian encoding in eight bytes, used for the key count at the head of a run
// file.
std::string le64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Truncates first, so the file holds exactly bytes; used to plant and later repair run files.
void write_raw(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Builds a fresh run with the given budget, sorts it and spills it as the next numbered run file.
// Callers pass keys that fit the budget, since the sorted result is taken with value().
Status spill_keys(Runs& runs, std::uint64_t budget, const std::vector<std::string>& keys) {
    quembrel::Run run(budget);
    for (const auto& k : keys) run.push(k);
    return runs.spill(run.sorted().value());
}

// Boundary code points must pass, while overlong forms, surrogates, values past the top of the
// range, stray lead or continuation bytes and truncated sequences must fail.
TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
    struct Case {
        std::string bytes;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii text, longer than a word", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},            // U+10FFFF
        {"\xed\x9f\xbf", true},                // U+D7FF
        {"\xc0\x80", false},                   // overlong NUL
        {"\xc1\xbf", false},                   // overlong
        {"\xe0\x80\x80", false},               // overlong
        {"\xf0\x80\x80\x80", false},           // overlong
        {"\xed\xa0\x80", false},               // surrogate
        {"\xf4\x90\x80\x80", false},           // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},                       // stray continuation
        {"abcdefgh\xc3", false},               // truncated after an ASCII word
        {"\xe2\x82", false},
        {"\xe2\x28\xa1", false},               // bad continuation
    };
    // PrintToString puts the escaped bytes of the failing case into the message.
    for (const auto& c : cases) EXPECT_EQ(extsort::is_utf8(c.bytes), c.ok) << testing::PrintToString(c.bytes);
}

// Keys are compared as unsigned bytes, so a key whose first byte is above 0x7f sorts after "z",
// and the empty key sorts first.
TEST(Run, SortsBytewiseAndDropsRepeats) {
    quembrel::Run run(1024);
    for (const char* k : {"b", "a", "b", "c", "", "ab", "\xc3\xa9", "z", "a"}) run.push(k);
    // The two repeated keys ("b" and "a") appear once each, so nine pushes give seven keys.
    const std::vector<std::string> want = {"", "a", "ab", "b", "c", "z", "\xc3\xa9"};
    // sorted() yields the run's keys; they are copied into a vector for comparison.
    const auto keys = run.sorted().value();
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), want);
    // Replayed as often as asked, the same keys each time.
    EXPECT_EQ(collect(run), want);
    // A second replay must give the same keys, so replaying must not consume the run.
    EXPECT_EQ(collect(run), want);
    // Pushing after a sort sorts again.
    run.push("aa");
    // "aa" lands between "a" and "ab", which shows the run was sorted again after the push.
    EXPECT_EQ(collect(run), (std::vector<std::string>{"", "a", "aa", "ab", "b", "c", "z", "\xc3\xa9"}));
}

TEST(Run, KeepsItsKeysAcrossGrowthClearAndRelease) {
    // A budget of several pages, filled to the brim: the storage grows many
    // times (and may move) on the way, and must carry every key along.
    constexpr std::uint64_t budget = std::uint64_t{3} << 20;
    // Fixed seed, so the key sequence and any failure repeat from run to run.
    std::mt19937_64 rng(7);
    quembrel::Run run(budget);
    for (int round = 0; round < 3; ++round) {
        std::set<std::string> oracle;
        for (;;) {
            // Key lengths are 0 to 39; the letters are filled in on the next line.
            std::string key(static_cast<std::size_t>(rng() % 40), 'a');
            for (char& c : key) c = static_cast<char>('a' + rng() % 26);
            // The loop stops at the first key the run has no room for, and that key is neither
            // pushed nor recorded.
            if (!run.has_room_for(key.size())) break;
            run.push(key);
            oracle.insert(key);
        }
        // With keys under 40 bytes, ending further below the budget would mean the run refused
        // room it had.
        EXPECT_GT(run.byte_len(), budget - 40);
        // The set gives the sorted, deduplicated keys that the run's replay must match.
        EXPECT_EQ(collect(run), std::vector<std::string>(oracle.begin(), oracle.end())) << "round " << round;
        // Emptied after a spill it fills again; released it starts afresh.
        if (round == 1) {
            // Round 1 frees the storage and the other rounds only empty it; both must leave a run
            // that fills again in the next round.
            run.release();
        } else {
            run.clear();
        }
        EXPECT_TRUE(run.empty());
    }
}

TEST(Run, RefusesBytesThatAreNotUtf8) {
    quembrel::Run run(64);
    // A non-UTF-8 key is thrown as an InternalFailure rather than returned as a Status.
    EXPECT_THROW(run.push("\xff"), InternalFailure);
}

TEST(Run, CallbackErrorStopsTheReplay) {
    quembrel::Run run(64);
    for (const char* k : {"c", "a", "b"}) run.push(k);
    std::vector<std::string> seen;
    Status st = run.each([&](std::string_view k) -> Status {
        seen.emplace_back(k);
        // The replay is sorted, so "b" comes second; its error must end the replay before "c".
        if (k == "b") return IndexError::format("stop here");
        return {};
    });
    ASSERT_FALSE(st.ok());
    // The callback's error comes back unchanged as the replay's status, with the "format error: "
    // prefix.
    EXPECT_EQ(st.error().text(), "format error: stop here");
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(Runs, SpilledRunFileLayout) {
    TempDir tmp("qm-extsort");
    Runs runs(tmp.file("out.idx"));
    ASSERT_TRUE(spill_keys(runs, 64, {"b", "a", "b", "c"}).ok());
    ASSERT_TRUE(runs.dir_path().has_value());
    // The first spill is run number 0, and it is the only live run.
    EXPECT_EQ(runs.live(), (std::vector<std::uint64_t>{0}));
    // The repeated "b" is written once, so the count is 3, followed by the keys in sorted order,
    // each with its length in front.
    const std::string want = le64(3) + le32(1) + "a" + le32(1) + "b" + le32(1) + "c";
    // Each run file is named by its number inside the scratch directory.
    EXPECT_EQ(read_file(*runs.dir_path() + "/0"), want);
}

// Scratch names are base.pid.seq.runs, where seq comes from the process-wide RUN_SEQ counter at
// each object's first spill.
TEST(Runs, ScratchDirectoryNameCountsPerProcess) {
    TempDir tmp("qm-extsort");
    const std::string base = tmp.file("out.idx");
    // Read before either object spills: first takes seq and second takes seq + 1.
    const std::uint64_t seq = extsort::RUN_SEQ.load();
    const std::string pid = std::to_string(::getpid());
    Runs first(base), second(base);
    EXPECT_FALSE(first.dir_path().has_value());  // nothing is created before the first spill
    ASSERT_TRUE(spill_keys(first, 64, {"x"}).ok());
    ASSERT_TRUE(spill_keys(second, 64, {"y"}).ok());
    EXPECT_EQ(*first.dir_path(), base + "." + pid + "." + std::to_string(seq) + ".runs");
    EXPECT_EQ(*second.dir_path(), base + "." + pid + "." + std::to_string(seq + 1) + ".runs");
}

// The scratch directory must be 0700 and its run files 0600.
TEST(Runs, ScratchIsPrivateToItsOwner) {
    TempDir tmp("qm-extsort");
    // With umask 0, the modes seen are exactly the modes passed to mkdir and open.
    const mode_t old = ::umask(0);  // so the modes seen are exactly the ones asked for
    Runs runs(tmp.file("out.idx"));
    Status st = spill_keys(runs, 64, {"secret"});
    ::umask(old);
    ASSERT_TRUE(st.ok());
    struct stat dir_st {}, file_st {};
    ASSERT_EQ(::lstat(runs.dir_path()->c_str(), &dir_st), 0);
    ASSERT_EQ(::lstat((*runs.dir_path() + "/0").c_str(), &file_st), 0);
    EXPECT_TRUE(S_ISDIR(dir_st.st_mode));
    EXPECT_EQ(dir_st.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(file_st.st_mode));
    EXPECT_EQ(file_st.st_mode & 07777, 0600u);
}

// Links planted inside the scratch directory, including one inside a subdirectory, must be removed
// as links when Runs is destroyed. Their targets outside must stay untouched.
TEST(Runs, RemovalNeverFollowsPlantedLinks) {
    TempDir tmp("qm-extsort");
    const fs::path outside = tmp.path() / "outside";
    fs::create_directory(outside);
    write_raw((outside / "victim").string(), "keep me");
    std::string dir;
    {
        Runs runs(tmp.file("out.idx"));
        ASSERT_TRUE(spill_keys(runs, 64, {"k"}).ok());
        dir = *runs.dir_path();
        fs::create_directory_symlink(outside, fs::path(dir) / "to-dir");
        fs::create_symlink(outside / "victim", fs::path(dir) / "to-file");
        fs::create_directory(fs::path(dir) / "sub");
        write_raw(dir + "/sub/junk", "x");
        fs::create_directory_symlink(outside, fs::path(dir) / "sub" / "nested-link");
    }
    // symlink_status is used so that a link left at dir would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_TRUE(fs::is_directory(outside));
    // The file behind the planted file link keeps its content, so removal unlinked the link and
    // did not follow it.
    EXPECT_EQ(read_file((outside / "victim").string()), "keep me");
}

// A directory one may write and search but not list (a drop box) takes a
// scratch directory as a plain mkdir would, and gets it back empty. Root reads
// every directory, so the child drops to an ordinary user first.
TEST(Runs, ScratchInAWritableButUnreadableDirectory) {
    TempDir tmp("qm-extsort");
    const bool root = ::geteuid() == 0;
    const fs::path box = tmp.path() / "box";
    fs::create_directory(box);
    // Others may search the temporary area (0711) but not list it, so the child can reach the box
    // without reading its parent.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    // Root's child runs as another user and gets the "others" bits 3 (write and search, no read);
    // otherwise the owner's bits matter.
    ASSERT_EQ(::chmod(box.c_str(), root ? 0733 : 0333), 0);
    // The fork keeps the change of user, and any early exits, out of the test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups and gid are dropped before the uid, because once the uid changes the process can
        // no longer change its gid.
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
        struct stat reach {};
        // Exit codes 97 and up mean the case under test could not be set up, and the parent skips
        // the test on them.
        if (::stat(box.c_str(), &reach) != 0) ::_exit(97);                  // the temporary area is out of reach
        if (::open(box.c_str(), O_RDONLY | O_DIRECTORY) >= 0) ::_exit(98);  // not the case under test
        std::string dir;
        {
            Runs runs((box / "out.idx").string());
            // Two spills give two run files that must be created, read back and merged inside a
            // directory that cannot be listed.
            if (!spill_keys(runs, 64, {"b", "a"}).ok() || !spill_keys(runs, 64, {"c"}).ok()) ::_exit(1);
            dir = *runs.dir_path();
            std::vector<std::string> keys;
            Status st = runs.each([&](std::string_view k) -> Status {
                keys.emplace_back(k);
                return {};
            });
            if (!st.ok() || keys != std::vector<std::string>{"a", "b", "c"}) ::_exit(2);
        }
        // Once Runs is destroyed, the child succeeds only if lstat fails with ENOENT, meaning the
        // scratch directory is gone.
        struct stat st {};
        ::_exit(::lstat(dir.c_str(), &st) == 0 || errno != ENOENT ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Read access is restored before any assertion so the temporary directory can be removed.
    ASSERT_EQ(::chmod(box.c_str(), 0700), 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= 97) GTEST_SKIP() << "cannot set up a directory without read access";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The box must be empty again: run files and scratch directory alike.
    EXPECT_TRUE(fs::is_empty(box));
}

// The scratch directory is made under a relative base, then the working directory changes. Replay
// and destruction must still reach the directory made under the old working directory.
TEST(Runs, RelativeBaseIsRemovedAfterAChangeOfDirectory) {
    TempDir tmp("qm-extsort");
    const fs::path home = fs::current_path();
    fs::create_directory(tmp.path() / "elsewhere");
    fs::current_path(tmp.path());
    std::string dir;
    {
        Runs runs("out.idx");
        ASSERT_TRUE(spill_keys(runs, 64, {"k"}).ok());
        dir = *runs.dir_path();
        fs::current_path(tmp.path() / "elsewhere");
        EXPECT_EQ(collect(runs), std::vector<std::string>{"k"});
    }
    fs::current_path(home);
    // dir is relative, so it is checked against the directory it was created in.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / dir)));
}

TEST(Runs, DuplicatesAcrossRunsArePassedOnce) {
    TempDir tmp("qm-extsort");
    Runs runs(tmp.file("out.idx"));
    ASSERT_TRUE(spill_keys(runs, 64, {"b", "a"}).ok());
    ASSERT_TRUE(spill_keys(runs, 64, {"c", "b"}).ok());
    // A key held by two runs reaches the callback once.
    EXPECT_EQ(collect(runs), (std::vector<std::string>{"a", "b", "c"}));
    // The raw merge stream repeats a key as often as runs hold it.
    extsort::ErrorSlot slot;
    // merge() yields the raw k-way stream; read errors go into slot rather than ending the loop
    // with a status.
    auto stream = runs.merge(slot);
    ASSERT_TRUE(stream.ok());
    std::vector<std::string> raw;
    while (auto k = stream->next()) raw.push_back(*k);
    EXPECT_EQ(raw, (std::vector<std::string>{"a", "b", "b", "c"}));
    // A clean merge leaves the slot empty.
    EXPECT_FALSE(slot.error.has_value());
}

// With 129 runs (0 to 128), runs 0 to 127 merge into new run 129, and 128 stays live, so the list
// becomes {129, 128}. With 257 runs, two groups of 128 become runs 257 and 258, and 256 stays
// live.
TEST(Runs, GroupMergesLeaveAtMostTheFanIn) {
    struct Case {
        std::size_t runs;
        std::vector<std::uint64_t> live_after;
    };
    const Case cases[] = {
        {128, {}},  // nothing to merge: the live list stays 0..127
        {129, {129, 128}},
        {257, {257, 258, 256}},
    };
    for (const auto& c : cases) {
        TempDir tmp("qm-extsort");
        Runs runs(tmp.file("out.idx"));
        std::set<std::string> oracle;
        for (std::size_t r = 0; r < c.runs; ++r) {
            // Each run shares a key with the next, so merges meet repeats.
            const std::vector<std::string> keys = {std::to_string(r) + "k", std::to_string(r + 1) + "k"};
            oracle.insert(keys.begin(), keys.end());
            ASSERT_TRUE(spill_keys(runs, 64, keys).ok());
        }
        const std::vector<std::string> want(oracle.begin(), oracle.end());
        EXPECT_EQ(collect(runs), want);
        if (c.live_after.empty()) {
            EXPECT_EQ(runs.live().size(), c.runs);
        } else {
            EXPECT_EQ(runs.live(), c.live_after);
        }
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(*runs.dir_path())) ++files;
        // Inputs of a group merge have their files deleted, so only live runs remain on disk.
        EXPECT_EQ(files, runs.live().size());  // merged inputs are deleted
        // A second replay over the merged runs gives the same keys.
        EXPECT_EQ(collect(runs), want);         // a later pass merges what is left
    }
}

TEST(Sorter, ManyRunsReplayLikeASetEveryTime) {
    TempDir tmp("qm-extsort");
    std::mt19937_64 rng(42);
    const std::vector<std::string> alphabet = {"a", "b", "c", "z", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    std::set<std::string> oracle;
    std::string dir;
    {
        // A 128-byte budget forces thousands of spills from 12000 short keys.
        extsort::Sorter sorter(tmp.file("keys.txt"), 128);
        for (int i = 0; i < 12000; ++i) {
            std::string key;
            const int len = static_cast<int>(rng() % 6);
            // At most five symbols of up to four bytes each, so every key stays well under the
            // budget; the empty key is possible.
            for (int j = 0; j < len; ++j) key += alphabet[rng() % alphabet.size()];
            oracle.insert(key);
            // The message is the text of the error returned for a key longer than the budget.
            ASSERT_TRUE(sorter.push(key, "test: a key longer than the run budget").ok());
        }
        auto source = sorter.finish();
        ASSERT_TRUE(source.ok());
        // Once anything has been spilled, finish hands back the Runs as the source.
        ASSERT_EQ(*source, static_cast<Replay*>(&sorter.runs()));
        // More than twice the fan-in is live, so the first replay has to run group merges before
        // it can yield.
        ASSERT_GT(sorter.runs().live().size(), 2 * extsort::MERGE_FAN_IN);
        dir = *sorter.runs().dir_path();
        const std::vector<std::string> want(oracle.begin(), oracle.end());
        for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(collect(**source), want) << "pass " << pass;
        // After the replays, the group merges have left at most the fan-in live.
        EXPECT_LE(sorter.runs().live().size(), extsort::MERGE_FAN_IN);
        // The scratch directory lives as long as the sorter; it is removed only on destruction.
        EXPECT_TRUE(fs::is_directory(dir));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
}

TEST(Sorter, ScratchGoesAfterACallbackErrorAndWhenDroppedMidway) {
    TempDir tmp("qm-extsort");
    std::string dir;
    {
        extsort::Sorter sorter(tmp.file("out.idx"), 16);
        // With a 16-byte budget, 200 keys spill many runs.
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(sorter.push("key" + std::to_string(i), "too long").ok());
        auto source = sorter.finish();
        ASSERT_TRUE(source.ok());
        dir = *sorter.runs().dir_path();
        int seen = 0;
        Status st = (*source)->each([&](std::string_view) -> Status {
            // The fifth callback returns an error, which must end the replay and come back as its
            // status.
            return ++seen == 5 ? Status(IndexError::format("callback says no")) : Status();
        });
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text(), "format error: callback says no");
        EXPECT_EQ(seen, 5);
    }
    // The scratch directory is removed on destruction even though the replay failed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    {
        extsort::Sorter sorter(tmp.file("out.idx"), 16);
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(sorter.push("key" + std::to_string(i), "too long").ok());
        // This sorter is destroyed without finish, after at least one spill.
        ASSERT_TRUE(sorter.runs().has_spilled());
        dir = *sorter.runs().dir_path();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    // Nothing at all is left in the temporary area; no file is made at the base path itself.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Sorter, BudgetEdges) {
    TempDir tmp("qm-extsort");
    const char* too_long = "plan: a key longer than the run budget";
    {
        // A key of exactly the budget fits an empty run; one byte more does not.
        extsort::Sorter sorter(tmp.file("a"), 64);
        EXPECT_TRUE(sorter.push(std::string(64, 'x'), too_long).ok());
        extsort::Sorter other(tmp.file("b"), 64);
        Status st = other.push(std::string(65, 'x'), too_long);
        ASSERT_FALSE(st.ok());
        // The caller's message is returned with the "format error: " prefix.
        EXPECT_EQ(st.error().text(), "format error: plan: a key longer than the run budget");
    }
    {
        // One byte short of the budget spills before a 2-byte key.
        extsort::Sorter sorter(tmp.file("c"), 64);
        ASSERT_TRUE(sorter.push(std::string(63, 'x'), too_long).ok());
        EXPECT_FALSE(sorter.runs().has_spilled());
        ASSERT_TRUE(sorter.push("yy", too_long).ok());
        // The 63-byte run was spilled as one live run before "yy" went in.
        EXPECT_EQ(sorter.runs().live().size(), 1u);
        // The run now holds only "yy".
        EXPECT_EQ(sorter.run().len(), 1u);
    }
    {
        // budget / 8 keys fill a run, even empty ones.
        extsort::Sorter sorter(tmp.file("d"), 64);
        // Eight keys of one or zero bytes fill a 64-byte run, so each key counts at least 8 bytes
        // whatever its length.
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(sorter.push(i % 2 ? "" : "e", too_long).ok());
        EXPECT_FALSE(sorter.runs().has_spilled());
        // The ninth key, although empty, causes the first spill.
        ASSERT_TRUE(sorter.push("", too_long).ok());
        EXPECT_EQ(sorter.runs().live().size(), 1u);
        auto source = sorter.finish();
        ASSERT_TRUE(source.ok());
        // The spilled run and the keys still in memory both hold "" and "e", and each key reaches
        // the callback once.
        EXPECT_EQ(collect(**source), (std::vector<std::string>{"", "e"}));
    }
    {
        // A key longer than the budget fails also when keys came before it.
        extsort::Sorter sorter(tmp.file("e"), 64);
        ASSERT_TRUE(sorter.push("a", too_long).ok());
        Status st = sorter.push(std::string(65, 'x'), too_long);
        ASSERT_FALSE(st.ok());
        // The earlier key does not change the outcome for an oversize key.
        EXPECT_EQ(st.error().text(), "format error: plan: a key longer than the run budget");
    }
    {
        // Nothing spilled: the run itself is the source, and no directory appears.
        extsort::Sorter sorter(tmp.file("f"), 64);
        for (const char* k : {"b", "a", "b"}) ASSERT_TRUE(sorter.push(k, too_long).ok());
        auto source = sorter.finish();
        ASSERT_TRUE(source.ok());
        // Without a spill, finish hands back the run itself as the source.
        EXPECT_EQ(*source, static_cast<Replay*>(&sorter.run()));
        EXPECT_EQ(collect(**source), (std::vector<std::string>{"a", "b"}));
        // The scratch directory is only created by a spill, so none exists here.
        EXPECT_FALSE(sorter.runs().dir_path().has_value());
    }
}

TEST(Runs, TruncatedRunEndsTheStreamAfterTheFailedRefill) {
    TempDir tmp("qm-extsort");
    Runs runs(tmp.file("out.idx"));
    ASSERT_TRUE(spill_keys(runs, 64, {"a", "b"}).ok());
    ASSERT_TRUE(spill_keys(runs, 64, {"c"}).ok());
    // Run 0 now claims 3 keys but holds 2.
    const std::string path = *runs.dir_path() + "/0";
    std::string bytes = read_file(path);
    // The first 8 bytes are the key count; run 0 now claims 3 keys but holds 2.
    bytes.replace(0, 8, le64(3));
    write_raw(path, bytes);
    Status st;
    const auto keys = collect(runs, &st);
    // The merge passes "b" on before its refill fails on the missing third key, so "b" still
    // reaches the callback.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));  // b's refill failed; b still passed on
    ASSERT_FALSE(st.ok());
    ASSERT_TRUE(st.error().is_io());
    // The missing key shows up as an io error of kind UnexpectedEof.
    EXPECT_EQ(st.error().io_error().kind(), IoError::Kind::UnexpectedEof);
}

TEST(Runs, CorruptRunFilesAreIoErrors) {
    struct Case {
        const char* name;
        // These bytes replace run 0's file after both spills.
        std::string first;   // run 0's bytes
        std::string second;  // run 1's bytes
        std::vector<std::string> keys_before_error;
        // An empty text accepts any io error.
        std::string text;  // empty: any Io error
    };
    // A valid run with one key, "m", used as run 1 in every case.
    const std::string good = le64(1) + le32(1) + "m";
    const Case cases[] = {
        // A bad first key fails the opening of the stream.
        {"first key not utf-8", le64(1) + le32(1) + "\xff", good, {}, "io error: extsort: a run file is corrupt"},
        {"first key truncated", le64(1) + le32(5) + "ab", good, {}, ""},
        {"count truncated", "abc", good, {}, ""},
        // A bad later key ends the stream after the key before it.
        {"later key not utf-8", le64(2) + le32(1) + "a" + le32(2) + "\xc3\x28", good, {"a"},
         "io error: extsort: a run file is corrupt"},
        {"length past the end", le64(2) + le32(1) + "a" + le32(0xffffffffu), good, {"a"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("qm-extsort");
        Runs runs(tmp.file("out.idx"));
        // Two spills make the run files 0 and 1 that the case then overwrites.
        ASSERT_TRUE(spill_keys(runs, 64, {"x"}).ok());
        ASSERT_TRUE(spill_keys(runs, 64, {"y"}).ok());
        write_raw(*runs.dir_path() + "/0", c.first);
        write_raw(*runs.dir_path() + "/1", c.second);
        Status st;
        const auto keys = collect(runs, &st);
        // Keys yielded before the failure must match exactly: none when run 0's first key is bad,
        // "a" when a later key is bad.
        EXPECT_EQ(keys, c.keys_before_error);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().is_io());
        if (!c.text.empty()) {
            EXPECT_EQ(st.error().text(), c.text);
        }
    }
}

// A group merge that fails part-way keeps its inputs live and drops its
// half-written output, so a later pass, once the damage is mended, still sees
// every key.
TEST(Runs, FailedGroupMergeKeepsItsInputs) {
    // Run 5's second key is damaged so that the first group merge fails part-way.
    TempDir tmp("qm-extsort");
    Runs runs(tmp.file("out.idx"));
    std::set<std::string> oracle;
    // 130 runs are more than the 129 that already forced a group merge above, so replay starts
    // one.
    for (std::size_t r = 0; r < 130; ++r) {
        const std::vector<std::string> keys = {std::to_string(r) + "a", std::to_string(r) + "b"};
        oracle.insert(keys.begin(), keys.end());
        ASSERT_TRUE(spill_keys(runs, 64, keys).ok());
    }
    const std::string victim = *runs.dir_path() + "/5";
    const std::string good = read_file(victim);
    std::string bad = good;
    // The file's last byte is the final byte of "5b", run 5's last key; replacing it with 0xff
    // makes that key invalid UTF-8.
    bad.back() = '\xff';  // run 5's second key is no longer UTF-8
    write_raw(victim, bad);
    Status st;
    (void)collect(runs, &st);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "io error: extsort: a run file is corrupt");
    std::vector<std::uint64_t> all(130);
    for (std::uint64_t i = 0; i < all.size(); ++i) all[i] = i;
    // After the failed merge, every input is still live.
    EXPECT_EQ(runs.live(), all);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(*runs.dir_path())) ++files;
    // Only the 130 input files are on disk, so the half-written output is gone.
    EXPECT_EQ(files, 130u);

    write_raw(victim, good);
    // With the file repaired, the next replay redoes the merge and sees every key.
    EXPECT_EQ(collect(runs), std::vector<std::string>(oracle.begin(), oracle.end()));
    EXPECT_LE(runs.live().size(), extsort::MERGE_FAN_IN);
}

TEST(Runs, MergeRunsOverADirectory) {
    TempDir tmp("qm-extsort");
    Runs runs(tmp.file("out.idx"));
    ASSERT_TRUE(spill_keys(runs, 64, {"d", "a"}).ok());
    // An empty run is spilled as run 1.
    ASSERT_TRUE(spill_keys(runs, 64, {}).ok());
    ASSERT_TRUE(spill_keys(runs, 64, {"c", "a"}).ok());
    extsort::ErrorSlot slot;
    // Run numbers may come in any order; the empty run contributes nothing.
    const std::vector<std::uint64_t> numbers = {2, 1, 0};
    auto stream = extsort::merge_runs(*runs.dir_path(), numbers, slot);
    ASSERT_TRUE(stream.ok());
    std::vector<std::string> raw;
    std::string key;
    while (stream->next(key)) raw.push_back(key);
    // The raw stream keeps both copies of "a", one from run 0 and one from run 2.
    EXPECT_EQ(raw, (std::vector<std::string>{"a", "a", "c", "d"}));
    const std::vector<std::uint64_t> missing = {7};
    // Run 7 has no file, so opening the stream fails with an io error.
    auto failed = extsort::merge_runs(*runs.dir_path(), missing, slot);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is_io());
}

TEST(Runs, MergeBeforeAnySpillIsAnInternalFailure) {
    TempDir tmp("qm-extsort");
    Runs runs(tmp.file("out.idx"));
    extsort::ErrorSlot slot;
    // With no spill there is no directory to merge from, and merge throws rather than returning an
    // error.
    EXPECT_THROW((void)runs.merge(slot), InternalFailure);
}

TEST(Runs, DirectoryCreationFailureIsIo) {
    TempDir tmp("qm-extsort");
    // The base's parent directory does not exist, and no fallback is given.
    Runs runs(tmp.file("no-such-dir/out.idx"));
    Status st = spill_keys(runs, 64, {"a"});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is_io());
    // A failed creation leaves no directory path recorded.
    EXPECT_FALSE(runs.dir_path().has_value());
}

// A directory that cannot take the scratch sends it to the fallback, under
// the base's last component; any other failure, or one in the fallback
// itself, fails the spill.
TEST(Runs, RefusedScratchGoesToTheFallback) {
    TempDir tmp("qm-extsort");
    write_raw(tmp.file("a-file"), "");
    fs::create_directory(tmp.path() / "elsewhere");
    const std::string elsewhere = tmp.file("elsewhere");
    struct Case {
        std::string base, fallback;
        std::string dir;  // where the scratch goes, "" when the spill fails
        std::string text;  // the failure's text
    };
    const std::string pid = std::to_string(::getpid());
    const std::string long_name(300, 'x');
    // The base's own directory takes the scratch. A missing parent, or a parent that is a regular
    // file, sends it to the fallback. A name too long fails outright. An empty fallback fails with
    // the original error. A missing fallback fails with an error naming the full scratch path
    // inside it.
    const Case cases[] = {
        {tmp.file("out.idx"), elsewhere, tmp.path().string(), ""},
        {tmp.file("no-such-dir/out.idx"), elsewhere, elsewhere, ""},
        {tmp.file("a-file/out.idx"), elsewhere, elsewhere, ""},
        {tmp.file(long_name), elsewhere, "", "io error: File name too long (os error 36)"},
        {tmp.file("no-such-dir/out.idx"), "", "", "io error: No such file or directory (os error 2)"},
        {tmp.file("no-such-dir/out.idx"), tmp.file("gone"), "",
         "io error: " + tmp.file("gone") + "/out.idx." + pid + ".{}.runs: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " or " + c.fallback);
        // Read per case, since every attempt draws the next sequence number, even a failed one.
        const std::uint64_t seq = extsort::RUN_SEQ.load();
        std::string dir;
        {
            Runs runs(c.base, {}, c.fallback);
            Status st = spill_keys(runs, 64, {"k"});
            if (c.dir.empty()) {
                ASSERT_FALSE(st.ok());
                std::string want = c.text;
                // The failure text names the path with the sequence number, which is substituted
                // here.
                if (const auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, std::to_string(seq));
                EXPECT_EQ(st.error().text(), want);
                // The continue leaves the block, destroying Runs before the next case.
                continue;
            }
            ASSERT_TRUE(st.ok()) << st.error().text();
            dir = *runs.dir_path();
            // The scratch sits directly inside the expected directory and keeps the base's last
            // component in its name.
            EXPECT_EQ(fs::path(dir).parent_path(), fs::path(c.dir));
            EXPECT_EQ(fs::path(dir).filename(), "out.idx." + pid + "." + std::to_string(seq) + ".runs");
            EXPECT_EQ(collect(runs), std::vector<std::string>{"k"});
        }
        // Destruction removes the scratch wherever it was placed.
        EXPECT_FALSE(fs::exists(dir));
    }
}

}  // namespace
}  // namespace quembrel
