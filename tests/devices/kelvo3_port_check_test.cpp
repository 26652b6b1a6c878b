// The third generation's port check (state serial): a port this user may not open is told
// apart from a busy one on the row, tried again after a pause while it stays plugged in, and
// once it opens the road goes on. The refusal is injected: tests run as root, and file modes
// do not refuse root.
#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "core/thread.h"
#include "core/wait.h"
#include "devices/kelvo3/fsm_reader.h"
#include "engine/device_list.h"
#include "engine/link_errors.h"
#include "engine/semaphores.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

constexpr const char* kPort = "/dev/ttyKELVOREFUSED";

TEST(Kelvo3PortCheck, ARefusedPortSaysHowToFixItABusyOneWaitsAndAnOpenedOneGoesOn) {
    struct Case {
        SerialPortFault fault;
        std::string shown;
    };
    for (const Case& c : {Case{SerialPortFault::permission, kPortPermissionStatus},
                          Case{SerialPortFault::busy, "Port busy, waiting..."}}) {
        SCOPED_TRACE(c.shown);
        reset_qnet();
        reset_semaphores();
        reset_devicelist();
        devicelist().append(kPort);
        const std::string rowq = std::string("row_") + kPort;
        qnet().newQueue(rowq);
        ScopedTimescale fast(0.01);
        int attempts = 0;
        {
            kelvo3::FsmReader fsm(kPort);
            fsm.probe_port = [&](asio::serial_port&, const std::string& name, int) {
                EXPECT_EQ(name, kPort);
                // Refused twice; then the port opens (the rules are in) and the sensor leaves
                // right after, so the run ends at the next plugged-in test.
                if (++attempts <= 2) throw SerialPortError(c.fault, "could not open port");
                reset_devicelist();
            };
            FsmScope scope(fsm);
            // The road ends at "exit", which ends the thread as a stop request does.
            EXPECT_THROW(fsm.run_to_end(), ThreadStop);
        }
        EXPECT_EQ(attempts, 3);
        std::vector<std::string> statuses;
        for (const Json& msg : qnet().gets(rowq))
            if (msg.value("fn", "") == "set_status" && msg["args"][0].is_string())
                statuses.push_back(msg["args"][0].get<std::string>());
        const auto shown = std::find(statuses.begin(), statuses.end(), c.shown);
        ASSERT_NE(shown, statuses.end()) << ::testing::PrintToString(statuses);
        // The road went on to the server status once the port opened.
        EXPECT_NE(std::find(shown, statuses.end(), "Connecting to server"), statuses.end())
            << ::testing::PrintToString(statuses);
        const std::string other = c.fault == SerialPortFault::permission
                                      ? std::string("Port busy, waiting...")
                                      : std::string(kPortPermissionStatus);
        EXPECT_EQ(std::find(statuses.begin(), statuses.end(), other), statuses.end());
    }
    reset_devicelist();
}

}  // namespace
}  // namespace kelvo
