/*
 * Drives small state tables through the run loop and compares the states passed, the log text on
 * stdout and the messages on the row's queue. A test adds rows to TestFsm, installs them and calls
 * run(), which follows the edges the works return until exit, a link loss or, in the first
 * generation, an error ends it. fsmretrywrap is tried inside such tables and also called directly,
 * where no table is needed. The fixture shortens waits; one test restores their full length to
 * show that a stop interrupts them.
 */
#include "engine/sync_fsm.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "core/thread.h"
#include "core/wait.h"
#include "engine/link_errors.h"
#include "engine/state_rows.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A state machine whose table each test fills; it records the wrapper's pauses and resets.
class TestFsm : public SyncFsm {
  public:
    // COM7 fills the braces of the first argument, which is why the expected log lines carry
    // dev_COM7 and the status queue is row_COM7.
    explicit TestFsm(RunLoopVariant variant = kSecondGenerationRun)
        : SyncFsm("dev_{}", "COM7", variant) {}

    // A row without retry columns: its work runs as it is.
    void add(const std::string& name, SyncWork work, std::map<std::string, std::string> edges = {},
             std::optional<std::string> description = std::nullopt, bool quiet = false) {
        rows.push_back({name, std::move(work), std::move(edges), std::move(description), quiet});
    }
    // Moves the rows out, so it is called once, after the last add().
    void install() { install_rows(*this, std::move(rows)); }

    std::vector<StateRow> rows;

    std::vector<double> pauses;
    std::vector<std::string> passes;
    int resets = 0;
    bool offer_reset = false;

  protected:
    void on_pass(const SyncState& state) override { passes.push_back(state.name); }
    void retry_pause(double seconds) override {
        // Recorded before the base class waits, so the entry is there even if a stop cuts the wait
        // short. The value is the nominal delay, not the scaled one: 2.0 stays 2.0 under the
        // fixture's timescale.
        pauses.push_back(seconds);
        SyncFsm::retry_pause(seconds);
    }
    bool offers_reset_device() const override { return offer_reset; }
    // Counts the call and does not go on to the base class, so no device is touched.
    void reset_device() override { ++resets; }
};

class SyncFsmTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_qnet(); }
    // Scales waits down for the whole test: a delay of 2.0 seconds takes 0.2 milliseconds.
    ScopedTimescale fast{0.0001};
};

TEST_F(SyncFsmTest, CompletedEdgesLetAWorkJumpToAnyStateByName) {
    // Jumping to a state the row does not list is accepted with strict tables off; the next test
    // shows the same kind of jump refused when they are on.
    ScopedStrictTables loose(false);
    TestFsm machine;
    std::vector<std::string> visited;
    auto visit = [&](std::string name, Edge edge) {
        // name and edge are copied because they are parameters that end with visit(), while the
        // returned work runs later, inside run().
        return [&visited, name, edge] {
            visited.push_back(name);
            return edge;
        };
    };
    // serial lists just next, which leads to a, but its work answers "c". The run goes serial, c,
    // b, exit, and a is left out.
    machine.add("serial", visit("serial", "c"), {{"next", "a"}});
    machine.add("a", visit("a", "next"), {{"next", "b"}});
    machine.add("b", visit("b", "next"), {{"next", "exit"}});
    machine.add("c", visit("c", "next"), {{"next", "b"}});
    machine.add("exit", {}, {{"next", "exit"}});
    machine.install();

    EXPECT_THROW(machine.run(), ThreadStop) << "reaching exit ends the thread as a stop does";
    EXPECT_EQ(visited, (std::vector<std::string>{"serial", "c", "b"}));
    EXPECT_EQ(machine.passes, (std::vector<std::string>{"serial", "c", "b", "exit"}))
        << "the pass hook runs before the exit test";
    const SyncState& c = machine.fsm.at("c");
    EXPECT_EQ(c.nxtstateedges.at("next"), "b") << "completion keeps the table's own edges";
    EXPECT_EQ(c.nxtstateedges.at("a"), "a");
    // Five states add one edge each under their own names, and c's own next makes six. A table's
    // own edge under an existing name is not overwritten, as b above shows.
    EXPECT_EQ(c.nxtstateedges.size(), 6u) << "next and the five state names";
}

