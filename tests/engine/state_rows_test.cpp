/*
 * Installs tables of state rows on small test machines and runs them, checking how a row's columns
 * turn into checks at installation and behaviour at run time. install_rows either accepts a whole
 * table or throws FsmEdgeError; an accepted table is then driven by run() or start_async_loop(),
 * which follow the edge names returned by the works. Status texts travel through the process-wide
 * queue network, so the fixture resets it and creates the row's queue before each test.
 * Synchronous machines take the retry columns, while event-loop machines refuse them.
 */
#include "engine/state_rows.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "core/thread.h"
#include "core/wait.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;

// A synchronous machine that records the wrapper's pauses and resets.
class RowsFsm : public SyncFsm {
  public:
    explicit RowsFsm(RunLoopVariant variant = kSecondGenerationRun,
                     const std::string& qname = "dev_{}")
        : SyncFsm(qname, "COM7", variant) {}

    std::vector<double> pauses;
    int resets = 0;
    // Plug checks left before the sensor is gone.
    mutable int plugged_checks = 1000;

    // Counts down on each call: with plugged_checks at 2, the first two checks say plugged in and
    // the third says gone. The counter is mutable because the check is const.
    bool isstillpluggedin() const override { return --plugged_checks >= 0; }

  protected:
    // Recording the pause instead of sleeping lets the tests compare exact seconds without waiting
    // for them.
    void retry_pause(double seconds) override { pauses.push_back(seconds); }
    bool offers_reset_device() const override { return true; }
    // Returns normally, so the run loop goes on after a reset; a test that uses it needs its own
    // way to end the run.
    void reset_device() override { ++resets; }
};

// Takes the messages off the queue and keeps them as JSON, so a test can look at single arguments,
// including null.
std::vector<Json> drain(const std::string& qname) {
    std::vector<Json> messages;
    for (const Json& msg : qnet().gets(qname)) messages.push_back(msg);
    return messages;
}

class StateRowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_qnet();
        qnet().newQueue("row_COM7");
    }
    ScopedTimescale fast{0.0001};
};

TEST_F(StateRowsTest, AFaultyTableIsRefusedWhenInstalled) {
    struct Case {
        const char* what;
        std::vector<StateRow> rows;
        const char* message;
    };
    // Shared filler: these tables are refused before any state runs, so what it returns has no
    // effect. The faults lie in the other columns.
    const SyncWork work = [] { return Edge("next"); };
    const std::vector<Case> cases{
        {"edge to a misspelt state",
         {{.state = "serial", .work = work, .edges = {{"next", "vre"}}},
          {.state = "ver", .work = work, .edges = {{"next", "serial"}}}},
         "Fsm edge error: serial -> next -> vre"},
        {"final next without a next edge",
         {{.state = "serial", .work = work, .edges = {{"nxet", "serial"}}, .final = Final::next}},
         "serial -> next (final failure)"},
        {"state listed twice",
         {{.state = "serial", .work = work, .edges = {{"next", "serial"}}},
          {.state = "serial", .work = work, .edges = {{"next", "serial"}}}},
         "serial listed twice"},
        {"no start state",
         {{.state = "ver", .work = work, .edges = {{"next", "ver"}}}},
         "no start state serial"},
        {"unplug check without an unplugged state",
         {{.state = "serial", .work = work, .edges = {{"next", "exit"}}, .unplug = true}},
         "serial checks the plug without an unplugged state"},
        {"repeats on a synchronous row",
         {{.state = "serial", .work = work, .edges = {{"next", "exit"}}, .repeats = 3}},
         "serial bounds its repeats"},
    };
    for (const Case& c : cases) {
        // A fresh machine per case starts with an empty table, so the size check after the refusal
        // shows that none of the faulty rows were kept.
        RowsFsm machine;
        try {
            install_rows(machine, c.rows);
            ADD_FAILURE() << c.what << ": installed";
        } catch (const FsmEdgeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
        }
        EXPECT_EQ(machine.fsm.size(), 0u) << c.what << ": the old table stays";
    }
}

