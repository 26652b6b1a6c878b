/*
 * Builds a sensor from its JSON definition: the generation picks the class, configure then applies
 * the same definition to the new object, and JSON library errors come out as std::invalid_argument
 * naming the sensor.
 */
#include <stdexcept>

#include "kelvo1_sensor.h"
#include "kelvo2_sensor.h"
#include "kelvo3_sensor.h"

namespace kelvo::sim {

std::unique_ptr<Sensor> make_sensor(const Json& definition, double now) {
    if (!definition.is_object()) throw std::invalid_argument("a sensor must be a map");
    // Must come before the rest, because the error messages below read the id as text.
    if (!definition.contains("id") || !definition["id"].is_string() ||
        definition["id"].get<std::string>().empty())
        throw std::invalid_argument("a sensor needs an id (text)");
    // Either branch yields a temporary Json, a copy or a null, which this reference keeps alive
    // until the function returns.
    const Json& gen = definition.contains("generation") ? definition["generation"] : Json();
    // The number 2 and the text "2" both give "2"; a missing value or 2.0 gives empty text, which
    // matches no generation.
    std::string g = gen.is_string()           ? gen.get<std::string>()
                    : gen.is_number_integer() ? std::to_string(gen.get<int>())
                                              : "";
    try {
        std::unique_ptr<Sensor> sensor;
        if (g == "1") sensor = std::make_unique<Kelvo1Sensor>(definition, now);
        if (g == "2") sensor = std::make_unique<Kelvo2Sensor>(definition, now);
        if (g == "3") sensor = std::make_unique<Kelvo3Sensor>(definition, now, false);
        if (g == "gateway") sensor = std::make_unique<Kelvo3Sensor>(definition, now, true);
        // Still null when no generation matched; control then leaves the try block and reaches the
        // final throw.
        if (sensor) {
            sensor->configure(definition);
            return sensor;
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument("sensor " + definition["id"].get<std::string>() + ": " +
                                    e.what());
    }
    throw std::invalid_argument("sensor " + definition["id"].get<std::string>() +
                                ": generation must be 1, 2, 3 or \"gateway\"");
}

}  // namespace kelvo::sim
