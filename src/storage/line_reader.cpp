#include "storage/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "storage/retry.hpp"

namespace quembrel {

std::string line_failure(std::string_view shown, std::uint64_t line, std::string_view what) {
    return std::string(shown) + ":" + std::to_string(line) + ": " + std::string(what);
}

std::string key_longer_than(std::uint64_t max_key) { return "a key longer than " + std::to_string(max_key) + " bytes"; }

namespace {

// Past this length a line grows by whole powers of two, capped at its limit:
// a string that doubles by its own rule from an odd size would, at the last
// step before a limit of 2^28 bytes, copy close to 2^28 bytes into a new
// buffer of 2^29, and a line refused at the limit would cost twice the limit.
constexpr std::size_t LONG_LINE = std::size_t{1} << 20;

void make_room(std::string& out, std::size_t need, std::size_t limit) {
    if (need <= out.capacity() || need < LONG_LINE) return;
    out.reserve(std::min(std::bit_ceil(need), limit));
}

}  // namespace

Result<LineReader::Line> LineReader::read_line(std::string& out, std::size_t limit) {
    out.clear();
    for (;;) {
        if (at_ == end_) {
            if (eof_) return out.empty() ? Line::End : Line::Whole;
            const ssize_t n = retry_interrupted([&] { return ::read(fd_, buf_.get(), BUFFER); });
            if (n < 0) return IndexError::io_errno(errno);
            at_ = 0;
            end_ = static_cast<std::size_t>(n);
            if (n == 0) {
                eof_ = true;
                return out.empty() ? Line::End : Line::Whole;
            }
        }
        const char* start = buf_.get() + at_;
        const void* nl = std::memchr(start, '\n', end_ - at_);
        const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - at_;
        if (take > limit - out.size()) return Line::TooLong;
        make_room(out, out.size() + take, limit);
        out.append(start, take);
        at_ += take;
        if (nl) return Line::Whole;
    }
}

}  // namespace quembrel
