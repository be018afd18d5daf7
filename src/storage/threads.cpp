#include "storage/threads.hpp"

#include <unistd.h>

#include <exception>

namespace quembrel {

std::size_t available_threads() noexcept {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

void exceptions_ready() noexcept {
    // Kept, not discarded: the count is a pure call the compiler would drop.
    volatile int count = std::uncaught_exceptions();
    (void)count;
}

}  // namespace quembrel
