// Keys files: one UTF-8 key per line, "-" for standard input. A line's "\n"
// and one "\r" just before it are not part of the key; a line empty after
// that is skipped and counted; anything else is a key, kept in file order
// with its repeats (the builders remove them). Invalid UTF-8 names its line.
//
// `read_keys` reads a whole file into memory. `Source` replays a file lazily,
// once per pass of a streamed build: its streams cannot fail, so a failure
// is parked in the source's slot and ends the stream, and the build command
// takes it out afterwards and lets it win over whatever the build returned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "storage/extsort.hpp"
#include "storage/string_stream.hpp"

namespace quembrel::cli {

// The text of an I/O error on a line that is not UTF-8.
inline constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";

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
    std::shared_ptr<std::optional<Fail>> slot_;
    std::shared_ptr<std::uint64_t> empty_lines_;
    std::optional<Fail> too_long_;
    std::uint64_t max_key_;
};

// The stream threshold of `--stream auto` from the text of /proc/meminfo (none
// when it could not be read): a quarter of "MemAvailable:", else 1 GiB.
std::uint64_t threshold_from_meminfo(const std::optional<std::string>& text);
// The same over the file itself.
std::uint64_t auto_stream_threshold();

// A path as messages show it: its bytes as UTF-8, ill-formed parts replaced.
std::string shown_path(std::string_view path);

// The Io error of a path holding a NUL byte, which the system would read as a
// shorter name; ok otherwise.
Status refuse_nul(const std::string& path);

// Opens a path read-only; the Io error names a path holding a NUL byte.
Result<int> open_read(const std::string& path);

}  // namespace quembrel::cli
