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

// Removal descends into at most this many nested directories; nothing a build
// writes has any, so deeper trees are someone else's and stay.
constexpr int REMOVE_DEPTH = 16;
// At a stop the build's threads still run and may add a file to a directory
// being emptied; removal tries again while the directory is not empty.
constexpr int REMOVE_ROUNDS = 64;

// Where the watched command stands. A handler moves it from Running to
// Stopping; the rename over the target from Running through Publishing to
// Done (or on to Stopping, or back to Running, when the rename fails).
enum Stage : std::uint64_t { RUNNING = 0, STOPPING = 1, PUBLISHING = 2, DONE = 3 };

// The command's id, its stage and one signal share one word, so that a
// handler moves them together, no reader sees a stage without its signal,
// and no request for an ended command can touch the next one. The signal is
// the stop in force while Stopping, the one that came during the rename
// while Publishing (the rename's outcome settles it), and one the process
// would die of that came once the work was done while Done.
constexpr std::uint64_t STAGE_MASK = 0xff;
constexpr std::uint64_t HARD_BIT = 1u << 16;
constexpr std::uint64_t SIGNAL_BITS = 0x1ff00;
constexpr std::uint64_t word(CommandId id, Stage stage, int signal = 0, bool hard = false) {
    return (std::uint64_t{id} << 32) | stage | (static_cast<std::uint64_t>(signal & 0xff) << 8) |
           (hard ? HARD_BIT : 0);
}
constexpr CommandId id_of(std::uint64_t w) { return static_cast<CommandId>(w >> 32); }
constexpr Stage stage_of(std::uint64_t w) { return static_cast<Stage>(w & STAGE_MASK); }
constexpr int signal_of(std::uint64_t w) { return static_cast<int>((w >> 8) & 0xff); }
constexpr bool hard_of(std::uint64_t w) { return (w & HARD_BIT) != 0; }
constexpr std::uint64_t with_stage(std::uint64_t w, Stage stage) { return (w & ~(STAGE_MASK | SIGNAL_BITS)) | stage; }
constexpr std::uint64_t with_signal(std::uint64_t w, Stage stage, int signal, bool hard) {
    return word(id_of(w), stage, signal, hard);
}

// The watched command. One static place rather than an object per command: a
// handler still running on another thread as a command ends never reaches
// freed memory, and its request, naming an id that is no longer here,
// changes nothing.
struct Watched {
    // Id 0: no command is watched.
    std::atomic<std::uint64_t> state{0};
    std::string target;       // under the registry lock
    CommandId last_id = 0;    // under the registry lock
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "a signal handler moves the command's stage");
Watched the_command;

// The id of the watched command of this thread, 0 for none.
thread_local CommandId mine = 0;

// The calling thread's command's word, if it is the watched one.
std::optional<std::uint64_t> own_word() noexcept {
    if (mine == 0) return std::nullopt;
    const std::uint64_t now = the_command.state.load();
    if (id_of(now) != mine) return std::nullopt;
    return now;
}

std::optional<Stopped> stop_in(std::uint64_t w) noexcept {
    if (id_of(w) == 0 || stage_of(w) != STOPPING) return std::nullopt;
    return Stopped{signal_of(w), hard_of(w)};
}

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
    the_command.state.store(0);
    the_command.target.clear();
    mine = 0;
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

// The request of one signal for the command `id`, made of the word it finds.
Asked ask(CommandId id, int signal, bool hard) noexcept {
    std::uint64_t now = the_command.state.load();
    for (;;) {
        if (id == 0 || id_of(now) != id) return Asked::Gone;
        std::uint64_t next = now;
        Asked asked = Asked::Again;
        switch (stage_of(now)) {
            case DONE:
                // Kept for the program once the command returns: the first
                // hard one only; a soft one was the program's handler's.
                if (hard && signal_of(now) == 0) next = with_signal(now, DONE, signal, true);
                asked = Asked::Late;
                break;
            case PUBLISHING:
                // The rename settles it. A hard signal outranks a soft one
                // already kept; anything else is nothing new.
                if (signal_of(now) == 0 || (hard && !hard_of(now))) {
                    next = with_signal(now, PUBLISHING, signal, hard);
                    asked = Asked::Pending;
                }
                break;
            case RUNNING:
                next = with_signal(now, STOPPING, signal, hard);
                asked = Asked::Stop;
                break;
            case STOPPING:
                // A hard signal outranks a soft stop; the first hard one
                // names the stop, and a stop is never made soft again.
                if (hard && !hard_of(now)) {
                    next = with_signal(now, STOPPING, signal, true);
                    asked = Asked::Stop;
                }
                break;
        }
        if (next == now || the_command.state.compare_exchange_weak(now, next)) return asked;
    }
}

