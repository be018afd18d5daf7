// The two-pass streamed build to a file, its spill file and its failures.
#include "perfect_hash_testing.hpp"

namespace quembrel {
namespace {

using namespace perfect_hash_testing;

// ---- streamed build to a file ----------------------------------------------------

// A source handing out the keys of pass i (the last list serves every later
// pass) and counting its calls.
struct Passes {
    std::vector<Keys> lists;
    int calls = 0;

    perfect_hash::KeySource source() {
        return [this]() -> perfect_hash::KeyStream {
            const Keys& keys = lists[std::min<std::size_t>(static_cast<std::size_t>(calls), lists.size() - 1)];
            ++calls;
            auto at = std::make_shared<std::size_t>(0);
            return [&keys, at]() -> std::optional<std::string_view> {
                if (*at == keys.size()) return std::nullopt;
                return std::string_view(keys[(*at)++]);
            };
        };
    }
};

std::uint64_t key_bytes_total(const Keys& keys) {
    std::uint64_t t = 0;
    for (const auto& k : keys) t += k.size();
    return t;
}

// The streamed file equals the in-memory build followed by save.
void expect_streamed_equals_memory(const Keys& keys, bool fp, std::uint64_t window) {
    TempDir dir;
    const std::string memory_path = dir / "memory.bmp";
    const std::string streamed_path = dir / "streamed.bmp";
    ASSERT_TRUE(build(keys, fp).save(memory_path).ok());
    Passes passes{{keys}};
    auto n = PerfectHashIndex::build_to_file_windowed(passes.source(), {}, fp, streamed_path, window);
    ASSERT_TRUE(n.ok()) << error_text(n);
    EXPECT_EQ(*n, keys.size());
    EXPECT_EQ(passes.calls, keys.empty() ? 1 : 2);
    EXPECT_EQ(read_file(streamed_path), read_file(memory_path)) << "window " << window << " fp " << fp;
    std::vector<std::string> names = list_dir(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"memory.bmp", "streamed.bmp"}));
}

TEST(PerfectHashFileBuild, WritesTheInMemoryBytes) {
    Keys keys = random_keys(5000, 12);
    // Colliding groups in ascending byte order give the in-memory ids.
    Keys group = {UTF8_PAIR_A, UTF8_PAIR_B, zero_fold_key(1), zero_fold_key(2), zero_fold_key(3)};
    std::sort(group.begin(), group.end());
    keys.insert(keys.begin() + 100, group.begin(), group.end());
    const std::uint64_t total = key_bytes_total(keys);
    for (const bool fp : {false, true}) {
        expect_streamed_equals_memory({}, fp, perfect_hash::KEY_WINDOW);
        expect_streamed_equals_memory(keys, fp, perfect_hash::KEY_WINDOW);
        expect_streamed_equals_memory(keys, fp, total);      // exactly one window: direct
        expect_streamed_equals_memory(keys, fp, total - 1);  // one byte more: two windows
        expect_streamed_equals_memory(keys, fp, 4096);       // many windows
    }
}

TEST(PerfectHashFileBuild, EmptyKeyAtTheEndOfTheLastWindow) {
    // Look for a key set in which the empty key gets the last id and the key
    // data is a whole number of windows: its span starts at K.
    for (std::uint64_t seed = 0; seed < 500; ++seed) {
        Keys keys = random_keys(6, 100 + seed);
        keys.erase(std::remove(keys.begin(), keys.end(), std::string()), keys.end());
        keys.push_back("");
        const std::uint64_t total = key_bytes_total(keys);
        if (total % 2 != 0 || total == 0) continue;
        const PerfectHashIndex index = build(keys, false);
        if (index.id("") != keys.size() - 1) continue;
        expect_streamed_equals_memory(keys, false, total / 2);
        expect_streamed_equals_memory(keys, true, total / 2);
        return;
    }
    FAIL() << "no key set put the empty key last";
}

