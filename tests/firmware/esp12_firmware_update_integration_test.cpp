// Flashing the WiFi module of a kelvo-sim sensor with the stand-in flasher: the pin sequence
// from the simulator's FTDI journal, what the flasher got, its failures, its hang, and a sensor
// that does not take the hand-over.
#include "firmware/esp12_firmware_update.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kelvo_sim_fixture.h"
#include "serial/serial_comm.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::KelvoSim;

// The simulator addresses the sensor by this id, while its FTDI journal knows the same sensor by
// the chip's serial number below, so the tests need both.
constexpr const char* kSensor = "kelvo2";
constexpr const char* kChip = "zqk2A7K3Q";

class Esp12Flashing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Json world = KelvoSim::default_world();
        Json sensors = Json::array();
        for (const Json& sensor : world["sensors"])
            if (sensor["id"] == kSensor) sensors.push_back(sensor);
        world["sensors"] = sensors;
        sim_ = new KelvoSim(KelvoSim::Options{.world = world});
        sim_->export_environment();
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    // The order matters: the line count is taken after the reset, and the journal is emptied last,
    // after the sensor's start, so that nothing from the preparation is counted as the update's
    // own doing.
    void SetUp() override {
        reset_FTD2xxSemaphore("linux");
        // Process id and test name keep parallel runs apart; the folder is still removed first,
        // because a process id can come round again and old call files would be counted by
        // calls().
        dir_ = fs::temp_directory_path() /
               ("esp12-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("ESPTOOL_STANDIN_DIR", dir_.c_str(), 1);
        // Each test starts from a sensor in its application, without faults or old journal.
        sim_->control_delete(std::string("/sensors/") + kSensor + "/faults");
        sim_->control_post(std::string("/sensors/") + kSensor + "/reset");
        const Json heard = sim_->control_get(std::string("/sensors/") + kSensor + "/heard");
        // The newest sequence number is the baseline that heard_lines() passes as "since"; a
        // sensor that has heard nothing yet gives 0.
        heard_since_ = heard["heard"].empty() ? 0 : heard["heard"].back()["seq"].get<long>();
        ::usleep(1200 * 1000);  // the sensor's start after the reset
        sim_->control_delete("/journal");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The four waits are cut to 0.05 so that even the test with ten attempts stays short. The time
    // limit, in seconds, holds for one run of the flasher and not for the whole update.
    Esp12Env env(double time_limit = 30) const {
        Esp12Env e{.flasher =
                       EspFlasher({.program = KELVO_ESPTOOL_STANDIN, .time_limit = time_limit})};
        e.waits = {.reopen = 0.05, .handover = 0.05, .portrelease = 0.05, .afterflash = 0.05};
        return e;
    }
    // The words are used up one per call, so "hang ok" hangs the first run and lets the second
    // succeed; a single word such as "flashsize" holds for all ten. The temporary stream is closed
    // at the end of the statement, before a flasher can read the file.
    void modes(const std::string& words) const { std::ofstream(dir_ / "modes") << words; }
    // Counts up from call-1.json and stops at the first number without a file, so no run at all
    // gives 0.
    int calls() const {
        int n = 0;
        while (fs::exists(dir_ / ("call-" + std::to_string(n + 1) + ".json"))) ++n;
        return n;
    }
    // Parsing throws if there is no such record, so tests compare calls() first.
    Json call(int n) const {
        std::ifstream in(dir_ / ("call-" + std::to_string(n) + ".json"));
        return Json::parse(in);
    }
    std::string image_of(int n) const {
        std::ifstream in(dir_ / ("call-" + std::to_string(n) + ".bin"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // (mask, time) of every pin change since the test began.
    std::vector<std::pair<int, double>> pins() const {
        std::vector<std::pair<int, double>> out;
        // Only entries of this chip with bit mode 32 count; an entry without a mode reads as 0 and
        // is passed over. In the masks, 0x30 is MCU mode and 0x32 is WiFi boot mode.
        for (const Json& entry : sim_->journal("ftdi"))
            if (entry["path"] == std::string("/ftdi/") + kChip + "/bitmode" &&
                entry["body"].value("mode", 0) == 32)
                out.emplace_back(entry["body"]["mask"].get<int>(), entry["time"].get<double>());
        return out;
    }
    std::vector<int> masks() const {
        std::vector<int> out;
        for (const auto& [mask, time] : pins()) out.push_back(mask);
        return out;
    }
    Json heard_lines(const std::string& line) const {
        Json out = Json::array();
        const Json heard = sim_->control_get(std::string("/sensors/") + kSensor +
                                             "/heard?since=" + std::to_string(heard_since_));
        for (const Json& entry : heard["heard"])
            if (entry["line"] == line) out.push_back(entry);
        return out;
    }
    SerialComm link() const {
        return SerialComm(sim_->port_of(kSensor), kChip, 230400, SerialCommEnv{"linux", nullptr});
    }

    static KelvoSim* sim_;
    fs::path dir_;
    long heard_since_ = 0;
};

KelvoSim* Esp12Flashing::sim_ = nullptr;

TEST_F(Esp12Flashing, OneGoodAttemptHandsOverSwitchesPinsAndFlashesThePaddedImage) {
    const std::string port = sim_->port_of(kSensor);
    SerialComm serial = link();
    Esp12FirmwareUpdate(serial, std::string("\xe9\x01\x02\x03\x04\x05", 6), env());

    // MCU mode, the hand-over, WiFi boot mode, the flasher, MCU mode again.
    const auto changes = pins();
    // This must be an ASSERT: the checks below index changes[0] to changes[2], which exist only if
    // there were exactly three pin changes.
    ASSERT_EQ(masks(), (std::vector<int>{0x30, 0x32, 0x30}));
    const Json handover = heard_lines("wifibl");
    ASSERT_EQ(handover.size(), 1u);
    // The hand-over has to fall between the first two pin changes, since the sensor's application
    // must still be running to hear it.
    EXPECT_GT(handover[0]["time"].get<double>(), changes[0].second);
    EXPECT_LT(handover[0]["time"].get<double>(), changes[1].second);
    ASSERT_EQ(calls(), 1);
    const Json record = call(1);
    EXPECT_GT(record["time"].get<double>(), changes[1].second);
    EXPECT_LT(record["time"].get<double>(), changes[2].second);

    // The link's system port, free for the flasher; 230400 baud; the image padded with 0xFF.
    const std::vector<std::string> args = record["args"];
    // Gives the argument that follows an option, or an empty string if the option is missing or
    // stands last, so a wrong command line fails the comparison instead of reading past the end.
    const auto after = [&](const std::string& option) {
        const auto it = std::find(args.begin(), args.end(), option);
        return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(after("--port"), port);
    EXPECT_EQ(after("--baud"), "230400");
    EXPECT_TRUE(record["port_opened"].get<bool>());
    // Six bytes are filled up to the next multiple of four, which takes two bytes of 0xFF.
    EXPECT_EQ(image_of(1), std::string("\xe9\x01\x02\x03\x04\x05\xff\xff", 8));
}

TEST_F(Esp12Flashing, TenFailedAttemptsEndWithTheFlashersError) {
    modes("flashsize");
    SerialComm serial = link();
    try {
        Esp12FirmwareUpdate(serial, "abcd", env());
        ADD_FAILURE() << "ten failures were taken for a success";
    } catch (const EspFlasherError& e) {
        EXPECT_NE(std::string(e.what()).find("Could not auto-detect Flash size"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(calls(), 10);
    // Each attempt began with the hand-over and the pins.
    EXPECT_EQ(heard_lines("wifibl").size(), 10u);
    // Ten pairs and no closing 0x30: the return to MCU mode is seen only after a run that
    // succeeded.
    std::vector<int> expected;
    for (int i = 0; i < 10; ++i) expected.insert(expected.end(), {0x30, 0x32});
    EXPECT_EQ(masks(), expected);
}

TEST_F(Esp12Flashing, AHangingFlasherIsKilledAtTheTimeLimitAndTheNextAttemptGoesOn) {
    modes("hang ok");
    SerialComm serial = link();
    const auto begin = std::chrono::steady_clock::now();
    Esp12FirmwareUpdate(serial, "abcd", env(1.0));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(calls(), 2);
    const Json hung = call(1);
    EXPECT_EQ(hung["mode"], "hang");
    // Signal 0 only asks whether the process exists. ESRCH shows that the flasher was killed and
    // also reaped, as a zombie would still be found.
    EXPECT_EQ(::kill(hung["pid"].get<int>(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // Not before its time limit, and the second attempt then flashed.
    EXPECT_GE(took, 1.0);
    EXPECT_EQ(call(2)["mode"], "ok");
    // The hung attempt leaves 0x30, 0x32; the second starts over with the same pair and adds the
    // last 0x30 because it succeeded.
    EXPECT_EQ(masks(), (std::vector<int>{0x30, 0x32, 0x30, 0x32, 0x30}));
}

TEST_F(Esp12Flashing, NoAnswerToTheHandOverFailsAtOnce) {
    sim_->control_post(std::string("/sensors/") + kSensor + "/faults", Json{{"kind", "silence"}});
    SerialComm serial = link();
    EXPECT_THROW(Esp12FirmwareUpdate(serial, "abcd", env()), Esp12HandOverError);
    EXPECT_EQ(calls(), 0);
    // Only the first switch to MCU mode took place: without an answer the update neither selects
    // WiFi boot mode nor starts the flasher, and unlike a flasher's failure this one is not tried
    // again.
    EXPECT_EQ(masks(), (std::vector<int>{0x30}));
    // The simulator outlives this test, so the fault is switched off here as well as in the next
    // SetUp.
    sim_->control_post(std::string("/sensors/") + kSensor + "/faults",
                       Json{{"kind", "silence"}, {"on", false}});
}

TEST_F(Esp12Flashing, AMissingFlasherIsToldAtOnce) {
    Esp12Env missing = env();
    // The path lies in the test's own fresh folder, so no program can be there.
    missing.flasher = EspFlasher({.program = (dir_ / "no-such-esptool").string()});
    SerialComm serial = link();
    try {
        Esp12FirmwareUpdate(serial, "abcd", missing);
        ADD_FAILURE() << "a missing flasher was taken for a success";
    } catch (const EspFlasherMissing& e) {
        // The message has to name the setting to correct, as another attempt cannot help.
        EXPECT_NE(std::string(e.what()).find("KELVOSYNC_ESPTOOL"), std::string::npos);
    }
    EXPECT_EQ(heard_lines("wifibl").size(), 1u);  // one attempt, not ten
}

}  // namespace
}  // namespace kelvo
