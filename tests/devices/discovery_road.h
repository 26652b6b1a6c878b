#pragma once
// The road of one FTDI-based sensor in a kelvo-sim world, served the way the program serves it:
// the real discovery poll starts one generation's worker for the sensor's port. Collects the
// row's statuses, serials and owners, the screen's sensor messages and the state machines'
// console lines (with showconsole set), and reads what the simulator's sensor, stats server and
// S3 saw.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/codec.h"
#include "core/build_config.h"
#include "core/global_pickle.h"
#include "core/queue_network.h"
#include "engine/device_list.h"
#include "engine/fsm_kelvosync_manager.h"
#include "engine/issued_names.h"
#include "engine/semaphores.h"
#include "kelvo_sim_fixture.h"
#include "serial/serial_comm.h"
#include "serial/virtual_ports.h"

namespace kelvo::testing {

// The default world with only the sensor `sensor`, changed by `change`.
inline Json sensor_world(const std::string& sensor,
                         const std::function<void(Json& sensor, Json& server)>& change) {
    Json world = KelvoSim::default_world();
    Json sensors = Json::array();
    for (Json& entry : world["sensors"])
        if (entry["id"] == sensor) sensors.push_back(entry);
    world["sensors"] = sensors;
    change(world["sensors"][0], world["server"]);
    return world;
}

class DiscoveryRoad : public ::testing::Test {
  protected:
    // sensor: the world's sensor id; register_worker: the generation's worker registration.
    DiscoveryRoad(std::string sensor, std::function<void(WorkerRegistry&)> register_worker)
        : sensor_(std::move(sensor)), register_worker_(std::move(register_worker)) {}

    virtual void start(const Json& world) {
        reset_qnet();
        reset_devicelist();
        reset_semaphores();
        reset_FTD2xxSemaphore("linux");
        reset_issued_s3names();
        dir_ = std::filesystem::temp_directory_path() /
               (sensor_ + "-road-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // The program's temporary directory lies in the working directory: each run its own,
        // so that runs beside it (which may name their uploads by the same second) keep theirs.
        if (previous_workdir_.empty()) previous_workdir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        reset_GlobalPickle(dir_);
        for (const char* queue : {"kelvosyncerscreen", "mainapp", "consolescreen"})
            qnet().newQueue(queue);
        sim_ = std::make_unique<KelvoSim>(KelvoSim::Options{.world = world});
        sim_->export_environment();
        WorkerRegistry registry;
        register_worker_(registry);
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
        reset_buildconfig();
        reset_devicelist();
        reset_GlobalPickle();
        if (!previous_workdir_.empty()) std::filesystem::current_path(previous_workdir_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // One discovery poll and what the rows (of every sensor in the world), the screen and the
    // console got since the last one.
    void poll() {
        const Json registry = sim_->ports();
        for (const Json& port : registry.value("ports", Json::array())) {
            const std::string name = "row_" + port["port"].get<std::string>();
            if (!qnet().hasQueue(name)) qnet().newQueue(name);
        }
        manager_->poll();
        for (const std::string& name : qnet().getQueueNames()) {
            if (name.rfind("row_", 0) != 0) continue;
            for (const Json& msg : qnet().gets(name)) {
                if (msg.value("fn", "") == "set_status" && msg["args"][0].is_string())
                    statuses_.push_back(msg["args"][0].get<std::string>());
                if (msg.value("fn", "") == "set_serial") serials_.push_back(msg["args"][0]);
                if (msg.value("fn", "") == "set_username") usernames_.push_back(msg["args"][0]);
            }
        }
        for (const Json& msg : qnet().gets("kelvosyncerscreen"))
            if (msg.contains("kelvosensorinfo")) screeninfo_.push_back(msg["kelvosensorinfo"]);
        for (const Json& msg : qnet().gets("consolescreen")) logs_.push_back(msg);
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

    // State machine log lines reach the console queue with showconsole set (before start).
    static void show_console(bool devmode = false) {
        BuildConfig config = buildconfig();
        config.showconsole = true;
        config.devmode = devmode;
        set_buildconfig(config);
    }
    bool logged(const std::string& level, const std::string& text) const {
        return std::find(logs_.begin(), logs_.end(), Json{{level, text}}) != logs_.end();
    }

    Json inspect() const { return sim_->inspect(sensor_); }
    // The command lines the sensor heard, in order.
    std::vector<std::string> heard() const {
        const Json state = inspect();
        std::vector<std::string> lines;
        for (const Json& entry : state["heard"]) lines.push_back(entry["line"].get<std::string>());
        return lines;
    }
    Json journal_paths(const std::string& service) const {
        Json paths = Json::array();
        for (const Json& entry : sim_->journal(service)) paths.push_back(entry["path"]);
        return paths;
    }
    std::vector<std::string> server_paths() const {
        std::vector<std::string> paths;
        for (const Json& path : journal_paths("server")) paths.push_back(path.get<std::string>());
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

    const std::string sensor_;
    std::filesystem::path dir_;
    std::unique_ptr<KelvoSim> sim_;
    std::unique_ptr<FsmKelvoSyncManager> manager_;
    std::vector<std::string> statuses_;
    std::vector<Json> serials_, usernames_, screeninfo_, logs_;

  private:
    std::function<void(WorkerRegistry&)> register_worker_;
    std::filesystem::path previous_workdir_;
};

}  // namespace kelvo::testing