TEST(PerfectHashFileBuild, LongKeysSpillWhole) {
    Keys keys = random_keys(200, 13);
    for (int i = 0; i < 5; ++i) keys.push_back(std::string(70000 + static_cast<std::size_t>(i), static_cast<char>('a' + i)));
    expect_streamed_equals_memory(keys, false, 50000);
}

class FailureTest : public testing::Test {
protected:
    // The target holds an older file; a failed build must leave it as it was
    // and nothing beside it.
    void SetUp() override { write_file(target(), old_bytes); }
    std::string target() const { return dir / "index.bmp"; }
    void expect_untouched() {
        EXPECT_EQ(read_file(target()), old_bytes);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"index.bmp"});
    }
    Result<std::uint64_t> run(Passes& passes, std::uint64_t window, const perfect_hash::PassFailed& failed = {}) {
        return PerfectHashIndex::build_to_file_windowed(passes.source(), failed, false, target(), window);
    }

    TempDir dir;
    const Bytes old_bytes = {'o', 'l', 'd', '\n'};
};

constexpr const char* NOT_REPLAYED = "build error: perfect-hash: the source did not replay the same keys in the same order";
constexpr const char* REPEATED = "build error: perfect-hash: build_to_file needs distinct keys and the source repeated one";
constexpr const char* SOURCE_RAISED = "format error: perfect-hash: the source raised before it ended";

TEST_F(FailureTest, SecondPassThatDiffers) {
    const Keys keys = random_keys(3000, 14);
    Keys more = keys, fewer = keys, reordered = keys, changed = keys;
    more.push_back("one more");
    fewer.pop_back();
    std::swap(reordered[10], reordered[20]);
    changed[5] = changed[5].empty() ? std::string("x") : std::string(changed[5].size(), 'x');
    Keys changed_late = keys;
    changed_late.back() = std::string(changed_late.back().size(), 'q');
    for (const std::uint64_t window : {perfect_hash::KEY_WINDOW, std::uint64_t{1000}}) {
        for (const Keys* second : {&more, &fewer, &reordered, &changed, &changed_late}) {
            Passes passes{{keys, *second}};
            EXPECT_EQ(error_text(run(passes, window)), NOT_REPLAYED);
            EXPECT_EQ(passes.calls, 2);
            expect_untouched();
        }
        // A source that hands out one stream object twice: the second pass is empty.
        auto shared_at = std::make_shared<std::size_t>(0);
        int calls = 0;
        const perfect_hash::KeySource once = [&]() -> perfect_hash::KeyStream {
            ++calls;
            return [&, shared_at]() -> std::optional<std::string_view> {
                if (*shared_at == keys.size()) return std::nullopt;
                return std::string_view(keys[(*shared_at)++]);
            };
        };
        EXPECT_EQ(error_text(PerfectHashIndex::build_to_file_windowed(once, {}, false, target(), window)),
                  NOT_REPLAYED);
        EXPECT_EQ(calls, 2);
        expect_untouched();
    }
}

TEST_F(FailureTest, RepeatedKeys) {
    const Keys keys = random_keys(2000, 15);
    Keys plain = keys;
    plain.insert(plain.begin() + 700, keys[100]);
    // Inside a group that shares a first word the repeat may follow another
    // member of the group rather than its first.
    Keys grouped = keys;
    grouped.push_back(UTF8_PAIR_B);
    grouped.push_back(UTF8_PAIR_A);
    grouped.push_back(UTF8_PAIR_A);
    Keys deep = keys;
    for (const std::uint64_t t : {4u, 2u, 3u, 2u}) deep.push_back(zero_fold_key(t));
    for (const std::uint64_t window : {perfect_hash::KEY_WINDOW, std::uint64_t{2000}}) {
        for (const Keys* source : {&plain, &grouped, &deep}) {
            Passes passes{{*source}};
            EXPECT_EQ(error_text(run(passes, window)), REPEATED);
            expect_untouched();
        }
    }
    // Distinct members of one group in source order: the first holds the slot.
    Keys distinct = keys;
    distinct.push_back(UTF8_PAIR_B);
    distinct.push_back(UTF8_PAIR_A);
    Passes passes{{distinct}};
    ASSERT_TRUE(run(passes, 2000).ok());
    auto loaded = PerfectHashIndex::from_bytes(read_file(target()));
    ASSERT_TRUE(loaded.ok()) << error_text(loaded);
    EXPECT_EQ(loaded->id(UTF8_PAIR_A), distinct.size() - 1);
    expect_answers(*loaded, distinct, {});
}

