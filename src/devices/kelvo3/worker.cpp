/*
 * Ties one worker kind to a thread body that gives the engine's loop a factory for state machine
 * readers on the port in args.
 */
#include "devices/kelvo3/worker.h"

#include <memory>

#include "devices/kelvo3/fsm_reader.h"
#include "engine/worker_loop.h"

namespace kelvo::kelvo3 {

void FsmKelvo3SensorWorker(const WorkerArgs& args) {
    fsm_worker_loop([&args] { return std::make_unique<FsmReader>(args.commport); });
}

void register_worker(WorkerRegistry& registry) {
    registry.add(WorkerKind::FsmKelvo3SensorWorker,
                 worker_thread(WorkerKind::FsmKelvo3SensorWorker, FsmKelvo3SensorWorker));
}

}  // namespace kelvo::kelvo3
