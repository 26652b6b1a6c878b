#pragma once
// The whole program, from start-up to the end of the process, with the state machine workers
// it is given (the shipped program passes program_workers()).
#include <functional>

#include "engine/worker_registry.h"

namespace kelvo {

// Runs start-up, the application and its stop event, then ends the process (end_process).
// Returns only when start-up fails, before any worker thread has started.
int kelvosync_main(int argc, char** argv, const std::function<WorkerRegistry()>& workers);

}  // namespace kelvo