// ---- dropping repeats ---------------------------------------------------------

// Sources that repeat keys, or whose keys share first words out of byte order.
struct RepeatCase {
    const char* name;
    Keys keys;
    bool repeats;  // some key comes twice
};

std::vector<RepeatCase> repeat_cases() {
    const Keys base = random_keys(3000, 20);
    std::vector<RepeatCase> cases;
    Keys adjacent = base;
    adjacent.insert(adjacent.begin() + 6, base[5]);
    cases.push_back({"adjacent", adjacent, true});
    Keys far = base;
    far.insert(far.begin(), base.back());
    far.push_back(base[0]);
    cases.push_back({"far apart", far, true});
    Keys twice = base;
    twice.insert(twice.end(), base.rbegin(), base.rend());
    cases.push_back({"every key twice", twice, true});
    cases.push_back({"one key only", Keys(5000, "same"), true});
    Keys empty = base;
    empty.erase(std::remove(empty.begin(), empty.end(), std::string()), empty.end());
    for (std::size_t at : {0u, 1000u, 2000u}) empty.insert(empty.begin() + static_cast<std::ptrdiff_t>(at), "");
    cases.push_back({"empty key", empty, true});
    // Keys of one hash pair, repeated, against byte order and apart.
    Keys grouped = base;
    const Keys group = {UTF8_PAIR_B, zero_fold_key(4), UTF8_PAIR_A, zero_fold_key(2), UTF8_PAIR_A,
                        zero_fold_key(3), UTF8_PAIR_B, zero_fold_key(2), zero_fold_key(4)};
    for (std::size_t i = 0; i < group.size(); ++i) grouped.insert(grouped.begin() + 300 * static_cast<std::ptrdiff_t>(i), group[i]);
    cases.push_back({"repeats inside shared first words", grouped, true});
    // No repeat, but a shared first word whose keys come against byte order.
    Keys unordered = base;
    for (const std::string& k : {UTF8_PAIR_B, zero_fold_key(3), UTF8_PAIR_A, zero_fold_key(1), zero_fold_key(2)}) {
        unordered.push_back(k);
    }
    cases.push_back({"shared first words against byte order", unordered, false});
    return cases;
}

Result<std::uint64_t> build_dropping(Passes& passes, bool fp, const std::string& path, std::uint64_t window,
                                     const perfect_hash::PassFailed& failed = {}) {
    return PerfectHashIndex::build_to_file_windowed(passes.source(), failed, fp, path, window,
                                                    perfect_hash::Repeats::Dropped);
}

TEST(PerfectHashFileBuild, DroppingRepeatsWritesTheInMemoryBytesOfTheKeySet) {
    for (const RepeatCase& c : repeat_cases()) {
        const std::set<std::string> key_set(c.keys.begin(), c.keys.end());
        const std::uint64_t total = key_bytes_total(Keys(key_set.begin(), key_set.end()));
        for (const bool fp : {false, true}) {
            const Bytes memory = blob_of(build(c.keys, fp));
            for (const std::uint64_t window : {perfect_hash::KEY_WINDOW, total - 1, std::uint64_t{4096}}) {
                TempDir dir;
                Passes passes{{c.keys}};
                auto n = build_dropping(passes, fp, dir / "index.bmp", window);
                ASSERT_TRUE(n.ok()) << c.name << ": " << error_text(n);
                EXPECT_EQ(*n, key_set.size()) << c.name;
                EXPECT_EQ(passes.calls, 3) << c.name << ": one more pass where first words repeat";
                EXPECT_EQ(read_file(dir / "index.bmp"), memory) << c.name << " window " << window << " fp " << fp;
                EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"index.bmp"}) << c.name;
            }
        }
        // Refusing repeats keeps the old answer for a source that repeats.
        if (c.repeats) {
            TempDir dir;
            Passes passes{{c.keys}};
            EXPECT_EQ(error_text(PerfectHashIndex::build_to_file_windowed(passes.source(), {}, false,
                                                                          dir / "index.bmp", 4096)),
                      REPEATED)
                << c.name;
            EXPECT_TRUE(list_dir(dir.path()).empty()) << c.name;
        }
    }
}

