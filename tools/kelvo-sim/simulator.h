#pragma once
// The sensors of the world, plugged into and unplugged from their ports; the registry file
// of the ports; the FTDI chip operations of the simulated D2XX backend.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "journal.h"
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
        // Where sensor events and FTDI operations are recorded (none: not recorded).
        Journal* journal = nullptr;
        // While a chip is held through D2XX its system port leaves the registry (as on Linux,
        // where the kernel driver lets go of the chip).
        bool d2xx_hides_port = true;
        // Port names in the registry: "pts" (the pseudo-terminal itself), "same name" (a
        // stable name per sensor across re-enumerations) or "new name" (a new one each time).
        std::string port_names = "pts";
    };
    // The world file's "usb" section applied to `options`. Throws std::invalid_argument.
    static void apply_usb_options(const Json& usb, Options& options);

    Simulator(std::vector<std::unique_ptr<Sensor>> sensors, std::vector<bool> plugged,
              StatsServer& stats, Options options);
    ~Simulator();

    void start();  // plugs the sensors that start plugged, writes the registry
    void stop();   // unplugs everything, removes the registry

    // Control API. All throw HttpError (404 unknown sensor, 409 wrong state, 400 bad input).
    Json list();
    Json inspect(const std::string& id);
    Json heard(const std::string& id, long since);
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
        std::string port_name;  // the name in the registry (the link's path or an alias)
    };
    std::string port_name_locked(Entry& e);
    Json ftdi_operation_locked(Entry& e, const std::string& op, const Json& body,
                               std::string& cycle_id, bool& registry_changed);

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
    long next_alias_ = 0;
};

}  // namespace kelvo::sim
