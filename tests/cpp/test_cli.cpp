// The command line's own pieces: the parser and its value grammars, the fixed
// texts, the keys-file rules, the stream threshold, the part path, and whole
// commands run over pipes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/build.hpp"
#include "cli/cli.hpp"
#include "cli/keys.hpp"
#include "dict/dict_index.hpp"
#include "dict/hashed_dict.hpp"
#include "overlay/overlay.hpp"
#include "overlay/overlay_bases.hpp"
#include "string_index/string_index.hpp"
#include "temp_dir.hpp"

using namespace quembrel::cli;
using quembrel::LineReader;

namespace {

// Copies string literals into owned strings so a case can be written as a brace list.
std::vector<std::string> words(std::initializer_list<const char*> w) { return {w.begin(), w.end()}; }

// Truncates the file and writes the bytes unchanged, including NULs, "\r" and invalid UTF-8.
void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A whole command with standard input from `input`; status, stdout, stderr.
struct Ran {
    // The exit status `run` returned, with everything it wrote to stdout and stderr.
    int status;
    std::string out, err;
};
// Each call gets its own temporary directory. `input` becomes a read-only stdin file, and out and
// err are created empty with mode 0600. `run` works on these raw descriptors, and they are closed
// before the files are read back.
Ran run_cli(std::vector<std::string> args, const std::string& input = "") {
    TempDir dir("qm-cli-run");
    write_file(dir.file("in"), input);
    const int in = ::open(dir.file("in").c_str(), O_RDONLY);
    const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int status = run(args, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
    return {status, read_file(dir.file("out")), read_file(dir.file("err"))};
}

// The expected stderr for a command-line error: "quembrel: ", the message, a blank line, the full
// usage text, then a newline.
std::string usage_failure(const std::string& message) { return "quembrel: " + message + "\n\n" + std::string(USAGE) + "\n"; }

}  // namespace

TEST(CliTexts, UsageVersionAndNote) {
    // Pins the usage text's exact length in lines, its first and last lines, the version line and
    // the note's 240 bytes.
    EXPECT_EQ(std::count(USAGE.begin(), USAGE.end(), '\n'), 59);
    EXPECT_TRUE(USAGE.starts_with("quembrel 4.5.2 \u2014 price, build and inspect string\u2194id indexes\n\nusage:\n"));
    EXPECT_TRUE(USAGE.ends_with("lossy bytes would hold keys the file does not.\n"));
    EXPECT_EQ(VERSION_TEXT, "quembrel 4.5.2\n");
    EXPECT_EQ(IMPLIED_EXACT_NOTE.size(), 240u);
    EXPECT_TRUE(IMPLIED_EXACT_NOTE.starts_with("excluded: needs exact \u2014 CompactHashIndex"));
}

// Every command line of the entry with its status and exact output.
TEST(CliEntry, StatusAndOutput) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string usage(USAGE);
    // Status 2 means a command-line error and status 1 a failure while working. "-h" or "--help"
    // anywhere prints the usage with status 0. That holds even after an unknown subcommand, or
    // where --objective expects its value. "--version" and "-V" count only as the first word, so
    // "-V" after a subcommand is an unknown option.
    const Case cases[] = {
        {{}, 2, "", usage_failure("no subcommand")},
        {words({"help"}), 0, usage, ""},
        {words({"plan", "keys.txt", "-h"}), 0, usage, ""},
        {words({"frobnicate", "--help"}), 0, usage, ""},
        {words({"build", "--objective", "--help"}), 0, usage, ""},
        {words({"--version"}), 0, "quembrel 4.5.2\n", ""},
        {words({"-V"}), 0, "quembrel 4.5.2\n", ""},
        {words({"plan", "-V"}), 2, "", usage_failure("no such option `-V`")},
        {words({"version"}), 2, "", usage_failure("no such subcommand `version`")},
        {words({"plan", "a", "b"}), 2, "", usage_failure("expected `quembrel plan <keys-file> [needs]`")},
        {words({"build", "a"}), 2, "", usage_failure("expected `quembrel build <keys-file> <out-blob> [options]`")},
        {words({"plan", "a", "--index", "dict"}), 2, "", usage_failure("no such option `--index`")},
        {words({"inspect", "a", "--exact"}), 2, "", usage_failure("no such option `--exact`")},
        {words({"build", "a", "b", "--block", "32"}), 2, "",
         usage_failure("--block is the DictIndex block size and needs `--index dict`")},
        {words({"build", "a", "b", "--index", "string", "--block=32"}), 2, "",
         usage_failure("--block is the DictIndex block size and needs `--index dict`")},
        {words({"inspect", "/nonexistent/blob"}), 1, "",
         "quembrel: /nonexistent/blob: io error: No such file or directory (os error 2)\n"},
    };
    // Every case runs with empty stdin. `shown` joins the words only to label a failed
    // expectation.
    for (const Case& c : cases) {
        const Ran r = run_cli(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

TEST(CliParse, OptionsAndPositionals) {
    struct Case {
        Sub sub;
        std::vector<std::string> args;
        std::optional<std::string> fails;
    };
    // Workload text is a comma list of op=weight. A trailing comma yields an empty item, shown as
    // ``. A negative weight, a batch of 2^32 or a non-op name such as memory is refused. An empty
    // --objective= is refused as an unknown name. --block must be 1 to 1024 or a named size.
    // --stream refuses a bare suffix, a T suffix, a sign, a space, and a size that overflows.
    const Case failing[] = {
        {Sub::Plan, words({"k", "--objective"}), "--objective needs a value"},
        {Sub::Plan, words({"k", "--objective", "--exact"}),
         "--objective: `--exact` is not one of memory / latency / balanced, or a workload such as hits=9,misses=1"},
        {Sub::Plan, words({"k", "--objective", "hits=9,misses=1,"}),
         "--objective: `` is not op=weight, with op one of hits / misses / reverse / prefix / common_prefix / "
         "longest_prefix / batch"},
        {Sub::Plan, words({"k", "--objective=hits=-1"}),
         "--objective: `hits=-1` is not op=weight, with op one of hits / misses / reverse / prefix / common_prefix / "
         "longest_prefix / batch"},
        {Sub::Plan, words({"k", "--objective=batch=4294967296"}),
         "--objective: `batch=4294967296` is not op=weight, with op one of hits / misses / reverse / prefix / "
         "common_prefix / longest_prefix / batch"},
        {Sub::Plan, words({"k", "--objective=memory=1"}),
         "--objective: `memory=1` is not op=weight, with op one of hits / misses / reverse / prefix / common_prefix / "
         "longest_prefix / batch"},
        {Sub::Plan, words({"k", "--objective="}),
         "--objective: `` is not one of memory / latency / balanced, or a workload such as hits=9,misses=1"},
        {Sub::Build, words({"k", "o", "--block", "0"}), "--block: 0 is outside 1..=1024"},
        {Sub::Build, words({"k", "o", "--block", "1025"}), "--block: 1025 is outside 1..=1024"},
        {Sub::Build, words({"k", "o", "--block", "1e3"}),
         "--block: `1e3` is neither a number nor one of fast / balanced / compact"},
        {Sub::Build, words({"k", "o", "--index", "trie"}), "--index: no such index `trie`"},
        {Sub::Build, words({"k", "o", "--stream", "M"}),
         "--stream: `M` is neither a size (1000, 512M, 4G) nor one of auto / always / never"},
        {Sub::Build, words({"k", "o", "--stream", "1T"}),
         "--stream: `1T` is neither a size (1000, 512M, 4G) nor one of auto / always / never"},
        {Sub::Build, words({"k", "o", "--stream", "-1"}),
         "--stream: `-1` is neither a size (1000, 512M, 4G) nor one of auto / always / never"},
        {Sub::Build, words({"k", "o", "--stream", "1 M"}),
         "--stream: `1 M` is neither a size (1000, 512M, 4G) nor one of auto / always / never"},
        {Sub::Build, words({"k", "o", "--stream", "17179869184G"}),
         "--stream: `17179869184G` is neither a size (1000, 512M, 4G) nor one of auto / always / never"},
        {Sub::Plan, words({"k", "--=x"}), "no such option `--`"},
        {Sub::Plan, words({"k", "--"}), "no such option `--`"},
        {Sub::Plan, words({"k", "-x"}), "no such option `-x`"},
        {Sub::Dump, words({}), "expected `quembrel dump <blob>`"},
    };
    // Each bad line must fail as a command-line error, carrying exactly the expected message.
    for (const Case& c : failing) {
        Done<Cmd> r = parse(c.args, c.sub);
        ASSERT_FALSE(r.ok()) << c.args.back();
        EXPECT_EQ(r.fail().kind, Fail::Kind::CommandLine);
        EXPECT_EQ(r.fail().message, *c.fails);
    }

    // The same objective given before or after the positional parses to an equal value, so option
    // order does not matter.
    Done<Cmd> a = parse(words({"k", "--objective", "hits=9,misses=1,batch=16"}), Sub::Plan);
    Done<Cmd> b = parse(words({"--objective=hits=9,misses=1,batch=16", "k"}), Sub::Plan);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().objective, b.value().objective);
    EXPECT_EQ(a.value().objective.name, ObjectiveArg::Name::Workload);
    // The six weights hold hits and misses in order, with the rest 0. The batch goes in its own
    // field. A workload objective turns on exact as implied, not as asked for.
    EXPECT_EQ(a.value().objective.weights, (std::array<std::uint64_t, 6>{9, 1, 0, 0, 0, 0}));
    EXPECT_EQ(a.value().objective.batch, 16u);
    EXPECT_TRUE(a.value().exact && a.value().exact_implied);

    // --closed-vocabulary by itself leaves exact off entirely.
    Done<Cmd> closed = parse(words({"k", "--closed-vocabulary"}), Sub::Plan);
    EXPECT_FALSE(closed.value().exact || closed.value().exact_implied);
    // An explicit --exact is not marked as implied, and "--reverse=yes" sets reverse.
    Done<Cmd> exact = parse(words({"k", "--exact", "--reverse=yes"}), Sub::Plan);
    EXPECT_TRUE(exact.value().exact && !exact.value().exact_implied && exact.value().reverse);

    // "-" and "a=b" both stay positional, and `--index=dict` is later replaced by `--index
    // closed`. "+1024" is taken as 1024. 512M is 512 × 1048576 = 536870912 bytes.
    Done<Cmd> build = parse(words({"-", "a=b", "--index=dict", "--block", "+1024", "--stream", "512M", "--index",
                                   "closed", "--prefix"}),
                            Sub::Build);
    ASSERT_TRUE(build.ok());
    EXPECT_EQ(build.value().positional, words({"-", "a=b"}));
    EXPECT_EQ(build.value().index, KIND_CLOSED);  // the later value wins
    EXPECT_EQ(build.value().block, 1024u);
    EXPECT_EQ(build.value().stream, (StreamMode{StreamMode::Kind::Size, 536870912}));
    // Only the low 40 bits of the needs word are compared. By the inline note, the two set bytes
    // are prefix and exact.
    EXPECT_EQ(build.value().needs_word() & 0xFF'FF'FF'FF'FFu, 0x01'00'01'00'00u);  // prefix and exact

    // Size suffixes ignore case and are binary: 2k is 2048 and 4g is 4 × 2^30. A plain 0 is
    // accepted.
    const std::pair<const char*, std::uint64_t> sizes[] = {{"4g", 4294967296}, {"1000", 1000}, {"0", 0}, {"2k", 2048}};
    for (const auto& [text, bytes] : sizes) EXPECT_EQ(parse_stream(text).value().size, bytes) << text;
    // The named block sizes map to numbers: fast is 32 and compact is 1024.
    EXPECT_EQ(parse_block("fast").value(), 32u);
    EXPECT_EQ(parse_block("compact").value(), 1024u);
}

TEST(CliStreamThreshold, MemAvailable) {
    const std::uint64_t GIB = 1073741824;
    // The first MemAvailable line wins, and it may carry a leading "+". 8000000 kB × 1024 gives
    // 8192000000. The fallback is one GiB when the line has no space after its colon, or holds a
    // negative, fractional or empty value. It is also used when the kB value reaches 2^54, because
    // 2^54 × 1024 would need 2^64. The same holds with no MemAvailable line, a stray invalid byte
    // in the text, or no text at all. 2^54 − 1 kB is still taken whole.
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {"MemTotal: 9 kB\nMemAvailable:    8000000 kB\n", 8192000000},
        {"MemAvailable: +4 kB\r\nMemAvailable: 8 kB\n", 4096},
        {"MemAvailable:8000000 kB\n", GIB},
        {"MemAvailable: -5 kB\n", GIB},
        {"MemAvailable: 1.5 kB\n", GIB},
        {"MemAvailable:\n", GIB},
        {"MemAvailable: 18014398509481984 kB\n", GIB},  // 2^54
        {"MemAvailable: 18014398509481983 kB\n", 18014398509481983ull * 1024},
        {"MemFree: 5 kB\n", GIB},
        {std::string("MemAvailable: 5 kB\n\xff"), GIB},
        {std::nullopt, GIB},
    };
    for (const auto& [text, available] : cases) EXPECT_EQ(available_from_meminfo(text), available) << text.value_or("none");
}

// Keys read before their kind is chosen spill no later than any kind would
// stream, and no kind's in-memory build is let near all the memory there is.
TEST(CliStreamThreshold, AutoIsTheLowestOfEveryKind) {
    // For 8192000000 bytes available, the threshold used before a kind is known is at most every
    // kind's own threshold. Each kind's threshold times its peak bytes per key byte stays within
    // half the memory (plus one, for rounding), and it is never zero.
    const std::uint64_t available = 8192000000;
    const std::uint64_t before_a_kind = auto_stream_threshold(available, INDEX_AUTO);
    for (const std::uint8_t kind : {KIND_COMPACT, KIND_CLOSED, KIND_PERFECT, KIND_STRING, KIND_DICT}) {
        const std::uint64_t at = auto_stream_threshold(available, kind);
        EXPECT_LE(before_a_kind, at) << int(kind);
        EXPECT_LE(static_cast<double>(at) * peak_per_key_byte(kind), available / 2.0 + 1) << int(kind);
        EXPECT_GT(at, 0u) << int(kind);
    }
}

TEST(CliKeys, LineRules) {
    TempDir dir;
    struct Case {
        std::string bytes;
        std::vector<std::string> keys;
        std::uint64_t empty;
    };
    // Lines end at "\n" or "\r\n". A "\r" not followed by "\n" stays in the key, so "a\r\r\n"
    // gives "a\r". Empty lines, including "\r\n" ones, are skipped and counted. A last line
    // without an ending still counts as a key. Blanks, a leading BOM and NUL bytes are kept, and
    // duplicates are kept in file order.
    const Case cases[] = {
        {"a\nb\n", {"a", "b"}, 0},
        {"a\n\nb", {"a", "b"}, 1},
        {"a\r\n\r\nb", {"a", "b"}, 1},
        {"a\r", {"a\r"}, 0},
        {"a\r\r\n", {"a\r"}, 0},
        {" \n", {" "}, 0},
        {"", {}, 0},
        {"\n\n\n", {}, 3},
        {"\xEF\xBB\xBFk\n", {"\xEF\xBB\xBFk"}, 0},
        {std::string("n\0l\n", 4), {std::string("n\0l", 3)}, 0},
        {"b\na\nb\n", {"b", "a", "b"}, 0},
    };
    // Descriptor -1 is fine because every read here names a file path, so stdin is never touched.
    LineReader no_stdin(-1);
    for (const Case& c : cases) {
        write_file(dir.file("k"), c.bytes);
        Done<Keys> read = read_keys(dir.file("k"), no_stdin);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value().keys, c.keys) << c.bytes;
        EXPECT_EQ(read.value().empty_lines, c.empty) << c.bytes;
        // The replaying source yields the same, pass after pass.
        Source source(dir.file("k"));
        for (int pass = 0; pass < 2; ++pass) {
            quembrel::StringStream s = source.keys();
            std::vector<std::string> got;
            while (auto k = s()) got.emplace_back(*k);
            EXPECT_EQ(got, c.keys);
            EXPECT_EQ(source.empty_lines(), c.empty);
        }
        EXPECT_FALSE(source.take_failure().has_value());
    }
}

