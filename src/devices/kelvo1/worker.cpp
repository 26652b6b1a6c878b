/*
 * Connects discovery to the state machine: the registered thread body unpacks the worker arguments
 * and runs the loop, which builds its FsmReader through a factory.
 */
#include "devices/kelvo1/worker.h"

#include "devices/kelvo1/fsm_reader.h"
#include "engine/worker_loop.h"

namespace kelvo::kelvo1 {

void FsmKelvoSensorWorker(const std::string& qnetcallback, const std::string& portid,
                          const std::string& serialport, const std::string& commport) {
    fsm_worker_loop(
        [&] { return std::make_unique<FsmReader>(qnetcallback, portid, serialport, commport); },
        kSingleRunWorker);
}

void register_worker(WorkerRegistry& registry) {
    registry.add(WorkerKind::FsmKelvoSensorWorker,
                 worker_thread(WorkerKind::FsmKelvoSensorWorker, [](const WorkerArgs& args) {
                     // Without a separate serial port name, the port id also opens the link.
                     FsmKelvoSensorWorker(args.qnetcallback, args.portid,
                                          args.serialport.value_or(args.portid), args.commport);
                 }));
}

}  // namespace kelvo::kelvo1
