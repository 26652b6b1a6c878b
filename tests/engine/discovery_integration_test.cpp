// Discovery against kelvo-sim: the real port listing of the serial transport reads the
// simulator's virtual ports; the workers are test workers that record their start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "core/wait.h"
#include "engine/device_list.h"
#include "engine/fsm_kelvosync_manager.h"
#include "fake_workers.h"
#include "kelvo_sim_fixture.h"

namespace kelvo {
namespace {

using testing::FakeWorkers;
using ::testing::HasSubstr;
using testing::KelvoSim;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const Json kWorld = Json::parse(R"({"sensors": [
    {"id": "k2", "generation": 2, "ftdi": "zqk2AAAAA", "serial": "2200001"},
    {"id": "k1", "generation": 1, "ftdi": "zqk1BBBBB", "serial": "1100001"},
    {"id": "k3v", "generation": 2, "ftdi": "zqk3CCCCC", "serial": "2200002"},
    {"id": "k3", "generation": 3, "mac": "24:6f:28:a1:b2:c3", "pid": 32768},
    {"id": "gw", "generation": "gateway", "mac": "24:6f:28:d4:e5:f6"}]})");

class DiscoveryIntegrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_qnet();
        reset_devicelist();
        qnet().newQueue("kelvosyncerscreen");
        sim_.export_environment();
    }
    void TearDown() override {
        workers_.stop_all();
        reset_devicelist();
    }

    std::vector<Json> screen_maps() {
        std::vector<Json> maps;
        for (const Json& msg : qnet().gets("kelvosyncerscreen"))
            maps.push_back(msg.at("kelvosensors"));
        return maps;
    }

    ScopedTimescale fast{0.01};
    KelvoSim sim_{KelvoSim::Options{.world = kWorld}};
    FakeWorkers workers_;
};

TEST_F(DiscoveryIntegrationTest, WorkerKindsUnplugAndRestartAgainstTheSimulator) {
    workers_.end_at_once(sim_.port_of("gw"));
    FsmKelvoSyncManager manager({std::make_shared<PortScanner>(system_port_listers(), "linux"),
                                 std::make_shared<const WorkerRegistry>(workers_.registry())});
    CaptureStdout();
    manager.poll();
    const std::string first = GetCapturedStdout();
    const auto starts = workers_.starts();

    // Each sensor gets the worker kind of its generation.
    std::map<std::string, WorkerKind> kinds;
    for (const auto& start : starts)
        kinds[start.args.portid.empty() ? start.args.commport : start.args.portid] = start.kind;
    EXPECT_EQ(kinds, (std::map<std::string, WorkerKind>{
                         {"zqk2AAAAA", WorkerKind::FsmKelvo2SensorWorker},
                         {"zqk1BBBBB", WorkerKind::FsmKelvoSensorWorker},
                         {sim_.port_of("k3"), WorkerKind::FsmKelvo3SensorWorker},
                         {sim_.port_of("gw"), WorkerKind::FsmKelvoGtwSensorWorker}}));
    for (const auto& start : starts) {
        if (start.kind == WorkerKind::FsmKelvo2SensorWorker) {
            EXPECT_EQ(start.args.commport, sim_.port_of("k2"));
            EXPECT_EQ(start.args.ftd2xxport, "zqk2AAAAA");
        }
    }
    EXPECT_EQ(devicelist().devices().size(), 5u);
    EXPECT_TRUE(devicelist().contains("ZQK2AAAAA"));

    // Every sensor has a row, in text order of the port names.
    auto maps = screen_maps();
    ASSERT_EQ(maps.size(), 1u);
    std::vector<std::string> commports;
    for (const auto& [portid, record] : maps[0].items()) commports.push_back(record.at("commport"));
    EXPECT_EQ(commports.size(), 5u);
    EXPECT_TRUE(std::is_sorted(commports.begin(), commports.end()));
    EXPECT_TRUE(maps[0].contains("zqk3CCCCC"));
    EXPECT_THAT(first, HasSubstr("Entering: zqk3CCCCC\n"));

    // The gateway's worker ended at once: next poll it is started again; the version-3 FTDI
    // sensor is entered again on every poll; the rows stay as they are.
    ASSERT_TRUE(testing::eventually([&] { return !workers_.starts().back().thread->is_alive(); }));
    workers_.keep_running(sim_.port_of("gw"));
    CaptureStdout();
    manager.poll();
    const std::string second = GetCapturedStdout();
    EXPECT_THAT(second, HasSubstr("Entering: zqk3CCCCC\n"));
    EXPECT_THAT(second, HasSubstr("Entering: " + sim_.port_of("gw") + "\n"));
    EXPECT_EQ(workers_.starts().size(), 5u);
    EXPECT_EQ(workers_.starts().back().kind, WorkerKind::FsmKelvoGtwSensorWorker);
    EXPECT_TRUE(screen_maps().empty());

    // Unplugging through the control API: gone from DeviceList in the same poll, its worker
    // asked to stop, the screen told of the reduced set.
    sim_.control_post("/sensors/k2/unplug");
    CaptureStdout();
    manager.poll();
    const std::string third = GetCapturedStdout();
    EXPECT_THAT(third, HasSubstr("Exiting: zqk2AAAAA\n"));
    EXPECT_FALSE(devicelist().contains("zqk2AAAAA"));
    for (const auto& start : workers_.starts()) {
        if (start.kind == WorkerKind::FsmKelvo2SensorWorker) {
            EXPECT_TRUE(start.thread->stop_requested());
        }
    }
    maps = screen_maps();
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].size(), 4u);
    EXPECT_FALSE(maps[0].contains("zqk2AAAAA"));
}

}  // namespace
}  // namespace kelvo
