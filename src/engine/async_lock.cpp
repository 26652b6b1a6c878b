#include "engine/async_lock.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/thread.h"
#include "core/wait.h"
#include "serial/stop_wake.h"

namespace kelvo {

namespace {
using Clock = std::chrono::steady_clock;

// A waiter sleeps on its own timer until its deadline; the holder's release marks it granted
// and wakes it at once, as closing the lock and a stop request of the worker thread do.
struct Waiter {
    asio::steady_timer* timer;
    bool granted = false;
};
}  // namespace

struct AsyncLockState {
    std::string name;
    bool locked = false;
    bool closed = false;
    std::deque<Waiter*> waiters;

    // Hands the lock to the first waiter (it stays locked) or frees it.
    void release() {
        if (!waiters.empty()) {
            Waiter* next = waiters.front();
            waiters.pop_front();
            next->granted = true;
            next->timer->cancel();
            return;
        }
        locked = false;
    }
};

namespace {
// A waiter's place in line, left on every way out of the wait. A grant that arrived for a
// wait that then ended otherwise (its task destroyed) is passed on, so the lock is never lost.
class PlaceInLine {
  public:
    PlaceInLine(std::shared_ptr<AsyncLockState> state, Waiter& waiter)
        : state_(std::move(state)), waiter_(waiter) {
        state_->waiters.push_back(&waiter_);
    }
    ~PlaceInLine() {
        auto& line = state_->waiters;
        line.erase(std::remove(line.begin(), line.end(), &waiter_), line.end());
        if (waiter_.granted && !adopted) state_->release();
    }
    PlaceInLine(const PlaceInLine&) = delete;
    PlaceInLine& operator=(const PlaceInLine&) = delete;

    bool adopted = false;

  private:
    std::shared_ptr<AsyncLockState> state_;
    Waiter& waiter_;
};

Clock::duration scaled(double seconds) {
    const double real = std::max(0.0, seconds * timescale());
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(real));
}
}  // namespace

AsyncLockGuard::AsyncLockGuard(AsyncLockGuard&& other) noexcept : state_(std::move(other.state_)) {
    other.state_ = nullptr;
}

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        other.state_ = nullptr;
    }
    return *this;
}

void AsyncLockGuard::release() {
    if (!state_) return;
    std::shared_ptr<AsyncLockState> state = std::move(state_);
    state_ = nullptr;
    state->release();
}

AsyncLock::AsyncLock(std::string name) : state_(std::make_shared<AsyncLockState>()) {
    state_->name = std::move(name);
}

AsyncLock::~AsyncLock() {
    close();
}

bool AsyncLock::locked() const {
    return state_->locked;
}

std::size_t AsyncLock::waiting() const {
    return state_->waiters.size();
}

void AsyncLock::close() {
    state_->closed = true;
    std::deque<Waiter*> waiters;
    waiters.swap(state_->waiters);
    for (Waiter* waiter : waiters) waiter->timer->cancel();
}

AsyncLockGuard AsyncLock::try_acquire() {
    if (state_->closed || state_->locked) return AsyncLockGuard();
    state_->locked = true;
    return AsyncLockGuard(state_);
}

asio::awaitable<AsyncLockGuard> AsyncLock::acquire(double timeout) {
    std::shared_ptr<AsyncLockState> state = state_;
    if (state->closed) throw AsyncLockClosed(state->name + " closed");
    if (!state->locked) {
        state->locked = true;
        co_return AsyncLockGuard(state);
    }
    const Clock::time_point deadline = Clock::now() + scaled(timeout);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const CancelOnStop wake(timer);
    Waiter waiter{&timer};
    PlaceInLine place(state, waiter);
    while (true) {
        timer.expires_at(deadline);
        asio::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (waiter.granted) {
            place.adopted = true;
            co_return AsyncLockGuard(state);
        }
        if (state->closed) throw AsyncLockClosed(state->name + " closed");
        ThreadCheckStop();
        if (Clock::now() >= deadline) {
            throw AsyncLockTimeout(state->name + " not free within " + std::to_string(timeout) +
                                   " s");
        }
    }
}

}  // namespace kelvo
