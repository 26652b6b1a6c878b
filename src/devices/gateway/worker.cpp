/*
 * Runs gateway state machines on a worker thread: the shared loop gets a factory that builds a new
 * FsmReader for the port in args at each call.
 */
#include "devices/gateway/worker.h"

#include <memory>

#include "devices/gateway/fsm_reader.h"
#include "engine/worker_loop.h"

namespace kelvo::gateway {

void FsmKelvoGtwSensorWorker(const WorkerArgs& args) {
    fsm_worker_loop([&args] { return std::make_unique<FsmReader>(args.commport); });
}

void register_worker(WorkerRegistry& registry) {
    registry.add(WorkerKind::FsmKelvoGtwSensorWorker,
                 worker_thread(WorkerKind::FsmKelvoGtwSensorWorker, FsmKelvoGtwSensorWorker));
}

}  // namespace kelvo::gateway
