#include "engine/async_permit.h"

#include <algorithm>
#include <chrono>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/wait.h"
#include "serial/stop_wake.h"

namespace kelvo {

asio::awaitable<Permit> take_permit_async(SemaphoreHandle semaphore, AsyncPermitWait wait) {
    using Clock = std::chrono::steady_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const TimerWake wake(timer);
    const auto released = semaphore->on_release(wake.waker());
    while (true) {
        if (semaphore->try_acquire()) co_return Permit(semaphore);
        if (wait.on_wait) co_await wait.on_wait();
        if (wait.isstillpluggedin && !wait.isstillpluggedin()) co_return Permit();
        // A release wakes the wait at once; the status and the unplug check keep their
        // once-a-second rhythm. No await lies between a try and the timer's wait, so a
        // release in between still cancels that wait.
        const Clock::time_point round_end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(std::max(0.0, timescale())));
        while (Clock::now() < round_end) {
            if (semaphore->try_acquire()) co_return Permit(semaphore);
            timer.expires_at(round_end);
            asio::error_code woken;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
    }
}

}  // namespace kelvo
