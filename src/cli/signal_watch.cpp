#include "cli/signal_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace quembrel::cli {

namespace {

// The write end of the live watch's pipe, for the handler; -1 without one.
std::atomic<int> wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the pipe's descriptor");

// What the live watch made of each of its signals: written before its handler
// is installed, read by the handler.
struct Taken {
    bool hard = false;              // the process would die of it: the watch ends the process
    struct sigaction program {};    // else the program's handler, which still runs
};
std::array<Taken, SignalWatch::SIGNALS.size()> taken;

// A signal the process would die of that came once the command's work was
// done: raised again when the watch has put the handlers back.
std::atomic<int> late_signal{0};

// The signal that interrupts the blocking calls of the command's thread once
// a soft stop is under way (0 for none). Its default action is to do
// nothing, so that one delivered late is harmless.
constexpr int POKE_SIGNAL = SIGURG;
int poke_signal = 0;
// A single interruption could land just before the thread blocks: while the
// stop lasts, the thread is interrupted again this often.
constexpr int POKE_EVERY_MS = 20;

bool is_default(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) == 0 && a.sa_handler == SIG_DFL; }
bool is_ignored(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) == 0 && a.sa_handler == SIG_IGN; }

void run_program_handler(const struct sigaction& program, int signal, siginfo_t* info, void* context) {
    if ((program.sa_flags & SA_SIGINFO) != 0) {
        if (program.sa_sigaction != nullptr) program.sa_sigaction(signal, info, context);
    } else if (program.sa_handler != SIG_DFL && program.sa_handler != SIG_IGN) {
        program.sa_handler(signal);
    }
}

extern "C" void on_stop_signal(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    const Taken* t = nullptr;
    for (std::size_t i = 0; i < SignalWatch::SIGNALS.size(); ++i) {
        if (SignalWatch::SIGNALS[i] == signal) t = &taken[i];
    }
    if (t == nullptr) return;
    if (!t->hard) run_program_handler(t->program, signal, info, context);
    switch (stop::request(signal, t->hard)) {
        case stop::Asked::Again:
            // The user insists.
            if (t->hard) ::_exit(128 + signal);
            break;
        case stop::Asked::Late:
            // The command's work is done; the signal is the program's once
            // the watch ends.
            if (t->hard) late_signal.store(signal);
            break;
        case stop::Asked::Stop:
        case stop::Asked::Pending: {
            const auto byte = static_cast<unsigned char>(signal);
            const int fd = wake_fd.load();
            if (fd >= 0) (void)!::write(fd, &byte, 1);
            break;
        }
    }
    errno = saved;
}

// Its only effect is the interruption of the call it lands in.
extern "C" void on_poke(int) {}

bool make_pipe(int (&fds)[2]) {
    if (::pipe(fds) != 0) return false;
    for (const int fd : fds) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The handler must never block on a full pipe.
    (void)::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    return true;
}

// Acts on the stop a handler woke the watch for: a hard one ends the process
// here. Whether a soft one is under way.
bool act_on_stop() {
    const stop::Step step;
    const std::optional<stop::Stopped> stopped = stop::settle(step);
    if (!stopped) return false;  // the work was done first
    if (stopped->hard) {
        try {
            stop::remove_marked_and_exit(128 + stopped->signal);
        } catch (...) {
            ::_exit(128 + stopped->signal);
        }
    }
    return true;
}

void watch(int read_fd, pthread_t command, sigset_t taken) {
    // This thread takes the signals even where the command's thread blocks
    // them: the console does, so that none can end its process once the
    // command is over.
    (void)::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    bool poking = false;
    for (;;) {
        pollfd ready{read_fd, POLLIN, 0};
        const int n_ready = ::poll(&ready, 1, poking ? POKE_EVERY_MS : -1);
        if (n_ready < 0 && errno == EINTR) continue;
        if (n_ready == 0) {
            (void)::pthread_kill(command, poke_signal);
            continue;
        }
        unsigned char byte = 0;
        const ssize_t n = ::read(read_fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) break;  // the command ended
        if (act_on_stop() && poke_signal != 0 && !poking) {
            poking = true;
            (void)::pthread_kill(command, poke_signal);
        }
    }
    // From here on this thread takes no signal; one that came before is
    // settled now. What comes later the watch answers as it ends.
    (void)::pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    (void)::fcntl(read_fd, F_SETFL, ::fcntl(read_fd, F_GETFL) | O_NONBLOCK);
    unsigned char byte = 0;
    while (::read(read_fd, &byte, 1) == 1) {
        if (byte != 0) (void)act_on_stop();
    }
}

}  // namespace

SignalWatch::SignalWatch() {
    // Without a pipe there is no watch: the signals keep the handlers they had.
    if (!make_pipe(wake_)) return;
    command_.emplace();
    wake_fd.store(wake_[1]);
    bool any_soft = false;
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        if (::sigaction(SIGNALS[i], nullptr, &before_[i]) != 0 || is_ignored(before_[i])) continue;
        taken[i].hard = is_default(before_[i]);
        taken[i].program = before_[i];
        installed_[i] = true;
        any_soft = any_soft || !taken[i].hard;
    }
    poke_signal = 0;
    if (any_soft && ::sigaction(POKE_SIGNAL, nullptr, &poke_before_) == 0 && is_default(poke_before_)) {
        struct sigaction poke {};
        poke.sa_handler = on_poke;
        sigemptyset(&poke.sa_mask);
        poke.sa_flags = 0;  // not restarted: a call it lands in fails as interrupted
        if (::sigaction(POKE_SIGNAL, &poke, nullptr) == 0) {
            poke_installed_ = true;
            poke_signal = POKE_SIGNAL;
        }
    }
    late_signal.store(0);
    sigset_t taken_set;
    sigemptyset(&taken_set);
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        if (installed_[i]) sigaddset(&taken_set, SIGNALS[i]);
    }
    watcher_ = std::thread(watch, wake_[0], ::pthread_self(), taken_set);
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        if (!installed_[i]) continue;
        struct sigaction action {};
        action.sa_sigaction = on_stop_signal;
        if (taken[i].hard) {
            // Restarted calls: the command's own thread goes on undisturbed
            // until the watch ends the process.
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_SIGINFO | SA_RESTART;
        } else {
            // As the program asked for its handler, which runs inside ours.
            action.sa_mask = before_[i].sa_mask;
            action.sa_flags = (before_[i].sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
        }
        installed_[i] = ::sigaction(SIGNALS[i], &action, nullptr) == 0;
    }
}

SignalWatch::~SignalWatch() {
    if (!watcher_.joinable()) return;
    // The watch ends first and the handlers go back after, so that no signal
    // ever finds the process without an answer: until the watch has ended it
    // acts on them; after, its handler still takes them, and a signal the
    // process would die of is raised again under the handler put back (on
    // this thread: where this thread blocks it, as the console does, it never
    // ends the process).
    const unsigned char end = 0;
    while (::write(wake_[1], &end, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        if (installed_[i]) (void)::sigaction(SIGNALS[i], &before_[i], nullptr);
    }
    if (poke_installed_) (void)::sigaction(POKE_SIGNAL, &poke_before_, nullptr);
    poke_signal = 0;
    wake_fd.store(-1);
    ::close(wake_[0]);
    ::close(wake_[1]);
    const std::optional<stop::Stopped> unanswered = stop::stopped();
    const int again = unanswered && unanswered->hard ? unanswered->signal : late_signal.exchange(0);
    command_.reset();
    if (again != 0) (void)::raise(again);
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(signal);
    }
}

}  // namespace quembrel::cli
