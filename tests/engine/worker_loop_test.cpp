/*
 * Runs fsm_worker_loop on real threads with a counting state machine and checks when the loop
 * builds another object and when it ends. The loop asks its factory for an object, runs it and
 * leaves it, then starts over until a stop, an error, a link loss or the single-run option ends
 * it. The counters live in the test because they have to outlast the objects.
 */
#include "engine/worker_loop.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "core/thread.h"
#include "core/wait.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

// Counts objects built and left; each run does what the test says.
struct Counters {
    std::atomic<int> built{0};
    std::atomic<int> left{0};
    std::atomic<int> runs{0};
};

class CountingFsm : public FsmBase {
  public:
    CountingFsm(Counters& counters, std::function<void(int run)> body)
        : FsmBase("dev_{}", "COM9"), counters_(counters), body_(std::move(body)) {
        ++counters_.built;
    }
    // The number passed to the body comes from the shared counter, so it goes on across objects:
    // the third object built sees run 3.
    void run_to_end() override { body_(++counters_.runs); }

  protected:
    void on_leave() override { ++counters_.left; }

  private:
    Counters& counters_;
    std::function<void(int)> body_;
};

class WorkerLoopTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_qnet(); }
    ScopedTimescale fast{0.0001};
};

TEST_F(WorkerLoopTest, EachRunGetsAFreshObjectThatIsLeftUntilAStopEndsTheThread) {
    Counters counters;
    auto handle = Thread::start([&] {
        fsm_worker_loop([&] {
            return std::make_unique<CountingFsm>(counters, [](int run) {
                // Runs 1 and 2 return normally and lead to new objects. The stop in run 3 must
                // prevent a fourth, but that third object is still left.
                if (run == 3) Thread::current()->terminate();
            });
        });
    });
    ASSERT_TRUE(handle->join(10.0));
    EXPECT_EQ(counters.runs.load(), 3);
    EXPECT_EQ(counters.built.load(), 3);
    EXPECT_EQ(counters.left.load(), 3);
}

TEST_F(WorkerLoopTest, AnErrorEndsTheThreadAfterLeavingTheObject) {
    Counters counters;
    std::atomic<bool> passed_on{false};
    auto handle = Thread::start([&] {
        // Caught inside the thread, where the test can note that the loop passed the error on
        // instead of starting another run.
        try {
            fsm_worker_loop([&] {
                return std::make_unique<CountingFsm>(
                    counters, [](int) { throw std::runtime_error("broken"); });
            });
        } catch (const std::runtime_error&) {
            passed_on = true;
        }
    });
    ASSERT_TRUE(handle->join(10.0));
    EXPECT_TRUE(passed_on.load());
    EXPECT_EQ(counters.left.load(), 1);
}

TEST_F(WorkerLoopTest, ALinkLossOrPortErrorOutsideARunEndsTheThreadQuietly) {
    for (bool porterror : {false, true}) {
        Counters counters;
        std::atomic<int> made{0};
        std::atomic<bool> returned{false};
        auto handle = Thread::start([&] {
            fsm_worker_loop([&]() -> std::unique_ptr<FsmBase> {
                // Counted before either failure, so 1 means the loop did not ask for another
                // object.
                ++made;
                // Here the factory fails before any object exists; in the other pass the object is
                // built and its run fails.
                if (porterror) throw SerialPortError(SerialPortFault::missing, "no such port");
                return std::make_unique<CountingFsm>(counters,
                                                     [](int) { throw SerialCommDisconnected(); });
            });
            // Reached just when the loop returns normally, so neither exception came through.
            returned = true;
        });
        ASSERT_TRUE(handle->join(10.0));
        EXPECT_TRUE(returned.load()) << porterror;
        EXPECT_EQ(made.load(), 1) << porterror;
    }
}

TEST_F(WorkerLoopTest, ASingleRunWorkerEndsAfterOneRun) {
    Counters counters;
    auto handle = Thread::start([&] {
        // The body neither stops nor fails, so without kSingleRunWorker the loop would keep going
        // and the join below would time out.
        fsm_worker_loop([&] { return std::make_unique<CountingFsm>(counters, [](int) {}); },
                        kSingleRunWorker);
    });
    ASSERT_TRUE(handle->join(10.0));
    EXPECT_EQ(counters.runs.load(), 1);
}

}  // namespace
}  // namespace kelvo
