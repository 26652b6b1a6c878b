#pragma once
// The worker thread body of a third-generation sensor and its registration with discovery.
#include "engine/worker_registry.h"

namespace kelvo::kelvo3 {

// Runs state machine objects for the port on the worker thread until a stop or a link loss.
void FsmKelvo3SensorWorker(const WorkerArgs& args);

// Makes discovery start FsmKelvo3SensorWorker for third-generation ports.
void register_worker(WorkerRegistry& registry);

}  // namespace kelvo::kelvo3