TEST(CliKeys, FailuresNameTheLine) {
    TempDir dir;
    const std::string path = dir.file("k");
    write_file(path, "a\n\n\n\xC3(\nb\n");
    LineReader no_stdin(-1);
    Done<Keys> read = read_keys(path, no_stdin);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.fail(), Fail::work(path + ":4: stream did not contain valid UTF-8"));

    // The replaying source yields the keys before the bad line, then ends its stream and parks the
    // failure rather than returning it.
    Source source(path);
    quembrel::StringStream s = source.keys();
    std::vector<std::string> got;
    while (auto k = s()) got.emplace_back(*k);
    EXPECT_EQ(got, words({"a"}));
    // A pass that meets no failure leaves the parked one in place.
    write_file(path, "a\n");
    quembrel::StringStream again = source.keys();
    while (again()) {
    }
    EXPECT_EQ(source.take_failure(), Fail::work(path + ":4: stream did not contain valid UTF-8"));
    EXPECT_FALSE(source.take_failure().has_value());

    // A missing file gives a stream that ends at once, with the OS error parked under the path.
    Source missing(dir.file("missing"));
    EXPECT_FALSE(missing.keys()().has_value());
    EXPECT_EQ(missing.take_failure(), Fail::work(dir.file("missing") + ": No such file or directory (os error 2)"));
    Done<Keys> absent = read_keys(dir.file("missing"), no_stdin);
    EXPECT_EQ(absent.fail(), Fail::work(dir.file("missing") + ": No such file or directory (os error 2)"));
    // The name itself holds a NUL byte, so the failure is about the file name and no file is
    // opened.
    Done<Keys> nul = read_keys(std::string("a\0b", 3), no_stdin);
    EXPECT_EQ(nul.fail().message, std::string("a\0b", 3) + ": file name contained an unexpected NUL byte");
}

