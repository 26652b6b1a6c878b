#pragma once
// Which state machine worker a sensor gets (the worker choice table), and the registry
// through which each sensor generation plugs its worker in, for example:
//
//   registry.add(
//       WorkerKind::FsmKelvo2SensorWorker,
//       worker_thread(WorkerKind::FsmKelvo2SensorWorker, [](const WorkerArgs& a) {
//           fsm_worker_loop([a] {
//               return std::make_unique<FsmReader>(a.portid, a.commport, *a.ftd2xxport);
//           });
//       }));
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/thread.h"
#include "engine/port_scan.h"

namespace kelvo {

enum class WorkerKind {
    FsmKelvoSensorWorker,     // first generation
    FsmKelvo2SensorWorker,    // second generation
    FsmKelvo3SensorWorker,    // third generation
    FsmKelvoGtwSensorWorker,  // gateway
};

std::string worker_name(WorkerKind kind);

// The arguments discovery passes to a worker. Each kind uses its own subset: first generation
// qnetcallback, portid, serialport and commport (for its row queue, row_queue_name(commport));
// second qnetcallback, portid, commport, ftd2xxport; third and gateway qnetcallback, commport.
struct WorkerArgs {
    std::string qnetcallback = "kelvosyncerscreen";
    std::string portid;
    std::string commport;
    std::optional<std::string> ftd2xxport;
    std::optional<std::string> serialport;
};

// Starts a worker thread for a sensor and returns its handle.
using WorkerStarter = std::function<ThreadHandle(const WorkerArgs&)>;

// A starter that runs body on a new worker thread named after the kind.
WorkerStarter worker_thread(WorkerKind kind, std::function<void(const WorkerArgs&)> body);

class WorkerRegistry {
  public:
    void add(WorkerKind kind, WorkerStarter starter) { starters_[kind] = std::move(starter); }
    const WorkerStarter* find(WorkerKind kind) const {
        auto it = starters_.find(kind);
        return it == starters_.end() ? nullptr : &it->second;
    }

  private:
    std::map<WorkerKind, WorkerStarter> starters_;
};

// The worker choice table; none for a sensor that gets a row but no state machine.
std::optional<WorkerKind> choose_worker(const PortRecord& record, bool inventorymode);

// The arguments of the chosen kind for a port.
WorkerArgs worker_args(WorkerKind kind, const PortRecord& record);

}  // namespace kelvo
