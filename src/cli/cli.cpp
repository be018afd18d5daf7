// The command's entry: help, version, the choice of subcommand, the parser
// and its value grammars, and the standard streams.
#include "cli/cli.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "cli/signal_watch.hpp"
#include "storage/retry.hpp"
#include "storage/stop.hpp"
#include "storage/threads.hpp"
#include "storage/work_dir.hpp"

namespace quembrel::cli {

const std::string_view USAGE = "quembrel " QUEMBREL_VERSION R"USAGE( — price, build and inspect string↔id indexes

usage:
  quembrel plan    <keys-file> [--objective NAME] [needs]
  quembrel build   <keys-file> <out-blob> [--index NAME] [--block SPEC] [--stream MODE]
                   [--objective NAME] [needs]
  quembrel inspect <blob> [--sections]
  quembrel dump    <blob>

  plan     what every index that answers the needs would weigh, cheapest first
  build    build one index and save it; `--index auto` asks plan and builds the winner
  inspect  what a blob already on disk is, from its header alone; `--sections` reads a
           DictIndex whole and prints where its bytes went
  dump     the keys a blob holds, one per line, in id order — `dump | build` is the
           migration path off a format a later version stops reading. A key holding a
           line break stops it with status 1: run the pipe under `set -o pipefail`

needs — what the index must be able to do. They narrow what `plan` ranks and what
`--index auto` may pick; with none of them the only question asked is `id(key)`:
  --reverse    key(id) as well as id(key)
  --ordered    ids in lexicographic order, and in-order iteration
  --prefix     prefix and range queries (an ordered index)
  --fuzzy      Levenshtein and subsequence queries
  --exact      a non-member must be answered as one, barring the probabilistic indexes

`plan` and `--index auto` assume an **open** vocabulary and so imply `--exact`: left to itself
the ranking is won by the index that answers a stranger with some member's id, and nothing in
the blob would later say so. Pass `--closed-vocabulary` when every key you will ask about is in
the file, and the two probabilistic indexes are ranked with the rest — `ClosedHashIndex` at
0.24 bytes a key, `CompactHashIndex` at 1.24. Naming an index with `--index` builds it whatever
the needs say.

options (`--name value` or `--name=value`):
  --objective N  what the ladder ranks by: memory (default, the smallest blob), latency
                 (the fastest id(key), modelled), balanced (nearest to both), or a
                 workload of op=weight pairs between commas, as in hits=9,misses=1 —
                 ops hits, misses, reverse, prefix, common_prefix, longest_prefix, and
                 batch=N for the keys an ids_of call holds. An op adds the need it asks
                 for. Its nanoseconds are a model of the machine the latency model was
                 measured on, never a measurement of this one
  --index NAME   auto (default), dict, string, compact, closed, perfect
  --block SPEC   keys per DictIndex block, with `--index dict`: 1..=1024, or one of
                 fast / balanced / compact (32 / 256 / 1024)
  --stream MODE  when to build straight to the blob instead of holding the corpus:
                 auto (default), always, never, or the keys-file size past which to do
                 it (1000, 512M, 4G). `auto` streams once a build in memory would need
                 more than half the memory the machine says is available. With
                 `--index auto` it decides how the plan's winner is built; the plan
                 itself reads the keys in bounded memory
  --sections     with `inspect`, on a DictIndex: the blob's byte split
  -h, --help     this text
  -V, --version  the version

A keys file is one key per line, UTF-8, in any order; `-` reads standard input, and no `--`
ends the options, so a file whose name begins with `-` is given as `./-name`. Duplicates
are removed by the builders. An empty line is skipped and the count is reported on stderr,
since a file that ends in a newline is the common case and an empty key is not. Invalid UTF-8
is an error naming the line rather than a replacement character, since an index built from
lossy bytes would hold keys the file does not.
)USAGE";

const std::string_view IMPLIED_EXACT_NOTE =
    "excluded: needs exact \u2014 CompactHashIndex (a bounded false-positive rate) and ClosedHashIndex (a stranger "
    "gets some member's id). Pass --closed-vocabulary if every key you will ask about is in this file, and they are "
    "ranked with the rest.\n";

