#pragma once
// The server-status step of the first and second generation: the stats server must be up and
// hold nothing against syncing (its status message, shown and failed on when not empty; not
// asked in developer mode), and its clock gives the run its time offset.
//
// fsmdic gets "serverstatus" (the trimmed message) and "stamp" (the server's answer plus
// "clientstamp" and "offset" = server - client, seconds). Failures: "Could Not Reach Server"
// or the server's message, shown on the row.
#include "devices/shared/device_row.h"
#include "engine/fsm_base.h"

namespace kelvo {

void check_server_status(FsmBase& fsm, DeviceRow& row);

}  // namespace kelvo
