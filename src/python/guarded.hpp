// State a Python object keeps behind a mutex of its own (an overlay, an
// iterator's position), and the one way a method takes it.
//
// The lock protocol: try the mutex first; only when it is busy release the
// interpreter lock to wait, so no thread ever waits for the mutex while it
// holds the interpreter lock. A thread holding the mutex may release the
// interpreter lock for bulk work that only reads the state, and wait to take
// it back. An internal failure (anything but a raised Python exception) that
// unwinds while the mutex is held marks the state broken: every later call
// fails at once with the state's own message. A daemon thread the interpreter
// ends at its exit lets the mutex go and leaves the state as it was.
//
// A forked child finds every such mutex free: the thread of the parent that
// held it has no counterpart in the child to let it go, so the child makes
// each afresh (python/forks.cpp). The state it finds is whole, since the
// forking thread holds the interpreter lock and a holder without it only
// reads.
#pragma once

#include <mutex>
#include <utility>

#ifdef QUEMBREL_TEST_HOOKS
#include <unistd.h>

#include <cerrno>
#endif

#include "python/frame.hpp"

namespace quembrel::python {

// A std::mutex on a list of every live one, for the child of a fork to make
// afresh. Listing costs a lock when one is made or destroyed; taking and
// leaving it cost what the std::mutex's do.
class ForkSafeMutex {
public:
    ForkSafeMutex();
    ~ForkSafeMutex();
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() noexcept { return mutex_.try_lock(); }
    void unlock() noexcept { mutex_.unlock(); }

    // Around a fork: the list held still (no mutex half listed or unlisted
    // at the fork), let go again in the parent, and in the child every
    // listed mutex made afresh, the list's own lock with them.
    static void hold_list() noexcept;
    static void release_list() noexcept;
    static void renew_all_in_child() noexcept;

private:
    std::mutex mutex_;
    ForkSafeMutex* prev_ = nullptr;
    ForkSafeMutex* next_ = nullptr;
};

template <class T>
struct Guarded {
    template <class... A>
    explicit Guarded(A&&... a) : state(std::forward<A>(a)...) {}
    ForkSafeMutex mutex;
    bool broken = false;
    T state;
};

template <class T>
class GuardLock {
public:
    // `broken_message` is the internal failure of a call on broken state.
    GuardLock(Guarded<T>& g, const char* broken_message) : g_(g), held_(g.mutex, std::try_to_lock) {
        // `held_` owns the mutex from the moment it is taken, so a thread
        // ended where it takes the interpreter lock back lets it go as it
        // unwinds, as does the failure below.
        if (!held_) unlocked([this] { held_.lock(); });
        if (g_.broken) internal_failure(broken_message);
    }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;

    T& state() noexcept { return g_.state; }
    void mark_broken() noexcept { g_.broken = true; }

private:
    Guarded<T>& g_;
    std::unique_lock<ForkSafeMutex> held_;
};

// Runs f(state) with the mutex held; an internal failure marks the state broken.
template <class T, class F>
decltype(auto) with_guard(Guarded<T>& g, const char* broken_message, F&& f) {
    GuardLock<T> lock(g, broken_message);
    try {
        return std::forward<F>(f)(lock.state());
    } catch (const Raised&) {
        throw;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        // The thread is ended where it takes the interpreter lock back, not
        // failing; the work done without that lock only reads the state.
        throw;
#endif
    } catch (...) {
        lock.mark_broken();
        throw;
    }
}

#ifdef QUEMBREL_TEST_HOOKS
// Test probe: holds `g`'s mutex, without the interpreter lock, from the
// byte it writes to descriptor `held` until it reads one from `release` (or
// that pipe closes), as a long read of the state would.
template <class T>
void hold_for_test(Guarded<T>& g, const char* broken_message, PyObject* held, PyObject* release) {
    const auto fd = [](PyObject* o) { return static_cast<int>(int_in_range(o, 0, 0x7FFFFFFF)); };
    const int held_fd = fd(held), release_fd = fd(release);
    with_guard(g, broken_message, [&](T&) {
        unlocked([&] {
            char byte = 1;
            while (::write(held_fd, &byte, 1) < 0 && errno == EINTR) {
            }
            while (::read(release_fd, &byte, 1) < 0 && errno == EINTR) {
            }
        });
    });
}
#endif

}  // namespace quembrel::python
