#include "storage/stop.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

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
// Done (or back to Running when the rename fails).
enum Stage : int { RUNNING, STOPPING, PUBLISHING, DONE };

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler moves the command's stage");
std::atomic<int> stage{RUNNING};
// The stop in force while Stopping.
std::atomic<int> stop_signal{0};
std::atomic<bool> stop_hard{false};
// A signal that came while the target was being published: 0, or its number
// with HARD_BIT for a hard one; the rename's outcome decides what it does.
constexpr int HARD_BIT = 1 << 16;
std::atomic<int> pending{0};

// The thread the watched command runs on.
thread_local bool command_here = false;

struct Entry {
    std::uint64_t id;
    std::string path;  // a file: removed by path
    int parent_fd;     // a directory: removed through its descriptors
    std::string name;
    int dir_fd;
};

// Function-local, so that marks made while other statics are constructed or
// destroyed find it alive.
std::recursive_mutex& registry_lock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}
std::vector<Entry>& entries() {
    static auto* all = new std::vector<Entry>;
    return *all;
}
std::uint64_t next_id = 1;
std::string& target() {
    static auto* path = new std::string;
    return *path;
}

// Under the lock, or from a handler while Running.
void become_stopping(int signal, bool hard) noexcept {
    stop_signal.store(signal);
    stop_hard.store(hard);
    stage.store(STOPPING);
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

void Mark::forget() noexcept {
    if (id_ == 0) return;
    const std::lock_guard guard(registry_lock());
    auto& all = entries();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].id != id_) continue;
        all[i] = std::move(all.back());
        all.pop_back();
        break;
    }
    id_ = 0;
}

Step::Step() : lock_(registry_lock()) {}
Step::~Step() = default;

bool Step::stopping() const noexcept {
    return stage.load() == STOPPING && (stop_hard.load() || command_here);
}

Mark Step::mark_file(std::string path) const {
    const std::uint64_t id = next_id++;
    entries().push_back(Entry{id, std::move(path), -1, {}, -1});
    return Mark(id);
}

Mark Step::mark_directory(int parent_fd, std::string name, int dir_fd) const {
    const std::uint64_t id = next_id++;
    entries().push_back(Entry{id, {}, parent_fd, std::move(name), dir_fd});
    return Mark(id);
}

int rename_unless_stopping(const char* from, const char* to, Mark& from_mark) {
    const Step step;
    const bool publishing = command_here && !target().empty() && target() == to;
    int running = RUNNING;
    if (step.stopping() || (publishing && !stage.compare_exchange_strong(running, PUBLISHING))) {
        errno = EINTR;
        return -1;
    }
    const int rc = ::rename(from, to);
    const int code = errno;
    if (rc == 0) from_mark.forget();
    if (publishing) {
        stage.store(rc == 0 ? DONE : RUNNING);
        if (rc != 0) (void)settle(step);
    }
    errno = code;
    return rc;
}

Command::Command() {
    reset();
    command_here = true;
}

Command::~Command() {
    command_here = false;
    reset();
}

Asked request(int signal, bool hard) noexcept {
    for (;;) {
        int now = stage.load();
        switch (now) {
            case DONE: return Asked::Late;
            case PUBLISHING: {
                // The watch settles it once the rename is over. A hard signal
                // outranks a soft one already waiting.
                const int mine = signal | (hard ? HARD_BIT : 0);
                int before = pending.load();
                while ((before == 0 || (hard && (before & HARD_BIT) == 0)) &&
                       !pending.compare_exchange_weak(before, mine)) {
                }
                return Asked::Pending;
            }
            case RUNNING:
                if (!stage.compare_exchange_strong(now, STOPPING)) continue;
                stop_signal.store(signal);
                stop_hard.store(hard);
                return Asked::Stop;
            default:
                if (hard && !stop_hard.exchange(true)) {
                    stop_signal.store(signal);
                    return Asked::Stop;
                }
                return Asked::Again;
        }
    }
}

std::optional<Stopped> settle(const Step&) noexcept {
    // A signal that came while the target was being published stops the
    // command only if nothing was published.
    const int late = pending.exchange(0);
    if (late != 0 && stage.load() == RUNNING) become_stopping(late & ~HARD_BIT, (late & HARD_BIT) != 0);
    return stopped();
}

std::optional<Stopped> stopped() noexcept {
    if (stage.load() != STOPPING) return std::nullopt;
    return Stopped{stop_signal.load(), stop_hard.load()};
}

void reset() noexcept {
    const Step step;
    target().clear();
    pending.store(0);
    stop_signal.store(0);
    stop_hard.store(false);
    stage.store(RUNNING);
}

bool interrupted() noexcept { return command_here && stage.load(std::memory_order_relaxed) == STOPPING; }

Token::Token() noexcept : ours_(command_here) {}

bool Token::stopping() const noexcept { return ours_ && stage.load(std::memory_order_relaxed) == STOPPING; }

Status check() {
    if (interrupted()) return IndexError::io_errno(EINTR);
    return ok_status();
}

void set_target(const std::string& path) {
    const Step step;
    target() = path;
}

void finish() {
    const Step step;
    int running = RUNNING;
    stage.compare_exchange_strong(running, DONE);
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
            ::unlink(e.path.c_str());
        }
    }
    ::_exit(status);
}

}  // namespace quembrel::stop
