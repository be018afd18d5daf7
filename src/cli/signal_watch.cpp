#include "cli/signal_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

namespace quembrel::cli {

namespace {

constexpr std::size_t N_SIGNALS = SignalWatch::SIGNALS.size();

// What a watch made of one of its signals.
struct Taken {
    bool installed = false;         // the watch answers it
    bool hard = false;              // the process would die of it: the watch ends the process
    struct sigaction before {};     // the program's disposition, put back when the watch ends
    // A program's handler asked to be reset after one run (SA_RESETHAND):
    // once it has run, the signal is one the process would die of.
    bool one_shot = false;
    std::atomic<bool> spent{false};
};

// One watch's answers, as its handlers read them: written while no handler
// reads them (the table filling), never rewritten while one does. Several
// tables, used in turn, each with a handler of its own: a handler of an
// earlier watch that is late to start reads its own table, closed by then,
// never the live one. A table whose handler the program may have kept (it
// replaced the handler while the watch lived, or put it back after) is
// retired for good: its handler keeps meaning that watch's record, so that
// the program calling it gets its own disposition of then, never a record
// that may lead back to the handler itself. Once every table is retired,
// commands run unwatched.
constexpr std::size_t N_TABLES = 64;

enum Phase : int { CLOSED, FILLING, OPEN };

struct Table {
    std::array<Taken, N_SIGNALS> taken;
    stop::CommandId command = 0;  // every request names it
    int wake_fd = -1;             // the watch's pipe: a handler wakes it with a byte
    int wake_read = -1;
    // Handlers act for the watch only while it is open, and it closes only
    // once no handler reads it, so that none writes into a pipe that is gone
    // or asks for a command that has ended. Closed, it still tells a handler
    // that the program put back after the watch what the program's own
    // disposition was; filling, it tells nothing.
    std::atomic<int> phase{CLOSED};
    std::atomic<int> users{0};
    // Where the watch's handler is installed, and whether the table is
    // retired: the command's thread alone reads and writes these.
    std::array<bool, N_SIGNALS> ours{};
    bool retired = false;
};
std::array<Table, N_TABLES> tables;

// Per signal, the thread that runs a program's handler from inside a watch's
// (0 for none) and which handler: a program's handler that chains to a
// watch's handler it kept, which leads back to that same handler, ends there
// instead of recursing.
struct Running {
    std::atomic<pthread_t> thread{};
    std::atomic<void*> handler{nullptr};
};
std::array<Running, N_SIGNALS> in_program;
static_assert(std::atomic<pthread_t>::is_always_lock_free, "a signal handler marks the thread it runs on");
static_assert(std::atomic<void*>::is_always_lock_free, "a signal handler marks the handler it runs");

// The live watch's table (null without one) and the next one's: the
// command's thread alone uses them.
Table* live = nullptr;
std::size_t next_table = 0;

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler counts itself in");
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler marks a one-shot handler spent");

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
// A watch whose poll fails for want of resources tries again after this long.
constexpr long POLL_BACKOFF_NS = 10'000'000;

// As the kernel reads a disposition: from its handler word alone, whatever
// the flags say.
bool is_default(const struct sigaction& a) { return a.sa_handler == SIG_DFL; }
bool is_ignored(const struct sigaction& a) { return a.sa_handler == SIG_IGN; }

// Signal by signal: the system fills only the part of a mask it knows of.
bool same_disposition(const struct sigaction& a, const struct sigaction& b) {
    if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags) return false;
    for (int s = 1; s <= SIGRTMAX; ++s) {
        if (sigismember(&a.sa_mask, s) != sigismember(&b.sa_mask, s)) return false;
    }
    return true;
}

void run_program_handler(const struct sigaction& program, int signal, siginfo_t* info, void* context) {
    if (is_default(program) || is_ignored(program)) return;
    if ((program.sa_flags & SA_SIGINFO) != 0) {
        program.sa_sigaction(signal, info, context);
    } else {
        program.sa_handler(signal);
    }
}

// Counts a handler in; the phase it found. Out again at once where it found
// the table filling.
Phase enter(Table& table) noexcept {
    table.users.fetch_add(1);
    const auto phase = static_cast<Phase>(table.phase.load());
    if (phase == FILLING) table.users.fetch_sub(1);
    return phase;
}

void leave(Table& table) noexcept { table.users.fetch_sub(1); }

void wake(const Table& table) noexcept {
    const unsigned char byte = 1;
    (void)!::write(table.wake_fd, &byte, 1);
}

std::size_t index_of(int signal) noexcept {
    for (std::size_t i = 0; i < N_SIGNALS; ++i) {
        if (SignalWatch::SIGNALS[i] == signal) return i;
    }
    return N_SIGNALS;
}

struct sigaction default_action() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    return dfl;
}

