#include "cli/signal_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace quembrel::cli {

namespace {

constexpr std::size_t N_SIGNALS = SignalWatch::SIGNALS.size();

// What the live watch made of each of its signals: written before its handler
// is installed, read by the handler. One watch lives at a time (its command
// is the watched one), so its state is static: a handler, or a child forked
// meanwhile, finds it without a pointer to follow.
struct Taken {
    bool installed = false;
    bool hard = false;              // the process would die of it: the watch ends the process
    struct sigaction before {};     // the disposition put back when the watch ends
    // A program's handler asked to be reset after one run (SA_RESETHAND):
    // once it has run, the signal is one the process would die of.
    bool one_shot = false;
    std::atomic<bool> spent{false};
};
std::array<Taken, N_SIGNALS> taken;

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the pipe's descriptor");
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler marks a one-shot handler spent");

// The live watch's pipe: the handler writes a byte when a request changed
// the command's state, so that however many signals come, the pipe never
// fills. -1 without a watch.
std::atomic<int> wake_fd{-1};
int wake_read = -1;
// The end of the watch is a flag the watch reads whenever it wakes: a byte
// alone could find the pipe full.
std::atomic<bool> ended{false};

// The signal that interrupts the blocking calls of the command's thread once
// a soft stop is under way (0 for none). One whose default action is to do
// nothing, where the program leaves it so; else a real-time signal the
// program has left at its default, which the watch discards before putting
// it back.
int poke_signal = 0;
struct sigaction poke_before {};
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

void wake_the_watch() noexcept {
    const unsigned char byte = 1;
    const int fd = wake_fd.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);
}

extern "C" void on_stop_signal(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    Taken* t = nullptr;
    for (std::size_t i = 0; i < N_SIGNALS; ++i) {
        if (SignalWatch::SIGNALS[i] == signal) t = &taken[i];
    }
    if (t == nullptr || !t->installed) return;
    bool hard = t->hard;
    if (!hard) {
        if (t->one_shot && t->spent.exchange(true)) {
            hard = true;
        } else {
            run_program_handler(t->before, signal, info, context);
        }
    }
    switch (stop::request(signal, hard)) {
        case stop::Asked::Stop:
        case stop::Asked::Pending: wake_the_watch(); break;
        // Nothing new: the watch acts on what it was woken for already, and
        // a late signal is the program's once the watch ends.
        case stop::Asked::Again:
        case stop::Asked::Late: break;
    }
    errno = saved;
}

// Its only effect is the interruption of the call it lands in.
extern "C" void on_poke(int) {}

// Lowest descriptor the pipe may take: where a standard stream is closed, the
// command would otherwise read keys from, or write its report into, the pipe.
constexpr int ABOVE_STANDARD_STREAMS = 3;

bool make_pipe(int (&fds)[2]) {
    if (::pipe(fds) != 0) return false;
    for (int& fd : fds) {
        if (fd < ABOVE_STANDARD_STREAMS) {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, ABOVE_STANDARD_STREAMS);
            ::close(fd);
            fd = moved;
        }
    }
    if (fds[0] < 0 || fds[1] < 0) {
        for (const int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
        return false;
    }
    for (const int fd : fds) {
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // The handler must never block on a full pipe, nor the watch on an
        // empty one it drains.
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

// The first of SIGURG, SIGWINCH (both do nothing by default) and the
// real-time signals that the program leaves at its default and the calling
// thread does not block; 0 for none.
int choose_poke(const sigset_t& blocked) {
    struct sigaction now {};
    for (const int s : {SIGURG, SIGWINCH}) {
        if (!sigismember(&blocked, s) && ::sigaction(s, nullptr, &now) == 0 && is_default(now)) return s;
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        if (!sigismember(&blocked, s) && ::sigaction(s, nullptr, &now) == 0 && is_default(now)) return s;
    }
    return 0;
}

// Acts on the stop a handler woke the watch for, once a rename under way has
// settled it: a hard one ends the process here. Whether a soft one is under
// way.
bool act_on_stop() {
    const stop::Step step;
    const std::optional<stop::Stopped> stopped = stop::watched_stop(step);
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

// Empties the pipe; whether it held anything.
bool drain(int read_fd) {
    bool any = false;
    unsigned char bytes[64];
    for (;;) {
        const ssize_t n = ::read(read_fd, bytes, sizeof bytes);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any;
    }
}

void watch(int read_fd, pthread_t command, sigset_t taken_set) {
    // This thread takes the watch's signals even where the command's thread
    // blocks them, as the console's does.
    (void)::pthread_sigmask(SIG_UNBLOCK, &taken_set, nullptr);
    bool poking = false;
    while (!ended.load()) {
        pollfd ready{read_fd, POLLIN, 0};
        const int n_ready = ::poll(&ready, 1, poking ? POKE_EVERY_MS : -1);
        if (n_ready < 0) continue;
        if (n_ready == 0) {
            (void)::pthread_kill(command, poke_signal);
            continue;
        }
        (void)drain(read_fd);
        if (ended.load()) break;
        if (act_on_stop() && poke_signal != 0 && !poking) {
            poking = true;
            (void)::pthread_kill(command, poke_signal);
        }
    }
    // From here on this thread takes no signal; one that came before is
    // settled now. What comes later the watch answers as it ends.
    (void)::pthread_sigmask(SIG_BLOCK, &taken_set, nullptr);
    (void)drain(read_fd);
    (void)act_on_stop();
}

void put_back_poke() {
    if (poke_signal == 0) return;
    // A poke still pending is discarded: where the signal's default is to
    // end the process, one delivered after the watch must not.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)::sigaction(poke_signal, &ignore, nullptr);
    (void)::sigaction(poke_signal, &poke_before, nullptr);
    poke_signal = 0;
}

// The program's own dispositions, as they were before the watch (the default
// for a one-shot handler that has run).
void put_back_handlers() {
    for (std::size_t i = 0; i < N_SIGNALS; ++i) {
        Taken& t = taken[i];
        if (!t.installed) continue;
        if (t.one_shot && t.spent.load()) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            (void)::sigaction(SignalWatch::SIGNALS[i], &dfl, nullptr);
        } else {
            (void)::sigaction(SignalWatch::SIGNALS[i], &t.before, nullptr);
        }
        // After: a handler run in between still answers its signal.
        t.installed = false;
    }
    put_back_poke();
}

// The forking thread blocks the stop signals across the fork: one sent to
// the child the moment it exists waits for the child's own handlers instead
// of reaching the watch's, which the child has no watch to act on.
thread_local sigset_t mask_before_fork;

extern "C" void block_stops_for_fork() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : SignalWatch::SIGNALS) sigaddset(&stops, s);
    (void)::pthread_sigmask(SIG_BLOCK, &stops, &mask_before_fork);
}

