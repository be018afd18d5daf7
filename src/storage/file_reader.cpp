#include "storage/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "storage/work_dir.hpp"

namespace quembrel {

namespace {

// One read call never asks for more than the kernel hands out at once anyway.
constexpr std::size_t MAX_READ_CHUNK = std::size_t{1} << 30;

IndexError last_os_error() { return IndexError::io_errno(errno); }

IndexError unexpected_eof() { return IndexError::io(IoError::from_kind(IoError::Kind::UnexpectedEof)); }

bool loadable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

bool names_a_special_file(const std::string& path) {
    struct stat st;
    return ::fstatat(work_dir::base(), path.c_str(), &st, 0) == 0 && !loadable(st);
}

// O_NONBLOCK: should the open reach a FIFO or a device after all, it does not
// wait for a writer or a carrier.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

#ifdef O_PATH
// Opens the file a path names for reading without ever opening anything but a
// regular file or a directory. The path is held first (O_PATH opens nothing, so
// a FIFO's writer blocked in its own open goes on waiting), its type is read
// from what is held, and only then is that very file opened, through its
// /proc/self/fd link, whatever the name has come to name meanwhile. -1 when
// there is no /proc to reopen through.
Result<int> open_held(const std::string& path, OnInterrupt on) {
    const int held = retry_interrupted(
        [&] { return ::openat(work_dir::base(), path.c_str(), O_PATH | O_CLOEXEC); }, on);
    if (held < 0) return last_os_error();
    const blob::UniqueFd hold(held);
    struct stat named;
    if (::fstat(held, &named) != 0) return last_os_error();
    if (!loadable(named)) return not_a_regular_file();
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", held);
    const int raw = retry_interrupted([&] { return ::open(link, READ_FLAGS); }, on);
    if (raw < 0) {
        if (errno == ENOENT) return -1;
        return last_os_error();
    }
    blob::UniqueFd opened(raw);
    struct stat st;
    if (::fstat(raw, &st) != 0) return last_os_error();
    // Anything else mounted on /proc is not trusted to have reached the file held.
    if (st.st_dev != named.st_dev || st.st_ino != named.st_ino) return -1;
    return opened.release();
}
#endif

// Opens by name, where nothing can be held without opening it. A special file
// is refused by its name before the open: opening a FIFO would release a
// writer blocked in its own open, which then dies of SIGPIPE once the FIFO is
// closed again. A FIFO put in its place between the two is still opened (it
// does not wait, and it is refused once open), and so releases its writer.
Result<int> open_named(const std::string& path, OnInterrupt on) {
    if (names_a_special_file(path)) return not_a_regular_file();
    const int raw = retry_interrupted([&] { return ::openat(work_dir::base(), path.c_str(), READ_FLAGS); }, on);
    if (raw < 0) {
        // errno is kept rather than an error built ahead: with two errors alive
        // g++ 12 warns that the unused one's message may be uninitialised.
        const int code = errno;
        // A socket cannot be opened at all (ENXIO); it is named for what it is.
        if (code != EINTR && names_a_special_file(path)) return not_a_regular_file();
        return IndexError::io_errno(code);
    }
    return raw;
}

}  // namespace

IndexError not_a_regular_file() {
    return IndexError::io(IoError::with_message(IoError::Kind::InvalidInput, "not a regular file"));
}

Result<RegularFile> open_regular(const std::string& path, OnInterrupt on) {
    int raw = -1;
#ifdef O_PATH
    QM_TRY_ASSIGN(raw, open_held(path, on));
#endif
    if (raw < 0) {
        QM_TRY_ASSIGN(raw, open_named(path, on));
    }
    RegularFile file;
    file.fd = blob::UniqueFd(raw);
    struct stat st;
    if (::fstat(raw, &st) != 0) return last_os_error();
    if (!loadable(st)) return not_a_regular_file();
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
