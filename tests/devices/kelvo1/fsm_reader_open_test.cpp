// A first-generation sensor whose chip cannot be opened: "Could Not Connect" on its row and on
// the screen, and the run ends (discovery starts a new state machine at its next poll).
#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "devices/kelvo1/fsm_reader.h"
#include "engine/semaphores.h"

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

}  // namespace
}  // namespace kelvo::kelvo1