// The program's own disposition as it was before the watch: the default for
// a one-shot handler that has run.
struct sigaction programs(const Taken& t) { return t.one_shot && t.spent.load() ? default_action() : t.before; }

bool is_ours(const struct sigaction& a, const Table& table);

// The program's own disposition behind one in place: where that is a
// watch's handler, which the program kept and put back (faulthandler
// chaining to it, or a disposition saved mid-command and restored after),
// what that watch recorded; so no table ever records a watch's handler, and
// none calls itself.
struct sigaction program_behind(const struct sigaction& seen, std::size_t i) {
    for (Table& table : tables) {
        if (!is_ours(seen, table)) continue;
        table.retired = true;
        return programs(table.taken[i]);
    }
    return seen;
}

// Answers a signal as the program's own disposition would have, for a
// handler of a watch that has ended: one the program put back itself (saved
// mid-command and restored after, or chained to, as faulthandler does).
void run_program_handler_once(const struct sigaction& program, std::size_t i, int signal, siginfo_t* info,
                              void* context);

void act_as_program(struct sigaction program, std::size_t i, int signal, siginfo_t* info, void* context) {
    if (is_ignored(program)) return;
    if (is_default(program) || (program.sa_flags & SA_RESETHAND) != 0) {
        // The default of every stop signal ends the process: put back, it
        // does so once this handler returns and the signal is raised again.
        const struct sigaction dfl = default_action();
        (void)::sigaction(signal, &dfl, nullptr);
        if (is_default(program)) {
            (void)::raise(signal);
            return;
        }
    }
    run_program_handler_once(program, i, signal, info, context);
}

// Asks the live command, if another table than `closed` is open and
// answers `signal`, for a hard stop; whether it took the request.
bool stop_the_live_command(const Table& closed, int signal) noexcept {
    const std::size_t i = index_of(signal);
    for (Table& table : tables) {
        if (&table == &closed) continue;
        const Phase phase = enter(table);
        if (phase == FILLING) continue;
        bool taken = false;
        if (phase == OPEN && table.taken[i].installed) {
            switch (stop::request(table.command, signal, true)) {
                case stop::Asked::Stop:
                case stop::Asked::Pending: wake(table); [[fallthrough]];
                case stop::Asked::Again:
                case stop::Asked::Late: taken = true; break;
                case stop::Asked::Gone: break;
            }
        }
        leave(table);
        if (taken) return true;
    }
    return false;
}

// Runs the program's handler, unless this thread runs that very handler for
// the signal already: it has chained back to a watch's handler, which would
// run it again.
void run_program_handler_once(const struct sigaction& program, std::size_t i, int signal, siginfo_t* info,
                              void* context) {
    Running& running = in_program[i];
    const pthread_t self = ::pthread_self();
    void* const handler = reinterpret_cast<void*>(program.sa_handler);
    const bool nested = running.thread.load() == self;
    if (nested && running.handler.load() == handler) return;
    pthread_t none{};
    // Another thread's run of a handler for the signal leaves this one unmarked.
    const bool marked = nested || running.thread.compare_exchange_strong(none, self);
    void* const outer = marked ? running.handler.exchange(handler) : nullptr;
    run_program_handler(program, signal, info, context);
    if (!marked) return;
    running.handler.store(outer);
    if (!nested) running.thread.store(pthread_t{});
}

