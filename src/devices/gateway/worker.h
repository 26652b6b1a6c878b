#pragma once
// The worker thread body of a gateway and its registration with discovery.
#include "engine/worker_registry.h"

namespace kelvo::gateway {

// Runs state machine objects for the port on the worker thread until a stop or a link loss.
void FsmKelvoGtwSensorWorker(const WorkerArgs& args);

// Makes discovery start FsmKelvoGtwSensorWorker for gateway ports.
void register_worker(WorkerRegistry& registry);

}  // namespace kelvo::gateway
