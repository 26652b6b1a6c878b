// The first generation's link at its two ends: a chip that cannot be opened ("Could Not
// Connect" on its row and on the screen, and the run ends; discovery starts a new state machine
// at its next poll), and a sensor that leaves during the states after the erase (the first of
// them to find it gone is recorded, and none talks to it).
#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "core/wait.h"
#include "devices/kelvo1/fsm_reader.h"
#include "engine/device_list.h"
#include "engine/link_errors.h"
#include "engine/semaphores.h"
#include "serial/fake_ftd2xx.h"

namespace kelvo::kelvo1 {
namespace {

class NoChips : public Ftd2xxLibrary {
  public:
    std::vector<std::string> listDevices() override { return {}; }
    std::unique_ptr<Ftd2xxDevice> openEx(const std::string& serial) override {
        ++opens;
        throw Ftd2xxError("no device " + serial);
    }
    int opens = 0;
};

TEST(Kelvo1Open, AFailedOpenShowsCouldNotConnectAndEndsTheRun) {
    reset_qnet();
    reset_semaphores();
    qnet().newQueue("kelvosyncerscreen");
    qnet().newQueue("row_/dev/ttyFAKE1");
    auto chips = std::make_shared<NoChips>();
    {
        FsmReader fsm("kelvosyncerscreen", "zqk1ABCDE", "zqk1ABCDE", "/dev/ttyFAKE1", chips);
        FsmScope scope(fsm);
        EXPECT_NO_THROW(fsm.run_to_end());
    }
    EXPECT_EQ(chips->opens, 1);
    std::vector<Json> statuses;
    for (const Json& msg : qnet().gets("row_/dev/ttyFAKE1"))
        if (msg.value("fn", "") == "set_status") statuses.push_back(msg["args"][0]);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "Could Not Connect");
    bool screen = false;
    for (const Json& msg : qnet().gets("kelvosyncerscreen")) {
        const Json info = msg.value("kelvosensorinfo", Json::object());
        if (info.value("status", Json()) == "Could Not Connect" &&
            info.value("portid", "") == "zqk1ABCDE")
            screen = true;
    }
    EXPECT_TRUE(screen);
    // The connect slot was given back.
    EXPECT_EQ(KelvoSyncerCommSemaphore()->available(), 10);
}

// A chip this user may not open (no udev rule): ending the run would only start another at
// once. The state tries again after its pause while the sensor stays plugged in, the row says
// how to fix it, and once the chip opens the road goes on.
class RefusedChips : public testing::FakeFtd2xxLibrary {
  public:
    std::unique_ptr<Ftd2xxDevice> openEx(const std::string& serial) override {
        if (++opens <= refusals) throw Ftd2xxPermissionDenied("libftdi: permission denied");
        return testing::FakeFtd2xxLibrary::openEx(serial);
    }
    int refusals = 0;
    int opens = 0;
};

TEST(Kelvo1Open, ARefusedChipIsTriedAgainAndTheRowSaysHowToFixIt) {
    reset_qnet();
    reset_semaphores();
    reset_devicelist();
    devicelist().append("zqk1ABCDE");
    qnet().newQueue("kelvosyncerscreen");
    qnet().newQueue("row_/dev/ttyFAKE3");
    ScopedTimescale fast(0.01);
    auto chips = std::make_shared<RefusedChips>();
    chips->add("zqk1ABCDE");
    chips->refusals = 2;
    {
        FsmReader fsm("kelvosyncerscreen", "zqk1ABCDE", "zqk1ABCDE", "/dev/ttyFAKE3", chips);
        FsmScope scope(fsm);
        EXPECT_EQ(fsm._serial(), Edge("next"));
    }
    EXPECT_EQ(chips->opens, 3);
    std::vector<Json> statuses;
    for (const Json& msg : qnet().gets("row_/dev/ttyFAKE3"))
        if (msg.value("fn", "") == "set_status") statuses.push_back(msg["args"][0]);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), Json(kPortPermissionStatus)),
              statuses.end())
        << Json(statuses).dump();
    EXPECT_EQ(std::find(statuses.begin(), statuses.end(), Json("Could Not Connect")),
              statuses.end());
    EXPECT_EQ(KelvoSyncerCommSemaphore()->available(), 10);

    // Unplugged while refused: the run ends.
    chips->refusals = 100;
    reset_devicelist();
    {
        FsmReader fsm("kelvosyncerscreen", "zqk1ABCDE", "zqk1ABCDE", "/dev/ttyFAKE3", chips);
        FsmScope scope(fsm);
        EXPECT_EQ(fsm._serial(), Edge("unplugged"));
    }
}

TEST(Kelvo1EarlyUnplug, TheFirstLaterStateToFindTheSensorGoneIsRecorded) {
    using Work = Edge (FsmReader::*)();
    const std::vector<std::pair<std::string, Work>> states = {
        {"checkupdatefirmware", &FsmReader::_checkupdatefirmware},
        {"reboot", &FsmReader::_reboot},
        {"updatesettings", &FsmReader::_updatesettings}};
    for (std::size_t gone = 0; gone < states.size(); ++gone) {
        SCOPED_TRACE(states[gone].first);
        reset_qnet();
        reset_semaphores();
        qnet().newQueue("kelvosyncerscreen");
        qnet().newQueue("row_/dev/ttyFAKE2");
        auto chips = std::make_shared<testing::FakeFtd2xxLibrary>();
        auto chip = chips->add("zqk1ABCDE");
        FsmReader fsm("kelvosyncerscreen", "zqk1ABCDE", "zqk1ABCDE", "/dev/ttyFAKE2", chips);
        FsmScope scope(fsm);
        ASSERT_EQ(fsm._serial(), Edge("next"));
        EXPECT_EQ(chip->baud, 115200);
        // The sensor leaves just before states[gone]; it and every state after it go on
        // without a word to the link.
        chip->present = false;
        for (std::size_t k = gone; k < states.size(); ++k) {
            const auto written = chip->writes.size();
            EXPECT_EQ((fsm.*states[k].second)(), Edge("next"));
            EXPECT_EQ(chip->writes.size(), written);
        }
        EXPECT_EQ(fsm.fsmdic.value("earlyunplug", Json()), states[gone].first);
        EXPECT_EQ(fsm.fsmdic.value("errorflag", Json()), true);
    }
}

}  // namespace
}  // namespace kelvo::kelvo1
