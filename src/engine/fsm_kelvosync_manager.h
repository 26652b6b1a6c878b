#pragma once
// Device discovery: every 0.1 s the manager lists the attached sensors, keeps one KelvoSensor
// per port id with its state machine worker, stops the worker of a vanished sensor, keeps the
// process-wide DeviceList current and tells the main screen when the set of ports changes.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/queue_network.h"
#include "core/thread.h"
#include "engine/kelvo_sensor.h"
#include "engine/port_scan.h"
#include "engine/single_runner.h"
#include "engine/worker_registry.h"

namespace kelvo {

// What a discovery manager works with: the port scanner (which keeps portserialmap for the
// life of the program) and the registered workers.
struct DiscoverySetup {
    std::shared_ptr<PortScanner> scanner;
    std::shared_ptr<const WorkerRegistry> registry;
};

// Discovery over this machine's ports (the serial transport's listers) with these workers.
DiscoverySetup system_discovery(WorkerRegistry registry);

class FsmKelvoSyncManager {
  public:
    using SensorMap = std::vector<std::pair<std::string, std::unique_ptr<KelvoSensor>>>;

    explicit FsmKelvoSyncManager(DiscoverySetup setup);

    // The manager's own queue, registered with a callback that does nothing.
    const std::string qname;
    Logger logger{"FsmKelvoSyncManager"};
    std::uint64_t threadid = 0;

    // The handshake: pings "mainapp" every 0.25 s until something arrives in the own queue.
    void runwait();
    // The poll loop; on a stop request every worker is asked to stop and run returns.
    void run();
    // One poll (the body of the loop, without its pause). Errors are logged as "Error".
    void poll();

    // port id -> sensor, in the order of arrival.
    const SensorMap& kelvosensors() const { return kelvosensors_; }
    // The sensor map as the screen receives it: records in text order of their port names.
    Json kelvosensors_message() const;

  private:
    void poll_steps();
    void terminate_all();
    KelvoSensor* find(const std::string& portid) const;

    DiscoverySetup setup_;
    SensorMap kelvosensors_;
    std::vector<std::string> portnames_;
    // Port ids whose kind has no registered worker, warned about once while they stay.
    std::set<std::string> unregistered_;
};

// Starts the manager on a new worker thread behind the single-runner guard.
ThreadHandle LaunchFsmKelvoSyncManagerThread(DiscoverySetup setup,
                                             std::shared_ptr<SingleRunnerGuard> guard);

}  // namespace kelvo
