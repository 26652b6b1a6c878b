/*
 * Lets one thread at a time run a named job and skips a second start instead of queueing it. The
 * launched thread first clears a stale guard, then tries to take it for the scope of the body.
 */
#include "engine/single_runner.h"

namespace kelvo {

void SingleRunnerGuard::recover_stale() {
    std::lock_guard lock(lock_);
    if (!held_) return;
    // has_runner_ separates "no thread was recorded" from a weak pointer whose thread object is
    // gone; runner_ alone looks the same in both cases.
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
    // Kept as a weak pointer, so the guard does not prolong the life of the thread object.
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

ThreadHandle launch_single_runner(const std::string& name, std::shared_ptr<SingleRunnerGuard> guard,
                                  SingleRunnerBody body) {
    return Thread::start(
        [name, guard = std::move(guard), body = std::move(body)] {
            const Logger logger(name);
            const std::string description = Thread::current()->description();
            try {
                guard->recover_stale();
            } catch (const std::exception&) {
                logger.error("recovering the single-runner guard failed");
            }
            {
                // Must follow recover_stale(), or a guard left by an ended thread would block this
                // run. The inner scope frees the guard before the exit line is logged.
                SingleRunnerHold hold(*guard, current_thread_handle());
                if (!hold) {
                    logger.warning("SKIP " + name + "(" + description + "), BLOCKED");
                } else {
                    body(logger, description);
                }
            }
            logger.info("Exiting " + name + "(" + description + ")");
        },
        name);
}

}  // namespace kelvo
