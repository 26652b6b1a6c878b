#pragma once
// At most one runner of a long-lived job (the discovery manager, the version check): a lock
// taken without waiting and a record of the thread that holds it, so that a lock left by a
// thread that has ended can be recovered.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/logger.h"
#include "core/thread.h"

namespace kelvo {

class SingleRunnerGuard {
  public:
    // Releases the lock when it is held with no runner recorded, or by a runner that has ended.
    void recover_stale();
    // Takes the lock without waiting and records runner (the calling thread's handle, or
    // nullptr outside a worker thread). False when another runner holds it.
    bool try_acquire(const ThreadHandle& runner);
    // Releases the lock and clears the record.
    void release();
    bool held() const;

  private:
    mutable std::mutex lock_;
    bool held_ = false;
    std::weak_ptr<Thread> runner_;
    bool has_runner_ = false;
};

// Holds the guard for a scope; releases it on every way out, a stop included.
class SingleRunnerHold {
  public:
    SingleRunnerHold(SingleRunnerGuard& guard, const ThreadHandle& runner)
        : guard_(guard), held_(guard.try_acquire(runner)) {}
    ~SingleRunnerHold() {
        if (held_) guard_.release();
    }
    SingleRunnerHold(const SingleRunnerHold&) = delete;
    SingleRunnerHold& operator=(const SingleRunnerHold&) = delete;

    explicit operator bool() const { return held_; }

  private:
    SingleRunnerGuard& guard_;
    bool held_;
};

// The handle of the calling worker thread, or nullptr elsewhere.
ThreadHandle current_thread_handle();

// What a single runner does while it holds the guard; description is its thread's text form.
using SingleRunnerBody = std::function<void(const Logger& logger, const std::string& description)>;

// Starts a worker thread named name that recovers a stale guard, then runs body while holding
// it; a held guard skips the run with "SKIP <name>(<thread>), BLOCKED". "Exiting
// <name>(<thread>)" closes every run that body did not end with an error.
ThreadHandle launch_single_runner(const std::string& name, std::shared_ptr<SingleRunnerGuard> guard,
                                  SingleRunnerBody body);

}  // namespace kelvo
