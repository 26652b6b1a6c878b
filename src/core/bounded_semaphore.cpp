/*
 * Counts permits under mutex_ and keeps the callbacks of event loops under a separate
 * watch_mutex_. The acquire calls wait for available_ to rise above zero and then lower it under
 * the same lock; release raises it, wakes one blocked waiter and then runs the watches.
 */
#include "core/bounded_semaphore.h"

#include <chrono>

#include "core/thread.h"
#include "core/wait.h"

namespace kelvo {

void BoundedSemaphore::acquire() {
    std::unique_lock lock(mutex_);
    const auto free = [this] { return available_ > 0; };
    // The wait answers with the predicate's last result, so a stop request that finds a permit
    // free still takes it.
    if (Thread* self = Thread::current()) {
        // A stop request wakes the wait at once.
        if (!cv_.wait(lock, self->stop_token(), free)) throw ThreadStop{};
    } else {
        cv_.wait(lock, free);
    }
    --available_;
}

bool BoundedSemaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    if (available_ == 0) return false;
    --available_;
    return true;
}

bool BoundedSemaphore::try_acquire_for(double seconds) {
    // Zero, negative and NaN waits all become 0.0, a single look at the count.
    const double real = seconds > 0 ? seconds * timescale() : 0.0;
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::duration<double>(real), [this] { return available_ > 0; }))
        return false;
    --available_;
    return true;
}

void BoundedSemaphore::release() {
    {
        std::lock_guard lock(mutex_);
        if (available_ >= count_)
            throw SemaphoreOverRelease("Semaphore released too many times: " + name_);
        ++available_;
    }
    cv_.notify_one();
    // mutex_ is free again here, so a wake may call try_acquire. It must not create or end a watch
    // on this semaphore, which would lock watch_mutex_ twice.
    std::lock_guard watching(watch_mutex_);
    for (const auto& [id, wake] : watches_) wake();
}

BoundedSemaphore::ReleaseWatch BoundedSemaphore::on_release(std::function<void()> wake) {
    std::lock_guard watching(watch_mutex_);
    const std::uint64_t id = next_watch_++;
    watches_.emplace(id, std::move(wake));
    return ReleaseWatch(*this, id);
}

BoundedSemaphore::ReleaseWatch::~ReleaseWatch() {
    std::lock_guard watching(semaphore_->watch_mutex_);
    semaphore_->watches_.erase(id_);
}

int BoundedSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

}  // namespace kelvo
