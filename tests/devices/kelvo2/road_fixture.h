#pragma once
// The second-generation road against kelvo-sim (the shared discovery road), with what a run
// may leave behind: its worker thread, permits of the shared semaphores, held FTDI chips.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "devices/discovery_road.h"
#include "devices/kelvo2/worker.h"
#include "engine/semaphores.h"
#include "serial/held_ftdi_chips.h"
#include "serial/serial_comm.h"

namespace kelvo::kelvo2 {

constexpr const char* kSensor = "kelvo2";
constexpr const char* kChip = "zqk2A7K3Q";  // its FTDI serial

inline Json world_with(const std::function<void(Json& sensor, Json& server)>& change) {
    return testing::sensor_world(kSensor, change);
}

class FsmReaderRoad : public testing::DiscoveryRoad {
  protected:
    FsmReaderRoad() : DiscoveryRoad(kSensor, kelvo2::register_worker) {}

    void start(const Json& world) override {
        reset_held_ftdi_chips();
        DiscoveryRoad::start(world);
        memory_ = sim_->control_get(std::string("/sensors/") + kSensor + "/memory")["records"];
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

    Json memory_;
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

}  // namespace kelvo::kelvo2
