// The second generation's state serial with a port that cannot be opened: it tries again
// after its pause, in the state (no busy loop of the run loop, no progress added per
// attempt), the row says why (a refused permission says how to get it), and once the port
// opens the road goes on. The refusal is injected: tests run as root, and file modes do not
// refuse root.
#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "core/wait.h"
#include "devices/kelvo2/fsm_reader.h"
#include "engine/device_list.h"
#include "engine/link_errors.h"
#include "engine/semaphores.h"
#include "serial/serial_errors.h"

namespace kelvo::kelvo2 {
namespace {

constexpr const char* kPortId = "zqk2REFUS";
constexpr const char* kPort = "/dev/ttyKELVO2REFUSED";

struct Opened {
    Edge edge;
    int attempts = 0;
    std::vector<Json> rowcalls;
};

// Runs the state with `opens` deciding each attempt (its number from 1); false leaves the
// sensor unplugged after that attempt.
Opened run_serial(const std::function<void(int attempt)>& opens) {
    reset_qnet();
    reset_semaphores();
    reset_devicelist();
    devicelist().append(kPortId);
    const std::string rowq = std::string("row_") + kPort;
    qnet().newQueue(rowq);
    ScopedTimescale fast(0.01);
    Opened out;
    {
        FsmReader fsm(kPortId, kPort, kPortId);
        fsm.open_link = [&](SerialComm&) { opens(++out.attempts); };
        FsmScope scope(fsm);
        out.edge = fsm._serial();
    }
    for (const Json& msg : qnet().gets(rowq)) out.rowcalls.push_back(msg);
    reset_devicelist();
    return out;
}

std::vector<std::string> statuses_of(const std::vector<Json>& calls) {
    std::vector<std::string> out;
    for (const Json& call : calls)
        if (call.value("fn", "") == "set_status" && call["args"][0].is_string())
            out.push_back(call["args"][0].get<std::string>());
    return out;
}

TEST(Kelvo2Open, ARefusedPortIsTriedAgainInTheStateAndTheRowSaysHowToFixIt) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::string shown;  // what the row shows while it lasts
    };
    for (const Case& c : {
             Case{"refused", [] { throw SerialCommPermissionDenied("Permission denied"); },
                  kPortPermissionStatus},
             Case{"busy", [] { throw SerialCommDisconnected("in use"); }, "Connecting to Sensor"},
         }) {
        SCOPED_TRACE(c.what);
        // Three failed attempts, then the port opens (the rules are installed).
        const Opened opened = run_serial([&](int attempt) {
            if (attempt <= 3) c.fail();
        });
        EXPECT_EQ(opened.edge, Edge("next"));
        EXPECT_EQ(opened.attempts, 4);
        const auto statuses = statuses_of(opened.rowcalls);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), c.shown) << ::testing::PrintToString(statuses);
        for (const Json& call : opened.rowcalls)
            EXPECT_NE(call.value("fn", ""), "set_progress") << "no progress per attempt";
    }
    // Unplugged while refused: the state ends instead of trying for ever.
    const Opened gone = run_serial([](int) {
        reset_devicelist();
        throw SerialCommPermissionDenied("Permission denied");
    });
    EXPECT_EQ(gone.edge, Edge("unplugged"));
    EXPECT_EQ(gone.attempts, 1);
}

}  // namespace
}  // namespace kelvo::kelvo2
