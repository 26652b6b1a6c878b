#pragma once
// The worker thread body of a first-generation sensor and its registration with discovery.
#include <string>

#include "engine/worker_registry.h"

namespace kelvo::kelvo1 {

// Runs one first-generation state machine for the port: the thread ends with its run (a stop,
// "exit", or an error; discovery starts a new one at its next poll while the port is listed).
// commport names the sensor's row queue.
void FsmKelvoSensorWorker(const std::string& qnetcallback, const std::string& portid,
                          const std::string& serialport, const std::string& commport);

// Makes discovery start FsmKelvoSensorWorker for first-generation ports.
void register_worker(WorkerRegistry& registry);

}  // namespace kelvo::kelvo1
