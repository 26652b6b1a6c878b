#pragma once
// The world file: the stats server's database, the bucket contents and the sensors. See
// README.md for the format. The default world (no --world) is built from the same format.
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "sensor.h"
#include "server_db.h"

namespace kelvo::sim {

struct InitialObject {
    std::string bucket;
    std::string key;
    std::string data;
    std::string content_type;
    std::string content_encoding;
};

struct World {
    ServerDb db;
    std::vector<std::unique_ptr<Sensor>> sensors;
    std::vector<bool> plugged;  // per sensor: plugged in at start
    std::vector<std::string> buckets;
    std::vector<InitialObject> objects;
    bool pace = false;
};

// Builds the world. Throws std::invalid_argument with a message on any error in the file.
World load_world(const Json& world, double now);
Json default_world();

}  // namespace kelvo::sim
