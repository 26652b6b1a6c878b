#pragma once
// Stoppable daemon worker threads. A stop is a request: the thread notices it at its next
// stop check, which unwinds the thread's work with ThreadStop.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace kelvo {

// Deliberately not a std::exception: every ordinary handler lets it pass.
struct ThreadStop {};

class Thread : public std::enable_shared_from_this<Thread> {
  public:
    using Body = std::function<void()>;

    // Creates and starts a detached (daemon) thread running body.
    static std::shared_ptr<Thread> start(Body body, std::string name = {});

    void terminate();
    void checkstop() const;
    bool stop_requested() const { return stopflag_.load(std::memory_order_acquire); }
    // Waits for the end of the thread; timeout in seconds, negative waits for ever.
    // Returns true when the thread has ended.
    bool join(double timeout = -1.0);
    bool is_alive() const;
    std::uint64_t ident() const { return ident_; }
    const std::string& name() const { return name_; }
    // The thread's name and numeric id, as shown in log lines.
    std::string description() const;

    // Sleeps up to seconds, waking early when a stop is requested. Returns true on a stop.
    bool wait_stop(double seconds) const;

    // Fires when a stop is requested: a wait that cannot sleep on wait_stop (an event loop's
    // timer, a network poll) registers a std::stop_callback on it to be woken at once. The
    // callback runs on the requesting thread, so it only posts or notifies.
    std::stop_token stop_token() const { return stopsource_.get_token(); }

    // The Thread running the calling code, or nullptr on any other thread.
    static Thread* current();

  private:
    Thread(std::string name, std::uint64_t ident);

    std::string name_;
    std::uint64_t ident_;
    std::atomic<bool> stopflag_{false};
    std::stop_source stopsource_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool ended_ = false;
};

using ThreadHandle = std::shared_ptr<Thread>;

// The stop check of the calling thread; does nothing outside a Thread.
void ThreadCheckStop();

// Turns a function into a thread starter: each call starts a new Thread running the function
// with the call's arguments and returns the started handle at once.
template <typename F>
auto threadfunction(F func, std::string name = {}) {
    return [func = std::move(func), name = std::move(name)](auto... args) {
        return Thread::start([func, args...]() mutable { func(args...); }, name);
    };
}

}  // namespace kelvo
