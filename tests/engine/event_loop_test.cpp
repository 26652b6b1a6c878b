#include "engine/event_loop.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread.h"
#include "core/wait.h"

namespace kelvo {
namespace {

class EventLoopTest : public ::testing::Test {
  protected:
    ScopedTimescale fast{0.001};
};

asio::awaitable<void> record(std::vector<std::string>& log, std::string what, double pause) {
    co_await async_sleep_seconds(pause);
    log.push_back(std::move(what));
}

TEST_F(EventLoopTest, PostedTasksInterleaveWithTheRunAndPendingOnesAreDroppedWhenItEnds) {
    EventLoop loop;
    std::vector<std::string> log;
    // Posted before the run: waits for it, then runs between the run's awaits.
    // Pauses with room for a slow (sanitized) build to keep the order.
    loop.post([&] { return record(log, "early call", 20.0); }, {});
    loop.post([&] { return record(log, "late call", 3600.0); }, {});
    loop.run_until_complete([&]() -> asio::awaitable<void> {
        log.push_back("run starts");
        co_await async_sleep_seconds(200.0);
        log.push_back("run ends");
    }());
    EXPECT_EQ(log, (std::vector<std::string>{"run starts", "early call", "run ends"}));
}

TEST_F(EventLoopTest, TheRunsErrorReachesTheCallerAndTaskErrorsTheirHandler) {
    EventLoop loop;
    std::string handled;
    loop.post(
        []() -> asio::awaitable<void> {
            throw std::runtime_error("row call failed");
            co_return;
        },
        [&](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& error) {
                handled = error.what();
            }
        });
    EXPECT_THROW(loop.run_until_complete([]() -> asio::awaitable<void> {
        co_await async_sleep_seconds(1.0);
        throw std::logic_error("state failed");
    }()),
                 std::logic_error);
    EXPECT_EQ(handled, "row call failed");
}

TEST_F(EventLoopTest, AStopRequestEndsAnAsyncPauseButNotAnUncheckedOne) {
    ScopedTimescale real{1.0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    auto handle = Thread::start([&] {
        EventLoop loop;
        try {
            loop.run_until_complete([&]() -> asio::awaitable<void> {
                started = true;
                co_await async_sleep_seconds(3600);
            }());
        } catch (const ThreadStop&) {
            stopped = true;
        }
    });
    while (!started.load()) std::this_thread::yield();
    handle->terminate();
    ASSERT_TRUE(handle->join(10.0));
    EXPECT_TRUE(stopped.load());

    std::atomic<bool> finished{false};
    auto unchecked = Thread::start([&] {
        Thread::current()->terminate();
        EventLoop loop;
        loop.run_until_complete(
            []() -> asio::awaitable<void> { co_await async_sleep_unchecked(0.05); }());
        finished = true;
    });
    ASSERT_TRUE(unchecked->join(10.0));
    EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace kelvo