TEST(CliKeys, ALineStopsAtItsBoundBeforeItIsWhole) {
    TempDir dir;
    using Line = LineReader::Line;
    struct Case {
        std::string bytes;
        std::size_t limit;
        std::vector<std::pair<Line, std::size_t>> lines;  // what each read gives, and its length
    };
    // 20000 bytes runs past the 8192-byte read buffer twice.
    const std::string big(20000, 'x');  // past the 8192-byte buffer, more than once
    // The limit counts the "\n" too: "abc\n" fits a limit of 4 as a Whole line of 4 bytes, but is
    // TooLong at 3. Without an ending, "abc" is Whole at 3. TooLong is the last result expected,
    // since the line was never finished.
    const Case cases[] = {
        {"abc\n", 4, {{Line::Whole, 4}, {Line::End, 0}}},
        {"abc\n", 3, {{Line::TooLong, 0}}},
        {"abc", 3, {{Line::Whole, 3}, {Line::End, 0}}},
        {"abcd", 3, {{Line::TooLong, 0}}},
        {"ab\ncd\n", 3, {{Line::Whole, 3}, {Line::Whole, 3}, {Line::End, 0}}},
        {big + "\n", big.size() + 1, {{Line::Whole, big.size() + 1}, {Line::End, 0}}},
        {big + "\n", big.size(), {{Line::TooLong, 0}}},
        {big, big.size() - 1, {{Line::TooLong, 0}}},
    };
    for (const Case& c : cases) {
        write_file(dir.file("k"), c.bytes);
        const quembrel::blob::UniqueFd fd(::open(dir.file("k").c_str(), O_RDONLY));
        LineReader reader(fd.get());
        std::string line;
        for (const auto& [want, length] : c.lines) {
            quembrel::Result<Line> got = reader.read_line(line, c.limit);
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, want) << c.bytes.size() << " bytes, limit " << c.limit;
            if (want != Line::TooLong) {
                EXPECT_EQ(line.size(), length);
            }
            // Even a TooLong read must not have stored more than the limit in `line`.
            EXPECT_LE(line.size(), c.limit);
        }
    }
}

