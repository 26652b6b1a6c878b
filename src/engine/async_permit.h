#pragma once
// The permit discipline of permit.h for the asynchronous state machines: the pause between
// tries and the wait status are awaited on the event loop, so row calls keep running.
#include <functional>

#include <asio/awaitable.hpp>

#include "engine/permit.h"

namespace kelvo {

struct AsyncPermitWait {
    // The waiting state's row updates (its wait status; progress 1 and spinner off where the
    // state's table row says so).
    std::function<asio::awaitable<void>()> on_wait = {};
    // The unplug check; empty: no check.
    std::function<bool()> isstillpluggedin = {};
};

// Takes a permit: at once when one is free or is released while waiting, the wait status and
// the unplug check once a second meanwhile; an empty Permit when the port left the device
// list while waiting. Never times out and does not look at stop requests.
asio::awaitable<Permit> take_permit_async(SemaphoreHandle semaphore, AsyncPermitWait wait);

}  // namespace kelvo
