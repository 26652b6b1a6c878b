#pragma once
// Wakes an asynchronous wait at once from any thread: the timer the wait sleeps on is
// cancelled from its own loop, so the waiting task looks at what changed (a stop request, a
// released permit) without waking in slices to look.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace kelvo {

class TimerWake {
  public:
    // The timer must outlive the object.
    explicit TimerWake(asio::steady_timer& timer);
    ~TimerWake();
    TimerWake(const TimerWake&) = delete;
    TimerWake& operator=(const TimerWake&) = delete;

    // Safe from any thread, also after the object (not its loop) is gone: ends the pending wait
    // of the timer (as cancelled) on its loop. It never blocks.
    std::function<void()> waker() const;

  private:
    // Shared with a cancel on its way to the loop: emptied when the wait is over, so that a
    // late cancel finds no timer (both run on the loop's thread).
    std::shared_ptr<asio::steady_timer*> timer_;
    asio::any_io_executor executor_;
};

// Wakes the timer when the worker thread running the loop is asked to stop, for the life of
// the object. Outside a Thread it does nothing.
class CancelOnStop {
  public:
    explicit CancelOnStop(asio::steady_timer& timer);
    CancelOnStop(const CancelOnStop&) = delete;
    CancelOnStop& operator=(const CancelOnStop&) = delete;

  private:
    TimerWake wake_;
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace kelvo
