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

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores the stop's signal");
std::atomic<int> requested_signal{0};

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

bool Step::stopping() const noexcept { return requested() != 0; }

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
    if (step.stopping()) {
        errno = EINTR;
        return -1;
    }
    if (::rename(from, to) != 0) return -1;
    from_mark.forget();
    return 0;
}

int request(int signal) noexcept {
    int none = 0;
    if (requested_signal.compare_exchange_strong(none, signal)) return 0;
    return none;
}

int requested() noexcept { return requested_signal.load(std::memory_order_relaxed); }

void reset() noexcept { requested_signal.store(0); }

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
