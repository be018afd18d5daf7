// Stopping by signal: a child process runs a build under the command line's
// signal watch until it reaches a chosen point and waits there; the test
// sends a signal and requires the child to exit with 128 + the signal,
// leaving nothing beside the target and the target as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/signal_watch.hpp"
#include "hashing/perfect_hash/perfect_hash.hpp"
#include "storage/blob.hpp"
#include "storage/retry.hpp"
#include "storage/stop.hpp"
#include "string_index/string_index.hpp"
#include "temp_dir.hpp"

using namespace quembrel;

namespace {

// Tells the parent that the child has reached its point, then waits there
// until the watch ends the process.
[[noreturn]] void reached(int ready_fd) {
    const char byte = 'r';
    (void)!::write(ready_fd, &byte, 1);
    for (;;) ::pause();
}

// A key stream of `count` distinct keys that, once they are out, waits at
// `ready` (or ends, when `wait` is false).
StringStream counted_keys(int count, int ready_fd, bool wait, std::shared_ptr<std::string> key) {
    auto next = std::make_shared<int>(0);
    return [=]() -> std::optional<std::string_view> {
        if (*next == count) {
            if (wait) reached(ready_fd);
            return std::nullopt;
        }
        *key = "key-" + std::to_string((*next)++ * 7919 % count);
        return std::string_view(*key);
    };
}

// Publishes `text` at `path` through the atomic writer.
Status write_text(const std::string& path, std::string_view text) {
    return blob::write_atomically_with(path, [text](blob::FileWriter& w) { return w.write(text); });
}

using Scenario = std::function<void(const std::string& target, int ready_fd)>;

// Every test target starts as this file, which a stop must leave alone.
constexpr const char* OLD = "the file the user had";

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `scenario` in a child under a watch; signals it once it is ready.
// The child's exit status, or -1 when it did not exit by itself.
int stopped_status(const Scenario& scenario, const std::string& target, int signal,
                   std::vector<std::string>* seen_while_running) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        cli::SignalWatch watch;
        scenario(target, ready[1]);
        ::_exit(99);  // the scenario ended without reaching its point
    }
    ::close(ready[1]);
    char byte = 0;
    const ssize_t got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    if (got == 1 && seen_while_running != nullptr) {
        *seen_while_running = names_in(std::filesystem::path(target).parent_path());
    }
    if (got == 1) ::kill(pid, signal);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::vector<std::pair<const char*, Scenario>>& scenarios() {
    static const std::vector<std::pair<const char*, Scenario>> all = {
        // The atomic writer's temporary file, half written.
        {"atomic write", [](const std::string& target, int ready) {
             (void)blob::write_atomically_with(target, [&](blob::FileWriter& w) -> Status {
                 QM_TRY(w.write(std::string_view("half a blob")));
                 QM_TRY(w.flush());
                 reached(ready);
             });
         }},
        // A string build's runs directory, runs spilled into it.
        {"spilled runs", [](const std::string& target, int ready) {
             auto key = std::make_shared<std::string>();
             (void)StringIndex::build_to_file(counted_keys(5000, ready, true, key), target, {}, 4096);
         }},
        // The perfect-hash build's second pass: its temporary file and the
        // spill file of key windows beside it.
        {"spill file", [](const std::string& target, int ready) {
             auto pass = std::make_shared<int>(0);
             auto key = std::make_shared<std::string>();
             const perfect_hash::KeySource source = [=] { return counted_keys(5000, ready, ++*pass == 2, key); };
             (void)PerfectHashIndex::build_to_file_windowed(source, {}, false, target, 1024);
         }},
    };
    return all;
}

}  // namespace

TEST(Stop, SignalRemovesWhatTheBuildMadeAndExitsWith128PlusTheSignal) {
    for (const auto& [name, scenario] : scenarios()) {
        for (const int signal : cli::SignalWatch::SIGNALS) {
            SCOPED_TRACE(std::string(name) + ", signal " + std::to_string(signal));
            TempDir dir;
            const std::string target = dir.file("target");
            std::ofstream(target) << OLD;
            std::vector<std::string> running;
            EXPECT_EQ(stopped_status(scenario, target, signal, &running), 128 + signal);
            // The point was reached with scratch beside the target.
            EXPECT_GT(running.size(), 1u);
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
            EXPECT_EQ(contents(target), OLD);
        }
    }
}

TEST(Stop, ASignalIgnoredBeforeTheWatchStaysIgnored) {
    TempDir dir;
    const std::string target = dir.file("target");
    std::ofstream(target) << OLD;
    // The child ignores SIGHUP as nohup would, then finishes its write once
    // the parent has sent SIGHUP.
    const Scenario write_after_hangup = [](const std::string& target, int ready) {
        (void)blob::write_atomically_with(target, [&](blob::FileWriter& w) -> Status {
            QM_TRY(w.write(std::string_view("new")));
            const char byte = 'r';
            (void)!::write(ready, &byte, 1);
            ::usleep(200000);  // long enough for the hangup to arrive, and be ignored
            return ok_status();
        });
        ::_exit(contents(target) == "new" ? 0 : 97);
    };
    ::signal(SIGHUP, SIG_IGN);
    const int status = stopped_status(write_after_hangup, target, SIGHUP, nullptr);
    ::signal(SIGHUP, SIG_DFL);
    EXPECT_EQ(status, 0);
}