TEST(CliKeys, AKeyPastTheBoundFailsAtItsLine) {
    TempDir dir;
    const std::string path = dir.file("k");
    LineReader no_stdin(-1);
    // A key of the bound itself is taken, with or without its "\r".
    write_file(path, "abc\nab\r\nabc\r\n\n");
    // A bound of 3 applies to the key after its line ending is removed. So "abc\r\n" fits, while
    // "abc\r\r\n" leaves the 4-byte key "abc\r".
    Done<Keys> fits = read_keys(path, no_stdin, 3);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits.value().keys, words({"abc", "ab", "abc"}));

    // The build's own error, which a Source can be given to report instead of the keys file's line
    // message.
    const Fail own = Fail::from(quembrel::IndexError::format("string-index: a key longer than the run budget"));
    for (const std::string bytes : {"a\n\nabcd\nb\n", "a\n\nabc\r\r\n", "a\n\nabcd"}) {
        write_file(path, bytes);
        Done<Keys> read = read_keys(path, no_stdin, 3);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.fail(), Fail::work(path + ":3: a key longer than 3 bytes"));
        // The replaying source parks the same, or the build's own failure;
        // the keys before the line are yielded, none after it.
        for (const auto& [too_long, want] : {std::pair{std::optional<Fail>(), read.fail()}, std::pair{std::optional(own), own}}) {
            Source source(path, too_long, 3);
            quembrel::StringStream s = source.keys();
            std::vector<std::string> got;
            while (auto k = s()) got.emplace_back(*k);
            EXPECT_EQ(got, words({"a"}));
            EXPECT_EQ(source.take_failure(), want);
        }
    }
}

