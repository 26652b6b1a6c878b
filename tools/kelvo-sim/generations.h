#pragma once
// Every generation the simulator plays, in one table: how its sensor is made from a world
// entry, where the stats server files the sensor's record, and the sensor the default world
// gives it. A new generation is one entry here plus its sensor class.
#include <memory>
#include <string>
#include <vector>

#include "server_db.h"
#include "sensor.h"

namespace kelvo::sim {

struct Generation {
    const char* name;  // the world file's "generation"
    std::unique_ptr<Sensor> (*make)(const Json& definition, double now);
    // Files the world entry's "server" record in the server's database.
    void (*file_record)(const Sensor& sensor, Json record, double now, ServerDb& db);
    // The default world's sensor of this generation.
    Json (*default_sensor)();
};

const std::vector<Generation>& generations();
// Null for a name no entry has.
const Generation* find_generation(const std::string& name);

// The sensor a world entry defines. Throws std::invalid_argument on a bad entry.
std::unique_ptr<Sensor> make_sensor(const Json& definition, double now);

}  // namespace kelvo::sim
