/*
 * Two thread bodies run the same loop and differ only in the reader their factory makes, this
 * namespace's or the gateway's. Registration pairs each body with its own kind.
 */
#include "devices/kelvo3/workers.h"

#include <memory>

#include "devices/gateway/fsm_reader.h"
#include "devices/kelvo3/fsm_reader.h"
#include "engine/worker_loop.h"

namespace kelvo::kelvo3 {

void FsmKelvo3SensorWorker(const WorkerArgs& args) {
    // The factory borrows args by reference, so it must not be kept beyond this call.
    fsm_worker_loop([&args] { return std::make_unique<FsmReader>(args.commport); });
}

void FsmKelvoGtwSensorWorker(const WorkerArgs& args) {
    fsm_worker_loop([&args] { return std::make_unique<gateway::FsmReader>(args.commport); });
}

void register_workers(WorkerRegistry& registry) {
    registry.add(WorkerKind::FsmKelvo3SensorWorker,
                 worker_thread(WorkerKind::FsmKelvo3SensorWorker, FsmKelvo3SensorWorker));
    registry.add(WorkerKind::FsmKelvoGtwSensorWorker,
                 worker_thread(WorkerKind::FsmKelvoGtwSensorWorker, FsmKelvoGtwSensorWorker));
}

}  // namespace kelvo::kelvo3
