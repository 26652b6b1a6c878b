/*
 * Drives discovery in two phases: a ping handshake until a message arrives in the manager's queue,
 * then a loop that compares a fresh port scan with the sensor map. A poll drops sensors without a
 * running worker, publishes the port ids, ends what vanished, adds what is new, tells the screen
 * about changed ports and only then starts workers. The sensor map lives on between polls without
 * a lock, so polling and building the screen message belong on one thread.
 */
#include "engine/fsm_kelvosync_manager.h"

#include <algorithm>
#include <atomic>

#include "core/build_config.h"
#include "core/system_calls.h"
#include "core/wait.h"
#include "engine/device_list.h"

namespace kelvo {

namespace {
std::string unique_queue_name() {
    // Numbers the managers of this process, the first being fsmkelvosyncmanager_1, so that two of
    // them do not share a queue.
    static std::atomic<unsigned> counter{0};
    return "fsmkelvosyncmanager_" + std::to_string(++counter);
}

void print_line(const std::string& text) {
    write_whole(sys::kStdout, text + "\n");
}
}  // namespace

DiscoverySetup system_discovery(WorkerRegistry registry) {
    return {std::make_shared<PortScanner>(system_port_listers()),
            std::make_shared<const WorkerRegistry>(std::move(registry))};
}

FsmKelvoSyncManager::FsmKelvoSyncManager(DiscoverySetup setup)
    : qname(unique_queue_name()), setup_(std::move(setup)) {
    if (Thread* self = Thread::current()) threadid = self->ident();
    qnet().newQueue(qname, [] {});
}

void FsmKelvoSyncManager::runwait() {
    while (true) {
        ThreadCheckStop();
        print_line("send ping");
        // The ping carries the queue name, which tells the receiver where to answer; any message
        // there ends the wait, whatever it says.
        qnet().put("mainapp", Json{{"ping", qname}});
        sleep_seconds(0.25);
        int messages = 0;
        for (const Json& msg : qnet().gets(qname)) {
            (void)msg;
            print_line("Message");
            ++messages;
        }
        if (messages > 0) return;
    }
}

void FsmKelvoSyncManager::run() {
    portnames_.clear();
    try {
        while (true) {
            ThreadCheckStop();
            poll();
            sleep_seconds(0.1);
        }
    } catch (const ThreadStop&) {
        terminate_all();
    }
}

void FsmKelvoSyncManager::terminate_all() {
    for (auto& [portid, sensor] : kelvosensors_) sensor->terminate();
}

KelvoSensor* FsmKelvoSyncManager::find(const std::string& portid) const {
    auto it = std::find_if(kelvosensors_.begin(), kelvosensors_.end(),
                           [&](const auto& entry) { return entry.first == portid; });
    return it == kelvosensors_.end() ? nullptr : it->second.get();
}

void FsmKelvoSyncManager::poll() {
    try {
        poll_steps();
    } catch (const std::exception&) {
        // An error abandons the rest of this poll only. Sensors already added but not yet started
        // have no worker, so the next poll drops them and enters them again.
        logger.error("Error");
    }
}

void FsmKelvoSyncManager::poll_steps() {
    // A sensor whose worker has ended goes here even while it stays plugged in; its id then counts
    // as entering below and gets a new KelvoSensor in this same poll.
    std::erase_if(kelvosensors_, [](const auto& entry) { return !entry.second->isalive(); });

    // port id -> record; of two records with the same id the later one wins.
    std::vector<std::pair<std::string, PortRecord>> scanned;
    for (PortRecord& record : setup_.scanner->GetKelvoSerials()) {
        std::string portid = record.portid();
        auto it = std::find_if(scanned.begin(), scanned.end(),
                               [&](const auto& e) { return e.first == portid; });
        if (it != scanned.end()) {
            it->second = std::move(record);
        } else {
            scanned.emplace_back(std::move(portid), std::move(record));
        }
    }

    std::vector<std::string> portids;
    for (const auto& entry : scanned) portids.push_back(entry.first);
    // Set before any worker starts, so that the unplug check of a new worker finds its port in the
    // list.
    devicelist().set(portids);

    // These point into scanned, which must not change until the workers are started.
    std::vector<const std::pair<std::string, PortRecord>*> entering;
    for (const auto& entry : scanned) {
        if (!find(entry.first)) entering.push_back(&entry);
    }
    std::vector<std::string> exiting;
    for (const auto& [portid, sensor] : kelvosensors_) {
        if (std::find(portids.begin(), portids.end(), portid) == portids.end())
            exiting.push_back(portid);
    }
    for (const auto* entry : entering) logger.info("Entering: " + entry->first);
    for (const std::string& portid : exiting) logger.info("Exiting: " + portid);

    for (const std::string& portid : exiting) {
        auto it = std::find_if(kelvosensors_.begin(), kelvosensors_.end(),
                               [&](const auto& entry) { return entry.first == portid; });
        // The entry must exist: exiting was read from this map, where ids are unique.
        it->second->terminate();
        kelvosensors_.erase(it);
        unregistered_.erase(portid);
    }
    for (const auto* entry : entering) {
        kelvosensors_.emplace_back(entry->first, std::make_unique<KelvoSensor>(entry->second));
    }

    std::vector<std::string> portnames;
    for (const auto& [portid, sensor] : kelvosensors_) {
        if (!sensor->commport.empty()) portnames.push_back(sensor->commport);
    }
    // Sorted and without duplicates, the lists compare as sets: COM4, COM3 after COM3, COM4 sends
    // nothing.
    std::sort(portnames.begin(), portnames.end());
    portnames.erase(std::unique(portnames.begin(), portnames.end()), portnames.end());
    if (portnames != portnames_) {
        qnet().put("kelvosyncerscreen", Json{{"kelvosensors", kelvosensors_message()}});
        sleep_seconds(0.01);
    }
    portnames_ = std::move(portnames);

    const bool inventorymode = buildconfig().inventorymode;
    for (const auto* entry : entering) {
        sleep_seconds(0.1);
        KelvoSensor* sensor = find(entry->first);
        const std::optional<WorkerKind> kind = sensor->start(*setup_.registry, inventorymode);
        // A sensor left without a worker is dropped and entered again at the next poll; the
        // insert, true only the first time, keeps the warning from repeating.
        if (kind && !sensor->workerthread && unregistered_.insert(sensor->portid).second) {
            logger.warning("No " + worker_name(*kind) + " available for " + sensor->text() + ", " +
                           sensor->portid + " gets no state machine");
        }
    }
}

Json FsmKelvoSyncManager::kelvosensors_message() const {
    std::vector<const KelvoSensor*> sensors;
    for (const auto& [portid, sensor] : kelvosensors_) sensors.push_back(sensor.get());
    // Text order puts COM10 before COM9; equal names, such as several empty ones, keep their order
    // of arrival.
    std::stable_sort(
        sensors.begin(), sensors.end(),
        [](const KelvoSensor* a, const KelvoSensor* b) { return a->commport < b->commport; });
    Json map = Json::object();
    for (const KelvoSensor* sensor : sensors) map[sensor->portid] = sensor->tojson();
    return map;
}

ThreadHandle LaunchFsmKelvoSyncManagerThread(DiscoverySetup setup,
                                             std::shared_ptr<SingleRunnerGuard> guard) {
    return launch_single_runner(
        "FsmKelvoSyncManager", std::move(guard),
        [setup = std::move(setup)](const Logger& logger, const std::string& description) {
            logger.info("Init FsmKelvoSyncManager (" + description + ")");
            // The copy shares the scanner and registry by pointer, so the captured setup stays
            // usable for another run.
            FsmKelvoSyncManager manager(setup);
            logger.info("FsmKelvoSyncManager runwait");
            manager.runwait();
            logger.info("FsmKelvoSyncManager run");
            manager.run();
        });
}

}  // namespace kelvo
