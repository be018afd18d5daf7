// The list of every live ForkSafeMutex, for a forked child to make afresh.
#include "python/guarded.hpp"

#include <new>

namespace quembrel::python {

namespace {

// Constant-initialised and never torn down, so a mutex made or destroyed
// while other statics are finds the list in order.
constinit std::mutex list_lock;
constinit ForkSafeMutex* first = nullptr;

}  // namespace

ForkSafeMutex::ForkSafeMutex() {
    const std::lock_guard<std::mutex> held(list_lock);
    next_ = first;
    if (first != nullptr) first->prev_ = this;
    first = this;
}

ForkSafeMutex::~ForkSafeMutex() {
    const std::lock_guard<std::mutex> held(list_lock);
    if (prev_ != nullptr) {
        prev_->next_ = next_;
    } else {
        first = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
}

void ForkSafeMutex::hold_list() noexcept { list_lock.lock(); }

void ForkSafeMutex::release_list() noexcept { list_lock.unlock(); }

// The child's only thread is the forking one, which holds the list's lock;
// any other holder of a listed mutex was a thread of the parent. A mutex
// listed but still being made, or already being destroyed, has its storage
// until that thread, absent here, would have finished: renewing it is safe.
void ForkSafeMutex::renew_all_in_child() noexcept {
    new (&list_lock) std::mutex;
    for (ForkSafeMutex* m = first; m != nullptr; m = m->next_) new (&m->mutex_) std::mutex;
}

}  // namespace quembrel::python
