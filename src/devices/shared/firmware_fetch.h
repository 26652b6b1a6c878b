#pragma once
// Brings a wanted firmware image (microcontroller or WiFi module) for the state machines of
// the first and second generation: a sound copy from the firmware store, or else the stats
// server's image, which is stored only when it is plausible for its kind. The image returned
// is the one checked for this id, never a second look-up of the store.
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "devices/shared/device_row.h"
#include "engine/fsm_base.h"
#include "firmware/firmware_store.h"

namespace kelvo {

// The server sent an image that cannot be the wanted firmware: nothing of it was stored, and
// no transfer may start. what() is the short reason for the row.
struct FirmwareRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// wanted: the id as the device dictionary holds it (a whole number). A failed fetch shows
// "Network Connection Err" and fails with "NetworkError"; a refused image shows
// "Firmware refused: " and the reason, and fails with FirmwareRefused.
std::string fetch_firmware(FsmBase& fsm, DeviceRow& row, const Json& wanted,
                           FirmwareKind kind = FirmwareKind::mcu);

}  // namespace kelvo
