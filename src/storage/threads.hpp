// Scoped worker threads. A worker never lets an exception escape its thread:
// the first failure is captured and rethrown on the joining thread, so an
// internal failure inside a build reaches the caller (and Python) intact. A
// worker resolves relative paths as the thread that started it does.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/work_dir.hpp"

namespace quembrel {

// The number of online processors, 1 when the system cannot tell.
std::size_t available_threads() noexcept;

// Makes the calling thread's exception state, which the runtime allocates
// at its first use on a thread, as it does all thread-local data of a library
// loaded at run time: when that allocation fails, the system ends the
// process. Made ahead, a thread that later runs out of memory can throw.
void exceptions_ready() noexcept;

// Runs body(0) .. body(count - 1), one scoped thread each (body(0) on the
// calling thread), joins them all, then rethrows the first failure.
template <class Body>
void run_scoped(std::size_t count, Body&& body) {
    if (count == 0) return;
    std::exception_ptr first;
    std::mutex first_mutex;
    const int base = work_dir::base();  // the caller holds it open past the joins
    auto guarded = [&](std::size_t i) {
        // Before the work, so that running out of memory in it is an
        // exception that reaches the caller.
        exceptions_ready();
        const work_dir::Borrowed borrowed(base);
        try {
            body(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(first_mutex);
            if (!first) first = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(count - 1);
    try {
        for (std::size_t i = 1; i < count; ++i) threads.emplace_back(guarded, i);
    } catch (...) {
        // Thread creation failed: join what runs, then report the failure.
        for (auto& t : threads) t.join();
        throw;
    }
    guarded(0);
    for (auto& t : threads) t.join();
    if (first) std::rethrow_exception(first);
}

}  // namespace quembrel
