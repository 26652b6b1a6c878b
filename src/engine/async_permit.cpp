#include "engine/async_permit.h"

#include "engine/event_loop.h"

namespace kelvo {

asio::awaitable<Permit> take_permit_async(SemaphoreHandle semaphore, AsyncPermitWait wait) {
    while (true) {
        if (semaphore->try_acquire()) co_return Permit(semaphore);
        if (wait.on_wait) co_await wait.on_wait();
        if (wait.isstillpluggedin && !wait.isstillpluggedin()) co_return Permit();
        co_await async_sleep_unchecked(1.0);
    }
}

}  // namespace kelvo
