#include "core/bounded_semaphore.h"

#include <chrono>

#include "core/thread.h"

namespace kelvo {

void BoundedSemaphore::acquire() {
    // Short waits between stop checks: a stop request does not wake the condition.
    constexpr auto stop_check_interval = std::chrono::milliseconds(50);
    std::unique_lock lock(mutex_);
    while (available_ == 0) {
        cv_.wait_for(lock, stop_check_interval);
        if (available_ == 0) {
            lock.unlock();
            ThreadCheckStop();
            lock.lock();
        }
    }
    --available_;
}

bool BoundedSemaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    if (available_ == 0) return false;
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
}

int BoundedSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

}  // namespace kelvo
