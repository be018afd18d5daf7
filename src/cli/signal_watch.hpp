// Stopping a command by signal.
//
// While a SignalWatch lives, SIGINT, SIGTERM and SIGHUP stop the command it
// serves, which runs on the thread that made the watch. What a signal does
// depends on what it would have done without the watch:
//
// - Where the process would die of it (its default action), the watch takes
//   it over: a thread of the watch removes every file the command made
//   (stop::remove_marked_and_exit) and exits with 128 + the signal's number,
//   as shells report a command a signal ended, wherever the work is (reading
//   keys, sorting, spilling, merging, writing, waiting on a FIFO that has no
//   writer). Signals that come while the files are removed change nothing:
//   the removal ends first, and the status names the first hard signal.
// - Where a program handles it (the interpreter's Ctrl-C handler, say), it
//   stays the program's: its handler runs, once (a handler that asked to be
//   reset after one run is, and the signal then ends the command as a
//   default one would), and the command stops at its next check, returns
//   through its cleanup and fails. Blocking calls of the command's thread
//   are interrupted until it has returned.
// - Where it is ignored (nohup, a background job), or blocked by the thread
//   that starts the command (a program that takes it later), it stays the
//   program's and the watch leaves it alone. The console, whose thread
//   blocks the signals so that none can end its process once the command is
//   over, asks the watch to take them anyway.
//
// What a disposition is, the watch reads as the kernel does: from its
// handler word alone (SIG_DFL or SIG_IGN, whatever the flags say). A handler
// the program installs while the watch lives stays installed when it ends.
//
// Every request a handler makes names the command it is for: a signal whose
// handler outlives its command (a slow handler of the program's, say) never
// stops the next one.
//
// Once the command's work is done (its target published, its output
// complete), a signal no longer stops it: one the process would die of is
// raised again when the watch ends, under the handlers put back then. A
// child forked while the watch lives starts with the program's own handlers.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <array>
#include <optional>
#include <thread>

#include "storage/stop.hpp"

namespace quembrel::cli {

class SignalWatch {
public:
    // Whether the stop signals that the calling thread blocks are the
    // command's to take.
    enum class Blocked : bool { Programs, Commands };

    explicit SignalWatch(Blocked blocked = Blocked::Programs);
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch();

    // The signals a watch stops on.
    static constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};

private:
    std::optional<stop::Command> command_;
    std::thread watcher_;
};

// Registers, once, what the command line needs around a fork, after what
// the stop module needs: the stop signals blocked across it, and in the
// child the streams free, no watch and the program's handlers back, in that
// order. Whatever starts a command or a watch calls it first.
void handle_forks();

// Fork handlers of a layer built on the command line (the Python binding's).
struct ForkHandlers {
    void (*prepare)();
    void (*in_parent)();
    void (*in_child)();
};
// Registers handle_forks()'s handlers, then `above`'s, so that `above`
// prepares first and finishes last, in the parent and in the child: one
// place and one order for every fork handler of the process. `above`'s are
// registered once, the first call's whatever later calls pass: a prepare
// handler that takes a lock must not run twice.
void handle_forks(const ForkHandlers& above);
// The entry's part in a forked child: the standard streams free (cli.cpp).
void free_streams_in_child();

// "SIGINT", "SIGTERM" or "SIGHUP"; "signal {n}" for another.
std::string signal_name(int signal);

}  // namespace quembrel::cli
