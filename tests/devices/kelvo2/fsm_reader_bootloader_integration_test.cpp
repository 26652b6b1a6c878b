// A second-generation sensor stuck in its bootloader: its application will not start, so the
// road keeps going back to identification and the firmware check. It never downloads, never
// clears the sensor, and ends cleanly when the sensor is unplugged.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/kelvo2/road_fixture.h"

namespace kelvo::kelvo2 {
namespace {

struct StuckCase {
    const char* why;
    std::function<void(Json& sensor, Json& server)> world;
    Json server_fault;  // null: none
};

void PrintTo(const StuckCase& c, std::ostream* os) {
    *os << c.why;
}

class StuckInItsBootloader : public FsmReaderRoad,
                             public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckInItsBootloader, KeepsTheDataAndEndsOnUnplug) {
    const StuckCase& c = GetParam();
    start(world_with([&](Json& sensor, Json& server) {
        sensor["app_valid"] = false;
        c.world(sensor, server);
    }));
    if (!c.server_fault.is_null()) sim_->control_post("/server/faults", c.server_fault);
    const Json before = inspect()["memory"];
    ThreadHandle first;
    // Two rounds: the sensor was told to boot twice and is still in its bootloader.
    ASSERT_TRUE(run_until(
        [&] {
            if (!first) first = worker();
            return count_of(heard(), "boot") >= 2 && count_of(heard(), "ver") >= 5;
        },
        120))
        << Json(statuses_).dump();
    const auto lines = heard();
    EXPECT_EQ(inspect()["mode"], "bootloader");
    EXPECT_EQ(first_index(lines, "readreset"), -1);
    EXPECT_EQ(first_index(lines, "db100"), -1);
    EXPECT_EQ(first_index(lines, "go"), -1);
    EXPECT_GE(count_of(lines, "appsha0"), 1);  // the next check writes the wanted image
    EXPECT_EQ(inspect()["memory"]["sha256"], before["sha256"]);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(worker(), first);  // one worker all along

    sim_->control_post(std::string("/sensors/") + kSensor + "/unplug");
    EXPECT_TRUE(run_until([&] { return !first->is_alive(); }, 30)) << Json(statuses_).dump();
    EXPECT_EQ(leftovers(), std::vector<std::string>());
    EXPECT_EQ(inspect()["memory"]["sha256"], before["sha256"]);
}

INSTANTIATE_TEST_SUITE_P(Road, StuckInItsBootloader,
                         ::testing::Values(StuckCase{"no firmware assigned",
                                                     [](Json& sensor, Json&) {
                                                         sensor["server"]["appsha"] = nullptr;
                                                     },
                                                     nullptr},
                                           StuckCase{"firmware fetch refused", [](Json&, Json&) {},
                                                     Json{{"path", "/kelvo/fw"}, {"status", 500}}}),
                         [](const ::testing::TestParamInfo<StuckCase>& info) {
                             std::string name = info.param.why;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

}  // namespace
}  // namespace kelvo::kelvo2
