#pragma once
// What the program's worker threads are made of: the version check asks the stats server,
// discovery lists this machine's ports (and the simulator's virtual ports when
// KELVOSYNC_VIRTUAL_PORTS is set) and starts the state machines registered here.
#include "engine/app_controller.h"

namespace kelvo {

// The state machine workers of the sensor generations.
WorkerRegistry program_workers();

// The launchers of the version check and of discovery.
ThreadLaunchers program_launchers();

}  // namespace kelvo
