#include "storage/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quembrel {

namespace {

// One read call never asks for more than the kernel hands out at once anyway.
constexpr std::size_t MAX_READ_CHUNK = std::size_t{1} << 30;

IndexError last_os_error() { return IndexError::io_errno(errno); }

IndexError unexpected_eof() { return IndexError::io(IoError::from_kind(IoError::Kind::UnexpectedEof)); }

bool names_a_special_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

IndexError not_a_regular_file() {
    return IndexError::io(IoError::with_message(IoError::Kind::InvalidInput, "not a regular file"));
}

Result<RegularFile> open_regular(const std::string& path, OnInterrupt on) {
    // A special file is refused by its name before any open: opening a FIFO
    // would release a writer blocked in its own open, which then dies of
    // SIGPIPE once the FIFO is closed again.
    if (names_a_special_file(path)) return not_a_regular_file();
    // O_NONBLOCK: a FIFO or a device put in its place meanwhile would make the
    // open wait.
    const int raw = retry_interrupted(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }, on);
    if (raw < 0) {
        // errno is kept rather than an error built ahead: with two errors alive
        // g++ 12 warns that the unused one's message may be uninitialised.
        const int code = errno;
        // A socket cannot be opened at all (ENXIO); it is named for what it is.
        if (code != EINTR && names_a_special_file(path)) return not_a_regular_file();
        return IndexError::io_errno(code);
    }
    RegularFile file;
    file.fd = blob::UniqueFd(raw);
    struct stat st;
    if (::fstat(raw, &st) != 0) return last_os_error();
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_a_regular_file();
    file.is_directory = S_ISDIR(st.st_mode);
    const int flags = ::fcntl(raw, F_GETFL);
    if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
    file.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return file;
}

FileReader::FileReader(int fd, std::uint64_t start, std::uint64_t length, std::size_t capacity, OnInterrupt on)
    : fd_(fd), next_(start), unread_(length), on_(on) {
    if (capacity > 0) {
        owned_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        buffer_ = owned_.get();
        capacity_ = capacity;
    }
}

FileReader::FileReader(int fd, std::uint64_t start, std::uint64_t length, std::span<std::uint8_t> buffer,
                       OnInterrupt on)
    : fd_(fd), next_(start), unread_(length), buffer_(buffer.data()), capacity_(buffer.size()), on_(on) {}

Result<std::size_t> FileReader::pread_some(std::uint8_t* out, std::size_t n) {
    if (next_ > static_cast<std::uint64_t>(INT64_MAX)) return IndexError::io_errno(EINVAL);
    const ssize_t r = retry_interrupted(
        [&] { return ::pread(fd_, out, std::min(n, MAX_READ_CHUNK), static_cast<off_t>(next_)); }, on_);
    if (r < 0) return last_os_error();
    if (r == 0) return short_file_ != nullptr ? short_file_() : unexpected_eof();
    const auto got = static_cast<std::size_t>(r);
    next_ += got;
    unread_ -= got;
    return got;
}

Status FileReader::refill() {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, unread_));
    QM_TRY_ASSIGN(const std::size_t got, pread_some(buffer_, want));
    at_ = 0;
    filled_ = got;
    return ok_status();
}

Status FileReader::read_exact(void* out, std::size_t n) {
    if (n > remaining()) return short_file_ != nullptr ? short_file_() : unexpected_eof();
    auto* dst = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        if (at_ < filled_) {
            const std::size_t take = std::min(n, filled_ - at_);
            std::memcpy(dst, buffer_ + at_, take);
            at_ += take;
            dst += take;
            n -= take;
        } else if (n >= capacity_) {
            // Nothing buffered and a long read: straight to its place.
            QM_TRY_ASSIGN(const std::size_t got, pread_some(dst, n));
            dst += got;
            n -= got;
        } else {
            QM_TRY(refill());
        }
    }
    return ok_status();
}

Status FileReader::expect_end() {
    QM_INVARIANT(remaining() == 0, "a file is checked for its end once its range is read");
    std::uint8_t probe;
    if (next_ > static_cast<std::uint64_t>(INT64_MAX)) return IndexError::io_errno(EINVAL);
    const ssize_t r = retry_interrupted([&] { return ::pread(fd_, &probe, 1, static_cast<off_t>(next_)); }, on_);
    if (r < 0) return last_os_error();
    if (r > 0) return IndexError::io(IoError::with_message(IoError::Kind::InvalidData, "the file grew while it was read"));
    return ok_status();
}

}  // namespace quembrel
