#pragma once
// The thread body that discovery starts for a port: build a state machine object, run it to
// its end, leave it, and again, until a stop request or a link loss ends the thread.
#include <functional>
#include <memory>

#include "engine/fsm_base.h"
#include "engine/run_variant.h"

namespace kelvo {

using FsmFactory = std::function<std::unique_ptr<FsmBase>()>;

// A stop, a link loss or a port error leaving a run ends the loop (the thread ends quietly);
// any other error ends the thread with that error, and discovery restarts the port.
void fsm_worker_loop(const FsmFactory& make, WorkerLoopVariant variant = kRepeatingWorker);

}  // namespace kelvo