TEST(PerfectHashFileBuild, DroppingRepeatsCostsNoPassWithoutSharedFirstWords) {
    const Keys keys = random_keys(4000, 21);
    TempDir dir;
    Passes passes{{keys}};
    ASSERT_TRUE(build_dropping(passes, false, dir / "index.bmp", perfect_hash::KEY_WINDOW).ok());
    EXPECT_EQ(passes.calls, 2);
    EXPECT_EQ(read_file(dir / "index.bmp"), blob_of(build(keys, false)));
}

TEST_F(FailureTest, DroppingRepeatsChecksEveryPass) {
    Keys keys = random_keys(2000, 22);
    for (const std::string& k : {keys[7], UTF8_PAIR_B, UTF8_PAIR_A, zero_fold_key(2), zero_fold_key(1)}) {
        keys.push_back(k);
    }
    Keys changed = keys, fewer = keys, more = keys;
    changed[10] = std::string(changed[10].size(), 'x');
    fewer.pop_back();
    more.push_back("one more");
    // The same first word, second word and length: only the bytes differ.
    Keys other_twin = keys;
    other_twin.back() = zero_fold_key(5);
    struct Case {
        const char* name;
        std::vector<Keys> passes;
        int calls;
    };
    const std::vector<Case> cases = {
        {"gathering pass changed", {keys, changed}, 2},
        {"gathering pass short", {keys, fewer}, 2},
        {"gathering pass long", {keys, more}, 2},
        {"placing pass changed", {keys, keys, changed}, 3},
        {"placing pass short", {keys, keys, fewer}, 3},
        {"placing pass long", {keys, keys, more}, 3},
        {"placing pass swaps a twin of a gathered key", {keys, keys, other_twin}, 3},
    };
    for (const std::uint64_t window : {perfect_hash::KEY_WINDOW, std::uint64_t{3000}}) {
        for (const Case& c : cases) {
            Passes passes{c.passes};
            EXPECT_EQ(error_text(build_dropping(passes, false, target(), window)), NOT_REPLAYED) << c.name;
            EXPECT_EQ(passes.calls, c.calls) << c.name;
            expect_untouched();
        }
        // A source that fails while the repeated words' keys are gathered.
        Passes passes{{keys}};
        EXPECT_EQ(error_text(build_dropping(passes, false, target(), window, [&] { return passes.calls == 2; })),
                  SOURCE_RAISED);
        EXPECT_EQ(passes.calls, 2);
        expect_untouched();
    }
}

TEST_F(FailureTest, SourceFailures) {
    const Keys keys = random_keys(1500, 16);
    for (const std::uint64_t window : {perfect_hash::KEY_WINDOW, std::uint64_t{3000}}) {
        // Failed during pass 1 (even after its last key): no second call.
        {
            Passes passes{{keys}};
            EXPECT_EQ(error_text(run(passes, window, [] { return true; })), SOURCE_RAISED);
            EXPECT_EQ(passes.calls, 1);
            expect_untouched();
        }
        // Failed in pass 2 after replaying every key.
        {
            Passes passes{{keys}};
            EXPECT_EQ(error_text(run(passes, window, [&] { return passes.calls == 2; })), SOURCE_RAISED);
            expect_untouched();
        }
        // Failed in pass 2 part way: the short replay is reported first.
        {
            Keys half(keys.begin(), keys.begin() + 700);
            Passes passes{{keys, half}};
            EXPECT_EQ(error_text(run(passes, window, [&] { return passes.calls == 2; })), NOT_REPLAYED);
            expect_untouched();
        }
    }
    // A source without keys that failed writes nothing either.
    Passes none{{Keys{}}};
    EXPECT_EQ(error_text(run(none, perfect_hash::KEY_WINDOW, [] { return true; })), SOURCE_RAISED);
    expect_untouched();
}