TEST_F(SyncFsmTest, AFailedStateIsLoggedAndRunsAgain) {
    struct Case {
        const char* what;
        bool strict;
        SyncWork fails_once;
        std::string logged;
    };
    // Shared by all four works and set back to 0 for each case, so the first call of a case fails
    // and the second answers next. The failing branch differs, but the recovery is the same.
    int calls = 0;
    const std::vector<Case> cases{
        {"error", true,
         [&]() -> Edge { return ++calls == 1 ? throw std::runtime_error("boom") : Edge("next"); },
         "ERROR | dev_COM7:boom\n"},
        {"edge that is none of the state's", false,
         [&]() -> Edge { return ++calls == 1 ? Edge("bogus") : Edge("next"); },
         "ERROR | dev_COM7:Fsm edge error: serial -> bogus -> None\n"},
        {"state name its row does not list, when strict", true,
         [&]() -> Edge { return ++calls == 1 ? Edge("exit") : Edge("next"); },
         "ERROR | dev_COM7:Fsm edge error (strict): serial -> exit is not an edge of its row\n"},
        {"no edge", true, [&]() -> Edge { return ++calls == 1 ? std::nullopt : Edge("next"); },
         "ERROR | dev_COM7:Fsm edge error: serial -> None -> None\n"},
    };
    for (const Case& c : cases) {
        // Set before the rows are installed and kept through the run, so both see the same
        // setting.
        ScopedStrictTables strict(c.strict);
        calls = 0;
        TestFsm machine;
        machine.add("serial", c.fails_once, {{"next", "exit"}});
        machine.add("exit", {});
        machine.install();
        CaptureStdout();
        EXPECT_THROW(machine.run(), ThreadStop) << c.what;
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(calls, 2) << c.what;
        EXPECT_THAT(out, HasSubstr(c.logged)) << c.what;
        // The state name is logged on entry, so the failed pass and the repeated one give two
        // lines. The error did not move the machine to another state.
        EXPECT_EQ(count_of(out, "INFO | dev_COM7:serial\n"), 2) << c.what;
    }
}

TEST_F(SyncFsmTest, FirstGenerationVariantPassesErrorsOnAndEndsTheRunAtATerminalExit) {
    // Same table as first below, but with the default variant: reaching exit throws ThreadStop
    // here, while the first generation returns normally. No table in this test has a row for exit;
    // naming it as an edge's target is enough.
    TestFsm ends;
    ends.add("serial", [] { return Edge("next"); }, {{"next", "exit"}});
    ends.install();
    TestFsm fails(kFirstGenerationRun);
    fails.add("serial", []() -> Edge { throw std::runtime_error("gone"); }, {{"next", "exit"}});
    fails.install();

    TestFsm first(kFirstGenerationRun);
    first.add("serial", [] { return Edge("next"); }, {{"next", "exit"}});
    first.install();
    EXPECT_NO_THROW(first.run());
    EXPECT_THROW(ends.run(), ThreadStop);
    EXPECT_THROW(fails.run(), std::runtime_error);
}

