// What a process stopped by a signal must not leave behind.
//
// Builds make scratch directories, spill files and temporary files beside
// their output and remove them on every way out they return through. A
// command stopped by a signal does not wait for the build to return: the
// command line's signal watch removes whatever is marked here and exits at
// once, wherever the build is, so the build itself pays nothing for being
// stoppable. Two races are closed by doing things under one lock that a stop
// takes and never gives back: a file is created and marked in one step (a
// stop never misses a file that exists), and a rename that publishes a file
// first asks whether a stop has begun (a stop never lets a target be replaced
// after the user asked to stop).
//
// Nothing here starts a stop; a process without a watch marks and forgets
// files at the cost of an uncontended lock per file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace quembrel::stop {

// The mark of one file or directory, held by the owner that removes or
// publishes it; forgotten when the owner is done with it (after the removal
// or the rename, never before).
class Mark {
public:
    Mark() noexcept = default;
    Mark(Mark&& o) noexcept : id_(o.id_) { o.id_ = 0; }
    Mark& operator=(Mark&& o) noexcept;
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { forget(); }

    void forget() noexcept;
    explicit operator bool() const noexcept { return id_ != 0; }

private:
    friend class Step;
    explicit Mark(std::uint64_t id) noexcept : id_(id) {}
    std::uint64_t id_ = 0;
};

// One step that no stop can interleave with: holds the lock for its lifetime.
class Step {
public:
    Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step();

    // Whether a stop has been asked for (its signal has arrived).
    bool stopping() const noexcept;

    // A file this step created, removed by path at a stop.
    Mark mark_file(std::string path) const;
    // A directory this step created, removed with everything in it at a stop,
    // through the descriptors (borrowed: the owner forgets the mark before it
    // closes them).
    Mark mark_directory(int parent_fd, std::string name, int dir_fd) const;

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// Renames `from` over `to` unless a stop has begun, when it fails as
// interrupted (EINTR) and renames nothing. `from`'s mark is forgotten once
// the file is renamed: it is then the caller's target, not scratch.
int rename_unless_stopping(const char* from, const char* to, Mark& from_mark);

// Asked by a signal handler: async-signal-safe. Returns the signal of a stop
// already asked for, else 0.
int request(int signal) noexcept;
// The signal of the stop asked for, else 0.
int requested() noexcept;
// Forgets a stop asked for, for a watch that starts afresh.
void reset() noexcept;

// Removes everything marked and ends the process with `status` at once. The
// lock is kept to the end, so that no thread creates or publishes a file
// meanwhile.
[[noreturn]] void remove_marked_and_exit(int status);

// Removes every entry of the directory open as dir_fd, then the directory
// itself (`name` in parent_fd). Nothing is followed through a symbolic link;
// errors are ignored, since scratch left behind is not worth failing for.
void remove_directory(int parent_fd, const std::string& name, int dir_fd);

}  // namespace quembrel::stop
