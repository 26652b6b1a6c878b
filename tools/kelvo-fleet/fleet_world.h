#pragma once
// Generated worlds of many sensors: each sensor made from the simulator's default sensor of
// its generation, with an identity and an owner of its own, the firmware the server wants
// already installed (so every road is download, upload, erase) and a memory of a chosen size.
#include <string>
#include <vector>

#include "core/json.h"

namespace kelvo::fleet {

// How much a sensor has recorded, per generation.
struct MemorySize {
    int first_seconds = 3600;   // first generation: one position sentence a second
    int second_seconds = 3600;  // second generation: records of three kinds (1.6 a second)
    int third_bytes = 1 << 20;  // third generation: bytes of its memory image
};

// The memory definition of a sensor of `generation` ("1", "2", "3"; the gateway records
// nothing), with its own seed so that no two memories are alike.
Json memory_of(const std::string& generation, const MemorySize& size, int seed);

struct FleetSensor {
    std::string id;
    std::string generation;  // "1", "2", "3", "gateway"
};

// A world of the given sensors, numbered in order (index i gets owner 100 + i, its own FTDI
// serial or MAC). `plugged`: whether they start plugged in.
Json fleet_world(const Json& default_world, const std::vector<FleetSensor>& sensors,
                 const MemorySize& size, bool plugged);

// The word a generation's sensor hears when its memory is erased ("go", "clear").
std::string erase_word(const std::string& generation);
// Whether a heard line asks for downloaded data (a chunk or block) in that generation.
bool is_download_command(const std::string& generation, const std::string& line);

}  // namespace kelvo::fleet