TEST_F(SyncFsmTest, EachStateSendsItsDescriptionAndQuietStatesAreNotLogged) {
    qnet().newQueue("row_COM7");
    TestFsm machine;
    machine.add(
        "serial", [] { return Edge("next"); }, {{"next", "watch"}}, "Connecting to Sensor");
    machine.add(
        "watch", [] { return Edge("next"); }, {{"next", "exit"}}, std::nullopt, true);
    // exit sends no status: three states are passed, but two messages are expected.
    machine.add("exit", {});
    machine.install();
    CaptureStdout();
    EXPECT_THROW(machine.run(), ThreadStop);
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("INFO | dev_COM7:serial\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("dev_COM7:watch")));
    std::vector<Json> calls;
    for (const Json& msg : qnet().gets("row_COM7")) calls.push_back(msg);
    // A state without a description still sends set_status, with null, so the text of the state
    // before does not stay on the row. Being quiet affects the log and not this message.
    EXPECT_EQ(calls, (std::vector<Json>{make_call("set_status", {"Connecting to Sensor"}),
                                        make_call("set_status", Json::array({nullptr}))}));
}

TEST_F(SyncFsmTest, ALinkLossEndsTheRunAndThePortErrorBecomesOne) {
    struct Case {
        const char* what;
        std::function<void()> fail;
    };
    for (const Case& c :
         {Case{"link loss", [] { throw SerialCommDisconnected("gone"); }},
          Case{"port error", [] { throw SerialPortError(SerialPortFault::io, "read failed"); }}}) {
        // Through the wrapper: no warning, no pause, no further attempt.
        TestFsm machine;
        int calls = 0;
        // With 999 retries allowed, a single call shows that the wrapper lets a link loss through
        // instead of counting it as a failed attempt.
        machine.add("serial", machine.fsmretrywrap({.retries = 999}, [&]() -> Edge {
            ++calls;
            c.fail();
            return "next";
        }));
        machine.add("exit", {});
        machine.install();
        CaptureStdout();
        EXPECT_NO_THROW(machine.run()) << c.what << ": the run ends normally";
        EXPECT_THAT(GetCapturedStdout(), ::testing::Not(HasSubstr("EDGE ERROR"))) << c.what;
        EXPECT_EQ(calls, 1) << c.what;
        EXPECT_TRUE(machine.pauses.empty()) << c.what;

        // The first generation passes it on, as the link loss.
        TestFsm first(kFirstGenerationRun);
        first.add("serial", first.fsmretrywrap({.retries = 3}, [&]() -> Edge {
            c.fail();
            return "next";
        }));
        first.install();
        CaptureStdout();
        // The same type is expected in both cases, so a SerialPortError has been turned into
        // SerialCommDisconnected by the time it leaves run().
        EXPECT_THROW(first.run(), SerialCommDisconnected) << c.what;
        // Ends the capture; the text is not needed. Google Test allows one stdout capture at a
        // time, so the next pass could not start its own otherwise.
        GetCapturedStdout();
    }
}

// A port this user may not open is a link loss too, but the row keeps saying why.
TEST_F(SyncFsmTest, APortRefusedForPermissionPutsItsTextOnTheRow) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::optional<std::string> status;  // the row's status after the run
    };
    // The works capture this by reference, so it has to outlive the loop.
    const std::string text = "could not open port COM7: Permission denied";
    for (const Case& c : {
             Case{"refused open", [&] { throw SerialCommPermissionDenied(text); },
                  kPortPermissionStatus},
             Case{"refused port", [&] { throw SerialPortError(SerialPortFault::permission, text); },
                  kPortPermissionStatus},
             Case{"sensor gone", [] { throw SerialCommDisconnected("gone"); }, std::nullopt},
         }) {
        for (const RunLoopVariant variant : {kSecondGenerationRun, kFirstGenerationRun}) {
            // Starts each combination of case and variant with an empty queue, so a status left
            // from the previous run cannot satisfy the check.
            reset_qnet();
            qnet().newQueue("row_COM7");
            TestFsm machine(variant);
            machine.add("serial", machine.fsmretrywrap({.retries = 3}, [&]() -> Edge {
                c.fail();
                return "next";
            }));
            machine.install();
            CaptureStdout();
            if (variant.link_loss_ends_run) {
                EXPECT_NO_THROW(machine.run()) << c.what;
            } else if (c.status) {
                // The first generation keeps the permission type for both forms of refusal, so a
                // caller can tell it from a sensor that has gone.
                EXPECT_THROW(machine.run(), SerialCommPermissionDenied) << c.what;
            } else {
                EXPECT_THROW(machine.run(), SerialCommDisconnected) << c.what;
            }
            GetCapturedStdout();
            Json last;
            // Keeps the last message, since the row shows whatever came last. The state's own null
            // status is sent on entry, and a refusal has to put its text after that.
            for (const Json& msg : qnet().gets("row_COM7")) last = msg;
            EXPECT_EQ(last,
                      make_call("set_status", Json::array({c.status ? Json(*c.status) : Json()})))
                << c.what << (variant.link_loss_ends_run ? ", second" : ", first") << " generation";
        }
    }
}

