// The second-generation WiFi-firmware state against kelvo-sim, driven by the real discovery
// poll, with the stand-in flasher program: the module flashed between two resets and its new id
// set; a missing flasher program tells its setting and the road goes on untouched.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "core/build_config.h"
#include "devices/discovery_road.h"
#include "devices/kelvo2/worker.h"

namespace kelvo::kelvo2 {
namespace {

namespace fs = std::filesystem;
using testing::KelvoSim;

constexpr const char* kSensor = "kelvo2";
// 17 bytes beginning with the image magic: handed over padded to 20.
constexpr const char* kWifiImage = "6QMCIFdJRkktSU1BR0UtMTM=";
const std::string kWifiImageBytes("\xe9\x03\x02\x20WIFI-IMAGE-13", 17);

// The default sensor without data, running the wanted MCU firmware, its module on 12 while
// the server wants 13.
Json wifi_world() {
    Json world = KelvoSim::default_world();
    Json sensors = Json::array();
    for (Json& sensor : world["sensors"])
        if (sensor["id"] == kSensor) sensors.push_back(sensor);
    world["sensors"] = sensors;
    Json& sensor = world["sensors"][0];
    sensor["memory"] = Json{{"records", Json::array()}};
    sensor["fw2appsha"] = 12;
    sensor["server"]["appsha"] = sensor["appsha"];
    sensor["server"]["fw2appsha"] = 13;
    world["server"]["firmware"].push_back(Json{{"appsha", 13}, {"base64", kWifiImage}});
    return world;
}

class WifiFirmwareRoad : public testing::DiscoveryRoad {
  protected:
    WifiFirmwareRoad() : DiscoveryRoad(kSensor, kelvo2::register_worker) {}

    void start(const std::string& flasher) {
        // A developer build: the shipped one never updates the WiFi module.
        BuildConfig config = shipped_buildconfig();
        config.productionmode = false;
        config.disablefirmwareupdate = false;
        set_buildconfig(config);
        ::setenv("KELVOSYNC_ESPTOOL", flasher.c_str(), 1);
        DiscoveryRoad::start(wifi_world());
        fs::create_directories(dir_ / "flasher");
        ::setenv("ESPTOOL_STANDIN_DIR", (dir_ / "flasher").c_str(), 1);
    }

    void TearDown() override {
        DiscoveryRoad::TearDown();
        ::unsetenv("KELVOSYNC_ESPTOOL");
        ::unsetenv("ESPTOOL_STANDIN_DIR");
    }

    std::vector<int> masks() const {
        std::vector<int> out;
        for (const Json& entry : sim_->journal("ftdi"))
            if (entry["path"].get<std::string>().ends_with("/bitmode") &&
                entry["body"].value("mode", 0) == 32)
                out.push_back(entry["body"]["mask"].get<int>());
        return out;
    }
    bool fetched_firmware() const {
        for (const Json& entry : sim_->journal("server"))
            if (entry["path"] == "/kelvo/fw") return true;
        return false;
    }
};

TEST_F(WifiFirmwareRoad, TheModuleIsFlashedBetweenTwoResetsAndItsNewIdSet) {
    start(KELVO_ESPTOOL_STANDIN);
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 240)) << Json(statuses_).dump();
    EXPECT_TRUE(shown("Updating wifi firmware"));

    // One flasher run, with the server's image padded to a multiple of 4.
    ASSERT_TRUE(fs::exists(dir_ / "flasher" / "call-1.json"));
    EXPECT_FALSE(fs::exists(dir_ / "flasher" / "call-2.json"));
    std::ifstream image(dir_ / "flasher" / "call-1.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(image), {}),
              kWifiImageBytes + "\xff\xff\xff");

    // Reset, MCU mode, hand-over, WiFi boot mode, (flasher), MCU mode, reset.
    const std::vector<int> expected = {0xB0, 0xB8, 0x30, 0x30, 0x32, 0x30, 0xB0, 0xB8, 0x30};
    const std::vector<int> got = masks();
    EXPECT_NE(std::search(got.begin(), got.end(), expected.begin(), expected.end()), got.end())
        << Json(got).dump();

    // The new id is set in the bootloader, then the sensor boots its application again.
    const auto lines = heard();
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "wifibl"), 1) << Json(lines).dump();
    EXPECT_LT(at("wifibl"), at("fw2appsha13"));
    EXPECT_LT(at("fw2appsha13"), at("boot"));
    const Json state = sim_->inspect(kSensor);
    EXPECT_EQ(state["fw2appsha"], 13);
    EXPECT_EQ(state["mode"], "application");
}

TEST_F(WifiFirmwareRoad, AMissingFlasherTellsItsSettingAndTheRoadGoesOnUntouched) {
    start((fs::temp_directory_path() / "kelvosync-no-such-esptool").string());
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 240)) << Json(statuses_).dump();
    EXPECT_TRUE(shown("WiFi flasher not found (KELVOSYNC_ESPTOOL)")) << Json(statuses_).dump();
    EXPECT_FALSE(shown("Updating wifi firmware"));
    // Nothing fetched, no hand-over, no WiFi boot pins; the module keeps its firmware.
    EXPECT_FALSE(fetched_firmware());
    const auto lines = heard();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "wifibl"), 0);
    const std::vector<int> got = masks();
    EXPECT_EQ(std::count(got.begin(), got.end(), 0x32), 0);
    EXPECT_EQ(sim_->inspect(kSensor)["fw2appsha"], 12);
}

}  // namespace
}  // namespace kelvo::kelvo2