Fail io_fail(const IndexError& e) { return e.is_io() ? io_fail(e.io_error()) : Fail::from(e); }

std::string_view kind_name(std::uint8_t kind) {
    switch (kind) {
        case KIND_COMPACT: return "CompactHashIndex";
        case KIND_CLOSED: return "ClosedHashIndex";
        case KIND_PERFECT: return "PerfectHashIndex";
        case KIND_STRING: return "StringIndex";
        case KIND_DICT: return "DictIndex";
        default: internal_failure("an index kind the command line does not build");
    }
}

std::uint64_t Cmd::needs_word() const noexcept {
    const std::uint8_t bytes[8] = {reverse, ordered, prefix, fuzzy, exact, sections, exact_implied, index};
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | bytes[i];
    return w;
}

// ---- value grammars ---------------------------------------------------------------

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {

// Built by appends: g++ 12 misreads the inlined "`" + std::string as an overlapping copy.
std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '`';
    out += s;
    out += '`';
    return out;
}

}  // namespace

Done<std::uint8_t> parse_index(std::string_view v) {
    static constexpr std::pair<std::string_view, std::uint8_t> NAMES[] = {
        {"auto", INDEX_AUTO}, {"dict", KIND_DICT},     {"string", KIND_STRING},
        {"compact", KIND_COMPACT}, {"closed", KIND_CLOSED}, {"perfect", KIND_PERFECT},
    };
    for (const auto& [name, code] : NAMES) {
        if (v == name) return code;
    }
    return Fail::command_line("--index: no such index " + quoted(v));
}

Done<std::uint64_t> parse_block(std::string_view v) {
    if (v == "fast") return std::uint64_t{32};
    if (v == "balanced") return std::uint64_t{256};
    if (v == "compact") return std::uint64_t{1024};
    const auto n = parse_unsigned(v);
    if (!n) return Fail::command_line("--block: " + quoted(v) + " is neither a number nor one of fast / balanced / compact");
    if (*n < 1 || *n > 1024) return Fail::command_line("--block: " + std::to_string(*n) + " is outside 1..=1024");
    return *n;
}

Done<StreamMode> parse_stream(std::string_view v) {
    if (v == "auto") return StreamMode{StreamMode::Kind::Auto, 0};
    if (v == "always") return StreamMode{StreamMode::Kind::Always, 0};
    if (v == "never") return StreamMode{StreamMode::Kind::Never, 0};
    std::uint64_t unit = 1;
    std::string_view digits = v;
    if (!v.empty()) {
        switch (v.back()) {
            case 'K': case 'k': unit = 1024; break;
            case 'M': case 'm': unit = 1048576; break;
            case 'G': case 'g': unit = 1073741824; break;
            default: break;
        }
        if (unit != 1) digits.remove_suffix(1);
    }
    const auto n = parse_unsigned(digits);
    if (!n || *n > UINT64_MAX / unit) {
        return Fail::command_line("--stream: " + quoted(v) +
                                  " is neither a size (1000, 512M, 4G) nor one of auto / always / never");
    }
    return StreamMode{StreamMode::Kind::Size, *n * unit};
}

