#include "storage/stop.hpp"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/retry.hpp"
#include "storage/work_dir.hpp"

namespace quembrel::stop {

namespace {

// A directory is held only to name files in it: where the system can, without
// the right to list it, which creating a file there never needed.
#ifdef O_PATH
constexpr int DIRECTORY_HANDLE = O_PATH;
#else
constexpr int DIRECTORY_HANDLE = O_RDONLY;
#endif

// Removal descends into at most this many nested directories; nothing a build
// writes has any, so deeper trees are someone else's and stay.
constexpr int REMOVE_DEPTH = 16;
// At a stop the build's threads still run and may add a file to a directory
// being emptied; removal tries again while the directory is not empty.
constexpr int REMOVE_ROUNDS = 64;

// Where the watched command stands. A handler moves it from Running to
// Stopping; the rename over the target from Running through Publishing to
// Done (or back to Running when the rename fails).
enum Stage : std::uint32_t { RUNNING = 0, STOPPING = 1, PUBLISHING = 2, DONE = 3 };

// The stage, the stop's signal and whether it is hard share one word, so that
// a handler moves them together and no reader sees a stage without its stop.
constexpr std::uint32_t STAGE_MASK = 0xff;
constexpr std::uint32_t HARD_WORD = 1u << 16;
constexpr std::uint32_t word(Stage stage, int signal = 0, bool hard = false) {
    return stage | (static_cast<std::uint32_t>(signal & 0xff) << 8) | (hard ? HARD_WORD : 0);
}
constexpr Stage stage_of(std::uint32_t w) { return static_cast<Stage>(w & STAGE_MASK); }
constexpr int signal_of(std::uint32_t w) { return static_cast<int>((w >> 8) & 0xff); }
constexpr bool hard_of(std::uint32_t w) { return (w & HARD_WORD) != 0; }

// A signal kept for the rename's outcome: 0, or its number with HARD_BIT.
constexpr int HARD_BIT = 1 << 16;

// The watched command. One static place rather than an object per command: a
// handler still running on another thread as a command ends never reaches
// freed memory.
struct Watched {
    std::atomic<std::uint32_t> state{word(RUNNING)};
    // A signal that came while the target was being published.
    std::atomic<int> pending{0};
    // A signal the process would die of that came once the work was done.
    std::atomic<int> late{0};
    // Whether a command holds this place; its thread points to it.
    std::atomic<bool> claimed{false};
    std::string target;  // under the registry lock
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "a signal handler moves the command's stage");
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler keeps a pending signal");
Watched the_command;

// The watched command, on its own thread only.
thread_local Watched* mine = nullptr;

Watched* own() noexcept { return mine != nullptr && the_command.claimed.load(std::memory_order_relaxed) ? mine : nullptr; }

bool is_stopping(const Watched& w) noexcept { return stage_of(w.state.load()) == STOPPING; }

struct Entry {
    std::uint64_t id;
    int parent_fd;  // a file: removed by name in this directory, its descriptor owned
    std::string name;
    int dir_fd;     // a directory: removed through its descriptors, both borrowed; -1 for a file
};

void close_owned(const Entry& e) noexcept {
    if (e.dir_fd < 0 && e.parent_fd >= 0) ::close(e.parent_fd);
}

std::vector<Entry>& entries() {
    static auto* all = new std::vector<Entry>;
    return *all;
}
std::uint64_t next_id = 1;

void forget_watched() noexcept {
    the_command.target.clear();
    the_command.pending.store(0);
    the_command.late.store(0);
    the_command.state.store(word(RUNNING));
}

std::recursive_mutex* the_lock = nullptr;

// A child forked while some thread held the lock, or while a command was
// watched, starts afresh: a new lock (the one inherited is held by the
// forking thread's parent self, which no unlock in the child can match),
// the parent's marks and command left to the parent.
extern "C" void lock_before_fork() { the_lock->lock(); }
extern "C" void unlock_after_fork_in_parent() { the_lock->unlock(); }
extern "C" void start_afresh_in_child() {
    the_lock = new std::recursive_mutex;
    for (const Entry& e : entries()) close_owned(e);
    entries().clear();
    the_command.claimed.store(false);
    mine = nullptr;
    forget_watched();
}

// Made on first use, so that marks made while other statics are constructed
// or destroyed find it alive.
std::recursive_mutex& registry_lock() {
    static const bool made = [] {
        the_lock = new std::recursive_mutex;
        (void)::pthread_atfork(lock_before_fork, unlock_after_fork_in_parent, start_afresh_in_child);
        return true;
    }();
    (void)made;
    return *the_lock;
}

// The request of one signal, made of the word it finds; the watched
// command's own.
Asked ask(Watched& w, int signal, bool hard) noexcept {
    for (;;) {
        std::uint32_t now = w.state.load();
        switch (stage_of(now)) {
            case DONE: {
                int none = 0;
                if (hard) w.late.compare_exchange_strong(none, signal);
                return Asked::Late;
            }
            case PUBLISHING: {
                // The rename settles it. A hard signal outranks a soft one
                // already kept; anything else is nothing new.
                const int mine_word = signal | (hard ? HARD_BIT : 0);
                int before = w.pending.load();
                while (before == 0 || (hard && (before & HARD_BIT) == 0)) {
                    if (w.pending.compare_exchange_weak(before, mine_word)) return Asked::Pending;
                }
                return Asked::Again;
            }
            case RUNNING:
                if (w.state.compare_exchange_weak(now, word(STOPPING, signal, hard))) return Asked::Stop;
                continue;
            case STOPPING:
                // A hard signal outranks a soft stop; the first hard one
                // names the stop, and a stop is never made soft again.
                if (!hard || hard_of(now)) return Asked::Again;
                if (w.state.compare_exchange_weak(now, word(STOPPING, signal, true))) return Asked::Stop;
                continue;
        }
    }
}

// After the rename over the target, under the lock: a signal that came
// meanwhile is answered as if it came at the rename's outcome.
void settle_pending(Watched& w, bool published) noexcept {
    const int kept = w.pending.exchange(0);
    if (kept == 0) return;
    const bool hard = (kept & HARD_BIT) != 0;
    const int signal = kept & ~HARD_BIT;
    if (published) {
        // The work is done: a hard signal is the program's once the command
        // returns, a soft one was the program's handler's already.
        int none = 0;
        if (hard) w.late.compare_exchange_strong(none, signal);
        return;
    }
    (void)ask(w, signal, hard);
}

int open_subdir(int dir_fd, const char* name) {
    return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes every entry of the directory open as dir_fd. Entries are unlinked
// by name relative to the descriptor, so a symlink is removed itself and never
// followed; subdirectories are descended only when opened with O_NOFOLLOW.
void remove_entries(int dir_fd, int depth) {
    const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR* d = ::fdopendir(list_fd);
    if (d == nullptr) {
        ::close(list_fd);
        return;
    }
    // Names first, removal after: readdir over a directory being changed may
    // skip entries.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& name : names) {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) continue;
        if (depth >= REMOVE_DEPTH) continue;
        const int sub = open_subdir(dir_fd, name.c_str());
        if (sub < 0) continue;
        remove_entries(sub, depth + 1);
        ::close(sub);
        ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

Mark& Mark::operator=(Mark&& o) noexcept {
    if (this != &o) {
        forget();
        id_ = o.id_;
        o.id_ = 0;
    }
    return *this;
}

void Mark::forget() noexcept { drop(false); }

void Mark::remove_file() noexcept { drop(true); }

void Mark::drop(bool remove) noexcept {
    if (id_ == 0) return;
    const std::lock_guard guard(registry_lock());
    auto& all = entries();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].id != id_) continue;
        if (remove && all[i].dir_fd < 0) ::unlinkat(all[i].parent_fd, all[i].name.c_str(), 0);
        close_owned(all[i]);
        all[i] = std::move(all.back());
        all.pop_back();
        break;
    }
    id_ = 0;
}

Step::Step() : lock_(registry_lock()) {}
Step::~Step() = default;

bool Step::stopping() const noexcept {
    const std::uint32_t now = the_command.state.load();
    if (stage_of(now) != STOPPING) return false;
    return hard_of(now) || own() != nullptr;
}

Mark Step::mark_file(int dir_fd, std::string name) const {
    const std::uint64_t id = next_id++;
    entries().push_back(Entry{id, dir_fd, std::move(name), -1});
    return Mark(id);
}

Mark Step::mark_directory(int parent_fd, std::string name, int dir_fd) const {
    const std::uint64_t id = next_id++;
    entries().push_back(Entry{id, parent_fd, std::move(name), dir_fd});
    return Mark(id);
}

Created create_marked(const std::string& path, int flags, mode_t mode) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dir_fd = retry_interrupted(
        [&] { return ::openat(work_dir::base(), dir.c_str(), DIRECTORY_HANDLE | O_DIRECTORY | O_CLOEXEC); });
    if (dir_fd < 0) return {};
    const Step step;
    const int fd = retry_interrupted([&] { return ::openat(dir_fd, name.c_str(), flags, mode); });
    if (fd < 0) {
        const int code = errno;
        ::close(dir_fd);
        errno = code;
        return {};
    }
    return Created{fd, step.mark_file(dir_fd, std::move(name))};
}

