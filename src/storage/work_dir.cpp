#include "storage/work_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "storage/retry.hpp"

namespace quembrel::work_dir {

namespace {

// A directory is held only to resolve names in it: where the system can,
// without the right to list it, which a command never needed.
#ifdef O_PATH
constexpr int DIRECTORY_HANDLE = O_PATH;
#else
constexpr int DIRECTORY_HANDLE = O_RDONLY;
#endif

thread_local int current = AT_FDCWD;

}  // namespace

int base() noexcept { return current; }

Fixed::Fixed() noexcept : fd_(-1), previous_(current) {
    fd_ = retry_interrupted([&] { return ::openat(previous_, ".", DIRECTORY_HANDLE | O_DIRECTORY | O_CLOEXEC); });
    if (fd_ >= 0) current = fd_;
}

Fixed::~Fixed() {
    current = previous_;
    if (fd_ >= 0) ::close(fd_);
}

Borrowed::Borrowed(int base) noexcept : previous_(current) { current = base; }

Borrowed::~Borrowed() { current = previous_; }

}  // namespace quembrel::work_dir
