/*
 * Builds sensors from world entries through one table whose rows join a name, a constructor, a
 * filing function and a default entry. make_sensor checks the entry, finds the row by name,
 * constructs the sensor and then configures it. The filing functions use the finished sensor to
 * choose the key for its server record. The default entries have the same form as entries from a
 * world file, so make_sensor can build them too.
 */
#include "generations.h"

#include <stdexcept>

#include "kelvo1_sensor.h"
#include "kelvo2_sensor.h"
#include "kelvo3_sensor.h"

namespace kelvo::sim {
namespace {

// Gives the sensor classes one call shape. Extra arguments, such as the gateway flag, go behind
// the definition and the time.
template <typename S, typename... Extra>
std::unique_ptr<Sensor> make(const Json& definition, double now, Extra... extra) {
    return std::make_unique<S>(definition, now, extra...);
}

// First and second generation: the record is filed under the sensor's serial number.
void file_by_serial(const Sensor& sensor, Json record, double now, ServerDb& db) {
    // The key is the serial number the sensor reports at that moment, so a later change of serial
    // does not move the record. A second record with the same serial replaces the first.
    db.devices[sensor.inspect(now)["serial"].get<std::string>()] = std::move(record);
}

// Third generation and gateway: under the low 32 bits of the address, with the serial number.
void file_by_address(const Sensor& sensor, Json record, double now, ServerDb& db) {
    // The cast is unchecked. It holds because the table pairs this function only with rows that
    // construct a Kelvo3Sensor.
    const auto& k3 = static_cast<const Kelvo3Sensor&>(sensor);
    // A serial in the record wins over the sensor's own. This has to happen before the record is
    // moved into the map.
    if (!record.contains("serial")) record["serial"] = k3.inspect(now)["serial"];
    db.devices3[k3.mac32()] = std::move(record);
}

// The start is relative, as days back plus an hour, so a default world does not age. The nested
// braces become JSON objects because each inner pair begins with a string.
Json session(int days_ago, int at_hour, int seconds, Json kinds) {
    return Json{{"start", {{"days_ago", days_ago}, {"at_hour", at_hour}}},
                {"seconds", seconds},
                {"kinds", kinds}};
}

// The sensor and its server record agree on appsha (51) and gpsrate (1) here, unlike in the
// second-generation entry. The ftdi text must have exactly nine characters or construction throws.
Json default_kelvo1() {
    return Json({
        {"id", "kelvo1"},
        {"generation", 1},
        {"ftdi", "zqk1F4R7T"},
        {"serial", "1100231"},
        {"blver", 5},
        {"appsha", 51},
        {"settings", {{"gpsrate", 1}, {"logmode", 2}}},
        {"memory",
         {{"generate",
           {{"sessions", Json::array({session(1, 15, 900, {{"16", 1}})})}, {"seed", 11}}}}},
        {"server",
         {{"username", "Ana Ruiz"},
          {"userid", 41},
          {"timezone", "US/Pacific"},
          {"product", "kelvo1"},
          {"appsha", 51},
          {"gpsrate", 1}}},
    });
}

// Sensor and server differ on purpose-relevant values: appsha is 77 against 78 and gpsrate 10
// against 5, while fw2appsha and imurate agree. Making them equal removes the difference from the
// default world. The explicit Json::array calls keep a one-element list from being read as an
// object.
Json default_kelvo2() {
    return Json({
        {"id", "kelvo2"},
        {"generation", 2},
        {"ftdi", "zqk2A7K3Q"},
        {"serial", "2200417"},
        {"blver", 6},
        {"appsha", 77},
        {"fw2appsha", 12},
        {"settings", {{"orgid", 12}, {"gpsrate", 10}, {"imurate", 100}, {"sleepmin", 30}}},
        {"status", {{"pstat", "chrging"}}},
        {"wifiaps", Json::array({{{"ssid", "ClubWiFi"}, {"password", "club-wifi-1"}}})},
        {"memory",
         {{"generate",
           {{"sessions", Json::array({session(2, 17, 1500, {{"16", 1}, {"32", 0.5}, {"64", 0.1}}),
                                      session(1, 7, 1200,
                                              {{"20", 1},
                                               {"66", 0.2},
                                               {"73", 0.34},
                                               {"68", 0.05},
                                               {"69", 0.05},
                                               {"71", 0.05},
                                               {"65", 0.05},
                                               {"17", 0.02},
                                               {"18", 0.02},
                                               {"19", 0.02}})})},
            {"seed", 21}}}}},
        {"server",
         {{"username", "Ben Okafor"},
          {"userid", 42},
          {"timezone", "US/Eastern"},
          {"product", "kelvo2"},
          {"orgid", 12},
          {"appsha", 78},
          {"fw2appsha", 12},
          {"gpsrate", 5},
          {"imurate", 100},
          {"wifiaps", Json::array({{{"ssid", "ClubWiFi"}, {"password", "club-wifi-1"}}})}}},
    });
}

// The two sides differ in fwid, 300 against 310. The same xapps are a space-separated text on the
// sensor and an array in the server record, so a change has to be made in both forms.
Json default_kelvo3() {
    return Json({
        {"id", "kelvo3"},
        {"generation", 3},
        {"mac", "84:cc:a8:a1:b2:c3"},
        {"pid", 0x8000},
        {"fwid", 300},
        {"serial", "3000417"},
        {"org", 5},
        {"xapps", "imu hr gps"},
        {"hr_strap", {{"id", "c4:7c:8d:11:22:33"}, {"name", "HRM-Pro"}}},
        {"memory",
         {{"generate",
           {{"bytes", 320000},
            {"sessions", Json::array({session(1, 17, 1800, {{"20", 1}, {"32", 2}})})},
            {"seed", 31}}}}},
        {"server",
         {{"serial", "3000417"},
          {"userid", 43},
          {"username", "Cleo Park"},
          {"xapps", Json::array({"imu", "hr", "gps"})},
          {"fwid", 310},
          {"orgid", 5},
          {"timezone", "Europe/London"},
          {"lcloffset", 0},
          {"domga", 1}}},
    });
}

// The generation is text here, not a number, and there is no memory section. Its fwid also trails
// the server's, 500 against 510.
Json default_gateway() {
    return Json({
        {"id", "gateway"},
        {"generation", "gateway"},
        {"mac", "ac:67:b2:d4:e5:f6"},
        {"fwid", 500},
        {"serial", "8000102"},
        {"server",
         {{"serial", "8000102"},
          {"userid", 44},
          {"username", "Kelvo Club"},
          {"fwid", 510},
          {"orgid", 5},
          {"timezone", "US/Eastern"},
          {"lcloffset", -18000}}},
    });
}

}  // namespace

// Built once, on the first call, and never changed, so pointers from find_generation stay valid.
// The lambdas capture nothing, which lets them convert to the plain function pointers of
// Generation. The last two rows share a class and differ in the flag.
const std::vector<Generation>& generations() {
    // clang-format off
    static const std::vector<Generation> table = {
        {"1",       [](const Json& d, double now) { return make<Kelvo1Sensor>(d, now); },        file_by_serial,  default_kelvo1},
        {"2",       [](const Json& d, double now) { return make<Kelvo2Sensor>(d, now); },        file_by_serial,  default_kelvo2},
        {"3",       [](const Json& d, double now) { return make<Kelvo3Sensor>(d, now, false); }, file_by_address, default_kelvo3},
        {"gateway", [](const Json& d, double now) { return make<Kelvo3Sensor>(d, now, true); },  file_by_address, default_gateway},
    };
    // clang-format on
    return table;
}

// The match is exact, including case.
const Generation* find_generation(const std::string& name) {
    for (const auto& g : generations())
        if (name == g.name) return &g;
    return nullptr;
}

// Reports a bad entry as std::invalid_argument, naming the sensor where its id is known. The id is
// therefore checked first.
std::unique_ptr<Sensor> make_sensor(const Json& definition, double now) {
    if (!definition.is_object()) throw std::invalid_argument("a sensor must be a map");
    if (!definition.contains("id") || !definition["id"].is_string() ||
        definition["id"].get<std::string>().empty())
        throw std::invalid_argument("a sensor needs an id (text)");
    const std::string id = definition["id"].get<std::string>();
    // The contains test is needed because reading a missing key from a const object is not
    // allowed. The conditional yields a temporary, which the reference keeps alive.
    const Json& gen = definition.contains("generation") ? definition["generation"] : Json();
    // Both 2 and "2" select the second generation. Other types, such as 2.0 or true, match no row
    // and end in the error below.
    std::string name = gen.is_string()           ? gen.get<std::string>()
                       : gen.is_number_integer() ? std::to_string(gen.get<int>())
                                                 : "";
    const Generation* generation = find_generation(name);
    if (!generation) {
        std::string names;
        for (const auto& g : generations()) {
            std::string n = std::string(g.name);
            // Numeric names are listed bare and others in quotes, as one would write them in the
            // world file: 1, 2, 3, "gateway".
            bool number = !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
            names += (names.empty() ? "" : ", ") + (number ? n : "\"" + n + "\"");
        }
        throw std::invalid_argument("sensor " + id + ": generation must be one of " + names);
    }
    try {
        std::unique_ptr<Sensor> sensor = generation->make(definition, now);
        // Runs on the complete object, after its constructor. If it throws, the unique_ptr frees
        // the sensor.
        sensor->configure(definition);
        return sensor;
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument("sensor " + id + ": " + e.what());
    }
}

}  // namespace kelvo::sim
