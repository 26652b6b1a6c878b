#include "engine/state_rows.h"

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

  protected:
    void retry_pause(double seconds) override { pauses.push_back(seconds); }
    bool offers_reset_device() const override { return true; }
    void reset_device() override { ++resets; }
};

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
        std::vector<SyncStateRow> rows;
        const char* message;
    };
    const SyncWork work = [] { return Edge("next"); };
    const std::vector<Case> cases{
        {"edge to a misspelt state",
         {{.name = "serial", .work = work, .edges = {{"next", "vre"}}},
          {.name = "ver", .work = work, .edges = {{"next", "serial"}}}},
         "Fsm edge error: serial -> next -> vre"},
        {"final-failure edge that is neither an edge nor a state",
         {{.name = "serial", .work = work, .edges = {{"next", "serial"}}, .failedge = "nxet"}},
         "serial -> nxet"},
        {"state listed twice",
         {{.name = "serial", .work = work, .edges = {{"next", "serial"}}},
          {.name = "serial", .work = work, .edges = {{"next", "serial"}}}},
         "serial listed twice"},
        {"no start state",
         {{.name = "ver", .work = work, .edges = {{"next", "ver"}}}},
         "no start state serial"},
    };
    for (const Case& c : cases) {
        RowsFsm machine;
        SyncStateRows rows(machine);
        for (const auto& row : c.rows) rows.row(row);
        try {
            rows.install();
            ADD_FAILURE() << c.what << ": installed";
        } catch (const FsmEdgeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
        }
        EXPECT_EQ(machine.fsm.size(), 0u) << c.what << ": the old table stays";
    }
}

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
    SyncStateRows(machine)
        .row({.name = "serial",
              .work = work("serial",
                           [&]() -> Edge {
                               if (flaky_failures-- > 0) throw std::runtime_error("busy");
                               return "next";
                           }),
              .edges = {{"next", "checkfw"}},
              .description = "",
              .retries = 3,
              .delay = 2})
        .row({.name = "checkfw",
              .work = work("checkfw", []() -> Edge { throw std::runtime_error("no image"); }),
              .edges = {{"next", "done"}},
              .description = "Checking Firmware",
              .retries = 2,
              .delay = 5,
              .failedge = "next"})
        // A work may name any state: "done" jumps to "exit" without an edge of that name.
        .row({.name = "done",
              .work = work("done", [] { return Edge("exit"); }),
              .edges = {{"next", "done"}},
              .quiet = true})
        .row({.name = "exit", .edges = {{"next", "exit"}}})
        .install();

    EXPECT_THROW(machine.run(), ThreadStop);
    EXPECT_EQ(visited, (std::vector<std::string>{"serial", "serial", "serial", "checkfw", "checkfw",
                                                 "done"}));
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
    SyncStateRows(machine)
        .row({.name = "serial",
              .work = [&]() -> Edge {
                  if (++runs > 2) throw ThreadStop{};  // ends the test's run
                  throw std::runtime_error("no answer");
              },
              .edges = {{"next", "exit"}},
              .retries = 1,
              .doreset = true})
        .row({.name = "exit", .edges = {{"next", "exit"}}})
        .install();
    EXPECT_THROW(machine.run(), ThreadStop);
    EXPECT_EQ(machine.resets, 2) << "each final failure resets, the run loop repeats the state";
}

// The first generation keeps its own queue name and, given its worker's port, reaches its row.
TEST_F(StateRowsTest, ATerminalNameEndsTheFirstGenerationRun) {
    RowsFsm machine(kFirstGenerationRun, "FsmReader");
    EXPECT_EQ(machine.qname, "FsmReader");
    EXPECT_EQ(machine.kelvorow_qname, "row_COM7");
    SyncStateRows(machine)
        .row({.name = "serial",
              .work = [] { return Edge("next"); },
              .edges = {{"next", "exit"}},
              .description = "Connecting to Sensor"})
        .terminal("exit")
        .install();
    EXPECT_NO_THROW(machine.run());
    EXPECT_EQ(machine.fsm.find("exit"), nullptr);
    EXPECT_TRUE(machine.fsm.contains("exit"));
    ASSERT_EQ(drain("row_COM7").size(), 1u);
}

class RowsAsyncFsm : public AsyncFsm {
  public:
    RowsAsyncFsm() : AsyncFsm("dev_{}", "COM7") {
        AsyncStateRows(*this)
            .row({.name = "serial",
                  .work = bind_work(this, &RowsAsyncFsm::_serial),
                  .edges = {{"next", "status"}},
                  .description = ""})
            .row({.name = "status",
                  .work = bind_work(this, &RowsAsyncFsm::_status),
                  .edges = {{"next", "unplugged"}},
                  .description = "Getting status"})
            .row({.name = "unplugged",
                  .work = bind_work(this, &RowsAsyncFsm::_serial),
                  .edges = {{"next", "exit"}},
                  .quiet = true})
            .row({.name = "exit", .edges = {{"next", "exit"}}})
            .install();
    }
    std::vector<std::string> visited;

  private:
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
    EXPECT_THROW(machine.start_async_loop(), ThreadStop);
    EXPECT_EQ(machine.visited, (std::vector<std::string>{"serial", "status", "unplugged"}));
    const std::vector<Json> calls = drain("row_COM7");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1]["args"][0], "Getting status");
}

TEST_F(StateRowsTest, AnAsyncTableWithAnUnknownTargetFailsItsConstructor) {
    struct Broken : AsyncFsm {
        Broken() : AsyncFsm("dev_{}", "COM7") {
            AsyncStateRows(*this)
                .row({.name = "serial", .edges = {{"next", "serverstatus"}}})
                .install();
        }
    };
    EXPECT_THROW(Broken{}, FsmEdgeError);
}

}  // namespace
}  // namespace kelvo