int rename_unless_stopping(const char* from, const char* to, Mark& from_mark) {
    const Step step;
    Watched* w = own();
    const bool publishing = w != nullptr && !w->target.empty() && w->target == to;
    std::uint32_t running = word(RUNNING);
    if (step.stopping() || (publishing && !w->state.compare_exchange_strong(running, word(PUBLISHING)))) {
        errno = EINTR;
        return -1;
    }
    const int rc = ::renameat(work_dir::base(), from, work_dir::base(), to);
    const int code = errno;
    if (rc == 0) from_mark.forget();
    if (publishing) {
        w->state.store(word(rc == 0 ? DONE : RUNNING));
        settle_pending(*w, rc == 0);
    }
    errno = code;
    return rc;
}

Command::Command() : watched_(false) {
    const Step step;
    if (the_command.claimed.load()) return;
    forget_watched();
    the_command.claimed.store(true);
    mine = &the_command;
    watched_ = true;
}

Command::~Command() {
    if (!watched_) return;
    const Step step;
    mine = nullptr;
    the_command.claimed.store(false);
    forget_watched();
}

Asked request(int signal, bool hard) noexcept { return ask(the_command, signal, hard); }

std::optional<Stopped> stopped() noexcept {
    const Watched* w = own();
    if (w == nullptr) return std::nullopt;
    const std::uint32_t now = w->state.load();
    if (stage_of(now) != STOPPING) return std::nullopt;
    return Stopped{signal_of(now), hard_of(now)};
}

