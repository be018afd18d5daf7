// The one retry of system calls that fail as interrupted (EINTR).
//
// Engine code retries at once, unless the command running on this thread has
// been asked to stop by a signal its program handles: the interruption then
// comes back as the failure it is, so that a wait on a FIFO or a terminal ends
// (stop.hpp). A loader called from Python asks for Report
// instead: the interruption comes back as an Io error, the binding runs the
// interpreter's signal handlers with its lock held (Ctrl-C raises there), and
// only then tries again.
#pragma once

#include <cerrno>
#include <cstdint>

#include "storage/index_error.hpp"
#include "storage/stop.hpp"

namespace quembrel {

enum class OnInterrupt : std::uint8_t { Retry, Report };

// Calls `call()` (a system call returning a negative value with errno set on
// failure) again while it fails as interrupted; with Report, only once.
template <class Call>
auto retry_interrupted(Call&& call, OnInterrupt on = OnInterrupt::Retry) {
    for (;;) {
        auto r = call();
        if (r < 0 && errno == EINTR && on == OnInterrupt::Retry && !stop::stopped()) continue;
        return r;
    }
}

// Whether an error is an interruption that OnInterrupt::Report handed back.
inline bool is_interrupted(const IndexError& error) noexcept {
    return error.is_io() && error.io_error().kind() == IoError::Kind::Os && error.io_error().os_code() == EINTR;
}

}  // namespace quembrel
