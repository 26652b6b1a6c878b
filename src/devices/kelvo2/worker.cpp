/*
 * Connects the second-generation reader to the common worker loop: registration supplies a thread
 * body, which unpacks its arguments and runs the loop for one port.
 */
#include "devices/kelvo2/worker.h"

#include "devices/kelvo2/fsm_reader.h"
#include "engine/worker_loop.h"

namespace kelvo::kelvo2 {

void FsmKelvo2SensorWorker(const std::string& qnetcallback, const std::string& portid,
                           const std::string& commport,
                           const std::optional<std::string>& ftd2xxport) {
    (void)qnetcallback;
    // The loop gets a factory and not a reader, so it can build a fresh one whenever it needs to.
    fsm_worker_loop([&] { return std::make_unique<FsmReader>(portid, commport, ftd2xxport); });
}

void register_worker(WorkerRegistry& registry) {
    registry.add(WorkerKind::FsmKelvo2SensorWorker,
                 worker_thread(WorkerKind::FsmKelvo2SensorWorker, [](const WorkerArgs& args) {
                     FsmKelvo2SensorWorker(args.qnetcallback, args.portid, args.commport,
                                           args.ftd2xxport);
                 }));
}

}  // namespace kelvo::kelvo2
