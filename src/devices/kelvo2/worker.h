#pragma once
// The worker thread body of a second-generation sensor and its registration with discovery.
#include <optional>
#include <string>

#include "engine/worker_registry.h"

namespace kelvo::kelvo2 {

// Runs FsmReader objects for the port until a stop request or a link loss ends the thread.
// qnetcallback (the screen's queue) is not used by this generation.
void FsmKelvo2SensorWorker(const std::string& qnetcallback, const std::string& portid,
                           const std::string& commport,
                           const std::optional<std::string>& ftd2xxport);

// Makes discovery start FsmKelvo2SensorWorker for second-generation ports.
void register_worker(WorkerRegistry& registry);

}  // namespace kelvo::kelvo2