TEST(Stop, TheWatchPutsBackTheHandlersItReplaced) {
    struct sigaction before {}, after {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    { cli::SignalWatch watch; }
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST(Stop, NoRenameOnceAStopIsAsked) {
    TempDir dir;
    const std::string target = dir.file("target");
    std::ofstream(target) << OLD;
    // A publication that comes after the signal replaces nothing, on any
    // thread; once the command has ended, a request for it changes nothing.
    stop::CommandId ended = 0;
    {
        const stop::Command command;
        ended = command.id();
        stop::request(command.id(), SIGINT, true);
        std::thread([&] { EXPECT_FALSE(write_text(target, "new").ok()); }).join();
    }
    EXPECT_EQ(stop::request(ended, SIGTERM, true), stop::Asked::Gone);
    const stop::Command next;
    EXPECT_EQ(stop::request(ended, SIGTERM, true), stop::Asked::Gone);
    EXPECT_FALSE(stop::stopped());
    ASSERT_TRUE(write_text(dir.file("other"), "new").ok());
    EXPECT_EQ(contents(target), OLD);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"other", "target"}));
}

TEST(Stop, OnceTheTargetIsPublishedASignalChangesNothing) {
    TempDir dir;
    const std::string target = dir.file("target");
    std::ofstream(target) << OLD;
    const stop::Command command;
    stop::set_target(target);
    // A scratch file renamed on the way is not the target: the command can still stop.
    ASSERT_TRUE(write_text(dir.file("part"), "part").ok());
    EXPECT_FALSE(stop::stopped());
    ASSERT_TRUE(write_text(target, "new").ok());
    EXPECT_EQ(stop::request(command.id(), SIGINT, true), stop::Asked::Late);
    EXPECT_FALSE(stop::stopped());
    EXPECT_TRUE(stop::check().ok());
    EXPECT_EQ(contents(target), "new");
}

TEST(Stop, ASoftStopConcernsTheCommandsOwnThreadOnly) {
    TempDir dir;
    const std::string target = dir.file("target");
    std::ofstream(target) << OLD;
    const stop::Command command;
    stop::set_target(target);
    EXPECT_EQ(stop::request(command.id(), SIGINT, false), stop::Asked::Stop);
    EXPECT_EQ(stop::request(command.id(), SIGINT, false), stop::Asked::Again);
    EXPECT_TRUE(stop::stopped());
    EXPECT_TRUE(is_interrupted(stop::check().error()));
    EXPECT_FALSE(write_text(target, "new").ok());
    EXPECT_EQ(contents(target), OLD);
    // The program's other work goes on, its files published as ever.
    const std::string other = dir.file("other");
    std::thread([&] {
        EXPECT_FALSE(stop::stopped());
        EXPECT_TRUE(write_text(other, "new").ok());
    }).join();
    EXPECT_EQ(contents(other), "new");
    // A hard signal after a soft one stops the process after all.
    EXPECT_EQ(stop::request(command.id(), SIGTERM, true), stop::Asked::Stop);
    EXPECT_EQ(stop::stopped()->signal, SIGTERM);
    EXPECT_TRUE(stop::stopped()->hard);
}

namespace {

volatile sig_atomic_t program_saw = 0;
extern "C" void program_handler(int) { program_saw = program_saw + 1; }

}  // namespace

TEST(Stop, ASignalTheProgramHandlesStaysItsOwnAndEndsAWait) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        struct sigaction own {};
        own.sa_handler = program_handler;
        sigemptyset(&own.sa_mask);
        own.sa_flags = SA_RESTART;  // even so, the wait below must end
        ::sigaction(SIGINT, &own, nullptr);
        int never[2];
        if (::pipe(never) != 0) ::_exit(90);
        int status = 0;
        {
            cli::SignalWatch watch;
            const char byte = 'r';
            (void)!::write(ready[1], &byte, 1);
            char got = 0;
            // No one writes: only the stop ends this wait.
            const ssize_t n = retry_interrupted([&] { return ::read(never[0], &got, 1); });
            const std::optional<stop::Stopped> stopped = stop::stopped();
            status = n < 0 && errno == EINTR && stopped && !stopped->hard && stopped->signal == SIGINT ? 40 : 91;
        }
        struct sigaction after {};
        ::sigaction(SIGINT, nullptr, &after);
        ::_exit(status + program_saw + (after.sa_handler == program_handler ? 0 : 50));
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(50000);  // into the wait
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The wait ended on a soft stop, the program's handler ran once and is back.
    EXPECT_EQ(WEXITSTATUS(status), 41);
}

