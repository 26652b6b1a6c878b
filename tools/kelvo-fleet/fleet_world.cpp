/*
 * Builds a world by cloning a default sensor for each requested member and overwriting what must
 * differ between clones. The member's index feeds the owner, the serial numbers, the hardware
 * address and the memory seed, so the same list gives the same world. A sensor's entry and its
 * nested server record are changed together, since both describe one device. Two further functions
 * tell which heard lines mean erasing or downloading in a generation.
 */
#include "fleet_world.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace kelvo::fleet {
namespace {

// Compares as text, so a generation written as the number 2 matches "2". The first match is
// returned as a copy, which the caller can alter without touching the default world.
Json base_sensor(const Json& default_world, const std::string& generation) {
    for (const auto& sensor : default_world.at("sensors")) {
        const Json g = sensor.value("generation", Json());
        const std::string text = g.is_string() ? g.get<std::string>() : g.dump();
        if (text == generation) return sensor;
    }
    throw std::runtime_error("no sensor of generation " + generation + " in the default world");
}

std::string two_hex(int v) {
    char out[3];
    std::snprintf(out, sizeof out, "%02x", v & 0xFF);
    return out;
}

}  // namespace

// Returns a recipe for the simulator, not the data itself. At the default 3600 seconds the second
// generation's rates of 1, 0.5 and 0.1 a second come to about 5760 records. A generation not
// listed here gets null.
Json memory_of(const std::string& generation, const MemorySize& size, int seed) {
    if (generation == "1")
        return {{"generate",
                 {{"sessions",
                   {{{"start", {{"days_ago", 1}, {"at_hour", 15}}},
                     {"seconds", size.first_seconds},
                     {"kinds", {{"16", 1}}}}}},
                  {"seed", seed}}}};
    if (generation == "2")
        return {{"generate",
                 {{"sessions",
                   {{{"start", {{"days_ago", 1}, {"at_hour", 17}}},
                     {"seconds", size.second_seconds},
                     {"kinds", {{"16", 1}, {"32", 0.5}, {"64", 0.1}}}}}},
                  {"seed", seed}}}};
    if (generation == "3")
        return {{"generate",
                 {{"bytes", size.third_bytes},
                  {"sessions",
                   {{{"start", {{"days_ago", 1}, {"at_hour", 17}}},
                     {"seconds", 3600},
                     {"kinds", {{"20", 1}, {"32", 2}}}}}},
                  {"seed", seed}}}};
    return Json();
}

Json fleet_world(const Json& default_world, const std::vector<FleetSensor>& members,
                 const MemorySize& size, bool plugged) {
    Json world = default_world;
    Json sensors = Json::array();
    for (size_t i = 0; i < members.size(); ++i) {
        const auto& member = members[i];
        const int n = static_cast<int>(i);
        Json s = base_sensor(default_world, member.generation);
        s["id"] = member.id;
        s["plugged"] = plugged;
        if (member.generation != "gateway") {
            s["server"]["userid"] = 100 + n;
            s["server"]["username"] = "Player " + std::to_string(n);
        }
        if (member.generation == "1" || member.generation == "2") {
            // "zqk" + generation + five characters; the serial is the device dictionary's key.
            char ftdi[16];
            // Index 7 of the second generation gives zqk2F0007 and serial 2200507. The padded
            // number keeps to four digits up to index 9999.
            std::snprintf(ftdi, sizeof ftdi, "zqk%sF%04d", member.generation.c_str(), n);
            s["ftdi"] = ftdi;
            s["serial"] = std::to_string((member.generation == "1" ? 1100500 : 2200500) + n);
            // Server and sensor carry the same value, 0 if the default has none, so no firmware
            // change is due.
            s["server"]["appsha"] = s.value("appsha", 0);
            if (member.generation == "2") s["server"]["fw2appsha"] = s.value("fw2appsha", 0);
            s.erase("wifiaps");
            s["server"].erase("wifiaps");
        } else {
            // The address (last four bytes of the MAC) is the server record's key.
            s["mac"] = std::string(member.generation == "3" ? "24:6f:28:c3:" : "24:6f:28:d5:") +
                       two_hex(n >> 8) + ":" + two_hex(n);
            // Identifiers copied from the default sensor; left in, every clone would carry the
            // same ones.
            s.erase("addr");
            s.erase("usb_serial");
            s["serial"] = std::to_string(3000500 + n);
            s["server"]["fwid"] = s.value("fwid", 0);
        }
        if (member.generation != "gateway")
            s["memory"] = memory_of(member.generation, size, 1000 + n);
        sensors.push_back(s);
    }
    world["sensors"] = sensors;
    return world;
}

std::string erase_word(const std::string& generation) {
    return generation == "3" || generation == "gateway" ? "clear" : "go";
}

bool is_download_command(const std::string& generation, const std::string& line) {
    // Only the requests for data: "readreset" and "readidx0" may go out before the download
    // permit is taken.
    auto starts = [&](const char* word) { return line.rfind(word, 0) == 0; };
    // A digit must follow: d5 asks for data, dump does not. The cast is needed because isdigit is
    // undefined for negative values other than EOF.
    if (generation == "1")
        return starts("d") && line.size() > 1 && std::isdigit(static_cast<unsigned char>(line[1]));
    if (generation == "2") return starts("db");
    if (generation == "3") return line == "dump";
    return false;
}

}  // namespace kelvo::fleet