template <std::size_t K>
void on_stop_signal(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    Table& table = tables[K];
    const std::size_t i = index_of(signal);
    if (i == N_SIGNALS) return;
    switch (enter(table)) {
        case OPEN: break;
        case CLOSED: {
            const struct sigaction program = programs(table.taken[i]);
            leave(table);
            // Where the process would die of it and another watch is live
            // (a program handler of its own chained here), the live
            // command stops hard, its files removed first.
            if (!is_default(program) || !stop_the_live_command(table, signal)) {
                act_as_program(program, i, signal, info, context);
            }
            errno = saved;
            return;
        }
        // A watch begins with this table: one that has long ended had this
        // handler put back after it, mid-way through another's start.
        case FILLING: errno = saved; return;
    }
    Taken& t = table.taken[i];
    const stop::CommandId command = table.command;
    bool hard = t.hard;
    if (!hard && t.one_shot && t.spent.exchange(true)) hard = true;
    if (!hard && t.installed) {
        // The program's handler may take its time: the watch does not wait
        // for it to end, and the request after it is for this command only.
        const struct sigaction program = t.before;
        leave(table);
        run_program_handler_once(program, i, signal, info, context);
        const Phase now = enter(table);
        if (now != OPEN) {
            // The command has ended meanwhile: its stop is nobody's.
            if (now == CLOSED) leave(table);
            errno = saved;
            return;
        }
    }
    switch (t.installed ? stop::request(command, signal, hard) : stop::Asked::Gone) {
        case stop::Asked::Stop:
        case stop::Asked::Pending: wake(table); break;
        // Nothing new: the watch acts on what it was woken for already, a
        // late signal is the program's once the watch ends, and one for an
        // ended command is nobody's.
        case stop::Asked::Again:
        case stop::Asked::Late:
        case stop::Asked::Gone: break;
    }
    leave(table);
    errno = saved;
}

using Handler = void (*)(int, siginfo_t*, void*);
template <std::size_t... K>
constexpr std::array<Handler, sizeof...(K)> handlers(std::index_sequence<K...>) {
    return {&on_stop_signal<K>...};
}
constexpr std::array<Handler, N_TABLES> HANDLERS = handlers(std::make_index_sequence<N_TABLES>());

Handler handler_of(const Table& table) { return HANDLERS[static_cast<std::size_t>(&table - tables.data())]; }

