#include "engine/single_runner.h"

namespace kelvo {

void SingleRunnerGuard::recover_stale() {
    std::lock_guard lock(lock_);
    if (!held_) return;
    if (!has_runner_) {
        held_ = false;
        return;
    }
    const ThreadHandle runner = runner_.lock();
    if (!runner || !runner->is_alive()) {
        held_ = false;
        has_runner_ = false;
        runner_.reset();
    }
}

bool SingleRunnerGuard::try_acquire(const ThreadHandle& runner) {
    std::lock_guard lock(lock_);
    if (held_) return false;
    held_ = true;
    has_runner_ = runner != nullptr;
    runner_ = runner;
    return true;
}

void SingleRunnerGuard::release() {
    std::lock_guard lock(lock_);
    held_ = false;
    has_runner_ = false;
    runner_.reset();
}

bool SingleRunnerGuard::held() const {
    std::lock_guard lock(lock_);
    return held_;
}

ThreadHandle current_thread_handle() {
    Thread* self = Thread::current();
    return self ? self->shared_from_this() : nullptr;
}

}  // namespace kelvo