TEST(Stop, ASignalAfterTheWorkIsDoneIsLeftToTheProcess) {
    // Once the target is published, a signal the process would die of does
    // not stop the command: it is raised again when the watch ends. A thread
    // that blocks it, as the console's does, never dies of it.
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked" : "not blocked");
        TempDir dir;
        const std::string target = dir.file("target");
        const pid_t pid = ::fork();
        if (pid == 0) {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            if (blocked) ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
            {
                cli::SignalWatch watch;
                stop::set_target(target);
                if (!write_text(target, "new").ok()) ::_exit(90);
                ::kill(::getpid(), SIGTERM);
                ::usleep(100000);
                if (stop::stopped()) ::_exit(91);
            }
            ::signal(SIGTERM, SIG_IGN);
            ::_exit(7);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (blocked) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        }
        EXPECT_EQ(contents(target), "new");
    }
}

TEST(Stop, EveryCommandButTheWatchedOneIsNeverStoppedNorDone) {
    TempDir dir;
    const std::string target = dir.file("target");
    std::ofstream(target) << OLD;
    {
        const stop::Command command;
        ASSERT_TRUE(command.watched());
        stop::set_target(target);
        // Another thread's command ends before this one publishes: its end
        // is its own, and this one's rename still publishes.
        std::thread([&] {
            const stop::Command other;
            EXPECT_FALSE(other.watched());
            stop::set_target(target);
            stop::finish();
            EXPECT_FALSE(stop::stopped());
        }).join();
        ASSERT_TRUE(write_text(target, "new").ok());
        EXPECT_EQ(stop::request(command.id(), SIGTERM, true), stop::Asked::Late);
        EXPECT_EQ(stop::take_late(), SIGTERM);
        EXPECT_EQ(contents(target), "new");
    }
    const stop::Command command;
    EXPECT_EQ(stop::request(command.id(), SIGINT, false), stop::Asked::Stop);
    std::thread([&] {
        // The watched command's stop is not another thread's failure.
        EXPECT_FALSE(stop::stopped());
        EXPECT_TRUE(stop::check().ok());
    }).join();
    EXPECT_TRUE(stop::stopped());
}

TEST(Stop, AHardStopIsNeverMadeSoftAndRepeatsAreNothingNew) {
    const stop::Command command;
    EXPECT_EQ(stop::request(command.id(), SIGINT, false), stop::Asked::Stop);
    EXPECT_EQ(stop::request(command.id(), SIGTERM, true), stop::Asked::Stop);
    for (const auto& [signal, hard] : {std::pair{SIGHUP, true}, {SIGINT, false}, {SIGTERM, true}}) {
        EXPECT_EQ(stop::request(command.id(), signal, hard), stop::Asked::Again);
    }
    EXPECT_EQ(stop::stopped()->signal, SIGTERM);
    EXPECT_TRUE(stop::stopped()->hard);
}

TEST(Stop, AHardStopRemovesAFileWhereItWasMade) {
    // Another thread may change the working directory while a build runs:
    // the stop removes the build's own file, not a namesake where the
    // process now stands.
    TempDir dir;
    const std::filesystem::path made = dir.path() / "made", elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(made);
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere / "out.part") << OLD;
    const pid_t pid = ::fork();
    if (pid == 0) {
        cli::SignalWatch watch;
        if (::chdir(made.c_str()) != 0) ::_exit(90);
        stop::Created part = stop::create_marked("out.part", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (part.fd < 0 || ::chdir(elsewhere.c_str()) != 0) ::_exit(91);
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_TRUE(names_in(made).empty());
    EXPECT_EQ(contents(elsewhere / "out.part"), OLD);
}

TEST(Stop, AChildForkedDuringACommandStartsAfresh) {
    // Forked while another thread holds the lock and the watched command is
    // stopping: the child takes the lock, has no stop in force, may watch a
    // command of its own, and has the program's handler back.
    int held[2], go[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(go), 0);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    // A handled interrupt stops the watched command softly.
    struct sigaction handled {}, interrupt_before {};
    handled.sa_handler = program_handler;
    sigemptyset(&handled.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &handled, &interrupt_before), 0);
    std::optional<cli::SignalWatch> watch;
    watch.emplace();
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_TRUE(stop::stopped());
    std::thread holder([&] {
        const stop::Step step;
        const char byte = 'h';
        (void)!::write(held[1], &byte, 1);
        char wait = 0;
        (void)!::read(go[0], &wait, 1);
    });
    char byte = 0;
    // The watch interrupts this thread's calls while its command is stopping.
    ssize_t got = 0;
    do {
        got = ::read(held[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    ASSERT_EQ(got, 1);
    std::thread forker([&] {
        // The lock is taken around the fork: the fork waits for the holder.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(10);  // a deadlock fails the test rather than hanging it
            struct sigaction now {};
            ::sigaction(SIGTERM, nullptr, &now);
            if (now.sa_handler != before.sa_handler) ::_exit(80);
            {
                const stop::Step step;
                if (step.stopping()) ::_exit(81);
            }
            const stop::Command mine;
            ::_exit(mine.watched() && !stop::stopped() ? 0 : 82);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    });
    ::usleep(50000);
    (void)!::write(go[1], &byte, 1);
    forker.join();
    holder.join();
    watch.reset();
    ::sigaction(SIGINT, &interrupt_before, nullptr);
    for (const int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
}