// Three states cover three outcomes: success on the last allowed try, failure on all tries with a
// final next, and a plain success. A status is sent once on entering a state, not once per try, so
// six runs of work give three messages.
TEST_F(StateRowsTest, EachRowsRetryColumnsWrapItsWork) {
    RowsFsm machine;
    int flaky_failures = 2;
    std::vector<std::string> visited;
    auto work = [&](std::string name, std::function<Edge()> body) -> SyncWork {
        return [&visited, name, body] {
            visited.push_back(name);
            return body();
        };
    };
    // clang-format off
    install_rows(machine, {
    //  state      work                                                              edges                 status               quiet  tries  pause  after the last try
        {"serial", work("serial", [&]() -> Edge {
                       // The counter is tested before it drops: 2 and 1 throw, 0 lets the third
                       // try succeed, which is just within the row's three tries.
                       if (flaky_failures-- > 0) throw std::runtime_error("busy");
                       return "next";
                   }),                                                               {{"next", "checkfw"}}, "",                  false, 3,     2},
        {"checkfw", work("checkfw", []() -> Edge { throw std::runtime_error("no image"); }),
                                                                                     {{"next", "done"}},    "Checking Firmware", false, 2,     5,     Final::next},
        {"done",    work("done", [] { return Edge("next"); }),                       {{"next", "exit"}},    std::nullopt,        true},
        {"exit"},
    });
    // clang-format on

    EXPECT_THROW(machine.run(), ThreadStop);
    // "checkfw" fails both of its tries, and Final::next then takes its "next" edge to "done" as
    // if the work had returned it.
    EXPECT_EQ(visited, (std::vector<std::string>{"serial", "serial", "serial", "checkfw", "checkfw",
                                                 "done"}));
    // Two failures of "serial" each pause 2 seconds before another try. "checkfw" pauses 5 after
    // its first failure and not after its second, since no try follows.
    EXPECT_EQ(machine.pauses, (std::vector<double>{2, 2, 5}))
        << "a pause after every failed attempt but the last";
    const std::vector<Json> calls = drain("row_COM7");
    ASSERT_EQ(calls.size(), 3u) << "reaching exit ends the run before its status";
    EXPECT_EQ(calls[0]["args"][0], "");
    EXPECT_EQ(calls[1]["args"][0], "Checking Firmware");
    EXPECT_TRUE(calls[2]["args"][0].is_null()) << "a row without status text sends none";
}

TEST_F(StateRowsTest, AResetRowResetsTheDeviceOnItsLastFailure) {
    RowsFsm machine;
    int runs = 0;
    install_rows(machine, {{.state = "serial",
                            .work = [&]() -> Edge {
                                // ThreadStop is not handled as a failed try: it passes through the
                                // retry wrapper and ends the run, where a runtime_error would
                                // cause another reset.
                                if (++runs > 2) throw ThreadStop{};  // ends the test's run
                                throw std::runtime_error("no answer");
                            },
                            .edges = {{"next", "exit"}},
                            .tries = 1,
                            .final = Final::reset},
                           {.state = "exit"}});
    EXPECT_THROW(machine.run(), ThreadStop);
    // Runs 1 and 2 each use up the single try and reset the device; the third run stops the loop
    // before a further reset.
    EXPECT_EQ(machine.resets, 2) << "each final failure resets, the run loop repeats the state";
}