TEST_F(SyncFsmTest, RunStartsFromFsmstartWithAnEmptyDataMap) {
    TestFsm machine;
    machine.fsmdic["stale"] = 1;
    Json seen;
    // Must not run. If the run began here, "wrong" would match no edge and the state would be
    // repeated without end.
    machine.add("serial", [] { return Edge("wrong"); });
    machine.add(
        "ver",
        [&] {
            // Copies the map while the run is in progress, which shows that "stale" was dropped
            // before the first work and not just afterwards.
            seen = machine.fsmdic;
            return Edge("next");
        },
        {{"next", "exit"}});
    machine.add("exit", {});
    machine.fsmstart = "ver";
    machine.install();
    EXPECT_THROW(machine.run(), ThreadStop);
    EXPECT_EQ(seen, Json::object());
}

// fsmretrywrap

TEST_F(SyncFsmTest, ThreeFailingAttemptsWarnThreeTimesPauseTwiceAndReraiseOnce) {
    struct Case {
        std::optional<std::string> failedge;
        bool throws;
    };
    // Without a failedge the last error is thrown on; with one, that edge is returned in its
    // place. Warnings, pauses and the last retry line are the same in all three cases.
    for (const Case& c : {Case{std::nullopt, true}, Case{"next", false}, Case{"exit", false}}) {
        TestFsm machine;
        int calls = 0;
        SyncWork wrapped = machine.fsmretrywrap(
            {.retries = 3, .delay = 2.0, .failedge = c.failedge}, [&]() -> Edge {
                ++calls;
                throw std::runtime_error("no answer");
            });
        CaptureStdout();
        Edge edge;
        if (c.throws) {
            EXPECT_THROW(wrapped(), std::runtime_error);
        } else {
            edge = wrapped();
        }
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(calls, 3);
        // Attempts are numbered from 0, so retries = 3 means three calls in all, TRY:(0) to
        // TRY:(2), and not three more after the first.
        for (int x = 0; x < 3; ++x) {
            EXPECT_THAT(out, HasSubstr("WARN | dev_COM7:EDGE ERROR, TRY:(" + std::to_string(x) +
                                       ")\nno answer\n"));
        }
        EXPECT_EQ(count_of(out, "EDGE ERROR, TRY:("), 3);
        // Pauses lie between attempts: three attempts have two gaps, and nothing is waited for
        // after the last one.
        EXPECT_EQ(machine.pauses, (std::vector<double>{2.0, 2.0}));
        EXPECT_EQ(count_of(out, "ERROR | dev_COM7:last retry, reraise\n"), 1);
        EXPECT_EQ(edge, c.throws ? std::nullopt : c.failedge);
    }
}

TEST_F(SyncFsmTest, SuccessAfterAFailureReturnsTheEdgeAndZeroRetriesRunNothing) {
    TestFsm machine;
    int calls = 0;
    auto flaky = machine.fsmretrywrap({.retries = 5}, [&]() -> Edge {
        // Calls 1 and 2 throw and call 3 answers, so two pauses are taken and the remaining two of
        // the five attempts are not used.
        if (++calls < 3) throw std::runtime_error("x");
        return "next";
    });
    CaptureStdout();
    EXPECT_EQ(flaky(), "next");
    EXPECT_THAT(GetCapturedStdout(), ::testing::Not(HasSubstr("last retry")));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(machine.pauses.size(), 2u);

    int never = 0;
    auto none = machine.fsmretrywrap({.retries = 0}, [&] {
        ++never;
        return Edge("next");
    });
    // No attempt means no edge. Inside a table the run loop would report that as an edge error, as
    // it does for a work that returns nullopt.
    EXPECT_EQ(none(), std::nullopt);
    EXPECT_EQ(never, 0);
}

