/*
 * Keeps each thread's base directory in a thread_local descriptor. Fixed opens what "." resolves
 * to from the current base and installs it; Borrowed installs a descriptor owned elsewhere. Both
 * restore the previous base when destroyed, so nested scopes must end in reverse order.
 */
#include "storage/work_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "storage/retry.hpp"

namespace quembrel::work_dir {

namespace {

#if defined(O_PATH)
constexpr int LOOKUP = O_PATH;
#elif defined(O_SEARCH)
constexpr int LOOKUP = O_SEARCH;
#else
constexpr int LOOKUP = O_RDONLY;
#endif

thread_local int current = AT_FDCWD;

}  // namespace

int base() noexcept { return current; }

DirAndName split(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(path)};
    return {slash == 0 ? "/" : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

int hold(const char* path) {
    return retry_interrupted([&] { return ::openat(current, path, LOOKUP | O_DIRECTORY | O_CLOEXEC); });
}

Fixed::Fixed() noexcept : fd_(-1), previous_(current) {
    fd_ = hold(".");
    // If the open fails, the base stays as it was and the destructor closes nothing.
    if (fd_ >= 0) current = fd_;
}

Fixed::~Fixed() {
    current = previous_;
    if (fd_ >= 0) ::close(fd_);
}

Borrowed::Borrowed(int base) noexcept : previous_(current) { current = base; }

Borrowed::~Borrowed() { current = previous_; }

}  // namespace quembrel::work_dir