extern "C" void unblock_stops_after_fork() { (void)::pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr); }

// A child forked while a watch lives has no watch: the program's handlers
// are back, and the pipe is the parent's.
extern "C" void no_watch_in_child() {
    if (wake_fd.load() >= 0) {
        put_back_handlers();
        ::close(wake_fd.exchange(-1));
        ::close(wake_read);
        wake_read = -1;
    }
    unblock_stops_after_fork();
}

}  // namespace

SignalWatch::SignalWatch(Blocked blocked) {
    static std::once_flag registered;
    std::call_once(registered,
                   [] { (void)::pthread_atfork(block_stops_for_fork, unblock_stops_after_fork, no_watch_in_child); });
    command_.emplace();
    // Another command is watched already: its watch answers the signals.
    if (!command_->watched()) return;
    int fds[2];
    // Without a pipe there is no watch: the signals keep the handlers they had.
    if (!make_pipe(fds)) return;
    sigset_t blocked_here;
    (void)::pthread_sigmask(SIG_BLOCK, nullptr, &blocked_here);
    ended.store(false);
    wake_read = fds[0];
    wake_fd.store(fds[1]);
    bool any_soft = false;
    sigset_t taken_set;
    sigemptyset(&taken_set);
    for (std::size_t i = 0; i < N_SIGNALS; ++i) {
        Taken& t = taken[i];
        t.installed = false;
        t.spent.store(false);
        if (::sigaction(SIGNALS[i], nullptr, &t.before) != 0 || is_ignored(t.before)) continue;
        if (blocked == Blocked::Programs && sigismember(&blocked_here, SIGNALS[i])) continue;
        t.hard = is_default(t.before);
        t.one_shot = !t.hard && (t.before.sa_flags & SA_RESETHAND) != 0;
        t.installed = true;
        any_soft = any_soft || !t.hard;
        sigaddset(&taken_set, SIGNALS[i]);
    }
    poke_signal = 0;
    if (any_soft) {
        const int chosen = choose_poke(blocked_here);
        struct sigaction poke {};
        poke.sa_handler = on_poke;
        sigemptyset(&poke.sa_mask);
        poke.sa_flags = 0;  // not restarted: a call it lands in fails as interrupted
        if (chosen != 0 && ::sigaction(chosen, &poke, &poke_before) == 0) poke_signal = chosen;
    }
    watcher_ = std::thread(watch, wake_read, ::pthread_self(), taken_set);
    for (std::size_t i = 0; i < N_SIGNALS; ++i) {
        Taken& t = taken[i];
        if (!t.installed) continue;
        struct sigaction action {};
        action.sa_sigaction = on_stop_signal;
        if (t.hard) {
            // Restarted calls: the command's own thread goes on undisturbed
            // until the watch ends the process. No other stop signal cuts in
            // before this one is recorded: the first hard signal names the
            // stop (of two that are pending together, the kernel delivers the
            // lower-numbered first).
            sigemptyset(&action.sa_mask);
            for (const int other : SIGNALS) sigaddset(&action.sa_mask, other);
            action.sa_flags = SA_SIGINFO | SA_RESTART;
        } else {
            // As the program asked for its handler, which runs inside ours;
            // ours stays until the watch ends, and counts the one-shot run.
            action.sa_mask = t.before.sa_mask;
            action.sa_flags = (t.before.sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
        }
        t.installed = ::sigaction(SIGNALS[i], &action, nullptr) == 0;
    }
}

SignalWatch::~SignalWatch() {
    if (!watcher_.joinable()) {
        command_.reset();
        return;
    }
    // The watch ends first and the handlers go back after, so that no signal
    // ever finds the process without an answer: until the watch has ended it
    // acts on them; after, its handler still takes them, and a signal the
    // process would die of is raised again under the handler put back (on
    // this thread: where this thread blocks it, as the console does, it never
    // ends the process).
    ended.store(true);
    wake_the_watch();
    watcher_.join();
    put_back_handlers();
    ::close(wake_fd.exchange(-1));
    ::close(wake_read);
    wake_read = -1;
    const std::optional<stop::Stopped> unanswered = stop::stopped();
    const int late = stop::take_late();
    const int again = unanswered && unanswered->hard ? unanswered->signal : late;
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
