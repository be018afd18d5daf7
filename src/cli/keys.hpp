// Keys files: one UTF-8 key per line, "-" for standard input. A line's "\n"
// and one "\r" just before it are not part of the key; a line empty after
// that is skipped and counted; anything else is a key, kept in file order
// with its repeats (the builders remove them). Invalid UTF-8 names its line.
//
// `read_keys` reads a whole file into memory. `Source` replays a file lazily,
// once per pass of a streamed build: its streams cannot fail, so a failure
// is parked in the source's slot and ends the stream, and the build command
// takes it out afterwards and lets it win over whatever the build returned.
//
// Only a regular file can be read again. Every other keys path (standard
// input, a pipe, a FIFO, a device, a socket) is read once by `read_once`,
// which holds the keys in memory while they are few and moves them to a
// spill file, whose passes then stand in for the user's, once they are not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "storage/blob.hpp"
#include "storage/extsort.hpp"
#include "storage/stop.hpp"
#include "storage/string_stream.hpp"

namespace quembrel::cli {

// The longest key a keys file may hold: the run budget of the streamed
// builds, so that every road takes the same files. A longer line fails as
// soon as it passes it, not once it is whole in memory.
// Tests shrink it.
inline constexpr std::uint64_t MAX_KEY_BYTES = extsort::DEFAULT_BUDGET;

// Removes the "\n" that ends a line and one "\r" before it; a "\r" that ends
// a file without a final "\n" stays part of the key.
void strip_line_break(std::string& line);

struct Keys {
    std::vector<std::string> keys;
    std::uint64_t empty_lines = 0;
};

// Every key of a keys file, or of `stdin_reader` when the path is "-". A
// line longer than max_key fails as "{path}:{line}: a key longer than
// {max_key} bytes".
Done<Keys> read_keys(const std::string& path, LineReader& stdin_reader, std::uint64_t max_key = MAX_KEY_BYTES);

// How a keys path is read: again and again from a regular file (also a path
// that cannot be examined, whose reader then reports it), or once.
enum class Reading : std::uint8_t { File, Once };
// A directory fails as "{path}: Is a directory (os error 21)", before any
// reading; "-" is standard input, read once.
Done<Reading> reading_of(const std::string& path);

// A file of keys read once, one key per line, beside the out path (or in the
// temporary directory when there is none): made exclusively, owner-only and
// marked, so that a stop removes it too; removed when this is destroyed.
class SpillFile {
public:
    // A new one beside `beside` ("<dir>/<name>.<pid>.<seq>.keys"), open for writing.
    static Result<SpillFile> create(std::string_view beside);
    SpillFile(SpillFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)), mark_(std::move(o.mark_)) {}
    SpillFile& operator=(SpillFile&&) = delete;
    ~SpillFile() { mark_.remove_file(); }

    const std::string& path() const noexcept { return path_; }
    // Open from its creation until the writing is done.
    blob::UniqueFd& fd() noexcept { return fd_; }

private:
    SpillFile(blob::UniqueFd fd, std::string path, stop::Mark mark)
        : fd_(std::move(fd)), path_(std::move(path)), mark_(std::move(mark)) {}
    blob::UniqueFd fd_;
    std::string path_;
    stop::Mark mark_;  // declared last: forgotten once the file is removed
};

// When keys read once go to a spill file: once `at` bytes of input (lines,
// breaks and empty lines alike) have been read (0: before the first), into a
// new file beside `beside`; a failure to make or write it names `shown`.
struct Spill {
    std::uint64_t at = 0;
    std::string beside;
    std::string shown;
};

struct ReadOnce {
    // Every key when nothing was spilled, else none; the empty lines of the
    // whole input either way.
    Keys held;
    // The keys once they passed the spill mark, every one of them, in order.
    std::optional<SpillFile> spilled;
};

// Reads the keys of `path` ("-": `stdin_reader`) exactly once, with the line
// rules and failures of read_keys; without a spill everything is held.
Done<ReadOnce> read_once(const std::string& path, LineReader& stdin_reader, const std::optional<Spill>& spill,
                         std::uint64_t max_key = MAX_KEY_BYTES);

class Source {
public:
    // A line longer than max_key parks `too_long` (a build's own failure for
    // a key past its run budget), else the failure read_keys gives.
    explicit Source(std::string path, std::optional<Fail> too_long = std::nullopt,
                    std::uint64_t max_key = MAX_KEY_BYTES)
        : path_(std::move(path)),
          slot_(std::make_shared<std::optional<Fail>>()),
          empty_lines_(std::make_shared<std::uint64_t>(0)),
          too_long_(std::move(too_long)),
          max_key_(max_key) {}

    // The name failures give the file (its own path by default): a spill
    // file's passes name the keys path the user gave.
    void show_as(std::string name) { shown_ = std::move(name); }
    // The keys path as messages show it.
    std::string shown() const;

    // A fresh pass from the file's first line: the empty-line count starts
    // again at 0; the slot keeps an earlier failure until a new one replaces it.
    StringStream keys() const;

    // Whether a failure is parked (for builds that ask when their keys end).
    SourceFailed failed() const {
        return [slot = slot_] { return slot->has_value(); };
    }
    std::optional<Fail> take_failure() { return std::exchange(*slot_, std::nullopt); }
    std::uint64_t empty_lines() const noexcept { return *empty_lines_; }

private:
    std::string path_;
    std::optional<std::string> shown_;
    std::shared_ptr<std::optional<Fail>> slot_;
    std::shared_ptr<std::uint64_t> empty_lines_;
    std::optional<Fail> too_long_;
    std::uint64_t max_key_;
};

// ---- the stream threshold of `--stream auto` ----
//
// A build streams when its in-memory road would take more than half of the
// memory the machine says is available: when its keys file is at least
// (available / 2) / the kind's peak per keys-file byte.

// The most an in-memory build of `kind` holds at once, per byte of its keys
// file; INDEX_AUTO: the largest of any kind, for keys whose kind is not
// chosen yet.
double peak_per_key_byte(std::uint8_t kind);

// The bytes the text of /proc/meminfo (none when it could not be read) gives
// as "MemAvailable:"; 1 GiB when it gives none.
std::uint64_t available_from_meminfo(const std::optional<std::string>& text);
// The same over the file itself.
std::uint64_t available_memory();
// The keys-file size from which a build of `kind` streams, given the memory available.
std::uint64_t auto_stream_threshold(std::uint64_t available, std::uint8_t kind);

// A path as messages show it: its bytes as UTF-8, ill-formed parts replaced.
std::string shown_path(std::string_view path);

// The Io error of a path holding a NUL byte, which the system would read as a
// shorter name; ok otherwise.
Status refuse_nul(const std::string& path);

// Opens a path read-only; the Io error names a path holding a NUL byte.
Result<int> open_read(const std::string& path);

}  // namespace quembrel::cli
