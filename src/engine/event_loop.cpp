#include "engine/event_loop.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/thread.h"
#include "core/wait.h"
#include "serial/stop_wake.h"

namespace kelvo {

void EventLoop::run_until_complete(asio::awaitable<void> task) {
    struct Outcome {
        bool done = false;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(context_, std::move(task), [outcome](std::exception_ptr e) {
        outcome->error = e;
        outcome->done = true;
    });
    context_.restart();
    while (!outcome->done && context_.run_one() > 0) {
    }
    context_.stop();
    if (outcome->error) std::rethrow_exception(outcome->error);
    if (!outcome->done) throw std::runtime_error("event loop stopped before its task ended");
}

void EventLoop::shutdown() {
    context_.stop();
    context_.shutdown();
}

namespace {
// The task's maker lives in the coroutine frame for as long as the task runs: a lambda
// coroutine refers to its closure, which must outlive it.
asio::awaitable<void> run_owned(std::function<asio::awaitable<void>()> make_task) {
    co_await make_task();
}
}  // namespace

void EventLoop::post(std::function<asio::awaitable<void>()> make_task,
                     std::function<void(std::exception_ptr)> on_error) {
    // The task is made and spawned on the loop's own thread.
    asio::post(context_, [this, make_task = std::move(make_task),
                          on_error = std::move(on_error)]() mutable {
        asio::co_spawn(context_, run_owned(std::move(make_task)), [on_error](std::exception_ptr e) {
            if (e && on_error) on_error(e);
        });
    });
}

namespace {
using Seconds = std::chrono::duration<double>;

// Sleeps until the deadline in one timer wait. A checked wait is woken at once by a stop
// request of the worker thread (the timer is cancelled), so idle watching loops wake only
// when their pause is over and a stop still ends a pause without delay.
asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline, bool checkstop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (!checkstop) {
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
    }
    const CancelOnStop wake(timer);
    ThreadCheckStop();
    while (std::chrono::steady_clock::now() < deadline) {
        timer.expires_at(deadline);
        asio::error_code cancelled;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        ThreadCheckStop();
    }
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
    const double real = std::max(0.0, seconds * timescale());
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(real));
}
}  // namespace

asio::awaitable<void> async_sleep_seconds(double seconds) {
    return wait_until(deadline_after(seconds), true);
}

asio::awaitable<void> async_sleep_unchecked(double seconds) {
    return wait_until(deadline_after(seconds), false);
}

}  // namespace kelvo
