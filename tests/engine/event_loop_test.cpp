/*
 * Checks how coroutines share an EventLoop with the main run, where their errors go, and how a
 * stop request ends a wait. Posted tasks start only once run_until_complete drives the loop, and
 * those still waiting when the run ends are dropped. The stop tests work on a Thread of their own,
 * because the request is made to a thread and surfaces in its coroutine as ThreadStop.
 */
#include "engine/event_loop.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "core/thread.h"
#include "core/wait.h"
#include "engine/async_lock.h"

namespace kelvo {
namespace {

class EventLoopTest : public ::testing::Test {
  protected:
    ScopedTimescale fast{0.001};
};

// The text is taken by value because the coroutine resumes after the caller's temporary is gone;
// the log is a reference and must outlive the task.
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
    // Still pausing when the run ends (3600 against 200), so it is dropped and leaves no entry in
    // the log.
    loop.post([&] { return record(log, "late call", 3600.0); }, {});
    // The closure is a temporary that lives until the end of this statement, so its captures stay
    // valid while the call blocks.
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
            // Never reached, but it makes the lambda a coroutine; without it the error would be
            // thrown while the task is being created.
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
    // Sent only after the run has set started, so the stop does not come before the run has begun.
    handle->terminate();
    ASSERT_TRUE(handle->join(10.0));
    EXPECT_TRUE(stopped.load());

    std::atomic<bool> finished{false};
    auto unchecked = Thread::start([&] {
        // The stop is already requested before the loop exists, yet the unchecked pause runs to
        // its end and finished is set.
        Thread::current()->terminate();
        EventLoop loop;
        loop.run_until_complete(
            []() -> asio::awaitable<void> { co_await async_sleep_unchecked(0.05); }());
        finished = true;
    });
    ASSERT_TRUE(unchecked->join(10.0));
    EXPECT_TRUE(finished.load());
}

// A stop wakes a waiting task by itself: the loop is only polled after the stop request,
// never left to sleep, so a wait that looked for stops at its next slice would still wait.
TEST_F(EventLoopTest, AStopRequestWakesAPauseOrALockWaitAtOnce) {
    struct Case {
        const char* wait;
        std::function<asio::awaitable<void>(AsyncLock&)> run;
    };
    const std::vector<Case> cases{
        {"pause", [](AsyncLock&) { return async_sleep_seconds(3600); }},
        {"lock wait",
         [](AsyncLock& lock) -> asio::awaitable<void> { co_await lock.acquire(3600); }},
    };
    for (const Case& c : cases) {
        std::string outcome = "not run";
        auto handle = Thread::start([&] {
            ScopedTimescale real{1.0};
            asio::io_context context;
            AsyncLock lock;
            // Holds the lock through all the polls, so the acquire in the second case has to wait
            // and cannot succeed.
            AsyncLockGuard held = lock.try_acquire();
            asio::co_spawn(context, c.run(lock), [&](std::exception_ptr error) {
                try {
                    if (error) std::rethrow_exception(error);
                    outcome = "ended by itself";
                } catch (const ThreadStop&) {
                    outcome = "stopped";
                } catch (...) {
                    outcome = "failed";
                }
            });
            context.poll();
            // A wait that ended before the stop keeps its own outcome, which then fails the check
            // below.
            if (outcome != "not run") return;
            outcome = "waiting";
            Thread::current()->terminate();
            // poll runs only what is ready and never blocks, so three rounds suffice only if the
            // stop itself woke the task.
            for (int i = 0; i < 3 && outcome == "waiting"; ++i) context.poll();
        });
        ASSERT_TRUE(handle->join(20.0));
        EXPECT_EQ(outcome, "stopped") << c.wait;
    }
}

}  // namespace
}  // namespace kelvo
