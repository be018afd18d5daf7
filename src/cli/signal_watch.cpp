#include "cli/signal_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "storage/stop.hpp"

namespace quembrel::cli {

namespace {

// The write end of the live watch's pipe, for the handler; -1 without one.
std::atomic<int> wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the pipe's descriptor");

extern "C" void on_stop_signal(int signal) {
    const int saved = errno;
    // A second signal while the first is handled: the user insists.
    if (stop::request(signal) != 0) ::_exit(128 + signal);
    const auto byte = static_cast<unsigned char>(signal);
    const int fd = wake_fd.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

bool make_pipe(int (&fds)[2]) {
    if (::pipe(fds) != 0) return false;
    for (const int fd : fds) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The handler must never block on a full pipe.
    (void)::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    return true;
}

void watch(int read_fd) {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(read_fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;  // the command ended
        try {
            stop::remove_marked_and_exit(128 + byte);
        } catch (...) {
            ::_exit(128 + byte);
        }
    }
}

}  // namespace

SignalWatch::SignalWatch() {
    // Without a pipe there is no watch: the signals keep the handlers they had.
    if (!make_pipe(wake_)) return;
    stop::reset();
    wake_fd.store(wake_[1]);
    watcher_ = std::thread(watch, wake_[0]);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: the command's own thread goes on undisturbed until the
    // watch ends the process.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        if (::sigaction(SIGNALS[i], nullptr, &before_[i]) != 0) continue;
        if (before_[i].sa_handler == SIG_IGN) continue;
        installed_[i] = ::sigaction(SIGNALS[i], &action, nullptr) == 0;
    }
}

SignalWatch::~SignalWatch() {
    if (!watcher_.joinable()) return;
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        if (installed_[i]) (void)::sigaction(SIGNALS[i], &before_[i], nullptr);
    }
    // A signal that came before the handlers went back is ahead of this byte
    // in the pipe: the watch stops the process on it rather than ending.
    const unsigned char end = 0;
    while (::write(wake_[1], &end, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
    wake_fd.store(-1);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

}  // namespace quembrel::cli