Done<ObjectiveArg> parse_objective(std::string_view v) {
    if (v == "memory") return ObjectiveArg{ObjectiveArg::Name::Memory};
    if (v == "latency") return ObjectiveArg{ObjectiveArg::Name::Latency};
    if (v == "balanced") return ObjectiveArg{ObjectiveArg::Name::Balanced};
    if (v.find('=') == std::string_view::npos) {
        return Fail::command_line("--objective: " + quoted(v) +
                                  " is not one of memory / latency / balanced, or a workload such as hits=9,misses=1");
    }
    static constexpr std::string_view OPS[] = {"hits", "misses", "reverse", "prefix", "common_prefix", "longest_prefix"};
    ObjectiveArg out{ObjectiveArg::Name::Workload};
    for (std::size_t start = 0;;) {
        const std::size_t comma = v.find(',', start);
        const std::string_view piece = v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
        const auto bad = [&] {
            return Fail::command_line("--objective: " + quoted(piece) +
                                      " is not op=weight, with op one of hits / misses / reverse / prefix / "
                                      "common_prefix / longest_prefix / batch");
        };
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) return bad();
        const std::string_view op = piece.substr(0, eq);
        const auto weight = parse_unsigned(piece.substr(eq + 1));
        if (!weight) return bad();
        bool known = false;
        if (op == "batch") {
            if (*weight > UINT32_MAX) return bad();
            out.batch = static_cast<std::uint32_t>(*weight);
            known = true;
        }
        for (std::size_t i = 0; i < std::size(OPS) && !known; ++i) {
            if (op == OPS[i]) {
                out.weights[i] = *weight;
                known = true;
            }
        }
        if (!known) return bad();
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// ---- the parser -------------------------------------------------------------------

Done<std::string> value(std::span<const std::string> args, std::size_t& at, std::string_view option,
                        const std::optional<std::string>& inline_value) {
    if (inline_value) return *inline_value;
    if (at + 1 >= args.size()) return Fail::command_line(std::string(option) + " needs a value");
    ++at;
    return args[at];
}

namespace {

struct SubInfo {
    std::string_view usage;
    std::size_t positionals;
    bool needs;       // the five needs, --closed-vocabulary, --objective
    bool build;       // --index, --block, --stream
    bool sections;    // --sections
};

SubInfo info_of(Sub sub) {
    switch (sub) {
        case Sub::Plan: return {"plan <keys-file> [needs]", 1, true, false, false};
        case Sub::Build: return {"build <keys-file> <out-blob> [options]", 2, true, true, false};
        case Sub::Inspect: return {"inspect <blob> [--sections]", 1, false, false, true};
        case Sub::Dump: return {"dump <blob>", 1, false, false, false};
    }
    internal_failure("a subcommand without a description");
}

}  // namespace

Done<Cmd> parse(std::span<const std::string> args, Sub sub) {
    const SubInfo info = info_of(sub);
    Cmd cmd;
    bool closed_vocabulary = false;
    for (std::size_t at = 0; at < args.size(); ++at) {
        const std::string& arg = args[at];
        std::string_view name = arg;
        std::optional<std::string> inline_value;
        if (arg.starts_with("--")) {
            const std::size_t eq = arg.find('=', 2);
            if (eq != std::string::npos) {
                name = std::string_view(arg).substr(0, eq);
                inline_value = arg.substr(eq + 1);
            }
        }
        bool* flag = nullptr;
        if (info.needs) {
            if (name == "--reverse") flag = &cmd.reverse;
            else if (name == "--ordered") flag = &cmd.ordered;
            else if (name == "--prefix") flag = &cmd.prefix;
            else if (name == "--fuzzy") flag = &cmd.fuzzy;
            else if (name == "--exact") flag = &cmd.exact;
            else if (name == "--closed-vocabulary") flag = &closed_vocabulary;
        }
        if (info.sections && name == "--sections") flag = &cmd.sections;
        if (flag != nullptr) {
            *flag = true;
            continue;
        }
        const bool objective = info.needs && name == "--objective";
        const bool index = info.build && name == "--index";
        const bool block = info.build && name == "--block";
        const bool stream = info.build && name == "--stream";
        if (objective || index || block || stream) {
            Done<std::string> v = value(args, at, name, inline_value);
            if (!v.ok()) return std::move(v.fail());
            if (objective) {
                Done<ObjectiveArg> o = parse_objective(v.value());
                if (!o.ok()) return std::move(o.fail());
                cmd.objective = o.value();
            } else if (index) {
                Done<std::uint8_t> i = parse_index(v.value());
                if (!i.ok()) return std::move(i.fail());
                cmd.index = i.value();
            } else if (block) {
                Done<std::uint64_t> b = parse_block(v.value());
                if (!b.ok()) return std::move(b.fail());
                cmd.block = b.value();
            } else {
                Done<StreamMode> s = parse_stream(v.value());
                if (!s.ok()) return std::move(s.fail());
                cmd.stream = s.value();
            }
            continue;
        }
        if (arg.size() > 1 && arg.front() == '-') return Fail::command_line("no such option " + quoted(name));
        cmd.positional.push_back(arg);
    }
    if (cmd.positional.size() != info.positionals) {
        return Fail::command_line("expected `quembrel " + std::string(info.usage) + "`");
    }
    if ((sub == Sub::Plan || sub == Sub::Build) && !cmd.exact && !closed_vocabulary) {
        cmd.exact = true;
        cmd.exact_implied = true;
    }
    return cmd;
}

// ---- streams ----------------------------------------------------------------------

Outcome Out::write(std::string_view bytes) { return write_all(bytes, false); }

Outcome Out::write_through(std::string_view bytes) { return write_all(bytes, true); }

Outcome Out::write_all(std::string_view bytes, bool even_when_stopped) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = retry_interrupted([&] { return ::write(fd_, p, left); });
        if (n < 0 && errno == EINTR && even_when_stopped) continue;
        if (n < 0) {
            if (errno == EBADF && closed_ok_) return std::nullopt;
            if (errno == EPIPE) return reader_gone_quiet_ ? Fail::reader_gone() : io_fail(IoError::from_errno(EPIPE));
            return failed(IoError::from_errno(errno));
        }
        if (n == 0) return failed(IoError::from_kind(IoError::Kind::WriteZero));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

Fail Out::failed(const IoError& e) const {
    if (name_.empty()) return io_fail(e);
    return Fail::work(std::string(name_) + ": " + e.text());
}

Outcome note_implied_exact(bool exact_implied, bool reverse, bool ordered, bool prefix, bool fuzzy, Out& err) {
    if (!exact_implied || reverse || ordered || prefix || fuzzy) return std::nullopt;
    return err.write(IMPLIED_EXACT_NOTE);
}

// ---- the entry ----------------------------------------------------------------------

namespace {

// The process's standard streams, all three held for one whole command and
// handed over in the order the commands asked for them: each draws a ticket
// and waits, without spinning, until its number is called. Not a bare
// std::mutex: a thread that gives it back takes it again before any waiter
// wakes, so a thread that loops commands would starve the others; a waiter
// must feel its own command's stop; and a child forked while some thread
// held the streams, or waited for them, must find them free.
class StreamQueue {
public:
    // True once the streams are the calling thread's; false, its ticket given
    // up, if its command was stopped while it waited.
    bool take() {
        const bool watched = stop::Token().watched();
        std::unique_lock lock(mutex_);
        // Room to give the ticket up, made before it is drawn: a waiter
        // that leaves never fails to, and never leaves the queue stuck.
        given_up_.reserve(next_ - serving_);
        const std::uint64_t ticket = next_++;
        while (serving_ != ticket) {
            if (stop::stopped()) {
                // Never the one served (checked under the lock): the queue
                // skips the ticket when its turn comes.
                given_up_.push_back(ticket);
                return false;
            }
            // A stop wakes no one: the watched command's waiter looks for it
            // this often (the signal watch's pokes cannot cut a condition
            // wait short); any other command is never stopped.
            if (watched) {
                (void)turn_.wait_for(lock, LOOK_FOR_A_STOP_EVERY);
            } else {
                turn_.wait(lock);
            }
        }
        return true;
    }

    void give_back() {
        const std::lock_guard lock(mutex_);
        do ++serving_;
        while (std::erase(given_up_, serving_) != 0);
        turn_.notify_all();
    }

private:
    static constexpr std::chrono::milliseconds LOOK_FOR_A_STOP_EVERY{10};

    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // the ticket the next command draws
    std::uint64_t serving_ = 0;  // the ticket that holds the streams, or is next to
    std::vector<std::uint64_t> given_up_;  // tickets of stopped waiters, all above serving_
};

// Made afresh in a forked child, the parent's left as it was: the thread
// that held it or a mutex caught mid-use there has no counterpart in the
// child to give it back.
StreamQueue* the_streams = nullptr;

}  // namespace

void free_streams_in_child() {
    if (the_streams != nullptr) the_streams = new StreamQueue;
}

namespace {

// Every stream, for the life of this object, unless the calling thread's
// command is stopped while it waits.
class HeldStreams {
public:
    HeldStreams() : held_(streams().take()) {}
    HeldStreams(const HeldStreams&) = delete;
    HeldStreams& operator=(const HeldStreams&) = delete;
    ~HeldStreams() {
        if (held_) streams().give_back();
    }
    bool all() const noexcept { return held_; }

private:
    static StreamQueue& streams() {
        static std::once_flag made;
        std::call_once(made, [] {
            handle_forks();
            the_streams = new StreamQueue;
        });
        return *the_streams;
    }

    bool held_;
};

Outcome dispatch(std::span<const std::string> args, Streams s) {
    if (args.empty()) return Fail::command_line("no subcommand");
    const bool help = args[0] == "help" || std::any_of(args.begin(), args.end(), [](const std::string& a) {
                          return a == "-h" || a == "--help";
                      });
    if (help) return s.out.write(USAGE);
    if (args[0] == "-V" || args[0] == "--version") return s.out.write(VERSION_TEXT);
    static constexpr std::pair<std::string_view, Sub> SUBS[] = {
        {"plan", Sub::Plan}, {"build", Sub::Build}, {"inspect", Sub::Inspect}, {"dump", Sub::Dump}};
    for (const auto& [word, sub] : SUBS) {
        if (args[0] != word) continue;
        Done<Cmd> parsed = parse(args.subspan(1), sub);
        if (!parsed.ok()) return std::move(parsed.fail());
        const Cmd& cmd = parsed.value();
        switch (sub) {
            case Sub::Plan: return cmd_plan(cmd, s);
            case Sub::Build: return cmd_build(cmd, s);
            case Sub::Inspect: return cmd_inspect(cmd, s.out);
            case Sub::Dump: return cmd_dump(cmd.positional[0], s.out);
        }
    }
    return Fail::command_line("no such subcommand " + quoted(args[0]));
}

// The command stopped softly says so on its way out; a hard stop ends the
// process in a moment, and the failure it caused (its scratch removed under
// it) is no news.
int report_stop(const stop::Stopped& stopped, Out& err) {
    if (!stopped.hard) (void)err.write_through("quembrel: stopped by " + signal_name(stopped.signal) + "\n");
    return 1;
}

// Running out of memory, address space or threads, called inside a catch:
// the command cannot go on, which is the machine's limit and no fault of the
// program's, so it fails the work. Any other exception: none.
std::optional<Fail> exhausted() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return Fail::work("out of memory");
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::resource_unavailable_try_again && e.code() != std::errc::not_enough_memory) {
            return std::nullopt;
        }
        try {
            return Fail::work("cannot start a thread: " + e.code().message());
        } catch (const std::bad_alloc&) {
            return Fail::work("out of memory");
        }
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

int run(std::span<const std::string> args, int in_fd, int out_fd, int err_fd, Caller caller) {
    // A command that runs out of memory must be able to throw to report it.
    exceptions_ready();
    // The command's paths mean the directory it starts in, whatever another
    // thread makes of the working directory meanwhile.
    const work_dir::Fixed here;
    const HeldStreams held;
    if (!held.all()) {
        // Stopped while another command held the streams: this one never
        // began, and its line goes out past that command's hold.
        Out err(err_fd, true);
        return report_stop(*stop::stopped(), err);
    }
    Out out(out_fd, false, caller == Caller::Console, STANDARD_OUTPUT);
    Out err(err_fd, true);
    Outcome outcome;
    try {
        LineReader in(in_fd);
        outcome = dispatch(args, Streams{in, out, err});
    } catch (...) {
        // Unwound: every file the command made is removed by now.
        std::optional<Fail> fail = exhausted();
        if (!fail) throw;
        outcome = std::move(fail);
    }
    if (!outcome) {
        // The output is complete: a signal from here on changes nothing.
        stop::finish();
        return 0;
    }
    if (const std::optional<stop::Stopped> stopped = stop::stopped(); stopped && outcome->kind != Fail::Kind::CommandLine) {
        return report_stop(*stopped, err);
    }
    if (outcome->kind == Fail::Kind::ReaderGone) return READER_GONE_STATUS;
    if (outcome->kind == Fail::Kind::Work) {
        (void)err.write("quembrel: " + outcome->message + "\n");
        return 1;
    }
    (void)err.write("quembrel: " + outcome->message + "\n\n" + std::string(USAGE) + "\n");
    return 2;
}

}  // namespace quembrel::cli
