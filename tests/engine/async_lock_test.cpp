#include "engine/async_lock.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/thread.h"
#include "core/wait.h"
#include "engine/event_loop.h"

namespace kelvo {
namespace {

// Tasks of one event loop take the lock in the order they asked for it; each holds it across
// its own awaits, so no two are inside at once.
TEST(AsyncLockTest, TasksTakeTheLockOneAtATimeInTheOrderTheyAsked) {
    AsyncLock ser_lock;
    asio::io_context context;
    std::vector<std::string> trace;
    int inside = 0;
    int most_inside = 0;
    for (const std::string name : {"state", "hr_toggled", "do_flashid"}) {
        asio::co_spawn(
            context,
            [&, name]() -> asio::awaitable<void> {
                AsyncLockGuard held = co_await ser_lock.acquire(10.0);
                most_inside = std::max(most_inside, ++inside);
                trace.push_back(name);
                co_await async_sleep_unchecked(0.02);
                --inside;
            },
            asio::detached);
    }
    context.run();
    EXPECT_EQ(trace, (std::vector<std::string>{"state", "hr_toggled", "do_flashid"}));
    EXPECT_EQ(most_inside, 1);
    EXPECT_FALSE(ser_lock.locked());
    EXPECT_EQ(ser_lock.waiting(), 0u);
}

// How a wait ends when the lock does not come free: time limit, close, or the worker's stop.
TEST(AsyncLockTest, AWaitIsBoundedAndEndsOnCloseOrStop) {
    enum class End { Timeout, Closed, Stopped };
    struct Case {
        End end;
        const char* expected;
    };
    const std::vector<Case> cases{
        {End::Timeout, "AsyncLockTimeout"},
        {End::Closed, "AsyncLockClosed"},
        {End::Stopped, "ThreadStop"},
    };
    for (const Case& c : cases) {
        std::string outcome;
        std::atomic<bool> waiting{false};
        ThreadHandle worker = Thread::start([&] {
            AsyncLock ser_lock;
            asio::io_context context;
            AsyncLockGuard stuck = ser_lock.try_acquire();  // an exchange that never ends
            asio::co_spawn(
                context,
                [&]() -> asio::awaitable<void> {
                    try {
                        const double limit = c.end == End::Timeout ? 0.2 : 60.0;
                        AsyncLockGuard held = co_await ser_lock.acquire(limit);
                        outcome = "acquired";
                    } catch (const AsyncLockTimeout&) {
                        outcome = "AsyncLockTimeout";
                    } catch (const AsyncLockClosed&) {
                        outcome = "AsyncLockClosed";
                    } catch (const ThreadStop&) {
                        outcome = "ThreadStop";
                    }
                },
                asio::detached);
            if (c.end == End::Closed) {
                asio::co_spawn(
                    context,
                    [&]() -> asio::awaitable<void> {
                        co_await async_sleep_unchecked(0.1);
                        ser_lock.close();
                    },
                    asio::detached);
            }
            waiting = true;
            context.run();
            EXPECT_TRUE(stuck.held()) << "the holder keeps its guard";
            EXPECT_EQ(ser_lock.waiting(), 0u);
        });
        while (!waiting) sleep_unchecked(0.01);
        if (c.end == End::Stopped) {
            sleep_unchecked(0.1);
            worker->terminate();
        }
        ASSERT_TRUE(worker->join(30.0)) << c.expected << ": the wait did not end";
        EXPECT_EQ(outcome, c.expected);
    }
}

// A waiter whose task is dropped (its loop torn down) after the lock was handed to it, but
// before it could resume, passes the lock on instead of keeping it for ever.
TEST(AsyncLockTest, AGrantToADroppedWaiterIsPassedOn) {
    AsyncLock ser_lock;
    AsyncLockGuard first = ser_lock.try_acquire();
    ASSERT_TRUE(first);
    {
        asio::io_context context;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> { AsyncLockGuard g = co_await ser_lock.acquire(60); },
            asio::detached);
        context.poll();
        ASSERT_EQ(ser_lock.waiting(), 1u);
        first.release();  // handed to the waiter, which never resumes
        EXPECT_TRUE(ser_lock.locked());
    }
    EXPECT_FALSE(ser_lock.locked()) << "the dropped waiter gave the lock back";
    EXPECT_TRUE(ser_lock.try_acquire());
}

TEST(AsyncLockTest, AGuardReleasesExactlyOnce) {
    AsyncLock ser_lock;
    AsyncLockGuard held = ser_lock.try_acquire();
    EXPECT_FALSE(ser_lock.try_acquire()) << "held";
    AsyncLockGuard moved = std::move(held);
    EXPECT_FALSE(held.held());
    held.release();
    EXPECT_TRUE(ser_lock.locked()) << "the moved-from guard releases nothing";
    moved.release();
    moved.release();
    EXPECT_FALSE(ser_lock.locked());
    AsyncLockGuard again = ser_lock.try_acquire();
    EXPECT_TRUE(again);
    EXPECT_FALSE(ser_lock.try_acquire()) << "a second release did not free it twice";
}

}  // namespace
}  // namespace kelvo
