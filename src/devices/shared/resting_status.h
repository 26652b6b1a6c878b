#pragma once
// What a sensor's row says once its road rests (the watching states). Staff read the row and
// unplug: the charge state alone ("Ready", "Charging", ...) reads as a finished sync, so it
// stands alone only when the sensor holds nothing that is not uploaded and acknowledged.
// When data stays on the sensor the row says so and what to do, with the charge state beside
// it; a build without network says what became of the data.
//
//   resting_status(DataFate::clear, "Charging")       -> "Charging"
//   resting_status(DataFate::incomplete, "Charging")  -> "Sync Incomplete, Data Kept, Plug In
//                                                         Again · Charging"
//   resting_status(DataFate::kept, "Ready", {"Firmware Not Updated"})
//                                                      -> "Data Kept On Sensor, Plug In Again ·
//                                                         Firmware Not Updated"
#include <string>
#include <vector>

#include "engine/clearance_guard.h"

namespace kelvo {

enum class DataFate {
    clear,         // nothing on the sensor that is not safe: the charge state alone
    saved,         // a build without network saved the data to a file and erased the sensor
    kept,          // the sensor keeps data that was not uploaded and acknowledged
    incomplete,    // the download did not complete: the sensor keeps all of its data
    kept_offline,  // a build without network left the data on the sensor
};

// What the state machine knows beside the guard's decision, to word the fate.
struct FateFacts {
    bool download_incomplete = false;  // the last download did not complete
    bool erased = false;               // the erase went out in this run
    bool saved_to_file = false;        // an offline build saved the download to a file
};

// The fate of the sensor's data: clear once the erase went out or while the guard's decision
// finds everything it held safe (saved when an offline build's file made it so and the sensor
// was erased), else kept (incomplete after a cut download, kept_offline in a build without
// network). An erase that went out stays clear even when the guard refuses later (a sensor
// that restarts in its bootloader): the sensor holds nothing that was not safe.
DataFate data_fate(const ClearanceGuard& guard, FateFacts facts = {});

// The row's text for a resting sensor. charge: the charge text of the generation ("Ready",
// "Charging", "No Battery"; empty when unknown). notes: further facts the row must not hide
// (a firmware that could not be updated), each appended.
std::string resting_status(DataFate fate, const std::string& charge,
                           const std::vector<std::string>& notes = {});

// The note of a sensor whose firmware could not be brought to the wanted version.
inline constexpr const char* kFirmwareNotUpdated = "Firmware Not Updated";

}  // namespace kelvo
