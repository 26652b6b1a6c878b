#pragma once
// The event loop of an asynchronous state machine (third generation, gateway): owned by the
// worker thread, it runs the state machine's run task and the row calls posted to it, which
// interleave with the run at its awaits. Built on standalone Asio with C++20 coroutines.
#include <exception>
#include <functional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace kelvo {

class EventLoop {
  public:
    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    asio::io_context& context() { return context_; }

    // Runs task on the calling thread, with every task posted meanwhile, until task ends;
    // then the loop stops and tasks still pending never run. The task's error, a stop
    // included, passes to the caller.
    void run_until_complete(asio::awaitable<void> task);

    // Starts make_task() as a new task on the loop; safe from any thread. It runs while the
    // loop runs (a task posted before the run waits for it). Its error goes to on_error.
    // make_task is kept alive while the task runs, so it may be a lambda coroutine.
    void post(std::function<asio::awaitable<void>()> make_task,
              std::function<void(std::exception_ptr)> on_error);

    // Stops the loop; tasks still pending never run.
    void stop() { context_.stop(); }

    // Stops the loop and destroys its pending tasks now (their coroutine frames, with the
    // guards in them), so that they go while what they refer to still exists. I/O objects
    // made on the loop may be destroyed afterwards, before the loop itself; nothing runs on
    // the loop again.
    void shutdown();

  private:
    // io_context destroys pending work only in its destructor; shutdown() is protected.
    struct Context : asio::io_context {
        using asio::execution_context::shutdown;
    };
    Context context_;
};

// Pauses the calling task `seconds` (scaled, as core/wait.h does); a stop request of the
// worker thread ends the pause early with ThreadStop, as sleep_seconds does.
asio::awaitable<void> async_sleep_seconds(double seconds);

// Pauses the calling task `seconds` (scaled) without any stop check.
asio::awaitable<void> async_sleep_unchecked(double seconds);

}  // namespace kelvo
