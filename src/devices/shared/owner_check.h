#pragma once
// The owner check of the first and second generation: the stats server's device dictionary
// entry of the sensor names its owner. fetch_owner stores "username", "userid" and "timezone"
// in fsmdic and returns the entry (failing with "Could Not Reach Server" when the server has
// no entry for the serial); what a sensor without an owner does next is each generation's own.
// accept_owner then takes an assigned owner: the owner id names the upload object, so a value
// that is no plain id is refused ("Invalid Owner Id"); the row shows the owner's name.
#include <string>

#include "core/json.h"
#include "devices/shared/device_row.h"
#include "engine/fsm_base.h"

namespace kelvo {

Json fetch_owner(FsmBase& fsm, DeviceRow& row, const std::string& serial);

// True when fsmdic names no owner ("userid" absent or null).
bool owner_unassigned(const Json& fsmdic);

void accept_owner(FsmBase& fsm, DeviceRow& row);

}  // namespace kelvo
