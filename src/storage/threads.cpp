#include "storage/threads.hpp"

#include <unistd.h>

namespace quembrel {

std::size_t available_threads() noexcept {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace quembrel