TEST_F(FailureTest, FullDiskIsAnIoError) {
    // A file-size limit stands in for a full disk: writing past it fails the
    // way a full device does, and the output must never be mapped unreserved.
    const Keys keys = random_keys(4000, 17);
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 16384;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Passes passes{{keys}};
    auto result = run(passes, perfect_hash::KEY_WINDOW);
    Passes windowed{{keys}};
    auto windowed_result = run(windowed, 1000);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_io()) << result.error().text();
    ASSERT_FALSE(windowed_result.ok());
    EXPECT_TRUE(windowed_result.error().is_io()) << windowed_result.error().text();
    expect_untouched();
}

TEST(PerfectHashFileBuild, OutputIsAllocatedBeforeItIsMapped) {
    // A sparse output would take its blocks only as the mapping is written,
    // and a full disk would then kill the process instead of failing the
    // build. When pass 2 starts, every block of the temporary file is there.
    TempDir dir;
    const Keys keys = random_keys(20000, 19);
    int calls = 0;
    struct stat seen {};
    const perfect_hash::KeySource source = [&]() -> perfect_hash::KeyStream {
        if (++calls == 2) {
            for (const std::string& name : list_dir(dir.path())) {
                if (name.ends_with(".tmp")) { EXPECT_EQ(::stat((dir / name).c_str(), &seen), 0); }
            }
        }
        auto at = std::make_shared<std::size_t>(0);
        return [&keys, at]() -> std::optional<std::string_view> {
            if (*at == keys.size()) return std::nullopt;
            return std::string_view(keys[(*at)++]);
        };
    };
    const std::string path = dir / "index.bmp";
    ASSERT_TRUE(PerfectHashIndex::build_to_file_windowed(source, {}, false, path, perfect_hash::KEY_WINDOW).ok());
    const auto final_size = static_cast<off_t>(read_file(path).size());
    EXPECT_EQ(seen.st_size, final_size);
    EXPECT_GE(static_cast<off_t>(seen.st_blocks) * 512, final_size);
}

TEST_F(FailureTest, DamagedSpillIsCaught) {
    // Keys of 64 KiB and more go to the spill file as they arrive; when pass 2
    // ends, scribble over what was written and expect the read-back to refuse it.
    Keys keys = random_keys(100, 18);
    for (int i = 0; i < 4; ++i) keys.push_back(std::string(70000, static_cast<char>('k' + i)));
    int calls = 0;
    std::string spill_seen;
    mode_t spill_mode = 0;
    const perfect_hash::KeySource source = [&]() -> perfect_hash::KeyStream {
        const bool second = ++calls == 2;
        auto at = std::make_shared<std::size_t>(0);
        return [&, second, at]() -> std::optional<std::string_view> {
            if (*at < keys.size()) return std::string_view(keys[(*at)++]);
            if (second && spill_seen.empty()) {
                for (const std::string& name : list_dir(dir.path())) {
                    if (name.size() > 6 && name.ends_with(".spill")) spill_seen = name;
                }
                const std::string path = dir / spill_seen;
                struct stat st;
                if (::stat(path.c_str(), &st) == 0) spill_mode = st.st_mode & 0777;
                Bytes spill = read_file(path);
                std::fill(spill.begin(), spill.end(), 0xFF);
                write_file(path, spill);
            }
            return std::nullopt;
        };
    };
    auto result = PerfectHashIndex::build_to_file_windowed(source, {}, false, target(), 100000);
    EXPECT_EQ(error_text(result), "io error: perfect-hash: the spill file does not hold what was written to it");
    EXPECT_EQ(spill_mode, 0600u);
    EXPECT_EQ(spill_seen, "index.bmp." + std::to_string(::getpid()) + "." +
                              std::to_string(perfect_hash::SPILL_SEQ.load() - 1) + ".spill");
    expect_untouched();
}

