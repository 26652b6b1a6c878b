/*
 * Drives small AsyncFsm machines through the ways a run can go on or end: exit, stop, link loss, a
 * failing state, a wrong edge and a row call left waiting. Each machine installs its rows in its
 * constructor, and a state's coroutine returns an edge name that its row maps to the next state.
 * Row calls arrive through the machine's queue and run while a state is suspended. Reaching exit
 * leaves start_async_loop() with ThreadStop, whereas a lost link makes it return normally. Tests
 * with a worker thread wait on an atomic flag before they press or stop, and read plain members
 * after the join.
 */
#include "engine/async_fsm.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../serial/pty_peer.h"
#include "core/queue_network.h"
#include "core/thread.h"
#include "core/wait.h"
#include "engine/state_rows.h"
#include "engine/worker_loop.h"
#include "serial/serial_context.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A third-generation-like machine: `serial` -> `watch`, which waits for the row's press.
// The press (an asynchronous row call) sets an override to `pair`, as heart-rate pairing does.
class PressFsm : public AsyncFsm {
  public:
    // The port fills the braces of the pattern, giving "dev_COM8", which is both the queue the
    // tests put calls on and the prefix of the log lines.
    PressFsm() : AsyncFsm("dev_{}", "COM8") {
        // The rows capture this, so the machine must stay at one address once built.
        install_rows(*this, {{"serial", [this] { return serial(); }, {{"next", "watch"}}, ""},
                             {"watch", [this] { return watch(); }, {{"next", "watch"}},
                              std::nullopt, true},
                             {"pair", [this] { return pair(); }, {{"next", "exit"}}}});
        add_async_operation("hr_toggled", [this](Json, Json) { return pressed(); });
    }

    std::vector<std::string> visited;
    // Set on the worker's thread and polled from the test's, unlike visited, which is read after
    // the join.
    std::atomic<bool> watching{false};
    int serial_failures_left = 1;

  private:
    asio::awaitable<Edge> serial() {
        visited.push_back("serial");
        // With the starting value 1 the first run sees 1 and throws, the second sees 0 and goes
        // on. Setting it to 0 makes the first run succeed.
        if (serial_failures_left-- > 0) throw std::runtime_error("Port busy");
        co_return "next";
    }
    asio::awaitable<Edge> watch() {
        // Recording current_state as well shows that it already names the new state when the
        // state's work begins.
        visited.push_back("watch:" + current_state);
        watching = true;
        // This pause is what lets a row call run, as both share one thread. Without a press the
        // edge leads back here, so the state may be visited several times.
        co_await async_sleep_seconds(1.0);
        co_return "next";
    }
    asio::awaitable<Edge> pair() {
        visited.push_back("pair");
        co_return "next";
    }
    asio::awaitable<void> pressed() {
        co_await async_sleep_seconds(0.1);  // a call that itself waits
        // The override beats the edge that watch returns: its "next" would lead to watch again,
        // but the next pass goes to pair.
        nxtstate_override = "pair";
    }
};

class AsyncFsmTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_qnet(); }
    ScopedTimescale fast{0.001};
};

