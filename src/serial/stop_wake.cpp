#include "serial/stop_wake.h"

#include <asio/post.hpp>

#include "core/thread.h"

namespace kelvo {

TimerWake::TimerWake(asio::steady_timer& timer)
    : timer_(std::make_shared<asio::steady_timer*>(&timer)), executor_(timer.get_executor()) {}

TimerWake::~TimerWake() {
    *timer_ = nullptr;
}

std::function<void()> TimerWake::waker() const {
    return [target = timer_, executor = executor_] {
        asio::post(executor, [target] {
            if (*target) (*target)->cancel();
        });
    };
}

CancelOnStop::CancelOnStop(asio::steady_timer& timer) : wake_(timer) {
    // The callback runs on the thread that asks for the stop; the waker only posts.
    if (Thread* self = Thread::current()) callback_.emplace(self->stop_token(), wake_.waker());
}

}  // namespace kelvo
