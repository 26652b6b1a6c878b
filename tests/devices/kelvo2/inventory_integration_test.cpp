// The factory inventory of the second generation against kelvo-sim, driven by the real
// discovery poll: a blank chip and an unprogrammed sensor get their identities; a failing
// serial-number service stalls the sensor; outside inventory builds nothing is touched; two
// sensors never fetch and program serials at the same time.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/build_config.h"
#include "devices/discovery_road.h"
#include "devices/kelvo2/worker.h"

namespace kelvo::kelvo2 {
namespace {

namespace fs = std::filesystem;
using testing::KelvoSim;

// A second-generation sensor without data, its serial unprogrammed.
Json new_sensor(const std::string& id, const std::string& ftdi) {
    Json sensor;
    const Json world = KelvoSim::default_world();
    for (const Json& s : world["sensors"])
        if (s["id"] == "kelvo2") sensor = s;
    sensor["id"] = id;
    sensor["ftdi"] = ftdi;
    sensor["serial"] = "4294967295";
    sensor["memory"] = Json{{"records", Json::array()}};
    sensor.erase("server");
    return sensor;
}

// The factory's owner of new serials, so that the owner check passes once a serial is set.
Json factory_world(const std::vector<Json>& sensors, const std::vector<std::string>& serials) {
    Json world = KelvoSim::default_world();
    world["sensors"] = sensors;
    world["server"]["devices"] = Json::object();
    for (const std::string& serial : serials)
        world["server"]["devices"][serial] = Json{
            {"username", "Factory"}, {"userid", 9}, {"timezone", "UTC"}, {"product", "kelvo2"}};
    return world;
}

class InventoryRoad : public testing::DiscoveryRoad {
  protected:
    InventoryRoad() : DiscoveryRoad("kelvo2", kelvo2::register_worker) {}

    void start(const Json& world) override { start(world, true); }
    void start(const Json& world, bool inventorymode) {
        BuildConfig config = shipped_buildconfig();
        config.productionmode = false;
        config.inventorymode = inventorymode;
        config.inventorydevice = "KELVO2";
        set_buildconfig(config.derived());
        ::setenv("KELVOSYNC_DEVICE_REG_USER", "factory", 1);
        ::setenv("KELVOSYNC_DEVICE_REG_PASSWORD", "factory-pass-1", 1);
        DiscoveryRoad::start(world);
    }

    void TearDown() override {
        DiscoveryRoad::TearDown();
        ::unsetenv("KELVOSYNC_DEVICE_REG_USER");
        ::unsetenv("KELVOSYNC_DEVICE_REG_PASSWORD");
    }

    // Polls on for a while (a stalled machine must stay where it is).
    void keep_polling(double seconds) {
        run_until([] { return false; }, seconds);
    }
    Json heard(const std::string& id) const {
        const Json reply = sim_->control_get("/sensors/" + id + "/heard");
        return reply["heard"];
    }
    std::vector<Json> serial_commands(const std::string& id) const {
        std::vector<Json> out;
        for (const Json& entry : heard(id))
            if (entry["line"].get<std::string>().rfind("serial", 0) == 0) out.push_back(entry);
        return out;
    }
    std::vector<Json> serial_requests() const {
        std::vector<Json> out;
        for (const Json& entry : sim_->journal("server"))
            if (entry["path"] == "/api/devices") out.push_back(entry);
        return out;
    }
    std::vector<std::string> chip_operations() const {
        std::vector<std::string> out;
        for (const Json& entry : sim_->journal("ftdi")) {
            const std::string path = entry["path"];
            out.push_back(path.substr(path.rfind('/') + 1));
        }
        return out;
    }
};

TEST_F(InventoryRoad, ABlankSensorGetsItsChipIdentityAndSerialAndSyncsUnderThem) {
    Json sensor = new_sensor("fresh", "zqk2FRESH");
    sensor["eeprom"] = "blank";
    start(factory_world({sensor}, {"5000000"}));
    ASSERT_EQ(sim_->inspect("fresh")["ftdi"]["serial"], "FT2FRESH");
    const std::regex final_serial("zqk2[0-9A-Z]{5}");
    ASSERT_TRUE(run_until(
        [&] {
            const Json state = sim_->inspect("fresh");
            return shown("Charging") &&
                   std::regex_match(state["ftdi"]["serial"].get<std::string>(), final_serial);
        },
        240))
        << Json(statuses_).dump();
    EXPECT_TRUE(shown("FTDI Prog 1"));
    EXPECT_TRUE(shown("FTDI Prog 2"));

    // The chip: the default image, every CBUS pin for I/O, the final serial, a valid checksum;
    // on the way it enumerated once as "zqkx".
    const Json chip = sim_->inspect("fresh")["ftdi"];
    EXPECT_TRUE(chip["identity_from_eeprom"].get<bool>());
    EXPECT_TRUE(chip["checksum_ok"].get<bool>());
    EXPECT_EQ(chip["eeprom"][1], 0x0403);
    EXPECT_EQ(chip["eeprom"][2], 0x6001);
    EXPECT_EQ(chip["eeprom"][13], 0x0808);
    EXPECT_EQ(chip["eeprom"][14], 0x0808);
    EXPECT_EQ(chip["eeprom"][80], 0x0316);
    const auto operations = chip_operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "cycle"), 2);
    bool as_zqkx = false;
    for (const Json& entry : sim_->journal("ftdi"))
        as_zqkx = as_zqkx || std::regex_search(entry["path"].get<std::string>(),
                                               std::regex("^/ftdi/zqkx[0-9A-Z]{5}/"));
    EXPECT_TRUE(as_zqkx);

