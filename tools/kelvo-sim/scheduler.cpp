/*
 * Keeps delayed tasks sorted by due time and runs them one at a time on a single worker thread,
 * with the mutex released during each task so that a task can itself call post() or stop().
 */
#include "scheduler.h"

#include "sensor_link.h"

namespace kelvo::sim {

Scheduler::Scheduler() : thread_([this] { run(); }) {}

Scheduler::~Scheduler() {
    stop();
}

void Scheduler::post(double delay_seconds, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        tasks_.emplace(monotonic_now() + delay_seconds, std::move(task));
    }
    cv_.notify_all();
}

void Scheduler::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    cv_.notify_all();
    // When a task calls stop(), this is the worker thread, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            cv_.wait(lock);
            continue;
        }
        double wait = tasks_.begin()->first - monotonic_now();
        if (wait > 0) {
            // A post() may bring an earlier task, so the loop looks at the front again after
            // waking.
            cv_.wait_for(lock, std::chrono::duration<double>(wait));
            continue;
        }
        auto task = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace kelvo::sim
