// Reading files: the loaders' open that cannot block, and the buffered reader
// every scratch and blob reader uses.
//
// A loader is handed a path by its caller, and the path may name a FIFO, a
// device or a socket: open_regular opens a regular file (and a directory,
// which fails later exactly as it always has), refuses anything else without
// waiting for it (and, where /proc is there, without opening it), and
// measures the file once. FileReader then reads exactly the bytes of a range that
// was measured: a file that ends early is an error, never a short answer, and
// expect_end() tells a file that grew meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "storage/blob.hpp"
#include "storage/index_error.hpp"
#include "storage/retry.hpp"

namespace quembrel {

// The Io error of a path that names neither a regular file nor a directory.
IndexError not_a_regular_file();

// A file open for reading and its measured length.
struct RegularFile {
    blob::UniqueFd fd;
    std::uint64_t size = 0;
    bool is_directory = false;
};

// Opens a path read-only, relative to the command's directory (work_dir.hpp).
// A regular file is returned with its length; a directory is returned too
// (marked), so that it fails at the read or map as it always has; anything
// else is the Io error "not a regular file", at once, and is not opened: a
// FIFO's writer waiting for a reader goes on waiting. (Without /proc the type
// is checked by name before the open, and a FIFO swapped in between is opened,
// without waiting, before it is refused.)
Result<RegularFile> open_regular(const std::string& path, OnInterrupt on = OnInterrupt::Retry);

// Buffered reads of the range [start, start + length) of a file the caller
// keeps open. Every read is positioned at the reader's own offset, so readers
// sharing one descriptor (the merge threads) never disturb each other. A read
// of at least the buffer's capacity goes straight to its destination.
class FileReader {
public:
    // The error for a file that ends before its range does (by default the
    // Io error "unexpected end of file").
    using ShortFile = IndexError (*)();

    FileReader() = default;
    // With a buffer of its own of `capacity` bytes (0: no buffer).
    FileReader(int fd, std::uint64_t start, std::uint64_t length, std::size_t capacity,
               OnInterrupt on = OnInterrupt::Retry);
    // Over a buffer the caller owns, which must outlive the reader.
    FileReader(int fd, std::uint64_t start, std::uint64_t length, std::span<std::uint8_t> buffer,
               OnInterrupt on = OnInterrupt::Retry);
    FileReader(FileReader&&) noexcept = default;
    FileReader& operator=(FileReader&&) noexcept = default;

    // Sets the error for a file shorter than its range, and for a read of more
    // than remains.
    FileReader& on_short_file(ShortFile short_file) noexcept {
        short_file_ = short_file;
        return *this;
    }

    // Bytes of the range not yet handed out.
    std::uint64_t remaining() const noexcept { return unread_ + (filled_ - at_); }

    // Exactly n bytes into out. More than remains, or a file that ends early,
    // is the short-file error; a failed read is its Io error.
    Status read_exact(void* out, std::size_t n);

    // After the whole range: an Io error unless the file ends where the range
    // does (it grew since it was measured).
    Status expect_end();

private:
    Status refill();
    Result<std::size_t> pread_some(std::uint8_t* out, std::size_t n);

    int fd_ = -1;
    std::uint64_t next_ = 0;    // file offset of the next byte not yet buffered
    std::uint64_t unread_ = 0;  // bytes of the range not yet buffered
    std::unique_ptr<std::uint8_t[]> owned_;
    std::uint8_t* buffer_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    std::size_t at_ = 0;
    OnInterrupt on_ = OnInterrupt::Retry;
    ShortFile short_file_ = nullptr;
};

}  // namespace quembrel
