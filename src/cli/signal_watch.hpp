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
//   writer). A second such signal while the first is handled exits at once.
// - Where a program handles it (the interpreter's Ctrl-C handler, say), it
//   stays the program's: its handler runs, once, and the command stops at
//   its next check, returns through its cleanup and fails. Blocking calls of
//   the command's thread are interrupted until it has returned.
// - Where it is ignored (nohup, a background job), it stays ignored.
//
// Once the command's work is done (its target published, its output
// complete), a signal no longer stops it. The handlers in place before are
// put back when the watch ends.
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
    SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch();

    // The signals a watch stops on.
    static constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};

private:
    std::optional<stop::Command> command_;
    int wake_[2] = {-1, -1};  // the handler writes the signal's number, the end a 0
    std::array<struct sigaction, SIGNALS.size()> before_{};
    std::array<bool, SIGNALS.size()> installed_{};
    struct sigaction poke_before_ {};
    bool poke_installed_ = false;
    std::thread watcher_;
};

// "SIGINT", "SIGTERM" or "SIGHUP"; "signal {n}" for another.
std::string signal_name(int signal);

}  // namespace quembrel::cli