std::optional<Stopped> watched_stop(const Step&) noexcept {
    const std::uint32_t now = the_command.state.load();
    if (stage_of(now) != STOPPING) return std::nullopt;
    return Stopped{signal_of(now), hard_of(now)};
}

int take_late() noexcept { return the_command.late.exchange(0); }

void reset() noexcept {
    const Step step;
    forget_watched();
}

bool interrupted() noexcept {
    const Watched* w = own();
    return w != nullptr && stage_of(w->state.load(std::memory_order_relaxed)) == STOPPING;
}

Token::Token() noexcept : command_(own()) {}

bool Token::stopping() const noexcept {
    return command_ != nullptr && is_stopping(*static_cast<const Watched*>(command_));
}

Status check() {
    if (interrupted()) return IndexError::io_errno(EINTR);
    return ok_status();
}

void set_target(const std::string& path) {
    const Step step;
    if (Watched* w = own()) w->target = path;
}

void finish() {
    const Step step;
    Watched* w = own();
    if (w == nullptr) return;
    std::uint32_t running = word(RUNNING);
    w->state.compare_exchange_strong(running, word(DONE));
}

void remove_directory(int parent_fd, const std::string& name, int dir_fd) {
    for (int round = 0; round < REMOVE_ROUNDS; ++round) {
        remove_entries(dir_fd, 0);
        if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
    }
}

void remove_marked_and_exit(int status) {
    registry_lock().lock();  // kept: no file is created or published from here on
    for (const Entry& e : entries()) {
        if (e.dir_fd >= 0) {
            remove_directory(e.parent_fd, e.name, e.dir_fd);
        } else {
            ::unlinkat(e.parent_fd, e.name.c_str(), 0);
        }
    }
    ::_exit(status);
}

}  // namespace quembrel::stop
