#pragma once
// What discovery knows of one attached sensor, and its state machine worker.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "core/thread.h"
#include "engine/port_scan.h"
#include "engine/worker_registry.h"

namespace kelvo {

class KelvoSensor {
  public:
    explicit KelvoSensor(const PortRecord& record);

    std::string portid;
    std::string commport;
    std::string commserial;
    std::optional<int> vid;
    std::optional<int> pid;
    std::optional<std::string> ftd2xxport;
    ThreadHandle workerthread;
    Json fsmdic = Json::object();
    std::optional<std::string> status;
    int progress = 0;
    Logger logger{"KelvoSensor"};

    // Chooses the worker kind (worker choice table) and starts it when the registry has it.
    // Returns the chosen kind; workerthread stays empty without a kind or without an entry.
    std::optional<WorkerKind> start(const WorkerRegistry& registry, bool inventorymode);
    // False without a worker, else whether the worker thread still runs.
    bool isalive() const;
    // Requests the worker's stop, if there is a worker.
    void terminate();
    // Waits for the worker to end and forgets it.
    void join();

    // "<KelvoSensor {port} {vid}:{pid}>", ids in hexadecimal with 0x.
    std::string text() const;
    // The record the screen receives in the "kelvosensors" map.
    Json tojson() const;

    PortRecord record() const { return PortRecord{commport, commserial, vid, pid, ftd2xxport}; }
};

}  // namespace kelvo
