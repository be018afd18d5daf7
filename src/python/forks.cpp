#include "python/forks.hpp"

#include "cli/signal_watch.hpp"
#include "python/guarded.hpp"

namespace quembrel::python {

namespace {

// Neither lock is ever held by a thread that waits for anything else, the
// interpreter lock included, so the forking thread (which holds that one)
// always gets both.
void prepare_fork() {
    ForkSafeMutex::hold_list();
    detail::hold_drops();
}

void after_fork_in_parent() {
    detail::release_drops();
    ForkSafeMutex::release_list();
}

void after_fork_in_child() {
    detail::renew_drops_in_child();
    ForkSafeMutex::renew_all_in_child();
}

}  // namespace

void handle_forks() { cli::handle_forks({prepare_fork, after_fork_in_parent, after_fork_in_child}); }

}  // namespace quembrel::python
