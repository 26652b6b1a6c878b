#pragma once
// The workers of the third generation and the gateway, as discovery starts them: each runs
// state machine objects for its port on the worker thread until a stop or a link loss.
#include "engine/worker_registry.h"

namespace kelvo::kelvo3 {

// The thread bodies (FsmKelvo3SensorWorker, FsmKelvoGtwSensorWorker).
void FsmKelvo3SensorWorker(const WorkerArgs& args);
void FsmKelvoGtwSensorWorker(const WorkerArgs& args);

// Registers both with discovery's registry.
void register_workers(WorkerRegistry& registry);

}  // namespace kelvo::kelvo3
