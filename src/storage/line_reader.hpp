// Lines of a descriptor: the one reader of keys files, for the command line
// and the planner alike.
//
// A line is read up to and including its "\n" (the last may lack one) into a
// string the caller reuses or keeps. A caller that bounds its keys gives the
// bound here, so that a file without line breaks (a binary file, /dev/zero)
// fails as soon as its line passes the bound instead of growing one string
// until memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "storage/index_error.hpp"

namespace quembrel {

// A keys-file line that cannot be a key, in the words of every reader of keys
// files, so that a command says the same whichever road read the file:
// "{shown}:{line}: {what}".
std::string line_failure(std::string_view shown, std::uint64_t line, std::string_view what);
// What is wrong with a line that is not UTF-8.
inline constexpr std::string_view LINE_NOT_UTF8 = "stream did not contain valid UTF-8";
// What is wrong with a line longer than any key: "a key longer than {max_key} bytes".
std::string key_longer_than(std::uint64_t max_key);

class LineReader {
public:
    static constexpr std::size_t BUFFER = 8192;
    static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

    enum class Line : std::uint8_t {
        End,      // nothing left: `out` is empty
        Whole,    // a line, its "\n" included when it has one
        TooLong,  // the line would pass the limit: `out` holds its start, the rest is unread
    };

    explicit LineReader(int fd) : fd_(fd) {}
    // The descriptor read from (not owned).
    int fd() const noexcept { return fd_; }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line into `out` (cleared first), at most `limit` bytes with its
    // line break; an Io error when a read fails.
    Result<Line> read_line(std::string& out, std::size_t limit = UNBOUNDED);

private:
    int fd_;
    std::unique_ptr<char[]> buf_ = std::make_unique_for_overwrite<char[]>(BUFFER);
    std::size_t at_ = 0, end_ = 0;
    bool eof_ = false;
};

}  // namespace quembrel