    // The serial: fetched once for product code 3 and stepping "K2_1" with the device account,
    // programmed, and reported by the sensor.
    const auto requests = serial_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"], (Json{{"product", 3}, {"stepping", "K2_1"}}));
    EXPECT_EQ(requests[0]["auth"]["user"], "factory");
    EXPECT_EQ(requests[0]["status"], 201);
    EXPECT_EQ(serial_commands("fresh").size(), 1u);
    EXPECT_EQ(sim_->inspect("fresh")["serial"], "5000000");
    EXPECT_EQ(KelvoSyncerSetSerialSemaphore()->available(), 1);
}

TEST_F(InventoryRoad, AFailingOrHostileSerialServiceStallsTheSensorUntouched) {
    const std::vector<Json> faults = {
        Json{{"path", "/api/devices"}, {"status", 500}},
        Json{{"path", "/api/devices"}, {"merge", {{"serial", "5\ngo"}}}},
    };
    for (const Json& fault : faults) {
        statuses_.clear();
        start(factory_world({new_sensor("fresh", "zqkxFRESH")}, {"5000000"}));
        sim_->control_post("/server/faults", fault);
        ASSERT_TRUE(run_until([&] { return shown("Serial fail please retry"); }, 60))
            << fault.dump() << Json(statuses_).dump();
        keep_polling(3);
        // Held in place: no owner check, no command, the slot free, the sensor still there.
        EXPECT_FALSE(shown("Connecting to Server")) << Json(statuses_).dump();
        EXPECT_TRUE(serial_commands("fresh").empty()) << fault.dump();
        EXPECT_EQ(sim_->inspect("fresh")["serial"], "4294967295");
        EXPECT_EQ(KelvoSyncerSetSerialSemaphore()->available(), 1);
        EXPECT_EQ(manager_->kelvosensors().size(), 1u);
        TearDown();
        manager_.reset();
    }
}

TEST_F(InventoryRoad, ASerialTheSensorDoesNotReportIsAProgrammingFailure) {
    start(factory_world({new_sensor("fresh", "zqkxFRESH")}, {"5000000"}));
    // The sensor takes the command, then says nothing more: its new serial is never confirmed.
    sim_->control_post("/sensors/fresh/faults",
                       Json{{"kind", "silence"}, {"after", "serial5000000"}});
    ASSERT_TRUE(run_until([&] { return shown("Serial Prog Fail"); }, 60)) << Json(statuses_).dump();
    keep_polling(2);
    EXPECT_FALSE(shown("Connecting to Server")) << Json(statuses_).dump();
    EXPECT_EQ(serial_commands("fresh").size(), 1u);
    EXPECT_EQ(KelvoSyncerSetSerialSemaphore()->available(), 1);
}

TEST_F(InventoryRoad, OutsideInventoryBuildsNothingIsTouched) {
    start(factory_world({new_sensor("fresh", "zqk2FRESH")}, {"4294967295"}),
          /*inventorymode=*/false);
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 120)) << Json(statuses_).dump();
    EXPECT_TRUE(serial_requests().empty());
    EXPECT_TRUE(serial_commands("fresh").empty());
    const auto operations = chip_operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "writeee"), 0);
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "cycle"), 0);
    EXPECT_EQ(sim_->inspect("fresh")["serial"], "4294967295");
}

TEST_F(InventoryRoad, TwoSensorsFetchAndProgramTheirSerialsOneAtATime) {
    start(factory_world({new_sensor("one", "zqkxONE11"), new_sensor("two", "zqkxTWO22")},
                        {"5000000", "5000001"}));
    // A slow service: without the slot both would be inside at once.
    sim_->control_post("/server/faults", Json{{"path", "/api/devices"}, {"delay", 1}});
    ASSERT_TRUE(run_until(
        [&] {
            return sim_->inspect("one")["serial"] != "4294967295" &&
                   sim_->inspect("two")["serial"] != "4294967295";
        },
        120))
        << Json(statuses_).dump();
    std::set<std::string> serials = {sim_->inspect("one")["serial"],
                                     sim_->inspect("two")["serial"]};
    EXPECT_EQ(serials, (std::set<std::string>{"5000000", "5000001"}));
    EXPECT_TRUE(shown("Serial Write Wait"));

    // The second fetch ended only after the first serial was programmed.
    const auto requests = serial_requests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<double> programmed;
    for (const std::string id : {"one", "two"}) {
        const auto commands = serial_commands(id);
        ASSERT_EQ(commands.size(), 1u) << id;
        programmed.push_back(commands[0]["time"].get<double>());
    }
    std::sort(programmed.begin(), programmed.end());
    std::vector<double> fetched = {requests[0]["time"].get<double>(),
                                   requests[1]["time"].get<double>()};
    std::sort(fetched.begin(), fetched.end());
    EXPECT_GT(fetched[1], programmed[0]);
    EXPECT_LT(fetched[0], programmed[0]);
}

}  // namespace
}  // namespace kelvo::kelvo2
