#pragma once
// Brings the wanted microcontroller firmware into the firmware store: nothing to do when the
// store has it; otherwise fetched from the stats server and stored when it is a page image.
// Failures show "Network Connection Err".
#include "core/json.h"
#include "devices/shared/device_row.h"
#include "engine/fsm_base.h"

namespace kelvo {

// wanted: the id as the device dictionary holds it (a whole number).
void fetch_firmware(FsmBase& fsm, DeviceRow& row, const Json& wanted);

}  // namespace kelvo
