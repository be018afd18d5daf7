// What the binding does around a fork, so that a forked child never waits
// for a lock that a thread of its parent held: the guarded states' mutexes
// (python/guarded.hpp) and the queue of deferred drops (python/frame.hpp).
#pragma once

namespace quembrel::python {

// Registers, once, the binding's fork handlers after the command line's
// (cli::handle_forks), in that one place; the module's exec calls it.
void handle_forks();

namespace detail {
// The queue of deferred drops around a fork (frame.cpp): held still, let go
// in the parent, its lock made afresh in the child with the queue kept (the
// child holds the same references).
void hold_drops() noexcept;
void release_drops() noexcept;
void renew_drops_in_child() noexcept;
}  // namespace detail

}  // namespace quembrel::python