TEST_F(AsyncFsmTest, ARowCallRunsBetweenTheAwaitsAndItsOverrideTakesTheNextPass) {
    std::unique_ptr<PressFsm> machine;
    std::atomic<bool> built{false};
    std::atomic<bool> ended_by_exit{false};
    CaptureStdout();
    auto handle = Thread::start([&] {
        machine = std::make_unique<PressFsm>();
        // Set after the pointer is stored. The test reads this flag first and touches the pointer
        // once it is true, so it does not see a half-made machine.
        built = true;
        FsmScope scope(*machine);
        try {
            machine->start_async_loop();
        } catch (const ThreadStop&) {
            ended_by_exit = true;
        }
    });
    while (!built.load() || !machine->watching.load()) std::this_thread::yield();
    qnet().put("dev_COM8", make_call("hr_toggled"));  // from the UI thread
    ASSERT_TRUE(handle->join(20.0));
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(ended_by_exit.load()) << "reaching exit ends the thread as a stop does";
    // The shortest path is serial, serial, watch, pair. Watch may repeat before the press lands,
    // so pair is looked for at the back and not at index 3.
    ASSERT_GE(machine->visited.size(), 4u);
    EXPECT_EQ(machine->visited[0], "serial");
    EXPECT_EQ(machine->visited[1], "serial") << "a failed state runs again";
    EXPECT_EQ(machine->visited[2], "watch:watch");
    EXPECT_EQ(machine->visited.back(), "pair");
    EXPECT_THAT(out, HasSubstr("ERROR | dev_COM8:Port busy\n"));
    EXPECT_THAT(out, HasSubstr("INFO | dev_COM8:pair\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("INFO | dev_COM8:watch\n"))) << "watch is quiet";
}

TEST_F(AsyncFsmTest, AStopEndsTheWorkerQuietlyAndLaterRowCallsAreDropped) {
    std::atomic<PressFsm*> current{nullptr};
    std::atomic<int> built{0};
    CaptureStdout();
    auto handle = Thread::start([&] {
        fsm_worker_loop([&] {
            auto machine = std::make_unique<PressFsm>();
            // No failure is wanted here, so the machine gets to watch without the pause that
            // follows a failed state.
            machine->serial_failures_left = 0;
            // A borrowed pointer: the worker loop owns the machine, so the test uses it before the
            // stop and not after the join.
            current = machine.get();
            ++built;
            return machine;
        });
    });
    while (!current.load() || !current.load()->watching.load()) std::this_thread::yield();
    handle->terminate();
    ASSERT_TRUE(handle->join(20.0)) << "the stop is noticed inside the state's pause";
    GetCapturedStdout();
    // The loop calls the factory for each machine it runs, so a count of one shows that the stop
    // ended the loop instead of starting a fresh machine.
    EXPECT_EQ(built.load(), 1);
    EXPECT_NO_THROW(qnet().put("dev_COM8", make_call("hr_toggled")));
}

TEST_F(AsyncFsmTest, AnEdgeErrorIsLoggedAndTheStateRunsAgain) {
    // With strict tables off, the undeclared edge leads to a log line and a repeat, which is the
    // behaviour checked here.
    ScopedStrictTables loose(false);
    struct Jumpy : AsyncFsm {
        Jumpy() : AsyncFsm("dev_{}", "COM8") {
            install_rows(*this, {{"serial", [this]() -> asio::awaitable<Edge> {
                                      // The first call returns an edge the row does not list, the
                                      // second the listed one that leads to exit, hence two calls
                                      // in the end.
                                      Edge edge = ++calls == 1 ? "bogus" : "next";
                                      co_return edge;
                                  },
                                  {{"next", "exit"}}}});
        }
        int calls = 0;
    } machine;
    CaptureStdout();
    EXPECT_THROW(machine.start_async_loop(), ThreadStop);
    EXPECT_THAT(GetCapturedStdout(),
                HasSubstr("ERROR | dev_COM8:Fsm edge error: serial -> bogus -> None\n"));
    EXPECT_EQ(machine.calls, 2);
}

TEST_F(AsyncFsmTest, ALinkLossEndsTheRunNormally) {
    struct Lost : AsyncFsm {
        Lost() : AsyncFsm("dev_{}", "COM8") {
            install_rows(*this, {{"serial", [this]() -> asio::awaitable<Edge> {
                                      ++calls;
                                      throw SerialPortError(SerialPortFault::io, "read failed");
                                      // Not reached, but co_return makes the lambda a coroutine.
                                      // Without it the error would be thrown by the call itself
                                      // and not from the awaited work.
                                      co_return "next";
                                  }}});
        }
        int calls = 0;
    } machine;
    // Unlike the runtime_error cases, SerialPortError is not answered with a repeat: one call,
    // then a normal return without ThreadStop.
    EXPECT_NO_THROW(machine.start_async_loop());
    EXPECT_EQ(machine.calls, 1);
}

// A state that keeps failing runs again after a pause that doubles each time; one whose row
// bounds its repeats is left by its failure edge after the last, and the run goes on.
TEST_F(AsyncFsmTest, AFailingStateBacksOffAndABoundedOneIsLeftByItsFailureEdge) {
    struct Failing : AsyncFsm {
        Failing() : AsyncFsm("dev_{}", "COM8") {
            install_rows(*this, {{.state = "serial",
                                  .work = [this]() -> asio::awaitable<Edge> {
                                      // Stored before the check, so the size counts the current
                                      // run: sizes 1 to 4 throw and the fifth run goes on.
                                      runs.push_back(monotonic_seconds());
                                      if (runs.size() < 5)
                                          throw std::runtime_error("server away");
                                      co_return "next";
                                  },
                                  .edges = {{"next", "mga"}}},
                                 {.state = "mga",
                                  .work = [this]() -> asio::awaitable<Edge> {
                                      // This state does not succeed once. After the first run and
                                      // two repeats the machine takes the edge named by final,
                                      // "next", which leads to time.
                                      ++mga_runs;
                                      throw std::runtime_error("damaged almanac");
                                      co_return "next";
                                  },
                                  .edges = {{"next", "time"}},
                                  .final = Final::next,
                                  .repeats = 2},
                                 {.state = "time",
                                  .work = [this]() -> asio::awaitable<Edge> {
                                      reached_time = true;
                                      co_return "next";
                                  },
                                  .edges = {{"next", "exit"}}}});
        }
        std::vector<double> runs;
        int mga_runs = 0;
        bool reached_time = false;
    } machine;
    CaptureStdout();
    EXPECT_THROW(machine.start_async_loop(), ThreadStop);
    const std::string out = GetCapturedStdout();
    // Five runs leave four gaps. For i = 3 the shift gives 4, so that gap must be at least 0.99 *
    // 4 = 3.96.
    ASSERT_EQ(machine.runs.size(), 5u);
    // Pauses of 1, 2, 4 and 8 s (scaled) after the failures in a row, each on top of the pass.
    for (std::size_t i = 1; i < machine.runs.size(); ++i)
        EXPECT_GE(machine.runs[i] - machine.runs[i - 1], 0.99 * (1 << (i - 1))) << i;
    EXPECT_EQ(machine.mga_runs, 3) << "the first run and two repeats";
    EXPECT_TRUE(machine.reached_time);
    EXPECT_THAT(out, HasSubstr("WARN | dev_COM8:mga failed 3 times, going on without it\n"));
}

// A row call still waiting when the run ends (a press waiting for the serial lock, say) holds
// guards that refer to the object: leaving the object ends it, while the object is whole.
TEST_F(AsyncFsmTest, ARowCallStillSuspendedWhenTheRunEndsGoesWhenTheObjectIsLeft) {
    struct Waiting : AsyncFsm {
        Waiting() : AsyncFsm("dev_{}", "COM8") {
            install_rows(*this,
                         {{"serial",
                           [this]() -> asio::awaitable<Edge> {
                               // The call is queued from inside the state, so it can start no
                               // sooner than the state's first await. The loop below keeps
                               // awaiting until it has started, with 1000 rounds as the limit.
                               qnet.put(qname, make_call("hr_toggled"));  // pressed in the state
                               for (int i = 0; i < 1000 && !started; ++i)
                                   co_await async_sleep_unchecked(0.001);
                               co_return "next";
                           },
                           {{"next", "exit"}}}});
            add_async_operation("hr_toggled", [this](Json, Json) -> asio::awaitable<void> {
                // Lives in the suspended coroutine's frame, so its destructor runs when that frame
                // is destroyed, although the long sleep does not finish.
                const Guard guard{released};
                started = true;
                co_await async_sleep_unchecked(3600.0);  // still waiting when the run ends
            });
        }
        struct Guard {
            // Refers to a member of the machine, so the frame must go before the machine does.
            int& released;
            ~Guard() { ++released; }
        };
        bool started = false;
        int released = 0;
    };
    // Declared outside the scope, so released can still be read after the FsmScope has ended.
    Waiting machine;
    {
        FsmScope scope(machine);
        EXPECT_THROW(machine.start_async_loop(), ThreadStop);
        EXPECT_TRUE(machine.started);
        EXPECT_EQ(machine.released, 0) << "the call waits as long as the loop runs";
    }
    EXPECT_EQ(machine.released, 1) << "leaving the object ended the waiting call";
}

// A third-generation-like machine whose sensor has gone silent: its state waits for a line
// with a long limit. Discovery's stop ends the worker all the same.
TEST_F(AsyncFsmTest, AStopDuringAReadOnASilentPortEndsTheWorker) {
    // Overrides the fixture's scale. Scaled by 0.001, a limit of 3600 s would be 3.6 s, and the
    // worker could then leave the read by timeout within the 10 s join, without noticing the stop.
    ScopedTimescale real{1.0};
    testing::PtyPeer sensor;  // says nothing
    struct Silent : AsyncFsm {
        // The base is initialised before commport, so it gets the port's value before the string
        // is moved away.
        Silent(std::string port, std::atomic<bool>& reading_flag)
            : AsyncFsm("dev_{}", port), commport(std::move(port)), reading(reading_flag) {
            install_rows(*this, {{"serial",
                     [this]() -> asio::awaitable<Edge> {
                         co_return co_await with_serial_context(
                             *this, true,
                             [this](SerialContext<Silent>& context) -> asio::awaitable<Edge> {
                                 context.writer->write("s()\n");
                                 // Raised after the write and just before the read, so the test's
                                 // stop comes when the command is out and the worker is at or
                                 // about to enter the silent wait.
                                 reading = true;
                                 co_await context.reader->readline(3600.0);
                                 co_return "next";
                             });
                     },
                     {{"next", "serial"}}}});
        }
        std::string commport;
        int baudrate = 921600;
        std::optional<SerialConnection> _ser;
        // A reference to the test's own flag, because the worker loop owns the machine and the
        // test has no pointer to it.
        std::atomic<bool>& reading;
    };
    std::atomic<bool> reading{false};
    CaptureStdout();
    auto worker = Thread::start([&, port = sensor.path()] {
        fsm_worker_loop([&] { return std::make_unique<Silent>(port, reading); });
    });
    while (!reading.load()) std::this_thread::yield();
    EXPECT_EQ(sensor.read_until("s()\n"), "s()\n");
    worker->terminate();
    EXPECT_TRUE(worker->join(10.0)) << "the worker outlived its stop";
    GetCapturedStdout();
}

}  // namespace
}  // namespace kelvo
