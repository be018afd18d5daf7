// Stopping a command by signal.
//
// While a SignalWatch lives, SIGINT, SIGTERM and SIGHUP stop the process
// within moments, wherever its work is (reading keys, sorting, spilling,
// merging, writing, waiting on a FIFO that has no writer): a thread of the
// watch removes every file the command made (stop::remove_marked_and_exit)
// and exits with 128 + the signal's number, as shells report a command a
// signal ended. The target of a build is never replaced once the signal has
// arrived. A second signal while the first is handled exits at once.
//
// A signal ignored when the watch begins stays ignored (a job started with
// nohup, or in the background of a shell without job control). The handlers
// in place before are put back when the watch ends.
#pragma once

#include <signal.h>

#include <array>
#include <thread>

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
    int wake_[2] = {-1, -1};  // the handler writes the signal's number, the end a 0
    std::array<struct sigaction, SIGNALS.size()> before_{};
    std::array<bool, SIGNALS.size()> installed_{};
    std::thread watcher_;
};

}  // namespace quembrel::cli
