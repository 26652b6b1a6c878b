// The row's text once a road rests: the charge state alone only when nothing is left on the
// sensor that is not safe; otherwise what became of the data and what to do, charge beside.
#include "devices/shared/resting_status.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(RestingStatus, TheChargeStandsAloneOnlyWhenTheDataIsSafe) {
    struct Case {
        DataFate fate;
        std::string charge;
        std::vector<std::string> notes;
        std::string text;
    };
    const Case cases[] = {
        {DataFate::clear, "Charging", {}, "Charging"},
        {DataFate::clear, "Ready", {}, "Ready"},
        {DataFate::clear, "", {}, ""},
        {DataFate::clear, "Ready", {kFirmwareNotUpdated}, "Ready · Firmware Not Updated"},
        {DataFate::saved, "Ready", {}, "Data Saved To File · Ready"},
        {DataFate::kept, "Charging", {}, "Data Kept On Sensor, Plug In Again · Charging"},
        {DataFate::kept, "No Battery", {}, "Data Kept On Sensor, Plug In Again · No Battery"},
        // "Ready" beside kept data would read as a finished sync.
        {DataFate::kept, "Ready", {}, "Data Kept On Sensor, Plug In Again"},
        {DataFate::kept, "", {}, "Data Kept On Sensor, Plug In Again"},
        {DataFate::incomplete,
         "Charging",
         {kFirmwareNotUpdated},
         "Sync Incomplete, Data Kept, Plug In Again · Charging · Firmware Not Updated"},
        {DataFate::kept_offline, "Charging", {}, "Data Kept On Sensor (Offline Build) · Charging"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resting_status(c.fate, c.charge, c.notes), c.text) << c.text;
}

// The fate follows the guard's decision, except that an erase that went out stays clear when the
// guard refuses afterwards (a sensor that answers from its bootloader after its erase).
TEST(RestingStatus, TheFateFollowsTheGuardUntilTheEraseWentOut) {
    enum class Guard { refusing, allowing, refusing_after_erase };
    struct Case {
        Guard guard;
        FateFacts facts;
        DataFate fate;
    };
    const Case cases[] = {
        {Guard::refusing, {}, DataFate::kept},
        {Guard::refusing, {.download_incomplete = true}, DataFate::incomplete},
        {Guard::allowing, {}, DataFate::clear},
        {Guard::allowing, {.saved_to_file = true}, DataFate::clear},
        {Guard::allowing, {.erased = true, .saved_to_file = true}, DataFate::saved},
        {Guard::refusing_after_erase, {.erased = true}, DataFate::clear},
        {Guard::refusing_after_erase, {}, DataFate::kept},
    };
    for (const Case& c : cases) {
        ClearanceGuard guard([](const std::string&) {}, [](const std::string&) {});
        if (c.guard != Guard::refusing) guard.download_complete(0, 0);  // an empty sensor
        if (c.guard == Guard::refusing_after_erase) guard.started_in_bootloader();
        EXPECT_EQ(data_fate(guard, c.facts), c.fate) << static_cast<int>(&c - cases);
    }
}

}  // namespace
}  // namespace kelvo
