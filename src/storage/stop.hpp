// What a process stopped by a signal must not leave behind.
//
// Builds make scratch directories, spill files and temporary files beside
// their output and remove them on every way out they return through. A
// signal the process would die of does not wait for the build to return: the
// command line's signal watch removes whatever is marked here and ends the
// process, wherever the build is, so the build itself pays nothing for being
// stoppable. Two races are closed by doing things under one lock that such a
// stop takes and never gives back: a file is created and marked in one step
// (a stop never misses a file that exists), and a rename that publishes a
// file first asks whether a stop has begun (a stop never lets a target be
// replaced after the user asked to stop). A signal the program handles stops
// the command softly instead: its checks fail on its own thread, and it
// returns through its cleanup.
//
// Nothing here starts a stop; a process without a watch marks and forgets
// files at the cost of an uncontended lock per file. A child forked meanwhile
// starts with the lock free, nothing marked and no command watched: what the
// parent made is the parent's to remove.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "storage/index_error.hpp"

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
    // Removes the marked file where it was made, whatever the working
    // directory is now, then forgets it. Nothing where the mark is no
    // longer registered (a forked child's copy of its parent's).
    void remove_file() noexcept;
    explicit operator bool() const noexcept { return id_ != 0; }

private:
    void drop(bool remove) noexcept;
    friend class Step;
    explicit Mark(std::uint64_t id) noexcept : id_(id) {}
    std::uint64_t id_ = 0;
};

// A file created and marked in one step, so that a stop never misses it; the
// mark holds the directory it was made in, so that a stop removes this file
// even after some thread changed the working directory. `fd` is -1 (errno
// set) when the open failed.
struct Created {
    int fd = -1;
    Mark mark;
};

// One step that no stop can interleave with: holds the lock for its lifetime.
class Step {
public:
    Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step();

    // Whether the calling thread may not publish: a stop has begun that
    // concerns it (a hard one of the watched command, which ends the
    // process, or a soft one of its own command).
    bool stopping() const noexcept;

    // A directory this step created, removed with everything in it at a stop,
    // through the descriptors (borrowed: the owner forgets the mark before it
    // closes them).
    Mark mark_directory(int parent_fd, std::string name, int dir_fd) const;

private:
    friend Created create_marked(const std::string& path, int flags, mode_t mode);
    // A file created by name in the directory open as dir_fd (taken: closed
    // when the mark is forgotten), removed there at a stop.
    Mark mark_file(int dir_fd, std::string name) const;

    std::unique_lock<std::recursive_mutex> lock_;
};

// Opens `path` with `flags` (which include O_CREAT | O_EXCL) and `mode`,
// retrying interruptions as engine code does.
Created create_marked(const std::string& path, int flags, mode_t mode);

// Renames `from` over `to` unless a stop has begun (a hard one of the watched
// command, a soft one of the calling thread's), when it fails as interrupted
// (EINTR) and renames nothing. A rename over the command's target ends the
// command's work. `from`'s mark is forgotten once the file is renamed: it is
// then the caller's target, not scratch.
int rename_unless_stopping(const char* from, const char* to, Mark& from_mark);

// Registers, once, what lets a child forked at any moment start afresh: the
// lock taken around the fork, the marks and the watched command left to the
// parent. A module with fork handlers of its own calls this before it
// registers them, so that in a child this module's run first and in the
// parent the lock is taken last.
void handle_forks();

// ---- the command a signal watch serves --------------------------------------------
//
// A watched command runs on one thread, its own, and its stop is its own. A
// signal the process would die of stops it hard: the watch removes what is
// marked and ends the process. A signal the program around the command
// handles stops it softly: the program's handler still runs, the command's
// checks fail on its own thread so that it returns through its cleanup, and
// it publishes nothing. Once the command has published its target (the
// rename over it) or finished its output, its work is done and no signal
// stops it any more: a status of 128 + a signal then always means the target
// is as it was.
//
// Only one command is watched at a time (the one on the thread that takes
// the process's signals). Every other command, on another thread or called
// as a library, reads as never stopped and never done, and changes nothing
// of the watched one; only a hard stop, which ends the whole process,
// refuses their renames too. Every request names the command it is for: one
// that comes once that command has ended changes nothing.

// What a signal handler's request made of the signal.
enum class Asked : std::uint8_t {
    Stop,     // a stop began, or a soft one became hard: the watch acts on it
    Pending,  // the target is being published: the rename's outcome decides, under the lock
    Again,    // nothing new: the command was stopping already, or the signal is pending already
    Late,     // the command's work is done: nothing changes
    Gone,     // the command it was for has ended: nothing changes
};

// A signal and whether the process would die of it.
struct Stopped {
    int signal;
    bool hard;
};

// Which watched command a request is for: never 0, never reused while the
// process lives.
using CommandId = std::uint32_t;

// Makes the calling thread's command the watched one, with nothing asked of
// it, unless another command is watched already (it is then not watched);
// ends it (its stop forgotten, its target too) when destroyed.
class Command {
public:
    Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    ~Command();

    bool watched() const noexcept { return id_ != 0; }
    // 0 when not watched.
    CommandId id() const noexcept { return id_; }

private:
    CommandId id_;
};

// Asked by a signal handler, for the watched command `command`:
// async-signal-safe.
Asked request(CommandId command, int signal, bool hard) noexcept;
// The stop in force for the calling thread's watched command, if any; its
// checks then fail. Nothing on every other thread and outside a watched
// command.
std::optional<Stopped> stopped() noexcept;
// The watched command's stop, from any thread: under the step's lock, so that
// a signal that came while the target was being published has been settled
// by the rename's outcome (a stop if it failed, nothing if it published).
std::optional<Stopped> watched_stop(const Step& step) noexcept;
// A signal the process would die of that came once the calling thread's
// watched command's work was done (0 for none), forgotten once taken: the
// program's to act on.
int take_late() noexcept;

// Fails as interrupted (EINTR) once stopped().
Status check();

// The command's stop as the worker threads its own thread starts can see it:
// made on the command's thread, asked on any. A worker that finds it stopping
// leaves the rest of its share undone; the command's thread then fails at its
// next check, before anything uses the share.
class Token {
public:
    Token() noexcept;
    bool stopping() const noexcept;
    // Whether it is the watched command's: any other is never stopped.
    bool watched() const noexcept { return command_ != 0; }

private:
    CommandId command_;
};

// The path whose replacement by a rename, on the command's own thread, is
// the command's work done (a build's out path). Nothing outside a watched
// command.
void set_target(const std::string& path);
// The calling thread's command has completed its output (a command without a
// target): its work is done unless a stop came first.
void finish();

// Removes everything marked and ends the process with `status`. The lock is
// kept to the end, so that no thread creates or publishes a file meanwhile.
[[noreturn]] void remove_marked_and_exit(int status);

// Removes every entry of the directory open as dir_fd, then the directory
// itself (`name` in parent_fd). Nothing is followed through a symbolic link;
// errors are ignored, since scratch left behind is not worth failing for.
void remove_directory(int parent_fd, const std::string& name, int dir_fd);

}  // namespace quembrel::stop
