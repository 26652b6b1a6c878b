// The gateway's state machine against kelvo-sim: identified, set up and watched, never
// dumped, cleared, given assistance data or paired.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "core/wait.h"
#include "devices/gateway/worker.h"
#include "devices/sim_machine_run.h"
#include "engine/device_list.h"
#include "engine/semaphores.h"
#include "kelvo_sim_fixture.h"
#include "server_time.h"

namespace kelvo {
namespace {

using testing::KelvoSim;
using testing::SimMachineRun;

// The worker runs until it reports a settled status, then gets two requests through its device
// queue. The checks use two records: the lines the simulated unit heard, and the calls the worker
// made for its row.
TEST(GatewaySimTest, TheGatewayIsSetUpAndWatchedButNeverDumpedClearedOrPaired) {
    // These resets clear state shared across the process, so that earlier tests leave nothing
    // behind.
    reset_qnet();
    reset_semaphores();
    reset_devicelist();
    // The server's clock is set 500 off, so the check below can tell whether the unit took its
    // time from the server.
    const Json world = {{"server", {{"clock_offset", 500.0}}},
                        {"sensors",
                         {{{"id", "gw"},
                           {"generation", "gateway"},
                           {"mac", "24:6f:28:d4:e5:f6"},
                           {"fwid", 500},
                           {"apps", "gw pair"},
                           {"xapps", "imu"},
                           {"server",
                            {{"userid", nullptr},
                             {"username", ""},
                             {"fwid", 500},
                             {"orgid", 5},
                             {"serial", "8000777"},
                             {"lcloffset", -18000}}}}}}};
    KelvoSim sim({.world = world});
    sim.export_environment();
    ScopedTimescale scale(0.2);
    SimMachineRun run(gateway::FsmKelvoGtwSensorWorker, sim.port_of("gw"));
    // The requests below are meant for a worker that has finished setup, so the test ends here if
    // it never gets that far.
    ASSERT_TRUE(run.wait_status({"Charging", "Ready"})) << ::testing::PrintToString(run.statuses());
    // The toggle is sent so that the missing heart-rate calls checked below follow a real request.
    qnet().put("dev_" + run.port(), make_call("hr_toggled"));
    qnet().put("dev_" + run.port(), make_call("do_flashid", {5}));
    // Waits at most 100 times 50 ms, about 5 seconds. Running out is not an error here; the check
    // for "flash5" decides.
    for (int i = 0; i < 100 && !sim.inspect("gw")["flashing"].get<bool>(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.stop();

    const Json unit = sim.inspect("gw");
    std::vector<std::string> heard;
    for (const auto& entry : unit["heard"]) heard.push_back(entry["line"].get<std::string>());
    // Contains compares whole lines, so "dump" means exactly that line and does not cover
    // "dumpstart", which is listed separately.
    for (const char* never : {"dumpstart", "dump", "clear", "mgastart", "mga", "pair", "unpair"})
        EXPECT_THAT(heard, ::testing::Not(::testing::Contains(never))) << never;
    EXPECT_THAT(heard, ::testing::Contains("stop")) << "pairing mode stopped once";
    EXPECT_THAT(heard, ::testing::Contains("flash5"));
    EXPECT_THAT(heard, ::testing::Contains("xappsimu hr gps")) << "a record without xapps";
    EXPECT_TRUE(testing::SetToServerTime(unit["clock_offset"].get<double>(), 500.0))
        << "UTC, no GPS offset";
    EXPECT_EQ(unit["tz"], -18000);
    EXPECT_EQ(unit["serial"], "8000777");
    bool gateway_owner = false;
    bool hr_sent = false;
    // Order and repeats of the calls do not matter, so one flag for each question is enough.
    for (const auto& call : run.calls()) {
        if (call["fn"] == "set_username" && call["args"][0] == "Gateway") gateway_owner = true;
        if (call["fn"] == "set_hr_status" || call["fn"] == "set_hr_spinner") hr_sent = true;
    }
    EXPECT_TRUE(gateway_owner);
    EXPECT_FALSE(hr_sent) << "the row keeps its heart-rate control hidden";
}

}  // namespace
}  // namespace kelvo
