#pragma once
// A counting semaphore whose waits notice a stop request of the waiting thread, so that a
// worker queued behind another one's long FTDI operation can still be stopped.
#include <condition_variable>
#include <mutex>

namespace kelvo {

class BoundedSemaphore {
  public:
    explicit BoundedSemaphore(int count) : count_(count), available_(count) {}
    BoundedSemaphore(const BoundedSemaphore&) = delete;
    BoundedSemaphore& operator=(const BoundedSemaphore&) = delete;

    // Waits as long as needed; on a Thread a stop request ends the wait with ThreadStop.
    void acquire();
    // Takes a permit only when one is free at once.
    bool try_acquire();
    // Gives a permit back; more releases than acquires are ignored (bounded).
    void release();

    int count() const { return count_; }
    int available() const;

  private:
    const int count_;
    int available_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
};

// Holds one permit for the life of the object.
class SemaphorePermit {
  public:
    explicit SemaphorePermit(BoundedSemaphore& semaphore) : semaphore_(semaphore) {
        semaphore_.acquire();
    }
    ~SemaphorePermit() { semaphore_.release(); }
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;

  private:
    BoundedSemaphore& semaphore_;
};

}  // namespace kelvo
