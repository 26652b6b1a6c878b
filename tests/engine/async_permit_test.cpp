#include "engine/async_permit.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/wait.h"
#include "engine/event_loop.h"

namespace kelvo {
namespace {

TEST(AsyncPermitTest, WaitsWithStatusLetsOtherTasksRunAndEndsOnPermitOrUnplug) {
    ScopedTimescale fast{0.001};
    auto limit = std::make_shared<BoundedSemaphore>(1, "test");
    ASSERT_TRUE(limit->try_acquire());
    EventLoop loop;
    int waits = 0;
    int ticks = 0;
    bool plugged = true;
    // Another task keeps running while the permit is awaited; it frees the permit, later unplugs.
    loop.post(
        [&]() -> asio::awaitable<void> {
            while (waits < 3) {
                ++ticks;
                co_await async_sleep_seconds(0.1);
            }
            limit->release();
        },
        {});
    bool held = false;
    bool second_held = true;
    loop.run_until_complete([&]() -> asio::awaitable<void> {
        Permit permit = co_await take_permit_async(limit, {[&]() -> asio::awaitable<void> {
                                                               ++waits;
                                                               co_return;
                                                           },
                                                           [&] { return plugged; }});
        held = permit.held();
        EXPECT_EQ(limit->available(), 0);
        // A second taker waits until its port is gone and ends holding nothing.
        plugged = false;
        Permit second = co_await take_permit_async(limit, {{}, [&] { return plugged; }});
        second_held = second.held();
    }());
    EXPECT_TRUE(held);
    EXPECT_FALSE(second_held);
    EXPECT_GE(waits, 3);
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(limit->available(), 1) << "the permit went back when the task ended";
}

// The loop is only polled, never left to sleep: a waiter that gets its permit did so because
// the release woke it, not because its once-a-second try came round.
TEST(AsyncPermitTest, AReleaseWakesTheWaiterAtOnce) {
    auto limit = std::make_shared<BoundedSemaphore>(1, "test");
    ASSERT_TRUE(limit->try_acquire());
    asio::io_context context;
    int waits = 0;
    bool held = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            Permit permit = co_await take_permit_async(limit, {[&]() -> asio::awaitable<void> {
                                                           ++waits;
                                                           co_return;
                                                       }});
            held = permit.held();
        },
        asio::detached);
    context.poll();
    ASSERT_EQ(waits, 1);
    ASSERT_FALSE(held);
    limit->release();  // as another state machine's thread would
    context.poll();
    EXPECT_TRUE(held);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(limit->available(), 1) << "given back when the task ended";
}

}  // namespace
}  // namespace kelvo
