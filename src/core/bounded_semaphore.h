#pragma once
// The one counting semaphore of the program: the process-wide bounds on how many state
// machines do the same heavy thing at once (open ports, downloads, uploads, FTDI access).
// A release hands the permit to a waiter at once: blocked waiters are notified, and waiters
// of an event loop hear of it through on_release. Bounded: a release without a permit taken
// is a fault of the caller, reported, never absorbed.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
    // Takes a permit, waiting up to `seconds` (scaled, as core/wait.h does) for a release.
    // Does not look at stop requests.
    bool try_acquire_for(double seconds);
    // Gives a permit back; with every permit already free it raises SemaphoreOverRelease
    // and changes nothing.
    void release();

    // While the returned object lives, wake runs after every release, on the releasing
    // thread: it must be short and must not block (an event loop's waiter posts itself a
    // wake-up). The semaphore must outlive it.
    class ReleaseWatch {
      public:
        ReleaseWatch(BoundedSemaphore& semaphore, std::uint64_t id)
            : semaphore_(&semaphore), id_(id) {}
        ~ReleaseWatch();
        ReleaseWatch(const ReleaseWatch&) = delete;
        ReleaseWatch& operator=(const ReleaseWatch&) = delete;

      private:
        BoundedSemaphore* semaphore_;
        std::uint64_t id_;
    };
    [[nodiscard]] ReleaseWatch on_release(std::function<void()> wake);

    int count() const { return count_; }
    int available() const;
    const std::string& name() const { return name_; }

  private:
    const std::string name_;
    const int count_;
    int available_;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    // Taken while a wake runs, so that a watch that has ended is never called.
    std::mutex watch_mutex_;
    std::map<std::uint64_t, std::function<void()>> watches_;
    std::uint64_t next_watch_ = 0;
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
