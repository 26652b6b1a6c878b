#pragma once
// `ser_lock`: the lock that makes every use of an event-loop state machine's link exclusive
// (line exchanges, bulk transfers, the pairing wait), so that a row call waits until the
// state's exchange is over.
//
// Every wait for it is bounded and stoppable: it ends with the lock, with AsyncLockTimeout
// after its time limit, with ThreadStop when the worker thread is asked to stop (noticed within
// 50 ms), or with AsyncLockClosed once the lock is closed (the state machine is being left).
// Waiters are served first come, first served; the lock is handed straight to the next waiter,
// so nobody can slip in between.
//
// All of it runs on the state machine's one event-loop thread; the lock is not thread-safe.
//
//   AsyncLockGuard held = co_await ser_lock.acquire(5.0);
//   ... exchange ...
//   // released when `held` goes out of scope, on every way out
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

namespace kelvo {

struct AsyncLockTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct AsyncLockClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class AsyncLock;
struct AsyncLockState;

// Holds the lock until destroyed or released; movable, releases exactly once.
class AsyncLockGuard {
  public:
    AsyncLockGuard() = default;
    AsyncLockGuard(AsyncLockGuard&& other) noexcept;
    AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept;
    ~AsyncLockGuard() { release(); }

    bool held() const { return state_ != nullptr; }
    explicit operator bool() const { return held(); }
    void release();

  private:
    friend class AsyncLock;
    explicit AsyncLockGuard(std::shared_ptr<AsyncLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<AsyncLockState> state_;
};

class AsyncLock {
  public:
    explicit AsyncLock(std::string name = "ser_lock");
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;
    // Closes the lock: waiters end with AsyncLockClosed (guards stay valid).
    ~AsyncLock();

    // Waits for the lock at most timeout seconds (scaled by the time scale of core/wait.h).
    asio::awaitable<AsyncLockGuard> acquire(double timeout);

    // The lock when it is free now; an empty guard otherwise.
    AsyncLockGuard try_acquire();

    bool locked() const;
    // Waiters in line.
    std::size_t waiting() const;

    // Every present and future wait ends with AsyncLockClosed; the holder keeps its guard.
    void close();

  private:
    std::shared_ptr<AsyncLockState> state_;
};

}  // namespace kelvo
