// The `quembrel` command: its parsed command line, its one error type and the
// standard streams every subcommand writes through.
//
// `run` is the whole command over three descriptors (the process's 0, 1 and 2
// from Python's `_cli`; pipes and files from tests): it chooses help,
// version or a subcommand, runs it, and turns its outcome into the exit
// status: 0 done, 1 the work failed ("quembrel: {}" on standard error), 2 the
// command line was wrong (the message, an empty line and the usage text). Run
// by the console, whose process is the command's, it ends with 141 and says
// nothing when its standard output's reader has gone, as SIGPIPE ends a
// filter (`quembrel dump big.idx | head`).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "storage/index_error.hpp"
#include "storage/line_reader.hpp"

namespace quembrel::cli {

// QUEMBREL_VERSION is a string literal from the project() line of CMakeLists.txt.
inline constexpr std::string_view VERSION_TEXT = "quembrel " QUEMBREL_VERSION "\n";
// The help text: printed by help and after every command-line error.
extern const std::string_view USAGE;

// Every failure of a command.
struct Fail {
    enum class Kind : std::uint8_t {
        CommandLine,  // exit status 2, followed by the usage text
        Work,         // exit status 1
        ReaderGone,   // exit status 141, nothing written: the console's output was closed
    };
    Kind kind = Kind::Work;
    std::string message;

    static Fail command_line(std::string message) { return {Kind::CommandLine, std::move(message)}; }
    static Fail work(std::string message) { return {Kind::Work, std::move(message)}; }
    static Fail reader_gone() { return {Kind::ReaderGone, {}}; }
    // An engine failure: its full text.
    static Fail from(const IndexError& e) { return work(e.text()); }
    bool operator==(const Fail&) const = default;
};

// An I/O failure of a command's own: the I/O error's text.
inline Fail io_fail(const IoError& e) { return Fail::work(e.text()); }
// The same for an IndexError known to carry one (else its full text).
Fail io_fail(const IndexError& e);

// Success, or the one failure that ended the work.
using Outcome = std::optional<Fail>;

// A value or the failure that stopped it.
template <class T>
class Done {
public:
    Done(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Done(Fail fail) : v_(std::in_place_index<1>, std::move(fail)) {}  // NOLINT
    bool ok() const noexcept { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    Fail& fail() { return std::get<1>(v_); }

private:
    std::variant<T, Fail> v_;
};

// What `--objective` asked for. A workload keeps its weights in the order of
// its ops: hits, misses, reverse, prefix, common_prefix, longest_prefix.
struct ObjectiveArg {
    enum class Name : std::uint8_t { Memory, Latency, Balanced, Workload };
    Name name = Name::Memory;
    std::array<std::uint64_t, 6> weights{};
    std::uint32_t batch = 0;
    bool operator==(const ObjectiveArg&) const = default;
};

// What `--stream` asked for.
struct StreamMode {
    enum class Kind : std::uint8_t { Auto, Always, Never, Size };
    Kind kind = Kind::Auto;
    std::uint64_t size = 0;
    bool operator==(const StreamMode&) const = default;
};

// The index kinds the command builds, by their planner codes.
inline constexpr std::uint8_t INDEX_AUTO = 255;
inline constexpr std::uint8_t KIND_COMPACT = 0, KIND_CLOSED = 1, KIND_PERFECT = 2, KIND_STRING = 3, KIND_DICT = 4;
// "CompactHashIndex" ... "DictIndex" for the codes 0 to 4.
std::string_view kind_name(std::uint8_t kind);

// One subcommand's parsed command line.
struct Cmd {
    std::optional<std::uint64_t> block;
    StreamMode stream;
    ObjectiveArg objective;
    std::vector<std::string> positional;
    // The five needs, then sections, exact implied and the index: the eight
    // bytes that `needs_word` hands the planner.
    bool reverse = false, ordered = false, prefix = false, fuzzy = false, exact = false;
    bool sections = false;
    bool exact_implied = false;
    std::uint8_t index = INDEX_AUTO;

    std::uint64_t needs_word() const noexcept;
};

// The subcommands and what each accepts.
enum class Sub : std::uint8_t { Plan, Build, Inspect, Dump };

// Parses the arguments after the subcommand word.
Done<Cmd> parse(std::span<const std::string> args, Sub sub);

// The option's value: the inline one when given (even empty), else the next
// argument whatever it looks like, which `at` then moves past.
Done<std::string> value(std::span<const std::string> args, std::size_t& at, std::string_view option,
                        const std::optional<std::string>& inline_value);

// An unsigned decimal: an optional "+", then ASCII digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s);

// The value grammars, each failing with its own command-line message.
Done<std::uint8_t> parse_index(std::string_view v);
Done<std::uint64_t> parse_block(std::string_view v);
Done<StreamMode> parse_stream(std::string_view v);
Done<ObjectiveArg> parse_objective(std::string_view v);

// ---- the standard streams -------------------------------------------------

// A writer straight to a descriptor, repeating interrupted and short writes.
// On standard error a descriptor that is not open counts as written; on
// standard output it is an error like any other, since keys or a report that
// vanish unseen must not end in success. A pipe whose reader has gone is
// Fail::reader_gone where the command is the process (the console's standard
// output): the reader asked for no more; inside a program it fails in the
// system's words. Any other failure is led by the stream's name when it has
// one, so that a full disk under a redirected output is not taken for the
// target's or the keys'.
class Out {
public:
    Out(int fd, bool closed_counts_as_written, bool reader_gone_ends_quietly = false,
        std::string_view name = {}) noexcept
        : fd_(fd), closed_ok_(closed_counts_as_written), reader_gone_quiet_(reader_gone_ends_quietly), name_(name) {}
    // A write the command's stop interrupts, as every wait of the command.
    Outcome write(std::string_view bytes);
    // A write past the command's end, which its stop no longer interrupts:
    // the line that says it stopped.
    Outcome write_through(std::string_view bytes);

private:
    Outcome write_all(std::string_view bytes, bool even_when_stopped);
    Fail failed(const IoError& e) const;

    int fd_;
    bool closed_ok_;
    bool reader_gone_quiet_;
    std::string_view name_;
};

// The name standard output's failures carry.
inline constexpr std::string_view STANDARD_OUTPUT = "standard output";

struct Streams {
    LineReader& in;
    Out& out;
    Out& err;
};

// The note that follows a plan when exact was implied and no need beyond it
// keeps the keyless indexes out of the ranking anyway.
extern const std::string_view IMPLIED_EXACT_NOTE;
Outcome note_implied_exact(bool exact_implied, bool reverse, bool ordered, bool prefix, bool fuzzy, Out& err);

// Who runs the command: a program that goes on after it (`_cli`), or the
// console script, whose process ends with it.
enum class Caller : bool { Program, Console };

// The status of a console command whose output's reader has gone: 128 + SIGPIPE.
inline constexpr int READER_GONE_STATUS = 141;

// The whole command; its exit status. Running out of memory, address space
// or threads fails its work ("quembrel: out of memory"), its files removed.
int run(std::span<const std::string> args, int in_fd, int out_fd, int err_fd, Caller caller = Caller::Program);

// ---- subcommands ---------------------------------------------------------------

Outcome cmd_plan(const Cmd& cmd, Streams streams);
Outcome cmd_build(const Cmd& cmd, Streams streams);
Outcome cmd_inspect(const Cmd& cmd, Out& out);
Outcome cmd_dump(const std::string& path, Out& out);

}  // namespace quembrel::cli
