/*
 * Exercises worker threads that are stopped by request, and the retry helpers that have to respect
 * such a stop. terminate only leaves a request; the worker acts on it at its next ThreadCheckStop
 * or during a pause, by a ThreadStop that unwinds its stack. Most thread tests use atomic flags to
 * fix the order of events and then join with a limit of five seconds, so a stop that is missed
 * fails the test and does not hang it.
 */
#include "core/thread.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/retry.h"
#include "core/wait.h"

namespace kelvo {
namespace {

// Code run by workers catches std::exception to survive ordinary errors. A stop derived from it
// would be swallowed there and the thread would go on.
static_assert(!std::is_base_of_v<std::exception, ThreadStop>);

TEST(ThreadTest, TerminateBeforeTheFirstCheckStopsAtThatCheck) {
    std::atomic<bool> release{false};
    std::atomic<int> reached{0};
    auto handle = Thread::start([&] {
        while (!release.load()) std::this_thread::yield();
        reached = 1;
        ThreadCheckStop();
        reached = 2;  // never: the check raises
    });
    handle->terminate();
    release = true;
    ASSERT_TRUE(handle->join(5.0));
    EXPECT_EQ(reached.load(), 1);
    EXPECT_FALSE(handle->is_alive());
}

TEST(ThreadTest, CheckStopOutsideAWorkerThreadNeverRaises) {
    // The test's own thread was not made by Thread::start, so it has no handle and nothing that
    // could be stopped.
    EXPECT_EQ(Thread::current(), nullptr);
    EXPECT_NO_THROW(ThreadCheckStop());
}

TEST(ThreadTest, StopPassesOrdinaryHandlers) {
    std::atomic<bool> swallowed{false};
    auto handle = Thread::start([&] {
        try {
            ThreadCheckStop();
            // The worker requests its own stop, which makes the order certain: the first check
            // passes and the second raises.
            Thread::current()->terminate();
            ThreadCheckStop();
        } catch (const std::exception&) {
            swallowed = true;
        }
    });
    ASSERT_TRUE(handle->join(5.0));
    EXPECT_FALSE(swallowed.load());
}

TEST(ThreadTest, AStopRequestEndsAPauseEarly) {
    std::atomic<bool> started{false};
    auto handle = Thread::start([&] {
        started = true;
        sleep_seconds(3600);
    });
    while (!started.load()) std::this_thread::yield();
    // The request may arrive just before the pause begins or during it. Either way the hour must
    // be cut short.
    handle->terminate();
    EXPECT_TRUE(handle->join(5.0));
}

TEST(ThreadTest, ThreadfunctionPassesArgumentsAndReturnsTheStartedHandle) {
    std::atomic<int> sum{0};
    // The starter runs nothing yet. Each call of it starts a thread with the arguments given and
    // returns its handle.
    auto starter = threadfunction([&](int a, int b) { sum = a + b; }, "adder");
    ThreadHandle handle = starter(2, 3);
    ASSERT_TRUE(handle->join(5.0));
    EXPECT_EQ(sum.load(), 5);
    EXPECT_EQ(handle->name(), "adder");
    EXPECT_NE(handle->description().find("adder"), std::string::npos);
}

TEST(ThreadTest, AnErrorEndsTheThreadWhichIsThenNotAlive) {
    // The exception has to be caught inside the worker: one that leaves a thread's function would
    // end the whole program.
    auto handle = Thread::start([] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(handle->join(5.0));
    EXPECT_FALSE(handle->is_alive());
}

class RetryTest : public ::testing::Test {
  protected:
    // Shrinks delays for as long as it lives: one second becomes 0.1 ms. Tests that measure time
    // put a scale of 1.0 over it.
    ScopedTimescale fast{0.0001};
};

TEST_F(RetryTest, FailsTwiceThenSucceeds) {
    int calls = 0;
    std::vector<std::string> warnings;
    int result = retryfunc(
        3,
        [&] {
            // Attempts 1 and 2 throw and the third returns 42, so there are two warnings and the
            // errors never reach the caller.
            if (++calls < 3) throw std::runtime_error("try " + std::to_string(calls));
            return 42;
        },
        [&](const std::exception& e) { warnings.push_back(e.what()); });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(warnings, (std::vector<std::string>{"try 1", "try 2"}));
}

TEST_F(RetryTest, AttemptCountsAndDelays) {
    struct Case {
        int retries;
        int expected_calls;
        bool throws;
    };
    // The number is that of all attempts, not of repeats after the first. With 0 the operation is
    // not called at all and the result is a plain 0; otherwise the last error reaches the caller.
    for (const Case& c : {Case{0, 0, false}, Case{1, 1, true}, Case{3, 3, true}}) {
        int calls = 0;
        int warnings = 0;
        auto run = [&] {
            return retryfunc(
                c.retries,
                [&]() -> int {
                    ++calls;
                    throw std::runtime_error("x");
                },
                [&](const std::exception&) { ++warnings; }, 1.0);
        };
        if (c.throws) {
            EXPECT_THROW(run(), std::runtime_error) << c.retries;
        } else {
            EXPECT_EQ(run(), 0);
        }
        EXPECT_EQ(calls, c.expected_calls) << c.retries;
        // The final failure is warned about as well, although it is also thrown.
        EXPECT_EQ(warnings, c.expected_calls) << c.retries;
    }
}

TEST_F(RetryTest, TheDelayFollowsTheLastFailedAttemptToo) {
    ScopedTimescale real{1.0};
    const auto start = std::chrono::steady_clock::now();
    // The one attempt fails with no other to follow, and the 0.05 s must still pass before the
    // error comes out. An empty warning handler is allowed.
    EXPECT_THROW(retryfunc(
                     1, []() -> int { throw std::runtime_error("x"); }, {}, 0.05),
                 std::runtime_error);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(RetryTest, ThreadStopLeavesAtOnceWithoutWarningOrDelay) {
    ScopedTimescale real{1.0};
    int calls = 0;
    int warnings = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(retryfunc(
                     5,
                     [&]() -> int {
                         ++calls;
                         throw ThreadStop{};
                     },
                     [&](const std::exception&) { ++warnings; }, 60.0),
                 ThreadStop);
    // The limit lies well below the 60 s delay, so even a single delay would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(warnings, 0);
}

TEST_F(RetryTest, ThreadStopRaisedInsideAnOrdinaryHandlerRegionLeavesAtOnce) {
    std::atomic<int> calls{0};
    std::atomic<int> warnings{0};
    std::atomic<bool> swallowed{false};
    auto handle = Thread::start([&] {
        // The stop is requested before the first attempt, so it is already pending when the
        // operation's error handler checks for it.
        Thread::current()->terminate();
        try {
            retryfunc(
                5,
                [&]() -> int {
                    ++calls;
                    try {
                        throw std::runtime_error("port error");
                    } catch (const std::exception&) {
                        // The stop takes the place of the error being handled. It passes retryfunc
                        // without a warning or a second attempt, and then the outer handler too.
                        ThreadCheckStop();  // the stop check inside an error handler
                    }
                    return 0;
                },
                [&](const std::exception&) { ++warnings; }, 60.0);
        } catch (const std::exception&) {
            swallowed = true;
        }
    });
    ASSERT_TRUE(handle->join(5.0));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(warnings.load(), 0);
    EXPECT_FALSE(swallowed.load());
}

TEST_F(RetryTest, AStopDuringTheDelayEndsTheThreadBeforeTheNextAttempt) {
    ScopedTimescale real{1.0};
    std::atomic<int> calls{0};
    std::atomic<bool> failed_once{false};
    auto handle = Thread::start([&] {
        retryfunc(
            3,
            [&]() -> int {
                ++calls;
                failed_once = true;
                throw std::runtime_error("x");
            },
            {}, 3600.0);
    });
    while (!failed_once.load()) std::this_thread::yield();
    // The flag is set before the throw, so the request comes at the end of the first attempt or in
    // the delay after it. Had the delay run its full hour, the join below would time out.
    handle->terminate();
    ASSERT_TRUE(handle->join(5.0));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(RetryTest, RetrywrapWrapsAnOperationWithArguments) {
    int calls = 0;
    auto wrapped = retrywrap(3, [&](int x) {
        if (++calls == 1) throw std::runtime_error("first");
        return x * 2;
    });
    // The first attempt fails and the second gets the same argument again: 21 * 2 is 42.
    EXPECT_EQ(wrapped(21), 42);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kelvo