// The first generation keeps its own queue name and, given its worker's port, reaches its row.
// "exit" is a name of every table without a row of its own.
TEST_F(StateRowsTest, ATerminalExitEndsTheFirstGenerationRun) {
    // This queue name has no {} placeholder and is kept as given. The row's queue name still comes
    // from the port, COM7.
    RowsFsm machine(kFirstGenerationRun, "FsmReader");
    EXPECT_EQ(machine.qname, "FsmReader");
    EXPECT_EQ(machine.kelvorow_qname, "row_COM7");
    install_rows(machine, {{.state = "serial",
                            .work = [] { return Edge("next"); },
                            .edges = {{"next", "exit"}},
                            .status = "Connecting to Sensor"}});
    // Unlike the second-generation variant used above, this one returns from run() when it reaches
    // "exit".
    EXPECT_NO_THROW(machine.run());
    // find() looks for a row and gives null here, while contains() also accepts the built-in name.
    // That is why an edge to "exit" passes the installation check without such a row.
    EXPECT_EQ(machine.fsm.find("exit"), nullptr);
    EXPECT_TRUE(machine.fsm.contains("exit"));
    ASSERT_EQ(drain("row_COM7").size(), 1u);
}

// The unplug column checks before every try of the work, inside the retry wrapper, and takes
// "unplugged" without running the work once the sensor is gone.
TEST_F(StateRowsTest, AnUnplugRowLeavesForUnpluggedBeforeAnyTryOnceTheSensorIsGone) {
    RowsFsm machine;
    // Two checks succeed, so two tries run and fail with a pause after each. The third check fails
    // and the row leaves for "unplugged" with three of its five tries unused.
    machine.plugged_checks = 2;
    int tries = 0;
    std::vector<std::string> reached;
    install_rows(machine, {{.state = "serial",
                            .work = [&]() -> Edge {
                                ++tries;
                                throw std::runtime_error("no answer");
                            },
                            .edges = {{"next", "exit"}},
                            .tries = 5,
                            .pause = 1,
                            .unplug = true},
                           {.state = "unplugged",
                            .work = [&] {
                                reached.push_back("unplugged");
                                return Edge("next");
                            },
                            .edges = {{"next", "exit"}}},
                           {.state = "exit"}});
    // "unplugged" is reached without an edge of that name on the row: the unplug column supplies
    // it, so a table using the column needs an "unplugged" state.
    EXPECT_THROW(machine.run(), ThreadStop);
    EXPECT_EQ(tries, 2) << "two tries while plugged in, none after";
    EXPECT_EQ(reached, std::vector<std::string>{"unplugged"});
    EXPECT_EQ(machine.pauses, (std::vector<double>{1, 1}));
}

TEST_F(StateRowsTest, AnAsyncRowRefusesTheRetryColumnsAndSynchronousWork) {
    struct Case {
        const char* what;
        StateRow row;
        const char* message;
    };
    // Each row has one column, or one missing partner column, that an event-loop table does not
    // accept. The expected text tells which rule refused it, so a refusal for another reason fails
    // the test. Repeats take the place of tries here, and they need a final next to say where to
    // go when they run out.
    const std::vector<Case> cases{
        {"tries", {.state = "serial", .edges = {{"next", "exit"}}, .tries = 3}, "retry columns"},
        {"pause", {.state = "serial", .edges = {{"next", "exit"}}, .pause = 2}, "retry columns"},
        {"reset",
         {.state = "serial", .edges = {{"next", "exit"}}, .final = Final::reset},
         "retry columns"},
        {"final next without repeats",
         {.state = "serial", .edges = {{"next", "exit"}}, .final = Final::next},
         "needs both repeats and a final next"},
        {"synchronous work",
         {.state = "serial", .work = SyncWork([] { return Edge("next"); }),
          .edges = {{"next", "exit"}}},
         "with a work of the other kind"},
    };
    for (const Case& c : cases) {
        // A bare machine is enough, because the table is refused during installation and no loop
        // is started.
        struct Machine : AsyncFsm {
            Machine() : AsyncFsm("dev_{}", "COM7") {}
        } machine;
        try {
            install_rows(machine, {c.row});
            ADD_FAILURE() << c.what << ": installed";
        } catch (const FsmEdgeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
        }
    }
}