// Keys read once are the same keys whether they stay in memory or pass the
// spill mark before, amid or after them: a spill replays exactly what was
// read (a key ending in "\r" included), the empty lines are counted by the
// reading, and the spill file is gone with its owner.
TEST(CliKeys, ReadOnceSpillsTheSameKeys) {
    TempDir dir;
    // The keys keep their odd "\r" endings: "a\r\r\n" gives "a\r", and the unterminated "d\r"
    // stays whole.
    const std::string input = "a\r\r\n\nb\nc\r\n\n\n\nd\r";  // 15 bytes, four empty lines
    const std::vector<std::string> keys = words({"a\r", "b", "c", "d\r"});
    struct Case {
        std::optional<std::uint64_t> at;
        bool spilled;
    };
    // No mark, or a mark of 16 past the 15 input bytes, keeps the keys in memory. Marks of 0, 5,
    // 14 and 15 spill, so a mark equal to the input's size still spills.
    const Case cases[] = {{std::nullopt, false}, {16, false}, {0, true}, {5, true}, {15, true}, {14, true}};
    write_file(dir.file("k"), input);
    for (const Case& c : cases) {
        std::optional<Spill> spill;
        if (c.at) spill = Spill{*c.at, dir.file("out"), "out"};
        LineReader no_stdin(-1);
        std::string spill_path;
        {
            Done<ReadOnce> read = read_once(dir.file("k"), no_stdin, spill);
            ASSERT_TRUE(read.ok()) << read.fail().message;
            ReadOnce& got = read.value();
            EXPECT_EQ(got.held.empty_lines, 4u);
            // The empty lines are counted by the reading in every case, spilled or not.
            ASSERT_EQ(got.spilled.has_value(), c.spilled) << c.at.value_or(99);
            if (!c.spilled) {
                EXPECT_EQ(got.held.keys, keys);
                // Nothing was spilled, so `spill_path` stays empty and the exists check after the
                // block is false.
                continue;
            }
            EXPECT_TRUE(got.held.keys.empty());
            spill_path = got.spilled->path();
            // The spill file is made in the out file's directory, beside the target.
            EXPECT_EQ(std::filesystem::path(spill_path).parent_path(), dir.path());
            Source source(spill_path);
            std::vector<std::string> replayed;
            quembrel::StringStream stream = source.keys();
            while (auto k = stream()) replayed.emplace_back(*k);
            EXPECT_EQ(replayed, keys) << *c.at;
            // The spill holds only the keys, so replaying it finds no empty lines.
            EXPECT_EQ(source.empty_lines(), 0u);
        }
        // Once the ReadOnce is destroyed at the end of the block, its spill file must be gone.
        EXPECT_FALSE(std::filesystem::exists(spill_path)) << spill_path;
    }
    // A failure past the mark names the keys path and its line, and leaves no spill.
    write_file(dir.file("k"), "a\nb\n\xff\n");
    LineReader no_stdin(-1);
    Done<ReadOnce> bad = read_once(dir.file("k"), no_stdin, Spill{0, dir.file("out"), "out"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.fail(), Fail::work(dir.file("k") + ":3: stream did not contain valid UTF-8"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // A spill that cannot be made names what it was to be beside, as told.
    Done<ReadOnce> nowhere = read_once(dir.file("k"), no_stdin, Spill{0, dir.file("no/out"), "no/out"});
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.fail(), Fail::work("no/out: No such file or directory (os error 2)"));
}

// A file literally named "-" exists in the directory, yet a bare "-" reads stdin. Reaching that
// file needs its full path.
TEST(CliKeys, StandardInputOnlyForADash) {
    TempDir dir;
    write_file(dir.file("-"), "file\n");
    const Ran from_stdin = run_cli(words({"build", "-", dir.file("o").c_str(), "--index", "perfect"}), "x\ny\n\n");
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
    // The stdin input "x\ny\n\n" has one empty line, reported under the name "-".
    EXPECT_TRUE(from_stdin.err.starts_with("-: 1 empty lines skipped\nwrote ")) << from_stdin.err;
    const Ran from_file = run_cli(words({"build", dir.file("-").c_str(), dir.file("o").c_str(), "--index", "perfect"}));
    EXPECT_EQ(from_file.status, 0);
    EXPECT_NE(from_file.err.find(" over 1 keys,"), std::string::npos) << from_file.err;
}

TEST(CliBuild, PartPathAndStreamDecision) {
    // A part path is the target plus ".part." and the number. A trailing slash is dropped, "d/.."
    // gains "/.part.7", and an invalid name byte becomes U+FFFD as EF BF BD.
    EXPECT_EQ(part_path("out.idx", 7), "out.idx.part.7");
    EXPECT_EQ(part_path("d/out.idx", 7), "d/out.idx.part.7");
    EXPECT_EQ(part_path("/d/out.idx/", 7), "/d/out.idx.part.7");
    EXPECT_EQ(part_path("d/..", 7), "d/../.part.7");
    EXPECT_EQ(part_path("d/\xff", 7), "d/\xEF\xBF\xBD.part.7");

    TempDir dir;
    write_file(dir.file("k"), std::string(1000, 'k'));
    write_file(dir.file("e"), "");
    // Only a regular file whose size is at least the threshold streams: 1000 bytes against 1000
    // streams, against 1001 it does not, and an empty file at 0 does. "-", a directory, a missing
    // path and a FIFO never stream.
    EXPECT_TRUE(streams(dir.file("k"), 1000));
    EXPECT_FALSE(streams(dir.file("k"), 1001));
    EXPECT_TRUE(streams(dir.file("e"), 0));
    EXPECT_FALSE(streams("-", 0));
    EXPECT_FALSE(streams(dir.path().string(), 0));
    EXPECT_FALSE(streams(dir.file("missing"), 0));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(streams(dir.file("fifo"), 0));
}

// A streamed build whose third line is not UTF-8 fails naming it, leaves the
// old out file and no part, runs or temporary file behind, for every kind.
TEST(CliBuild, StreamedFailureLeavesNothing) {
    TempDir dir;
    write_file(dir.file("k"), "a\nb\n\xff\nc\n");
    for (const char* kind : {"dict", "string", "compact", "closed", "perfect"}) {
        write_file(dir.file("out"), "old");
        const Ran r = run_cli(words({"build", dir.file("k").c_str(), dir.file("out").c_str(), "--index", kind,
                                     "--stream", "always"}));
        EXPECT_EQ(r.status, 1) << kind;
        EXPECT_EQ(r.err, "quembrel: " + dir.file("k") + ":3: stream did not contain valid UTF-8\n") << kind;
        EXPECT_EQ(read_file(dir.file("out")), "old");
        std::size_t entries = 0;
        // After each failed build, only the keys file and the untouched old out file may be left.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists();
        EXPECT_EQ(entries, 2u) << kind;  // the keys and the out file
    }
}

TEST(CliBuild, PartFileIsCreatedExclusively) {
    TempDir dir;
    write_file(dir.file("k"), "a\n");
    // `run` executes in this process, so the part name it chooses uses this same process id.
    const std::string part = part_path(dir.file("out"), static_cast<long>(::getpid()));
    write_file(part, "someone else's");
    const Ran r = run_cli(words({"build", dir.file("k").c_str(), dir.file("out").c_str(), "--index", "string",
                                 "--stream", "always"}));
    EXPECT_EQ(r.status, 1);
    // The failure names the target, not the part file standing in for it.
    EXPECT_EQ(r.err, "quembrel: " + dir.file("out") + ": File exists (os error 17)\n");
    // The existing part is refused with EEXIST rather than overwritten, and no out file is
    // created.
    EXPECT_EQ(read_file(part), "someone else's");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

// An overlay over a transducer dumps its live keys in overlay id order: retired
// base ids leave no line, a retired key added again takes its old place, and
// the additions follow. Failures name the path and the overlay id, after the
// keys before them.
TEST(CliDump, OverlayOverAStringIndex) {
    using quembrel::StringIndex;
    using StringOverlay = quembrel::overlay::Overlay<StringIndex>;
    TempDir dir;
    auto overlay_over = [](std::vector<std::string> base) {
        return StringOverlay(std::make_shared<const StringIndex>(StringIndex::build(std::move(base)).value()));
    };
    // Base ids are 0 to 4 for "a" to "e". After a, c and d are removed, "zz" gets the next new id
    // 5, "d" gets its old 3 back, and "0-added" gets 6. Dumping in id order therefore gives b, d,
    // e, zz, 0-added.
    StringOverlay o = overlay_over({"a", "b", "c", "d", "e"});
    for (const char* gone : {"a", "c", "d"}) ASSERT_TRUE(o.remove(gone));
    ASSERT_EQ(o.add("zz").value(), 5u);
    ASSERT_EQ(o.add("d").value(), 3u);
    ASSERT_EQ(o.add("0-added").value(), 6u);
    ASSERT_TRUE(o.save(dir.file("o")).ok());
    Ran r = run_cli(words({"dump", dir.file("o").c_str()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "b\nd\ne\nzz\n0-added\n");
    EXPECT_EQ(r.err, "");

    // Key id 7 holds "\r". The dump writes all the earlier keys, then fails on id 7 with status 1.
    ASSERT_EQ(o.add("x\ry").value(), 7u);
    ASSERT_TRUE(o.save(dir.file("o")).ok());
    r = run_cli(words({"dump", dir.file("o").c_str()}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "b\nd\ne\nzz\n0-added\n");
    EXPECT_EQ(r.err, "quembrel: id 7 holds a line break, which one key per line cannot carry\n");

    // Transducer keys are bytes; a base holding one that is not UTF-8 is
    // refused by the base's checked load, as a plain StringIndex dump is,
    // before anything is written.
    StringOverlay raw = overlay_over({"a", "b\xff", "c"});
    ASSERT_TRUE(raw.remove("a"));
    ASSERT_TRUE(raw.save(dir.file("raw")).ok());
    ASSERT_TRUE(raw.base().save(dir.file("raw-base")).ok());
    for (const char* blob : {"raw", "raw-base"}) {
        r = run_cli(words({"dump", dir.file(blob).c_str()}));
        EXPECT_EQ(r.status, 1) << blob;
        EXPECT_EQ(r.out, "") << blob;
        EXPECT_EQ(r.err, "quembrel: format error: fst key is not UTF-8\n") << blob;
    }

    // An overlay over an empty base dumps nothing and succeeds.
    StringOverlay empty = overlay_over({});
    ASSERT_TRUE(empty.save(dir.file("empty")).ok());
    EXPECT_EQ(run_cli(words({"dump", dir.file("empty").c_str()})).status, 0);
    EXPECT_EQ(run_cli(words({"dump", dir.file("empty").c_str()})).out, "");
}

// A HashedDictIndex dumps the dictionary it carries, the same text as that
// dictionary's own dump.
TEST(CliDump, HashedDictIndexWalksItsDictionary) {
    using quembrel::DictIndex;
    using quembrel::HashedDictIndex;
    TempDir dir;
    // The keys are already in byte order, with the UTF-8 key last since 0xC3 sorts after 'z'. So
    // the expected text follows this list. An empty set is checked as well.
    const std::vector<std::string> keys = {"apple", "apricot", "b", "banana", "zz", "\xc3\xa9t\xc3\xa9"};
    for (const auto& set : {keys, std::vector<std::string>{}}) {
        auto dict = std::make_shared<const DictIndex>(DictIndex::build_with_block(set, 32).value());
        ASSERT_TRUE(dict->save(dir.file("d")).ok());
        // Wraps the same shared dictionary, so both blobs must dump identical text.
        ASSERT_TRUE(HashedDictIndex::from_shared_dict(dict, 8).value().save(dir.file("h")).ok());
        std::string text;
        for (const auto& k : set) text += k + "\n";
        for (const char* blob : {"d", "h"}) {
            const Ran r = run_cli(words({"dump", dir.file(blob).c_str()}));
            EXPECT_EQ(r.status, 0) << blob << r.err;
            EXPECT_EQ(r.out, text) << blob;
        }
    }
}

// The line-break check looks at every byte of a key, wherever it lies in the
// eight-byte words it reads, and lets the other control bytes through; the
// output is the same text across block boundaries and for a key longer than
// a block.
TEST(CliDump, LineBreaksAtEveryPositionAndLongOutput) {
    using quembrel::StringIndex;
    TempDir dir;
    // A "\n" or "\r" is placed at each of the 19 positions of a key spanning three 8-byte words.
    // "\t" sorts before both breaks and before 'q', so it is id 0 and the bad key is id 1. The
    // dump prints "\t" and then stops.
    for (std::size_t at = 0; at < 19; ++at) {
        for (const char brk : {'\n', '\r'}) {
            std::string bad(19, 'q');
            bad[at] = brk;
            ASSERT_TRUE(StringIndex::build({"\t", bad, "z"}).value().save(dir.file("s")).ok());
            const Ran r = run_cli(words({"dump", dir.file("s").c_str()}));
            EXPECT_EQ(r.status, 1) << at;
            EXPECT_EQ(r.out, "\t\n") << at;
            EXPECT_EQ(r.err, "quembrel: id 1 holds a line break, which one key per line cannot carry\n") << at;
        }
    }
    std::vector<std::string> keys;
    // Every other control byte from 1 to 31 is placed at each position. The code number is
    // appended so every key is distinct.
    for (int c = 1; c < 0x20; ++c) {
        if (c == '\n' || c == '\r') continue;
        for (std::size_t at = 0; at < 19; ++at) {
            std::string k(19, static_cast<char>('a' + at % 7));
            k[at] = static_cast<char>(c);
            keys.push_back(k + std::to_string(c));
        }
    }
    // 40000 more keys and one key of 700000 bytes carry the output across many blocks. Sorting and
    // removing duplicates makes the build's id order match `text`.
    for (int i = 0; i < 40000; ++i) keys.push_back(std::string("k").append(std::to_string(i * 7919)));
    keys.push_back(std::string("long").append(700000, 'x'));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    ASSERT_TRUE(StringIndex::build(keys).value().save(dir.file("s")).ok());
    std::string text;
    for (const auto& k : keys) text += k + "\n";
    const Ran r = run_cli(words({"dump", dir.file("s").c_str()}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Sizes are compared first, then a plain == is used, so a mismatch is reported as a boolean
    // and not as the whole text.
    EXPECT_EQ(r.out.size(), text.size());
    EXPECT_TRUE(r.out == text);
}