TEST_F(FailureTest, EveryRecordReadBackIsChecked) {
    // Eight keys of 70,000 bytes: key j's span starts at 70,000 j, so with
    // 100,000-byte windows region 0 holds the records of ids 0 and 1 (in replay
    // order, at offsets 0 and 70,004) and id 7 belongs to window 4. Every record
    // reaches the spill file as it arrives.
    constexpr std::size_t L = 70000;
    constexpr std::uint64_t WINDOW = 100000;
    Keys keys;
    for (int i = 0; i < 8; ++i) keys.emplace_back(L, static_cast<char>('a' + i));
    auto put_id = [](const std::string& path, std::uint64_t at, std::uint32_t id) {
        Bytes spill = read_file(path);
        blob::put_u32(spill.data() + at, id);
        write_file(path, spill);
    };
    const std::string damaged = "io error: perfect-hash: the spill file does not hold what was written to it";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> tamper;
        std::string message;
        bool dropping = false;  // the source repeats id 1's key, which is placed from its copy
    };
    const std::uint32_t id_1 = 1;
    const std::vector<Case> cases = {
        {"id past n", [&](const std::string& p) { put_id(p, 0, 8); }, damaged},
        {"id placed twice",
         [&](const std::string& p) {
             const Bytes spill = read_file(p);
             put_id(p, L + 4, blob::get_u32(spill.data()));
         },
         damaged},
        {"id of another window", [&](const std::string& p) { put_id(p, 0, 7); }, damaged},
        {"cut short", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), L + 100), 0); },
         "io error: unexpected end of file"},
        // Region 0 then holds id 0's record alone; naming id 1 instead would
        // leave id 0's place empty.
        {"id of a key placed from its copy", [&](const std::string& p) { put_id(p, 0, id_1); }, damaged, true},
    };
    const Keys repeating = [&] {
        Keys out = keys;
        const PerfectHashIndex index = build(keys, false);
        out.emplace_back(*index.key_bytes(id_1));
        return out;
    }();
    for (const Case& c : cases) {
        const Keys& source_keys = c.dropping ? repeating : keys;
        int calls = 0;
        const perfect_hash::KeySource source = [&]() -> perfect_hash::KeyStream {
            const bool placing = ++calls == (c.dropping ? 3 : 2);
            auto at = std::make_shared<std::size_t>(0);
            return [&, placing, at]() -> std::optional<std::string_view> {
                if (*at < source_keys.size()) return std::string_view(source_keys[(*at)++]);
                if (placing && *at == source_keys.size()) {
                    ++*at;
                    for (const std::string& name : list_dir(dir.path())) {
                        if (name.ends_with(".spill")) c.tamper(dir / name);
                    }
                }
                return std::nullopt;
            };
        };
        const auto repeats = c.dropping ? perfect_hash::Repeats::Dropped : perfect_hash::Repeats::Refused;
        auto result = PerfectHashIndex::build_to_file_windowed(source, {}, false, target(), WINDOW, repeats);
        EXPECT_EQ(error_text(result), c.message) << c.name;
        expect_untouched();
    }
    // Untouched, the same spill file gives the in-memory bytes.
    expect_streamed_equals_memory(keys, false, WINDOW);
}

TEST(PerfectHashSpill, CreatedPrivateBesideTheTargetAndRemovedWhenDropped) {
    TempDir dir;
    std::string path;
    {
        auto spill = perfect_hash::Spill::create(dir / "out.bmp");
        ASSERT_TRUE(spill.ok()) << error_text(spill);
        path = spill->path();
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(path.substr(0, dir.path().size() + 9), dir / "out.bmp.");
    }
    EXPECT_TRUE(list_dir(dir.path()).empty());
    EXPECT_FALSE(perfect_hash::Spill::create(dir / "missing/out.bmp").ok());
}

}  // namespace
}  // namespace quembrel