// The rename over the target is over, under the lock: a signal that came
// meanwhile is answered as if it came at the rename's outcome.
void settle_publishing(bool published) noexcept {
    std::uint64_t now = the_command.state.load();
    for (;;) {
        const int signal = signal_of(now);
        const bool hard = hard_of(now);
        std::uint64_t next;
        if (published) {
            // The work is done: a hard signal is the program's once the
            // command returns, a soft one was the program's handler's already.
            next = hard ? with_signal(now, DONE, signal, true) : with_stage(now, DONE);
        } else {
            next = signal != 0 ? with_signal(now, STOPPING, signal, hard) : with_stage(now, RUNNING);
        }
        if (the_command.state.compare_exchange_weak(now, next)) return;
    }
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
    const std::optional<Stopped> stop = stop_in(the_command.state.load());
    return stop && (stop->hard || own_word());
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
    work_dir::DirAndName at = work_dir::split(path);
    const int dir_fd = work_dir::hold(at.dir.c_str());
    if (dir_fd < 0) return {};
    const Step step;
    // Room for the mark before the file exists: marking it can then not run
    // out of memory and leave a file that no stop or failure removes.
    try {
        entries().reserve(entries().size() + 1);
    } catch (...) {
        ::close(dir_fd);
        throw;
    }
    const int fd = retry_interrupted([&] { return ::openat(dir_fd, at.name.c_str(), flags, mode); });
    if (fd < 0) {
        const int code = errno;
        ::close(dir_fd);
        errno = code;
        return {};
    }
    return Created{fd, step.mark_file(dir_fd, std::move(at.name))};
}

int rename_unless_stopping(const char* from, const char* to, Mark& from_mark) {
    const Step step;
    const std::optional<std::uint64_t> own = own_word();
    const bool publishing = own && !the_command.target.empty() && the_command.target == to;
    std::uint64_t running = own ? with_stage(*own, RUNNING) : 0;
    const bool refused = step.stopping() || (publishing && !the_command.state.compare_exchange_strong(
                                                               running, with_stage(running, PUBLISHING)));
    if (refused) {
        errno = EINTR;
        return -1;
    }
    const int rc = ::renameat(work_dir::base(), from, work_dir::base(), to);
    const int code = errno;
    if (rc == 0) from_mark.forget();
    if (publishing) settle_publishing(rc == 0);
    errno = code;
    return rc;
}

void handle_forks() { (void)registry_lock(); }

Command::Command() : id_(0) {
    const Step step;
    if (id_of(the_command.state.load()) != 0) return;
    // Ids are never 0 and, at one command at a time, never come round again
    // while a handler of an old one could still be running.
    id_ = ++the_command.last_id;
    if (id_ == 0) id_ = ++the_command.last_id;
    the_command.target.clear();
    the_command.state.store(word(id_, RUNNING));
    mine = id_;
}

Command::~Command() {
    if (id_ == 0) return;
    const Step step;
    mine = 0;
    the_command.target.clear();
    the_command.state.store(0);
}

Asked request(CommandId command, int signal, bool hard) noexcept { return ask(command, signal, hard); }

std::optional<Stopped> stopped() noexcept {
    const std::optional<std::uint64_t> own = own_word();
    return own ? stop_in(*own) : std::nullopt;
}

std::optional<Stopped> watched_stop(const Step&) noexcept { return stop_in(the_command.state.load()); }

int take_late() noexcept {
    std::optional<std::uint64_t> own = own_word();
    while (own && stage_of(*own) == DONE && signal_of(*own) != 0) {
        if (the_command.state.compare_exchange_weak(*own, with_stage(*own, DONE))) return signal_of(*own);
        if (id_of(*own) != mine) return 0;
    }
    return 0;
}

Token::Token() noexcept : command_(mine != 0 && own_word() ? mine : 0) {}

bool Token::stopping() const noexcept {
    const std::uint64_t now = the_command.state.load(std::memory_order_relaxed);
    return command_ != 0 && id_of(now) == command_ && stage_of(now) == STOPPING;
}

Status check() {
    if (stopped()) return IndexError::io_errno(EINTR);
    return ok_status();
}

void set_target(const std::string& path) {
    const Step step;
    if (own_word()) the_command.target = path;
}

void finish() {
    const Step step;
    std::optional<std::uint64_t> own = own_word();
    if (!own) return;
    std::uint64_t running = with_stage(*own, RUNNING);
    the_command.state.compare_exchange_strong(running, with_stage(running, DONE));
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
