#pragma once
// The second-generation road against kelvo-sim, driven by the real discovery poll: one sensor
// of the default world (changed by the test), its row statuses, what it heard, what went up.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "cloud/codec.h"
#include "core/global_pickle.h"
#include "core/queue_network.h"
#include "devices/kelvo2/kelvo2_worker.h"
#include "engine/device_list.h"
#include "engine/fsm_kelvosync_manager.h"
#include "engine/semaphores.h"
#include "kelvo_sim_fixture.h"
#include "serial/held_ftdi_chips.h"
#include "serial/serial_comm.h"
#include "serial/virtual_ports.h"

namespace kelvo {

using testing::KelvoSim;

constexpr const char* kSensor = "kelvo2";
constexpr const char* kChip = "zqk2A7K3Q";  // its FTDI serial

inline Json world_with(const std::function<void(Json& sensor, Json& server)>& change) {
    Json world = KelvoSim::default_world();
    Json sensors = Json::array();
    for (Json& sensor : world["sensors"])
        if (sensor["id"] == kSensor) sensors.push_back(sensor);
    world["sensors"] = sensors;
    change(world["sensors"][0], world["server"]);
    return world;
}

class FsmReaderRoad : public ::testing::Test {
  protected:
    void start(const Json& world) {
        reset_qnet();
        reset_devicelist();
        reset_semaphores();
        reset_held_ftdi_chips();
        reset_FTD2xxSemaphore("linux");
        dir_ =
            std::filesystem::temp_directory_path() / ("kelvo2-road-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        reset_GlobalPickle(dir_);
        qnet().newQueue("kelvosyncerscreen");
        qnet().newQueue("mainapp");
        sim_ = std::make_unique<KelvoSim>(KelvoSim::Options{.world = world});
        sim_->export_environment();
        memory_ = sim_->control_get(std::string("/sensors/") + kSensor + "/memory")["records"];
        WorkerRegistry registry;
        register_kelvo2_worker(registry);
        manager_ = std::make_unique<FsmKelvoSyncManager>(
            DiscoverySetup{std::make_shared<PortScanner>(system_port_listers(), "linux"),
                           std::make_shared<const WorkerRegistry>(std::move(registry))});
    }

    void TearDown() override {
        if (manager_) {
            for (const auto& [portid, sensor] : manager_->kelvosensors()) sensor->terminate();
            for (const auto& [portid, sensor] : manager_->kelvosensors()) sensor->join();
        }
        manager_.reset();
        sim_.reset();
        reset_devicelist();
        reset_GlobalPickle();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // One discovery poll and the row calls since the last one.
    void poll() {
        const std::string port = sim_->port_of(kSensor);
        if (!port.empty() && !qnet().hasQueue("row_" + port)) qnet().newQueue("row_" + port);
        manager_->poll();
        for (const std::string& name : qnet().getQueueNames()) {
            if (name.rfind("row_", 0) != 0) continue;
            for (const Json& msg : qnet().gets(name)) {
                if (msg.value("fn", "") == "set_status" && msg["args"][0].is_string())
                    statuses_.push_back(msg["args"][0].get<std::string>());
            }
        }
    }

    bool shown(const std::string& text) const {
        return std::find(statuses_.begin(), statuses_.end(), text) != statuses_.end();
    }

    // Polls as discovery does until `until` holds (or `seconds` pass).
    bool run_until(const std::function<bool()>& until, double seconds) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            poll();
            if (until()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The worker thread of the sensor discovery serves (none before the first poll).
    ThreadHandle worker() const {
        const auto& sensors = manager_->kelvosensors();
        return sensors.empty() ? nullptr : sensors[0].second->workerthread;
    }

    // What a run may leave behind: permits of the shared semaphores and held FTDI chips.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> held = semaphores_in_use();
        if (FTD2xxSemaphore()->available() != FTD2xxSemaphore()->count())
            held.push_back(FTD2xxSemaphore()->name());
        if (ftdi_chip_holds(kChip) != 0) held.push_back(std::string("FTDI chip ") + kChip);
        return held;
    }

    Json inspect() const { return sim_->inspect(kSensor); }
    std::vector<std::string> heard() const {
        const Json state = inspect();
        std::vector<std::string> lines;
        for (const Json& entry : state["heard"]) lines.push_back(entry["line"].get<std::string>());
        return lines;
    }
    Json journal_paths(const std::string& service) const {
        const Json journal = sim_->journal(service);
        Json paths = Json::array();
        for (const Json& entry : journal) paths.push_back(entry["path"]);
        return paths;
    }
    Json uploads() const {
        return sim_->control_get("/s3/objects?bucket=kelvo-uploads&prefix=gpsd.")["objects"];
    }
    Json object_json(const std::string& key) const {
        const auto reply =
            sim_->request("control", "GET", "/s3/object?bucket=kelvo-uploads&key=" + key);
        return Json::parse(gzip_decompress(reply.body));
    }

    std::filesystem::path dir_;
    std::unique_ptr<KelvoSim> sim_;
    std::unique_ptr<FsmKelvoSyncManager> manager_;
    Json memory_;
    std::vector<std::string> statuses_;
};

inline std::ptrdiff_t first_index(const std::vector<std::string>& lines,
                                  const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return static_cast<std::ptrdiff_t>(i);
    return -1;
}
inline std::ptrdiff_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

}  // namespace kelvo
