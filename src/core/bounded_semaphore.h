#pragma once
// The one counting semaphore of the program: the process-wide bounds on how many state
// machines do the same heavy thing at once (open ports, downloads, uploads, FTDI access).
// Waits notice a stop request of the waiting thread, so that a worker queued behind another
// one's long operation can still be stopped. Bounded: a release without a permit taken is a
// fault of the caller, reported, never absorbed.
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kelvo {

struct SemaphoreOverRelease : std::logic_error {
    using std::logic_error::logic_error;
};

class BoundedSemaphore {
  public:
    explicit BoundedSemaphore(int count, std::string name = "BoundedSemaphore")
        : name_(std::move(name)), count_(count), available_(count) {}
    BoundedSemaphore(const BoundedSemaphore&) = delete;
    BoundedSemaphore& operator=(const BoundedSemaphore&) = delete;

    // Waits as long as needed; on a Thread a stop request ends the wait with ThreadStop.
    void acquire();
    // Takes a permit only when one is free at once; never blocks.
    bool try_acquire();
    // Gives a permit back; with every permit already free it raises SemaphoreOverRelease
    // and changes nothing.
    void release();

    int count() const { return count_; }
    int available() const;
    const std::string& name() const { return name_; }

  private:
    const std::string name_;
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