TEST_F(SyncFsmTest, DoresetResetsTheDeviceAndRaisesWithoutTheLastRetryLine) {
    TestFsm machine;
    machine.offer_reset = true;
    // doreset wins over failedge here: after the second failure the device is reset once and a new
    // error is thrown, so "next" is not returned.
    auto wrapped = machine.fsmretrywrap(
        {.retries = 2, .doreset = true, .failedge = "next"},
        []() -> Edge { throw std::runtime_error("ver response in unexpected format"); });
    CaptureStdout();
    // Caught by hand because EXPECT_THROW checks the type but not the message, and the message
    // tells the new error from the work's own.
    try {
        wrapped();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "error connecting, exit");
    }
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(machine.resets, 1);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("last retry, reraise")));
    EXPECT_EQ(count_of(out, "EDGE ERROR, TRY:("), 2);

    // A kind without reset_device ignores doreset.
    TestFsm plain;
    auto unwrapped = plain.fsmretrywrap({.retries = 1, .doreset = true},
                                        []() -> Edge { throw std::runtime_error("x"); });
    CaptureStdout();
    EXPECT_THROW(unwrapped(), std::runtime_error);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("last retry, reraise"));
    EXPECT_EQ(plain.resets, 0);
}

TEST_F(SyncFsmTest, StopsPassAtOnceAndAreCheckedBeforeEveryAttempt) {
    // Full-length waits, so the delay of 3600 seconds below really lasts an hour. Under the
    // fixture's scale it would be over in 0.36 seconds, and a second attempt could slip in before
    // the stop.
    ScopedTimescale real{1.0};
    // A stop raised by the work passes without warning or pause.
    {
        TestFsm machine;
        int calls = 0;
        auto wrapped = machine.fsmretrywrap({.retries = 5}, [&]() -> Edge {
            ++calls;
            throw ThreadStop{};
        });
        CaptureStdout();
        EXPECT_THROW(wrapped(), ThreadStop);
        EXPECT_THAT(GetCapturedStdout(), ::testing::Not(HasSubstr("EDGE ERROR")));
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(machine.pauses.empty());
    }
    // A stop requested before an attempt keeps the work from running.
    {
        std::atomic<int> calls{0};
        auto handle = Thread::start([&] {
            TestFsm machine;
            auto wrapped = machine.fsmretrywrap({.retries = 3}, [&] {
                ++calls;
                return Edge("next");
            });
            // The thread requests its own stop, so the request is certainly in place when
            // wrapped() begins and no timing is involved.
            Thread::current()->terminate();
            wrapped();
        });
        ASSERT_TRUE(handle->join(10.0));
        EXPECT_EQ(calls.load(), 0);
    }
    // A stop during the wrapper's delay ends the thread before the work runs again.
    std::atomic<int> calls{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false};
    auto handle = Thread::start([&] {
        TestFsm machine;
        auto wrapped = machine.fsmretrywrap({.retries = 3, .delay = 3600}, [&]() -> Edge {
            ++calls;
            // Set after the count and just before the throw. The main thread's stop may therefore
            // arrive shortly before the pause or during it, and either way no second attempt may
            // follow.
            failed = true;
            throw std::runtime_error("x");
        });
        try {
            wrapped();
        } catch (const ThreadStop&) {
            stopped = true;
            // Passed on so that the thread still ends through the stop; the flag just records that
            // ThreadStop, and not the work's own error, left the wrapper.
            throw;
        }
    });
    while (!failed.load()) std::this_thread::yield();
    handle->terminate();
    // The limit is far below the hour's delay, so joining in time shows that the stop woke the
    // pause.
    ASSERT_TRUE(handle->join(10.0));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace kelvo
