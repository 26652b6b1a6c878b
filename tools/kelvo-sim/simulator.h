#pragma once
// The sensors of the world, plugged into and unplugged from their ports; the registry file
// of the ports; the FTDI chip operations of the simulated D2XX backend.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scheduler.h"
#include "sensor.h"
#include "sensor_link.h"
#include "stats_server.h"

namespace kelvo::sim {

class Simulator {
  public:
    struct Options {
        std::filesystem::path registry;
        std::string control_url;
        bool pace = false;
    };

    Simulator(std::vector<std::unique_ptr<Sensor>> sensors, std::vector<bool> plugged,
              StatsServer& stats, Options options);
    ~Simulator();

    void start();  // plugs the sensors that start plugged, writes the registry
    void stop();   // unplugs everything, removes the registry

    // Control API. All throw HttpError (404 unknown sensor, 409 wrong state, 400 bad input).
    Json list();
    Json inspect(const std::string& id);
    Json memory(const std::string& id);
    void set_memory(const std::string& id, const Json& definition);
    void patch_status(const std::string& id, const Json& values);
    void plug(const std::string& id);
    // With `drain`, what the sensor sent before is delivered before the port goes.
    void unplug(const std::string& id, double replug_after = -1.0, bool drain = false);
    void reset(const std::string& id);
    void add_fault(const std::string& id, const Json& request);
    void clear_faults(const std::string& id);

    // FTDI chip operations by the chip's current serial (the contract: README.md, "The FTDI
    // chip").
    Json ftdi_devices();
    Json ftdi_operation(const std::string& serial, const std::string& op, const Json& body);

  private:
    struct Entry {
        std::unique_ptr<Sensor> sensor;
        std::unique_ptr<SensorLink> link;
        SensorContext context;
    };

    Entry& entry(const std::string& id);
    Entry* ftdi_entry(const std::string& serial);
    void plug_locked(Entry& e);
    std::unique_ptr<SensorLink> unplug_locked(Entry& e);
    void write_registry_locked();
    double now() const;

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<bool> start_plugged_;
    StatsServer& stats_;
    Options options_;
    Scheduler scheduler_;
    bool stopped_ = false;
};

}  // namespace kelvo::sim