bool is_ours(const struct sigaction& a, const Table& table) {
    return (a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == handler_of(table);
}

// Its only effect is the interruption of the call it lands in.
extern "C" void on_poke(int) {}

// Lowest descriptor the pipe may take: where a standard stream is closed, the
// command would otherwise read keys from, or write its report into, the pipe.
constexpr int ABOVE_STANDARD_STREAMS = 3;

// Close-on-exec from the start, so that a fork and exec on another thread
// never inherits it; the handler must never block on a full pipe, nor the
// watch on an empty one it drains.
bool make_pipe(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    for (int& fd : fds) {
        if (fd < ABOVE_STANDARD_STREAMS) {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, ABOVE_STANDARD_STREAMS);
            ::close(fd);
            fd = moved;
        }
    }
    if (fds[0] >= 0 && fds[1] >= 0) return true;
    for (const int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    return false;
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
        if (n_ready < 0) {
            if (errno != EINTR) {
                const timespec pause{0, POLL_BACKOFF_NS};
                (void)::nanosleep(&pause, nullptr);
            }
            continue;
        }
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
    struct sigaction replaced {};
    if (::sigaction(poke_signal, &ignore, &replaced) == 0) {
        if ((replaced.sa_flags & SA_SIGINFO) == 0 && replaced.sa_handler == on_poke) {
            (void)::sigaction(poke_signal, &poke_before, nullptr);
        } else {
            (void)::sigaction(poke_signal, &replaced, nullptr);
        }
    }
    poke_signal = 0;
}

// The program's own dispositions, as they were before the watch (the default
// for a one-shot handler that has run), where the watch's handler is still
// in place: a disposition the program changed meanwhile stays the
// program's. No call compares and swaps a disposition; a change made between
// the two calls here is the one the program loses.
void put_back_handlers(Table& table) {
    for (std::size_t i = 0; i < N_SIGNALS; ++i) {
        if (!table.ours[i]) continue;
        table.ours[i] = false;
        const struct sigaction put = programs(table.taken[i]);
        struct sigaction now {};
        if (::sigaction(SignalWatch::SIGNALS[i], &put, &now) != 0 || is_ours(now, table)) continue;
        (void)::sigaction(SignalWatch::SIGNALS[i], &now, nullptr);
        // Whoever replaced the watch's handler may have kept it to call, as
        // faulthandler chains to what it replaced.
        table.retired = true;
    }
    put_back_poke();
}

// The next table in turn that is not retired; null where all are.
Table* next_free_table() {
    for (std::size_t n = 0; n < N_TABLES; ++n) {
        const std::size_t k = (next_table + n) % N_TABLES;
        if (tables[k].retired) continue;
        next_table = (k + 1) % N_TABLES;
        return &tables[k];
    }
    return nullptr;
}

// A handler inside a table leaves it within a few instructions, or once it
// has asked for a stop and woken the watch.
void wait_for_handlers(const Table& table) {
    while (table.users.load() != 0) {
        const timespec nap{0, 50'000};
        (void)::nanosleep(&nap, nullptr);
    }
}

// No handler acts for the table any more: it waits for those inside it, but
// for a forked child, where the threads they ran on are gone.
void close_table(Table& table, bool wait) {
    table.phase.store(CLOSED);
    if (wait) wait_for_handlers(table);
    // In a child, the count of handlers on threads it does not have; in the
    // parent, left alone: a late handler counted in meanwhile counts out.
    if (!wait) table.users.store(0);
    for (int* fd : {&table.wake_fd, &table.wake_read}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// The program's handlers back and the table closed, the watch's thread gone
// or never started; the signal to raise again once the command is over (0
// for none): a hard stop nobody acted on, or one that came too late.
int end_watch(Table& table) {
    {
        const stop::Step step;  // as for their installation
        put_back_handlers(table);
        live = nullptr;
    }
    close_table(table, true);
    const std::optional<stop::Stopped> unanswered = stop::stopped();
    const int late = stop::take_late();
    return unanswered && unanswered->hard ? unanswered->signal : late;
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
// are back, and the pipe is the parent's. The stop signals are unblocked
// last, once the child is in order.
extern "C" void afresh_in_child() {
    free_streams_in_child();
    if (live != nullptr) {
        put_back_handlers(*live);
        live = nullptr;
    }
    // A handler that was inside a table on another of the parent's threads
    // never leaves it in the child.
    for (Table& table : tables) close_table(table, false);
    for (Running& running : in_program) {
        running.thread.store(pthread_t{});
        running.handler.store(nullptr);
    }
    unblock_stops_after_fork();
}

}  // namespace

void handle_forks() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        // Registered after the stop module's: its prepare handler, which
        // takes its lock, runs after this one has blocked the signals, and
        // its child handler first.
        stop::handle_forks();
        (void)::pthread_atfork(block_stops_for_fork, unblock_stops_after_fork, afresh_in_child);
    });
}

void handle_forks(const ForkHandlers& above) {
    handle_forks();
    static std::once_flag registered;
    std::call_once(registered, [&above] { (void)::pthread_atfork(above.prepare, above.in_parent, above.in_child); });
}

SignalWatch::SignalWatch(Blocked blocked) {
    handle_forks();
    command_.emplace();
    // Another command is watched already: its watch answers the signals.
    if (!command_->watched()) return;
    // No fork copies the dispositions half installed: a child must find
    // them as the record of them in this process says.
    const stop::Step step;
    Table* const free_table = next_free_table();
    int fds[2];
    // Without a table or a pipe there is no watch: the signals keep the
    // handlers they had, and the command runs unwatched.
    if (free_table == nullptr || !make_pipe(fds)) {
        command_.reset();
        return;
    }
    sigset_t blocked_here;
    (void)::pthread_sigmask(SIG_BLOCK, nullptr, &blocked_here);
    ended.store(false);
    // What the watch makes of each signal, decided before its table is
    // filled, which drops the signals its handler meets meanwhile.
    struct Plan {
        bool installed = false, hard = false, one_shot = false;
        struct sigaction seen {};     // the disposition in place
        struct sigaction program {};  // the program's own behind it
    };
    std::array<Plan, N_SIGNALS> plans;
    bool any_soft = false;
    sigset_t taken_set;
    sigemptyset(&taken_set);
    for (std::size_t i = 0; i < N_SIGNALS; ++i) {
        Plan& plan = plans[i];
        if (::sigaction(SIGNALS[i], nullptr, &plan.seen) != 0) {
            plan.program = default_action();
            continue;
        }
        plan.program = program_behind(plan.seen, i);
        if (is_ignored(plan.program)) continue;
        if (blocked == Blocked::Programs && sigismember(&blocked_here, SIGNALS[i])) continue;
        plan.hard = is_default(plan.program);
        plan.one_shot = !plan.hard && (plan.program.sa_flags & SA_RESETHAND) != 0;
        plan.installed = true;
        any_soft = any_soft || !plan.hard;
        sigaddset(&taken_set, SIGNALS[i]);
    }
    poke_signal = 0;
    if (any_soft) {
        const int chosen = choose_poke(blocked_here);
        struct sigaction poke {};
        poke.sa_handler = on_poke;
        sigemptyset(&poke.sa_mask);
        poke.sa_flags = SA_ONSTACK;  // not restarted: a call it lands in fails as interrupted
        if (chosen != 0 && ::sigaction(chosen, &poke, &poke_before) == 0) poke_signal = chosen;
    }
    Table& table = *free_table;
    table.phase.store(FILLING);
    wait_for_handlers(table);
    table.command = command_->id();
    table.wake_read = fds[0];
    table.wake_fd = fds[1];
    for (std::size_t i = 0; i < N_SIGNALS; ++i) {
        Taken& t = table.taken[i];
        t.installed = plans[i].installed;
        t.hard = plans[i].hard;
        t.one_shot = plans[i].one_shot;
        t.before = plans[i].program;
        t.spent.store(false);
        table.ours[i] = false;
    }
    live = &table;
    table.phase.store(OPEN);
    for (std::size_t i = 0; i < N_SIGNALS; ++i) {
        const Taken& t = table.taken[i];
        if (!t.installed) continue;
        struct sigaction action {};
        action.sa_sigaction = handler_of(table);
        if (t.hard) {
            // Restarted calls: the command's own thread goes on undisturbed
            // until the watch ends the process. No other stop signal cuts in
            // before this one is recorded: the first hard signal names the
            // stop (of two that are pending together, the kernel delivers the
            // lower-numbered first).
            sigemptyset(&action.sa_mask);
            for (const int other : SIGNALS) sigaddset(&action.sa_mask, other);
            action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        } else {
            // As the program asked for its handler, which runs inside ours;
            // ours stays until the watch ends, and counts the one-shot run.
            action.sa_mask = t.before.sa_mask;
            action.sa_flags = (t.before.sa_flags & ~SA_RESETHAND) | SA_SIGINFO | SA_ONSTACK;
        }
        // The disposition replaced is read by the installing call itself: one
        // the program changed since it was looked at stays the program's.
        struct sigaction replaced {};
        if (::sigaction(SIGNALS[i], &action, &replaced) != 0) continue;
        table.ours[i] = true;
        if (!same_disposition(replaced, plans[i].seen)) {
            (void)::sigaction(SIGNALS[i], &replaced, nullptr);
            table.ours[i] = false;
        }
    }
    // The thread comes last: once it runs, every signal is the watch's (one
    // that came meanwhile waits in the pipe for it), so that whoever sees
    // the thread may count on the handlers.
    try {
        watcher_ = std::thread(watch, fds[0], ::pthread_self(), taken_set);
    } catch (...) {
        // No thread, no watch: the command runs unwatched, and a signal the
        // handlers took meanwhile is answered as the end of a watch answers it.
        const int again = end_watch(table);
        command_.reset();
        if (again != 0) (void)::raise(again);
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
    // ends the process). The table closes once no handler is inside it, so
    // that every request made for this command is in before its outcome is
    // read.
    Table& table = *live;
    ended.store(true);
    wake(table);
    watcher_.join();
    const int again = end_watch(table);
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