// Strict comes from the environment unless a setter chose; none goes back to it.
TEST_F(StateRowsTest, StrictTablesFollowTheEnvironmentUnlessSet) {
    const char* before = std::getenv("KELVOSYNC_STRICT_TABLES");
    // The value is copied before the loop because setenv may invalidate the pointer from getenv.
    // Afterwards the pointer serves only to tell a variable that was unset from one that was
    // empty.
    const std::string kept = before ? before : "";
    for (const auto& [value, strict] :
         std::vector<std::pair<const char*, bool>>{{"1", true}, {"0", false}, {"", false}}) {
        ::setenv("KELVOSYNC_STRICT_TABLES", value, 1);
        // A strictness set earlier would hide the environment, so it is cleared after each change
        // of the variable.
        set_strict_tables(std::nullopt);
        EXPECT_EQ(strict_tables(), strict) << value;
        {
            // Choosing the opposite of what the environment says proves that the setter wins. The
            // check after the block shows that leaving the scope brings the environment's answer
            // back.
            ScopedStrictTables chosen(!strict);
            EXPECT_EQ(strict_tables(), !strict) << value;
        }
        EXPECT_EQ(strict_tables(), strict) << value;
    }
    if (before) {
        ::setenv("KELVOSYNC_STRICT_TABLES", kept.c_str(), 1);
    } else {
        ::unsetenv("KELVOSYNC_STRICT_TABLES");
    }
    // Clears the setter once the variable is restored, so later tests follow the environment the
    // process started with.
    set_strict_tables(std::nullopt);
}

class RowsAsyncFsm : public AsyncFsm {
  public:
    // The table is installed in the constructor, so a faulty one surfaces as an exception while
    // the machine is being built. The works are bound to this object and must not run after it is
    // gone.
    RowsAsyncFsm() : AsyncFsm("dev_{}", "COM7") {
        install_rows(*this, {{.state = "serial",
                              .work = bind_work(this, &RowsAsyncFsm::_serial),
                              .edges = {{"next", "status"}},
                              .status = ""},
                             {.state = "status",
                              .work = bind_work(this, &RowsAsyncFsm::_status),
                              .edges = {{"next", "unplugged"}},
                              .status = "Getting status"},
                             {.state = "unplugged",
                              .work = bind_work(this, &RowsAsyncFsm::_serial),
                              .edges = {{"next", "exit"}},
                              .quiet = true}});
    }
    std::vector<std::string> visited;

  private:
    // Serves both "serial" and "unplugged"; recording current_state rather than a fixed name is
    // what lets the test tell the two visits apart.
    asio::awaitable<Edge> _serial() {
        visited.push_back(current_state);
        co_return "next";
    }
    asio::awaitable<Edge> _status() {
        visited.push_back(current_state);
        co_return "next";
    }
};

TEST_F(StateRowsTest, EventLoopRowsRunOnTheAsyncMachine) {
    RowsAsyncFsm machine;
    // The call runs the loop to its end before returning control, so the visits and messages can
    // be read right after it. As in the second-generation synchronous run, reaching "exit" throws
    // ThreadStop.
    EXPECT_THROW(machine.start_async_loop(), ThreadStop);
    EXPECT_EQ(machine.visited, (std::vector<std::string>{"serial", "status", "unplugged"}));
    const std::vector<Json> calls = drain("row_COM7");
    // One message per visited state: the quiet "unplugged" row without a status text still sends
    // its call, and "exit" adds none.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1]["args"][0], "Getting status");
}

TEST_F(StateRowsTest, AnAsyncTableWithAnUnknownTargetFailsItsConstructor) {
    struct Broken : AsyncFsm {
        Broken() : AsyncFsm("dev_{}", "COM7") {
            install_rows(*this, {{.state = "serial", .edges = {{"next", "serverstatus"}}}});
        }
    };
    // The edge leads to "serverstatus", which has no row, so install_rows throws and the exception
    // leaves the constructor: no machine with a broken table comes into being.
    EXPECT_THROW(Broken{}, FsmEdgeError);
}

}  // namespace
}  // namespace kelvo
