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

}  // namespace
}  // namespace kelvo
