/*
 * Turns scenario JSON files into Scenario values and builds from each one the JSON world that the
 * simulator is given. Loading goes from the file through an optional merge patch per variant to
 * scenario_of, which fills in defaults and throws std::runtime_error with the file's path on
 * contradictory input. build_world then starts from the default world, shrinks its sensors with
 * make_small and lays the scenario's patches on top, so later patches win. world_secrets walks a
 * finished world and lists its secrets by path. Nothing is kept between calls.
 */
#include "scenario.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kelvo::campaign {

namespace {

Json read_scenario_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

// Only "name" and a non-empty "sensors" are required; other absent keys take the defaults given
// here. load_scenarios calls this after merging a variant, so the checks see the merged result and
// not the file alone.
Scenario scenario_of(const Json& data, const std::string& path) {
    Scenario s;
    s.name = data.at("name").get<std::string>();
    s.generation = data.value("generation", "");
    s.about = data.value("about", "");
    s.in_short = data.value("short", false);
    s.program = data.value("program", "");
    if (!s.program.empty() && s.program != "offline")
        throw std::runtime_error(path + ": unknown program " + s.program);
    // Three forms are accepted: absent leaves the cut off, true or false sets it, and an object
    // turns it on even when empty. With {} the count stays 0, so only "power-cut" actions cut. It
    // has to be read before the actions, whose check below looks at power_cut.on.
    const Json cut = data.value("power_cut", Json());
    if (cut.is_boolean()) s.power_cut.on = cut.get<bool>();
    if (cut.is_object()) {
        s.power_cut.on = true;
        s.power_cut.at = cut.value("at", 0L);
        s.power_cut.match = cut.value("match", "");
    }
    s.sensors = data.value("sensors", Json::object());
    s.server = data.value("server", Json::object());
    s.world = data.value("world", Json::object());
    // build_world merges this patch over the whole world last, so a "sensors" key left in it would
    // replace the list just built, and "server" would override the scenario's own server patch.
    s.world.erase("sensors");
    s.world.erase("server");
    s.expect_violation = data.value("expect_violation", "");
    s.bound = data.value("bound", 90.0);
    s.replug_bound = data.value("replug_bound", 90.0);
    for (const auto& item : data.value("actions", Json::array())) {
        Action a;
        a.when = item.value("when", Json("start"));
        a.method = item.value("method", "POST");
        // "post" is a short form of "path": with the default method, {"post": "/x"} becomes POST
        // /x. When both are given, "path" wins.
        a.path = item.value("path", item.value("post", ""));
        a.body = item.value("body", Json::object());
        a.app = item.value("app", "");
        a.delay = item.value("delay", 0.0);
        if (a.app == "power-cut" && !s.power_cut.on)
            throw std::runtime_error(path + ": a power-cut action needs \"power_cut\"");
        if (a.path.empty() && a.app.empty())
            throw std::runtime_error(path + ": an action needs a path or app");
        s.actions.push_back(std::move(a));
    }
    if (s.sensors.empty()) throw std::runtime_error(path + ": no sensors");
    return s;
}

}  // namespace

Scenario load_scenario(const std::string& path) {
    return scenario_of(read_scenario_file(path), path);
}

std::vector<Scenario> load_scenarios(const std::string& path) {
    Json data = read_scenario_file(path);
    const Json variants = data.value("variants", Json::array());
    data.erase("variants");
    if (variants.empty()) return {scenario_of(data, path)};
    std::vector<Scenario> out;
    for (const auto& variant : variants) {
        // Each variant starts from a fresh copy of the file's data, so nothing leaks from one
        // variant into the next. A merge patch replaces arrays whole: a variant with "actions"
        // drops the file's list and does not add to it, and a null removes a key.
        Json one = data;
        Json patch = variant;
        // Without a label the variant's position counts from 1, so the second variant of "a" is
        // named "a@2".
        const std::string label = patch.value("label", std::to_string(out.size() + 1));
        patch.erase("label");
        one.merge_patch(patch);
        // The name is set after the merge and from the file's data, so a "name" inside a variant
        // has no effect.
        one["name"] = data.at("name").get<std::string>() + "@" + label;
        out.push_back(scenario_of(one, path));
    }
    return out;
}

namespace {

// Small memories keep every road short; the firmware the server wants is the one installed,
// so no update runs unless a scenario asks for one.
void make_small(Json& sensor) {
    const Json gen = sensor.value("generation", Json(0));
    if (gen == Json(2)) {
        // The generated memory replaces whatever the default sensor held. The extra braces around
        // the session make "sessions" a list with one object; without them it would become a plain
        // object.
        sensor["memory"] = {{"generate",
                             {{"sessions",
                               {{{"start", {{"days_ago", 1}, {"at_hour", 17}}},
                                 {"seconds", 240},
                                 {"kinds", {{"16", 1}, {"32", 0.5}, {"64", 0.1}}}}}},
                              {"seed", 21}}}};
        // The server's wanted version is copied from the sensor's own, with 0 on both sides of the
        // comparison when the sensor has none. This happens before the scenario's patch, so a
        // scenario that changes just one side makes the two differ.
        sensor["server"]["appsha"] = sensor.value("appsha", 0);
        sensor["server"]["fw2appsha"] = sensor.value("fw2appsha", 0);
        // WiFi access points only where a scenario gives them (a secret to look for).
        sensor.erase("wifiaps");
        sensor["server"].erase("wifiaps");
    } else if (gen == Json(1)) {
        sensor["memory"] = {{"generate",
                             {{"sessions",
                               {{{"start", {{"days_ago", 1}, {"at_hour", 15}}},
                                 {"seconds", 400},
                                 {"kinds", {{"16", 1}}}}}},
                              {"seed", 11}}}};
        sensor["server"]["appsha"] = sensor.value("appsha", 0);
    } else if (gen == Json(3)) {
        sensor["memory"] = {{"generate",
                             {{"bytes", 65536},
                              {"sessions",
                               {{{"start", {{"days_ago", 1}, {"at_hour", 17}}},
                                 {"seconds", 600},
                                 {"kinds", {{"20", 1}, {"32", 2}}}}}},
                              {"seed", 31}}}};
        sensor["server"]["fwid"] = sensor.value("fwid", 0);
    } else {
        // Other generations, or a sensor without one, keep their default memory; only the firmware
        // is aligned.
        sensor["server"]["fwid"] = sensor.value("fwid", 0);
    }
}

}  // namespace

Json build_world(const Scenario& scenario, const Json& default_world) {
    Json world = default_world;
    std::map<std::string, Json> base;
    // Taken by value because make_small changes the sensor, while default_world has to stay as it
    // was for the next scenario.
    for (auto sensor : default_world.at("sensors")) {
        make_small(sensor);
        base[sensor.at("id").get<std::string>()] = sensor;
    }
    Json sensors = Json::array();
    for (const auto& [id, patch] : scenario.sensors.items()) {
        // For {"kelvo9": {"like": "kelvo2"}} the base is kelvo2; without "like" the id itself has
        // to exist in the default world. "like" is erased below so that it does not end up in the
        // world as a sensor field.
        const std::string like = patch.value("like", id);
        if (!base.count(like)) throw std::runtime_error("no sensor " + like + " to start from");
        Json sensor = base[like];
        Json changes = patch;
        changes.erase("like");
        sensor.merge_patch(changes);
        // Set after the merge, so a copied sensor loses the id of its base and the scenario's key
        // decides.
        sensor["id"] = id;
        sensors.push_back(sensor);
    }
    // The list is replaced, not merged: default sensors that the scenario does not name are gone
    // from the world.
    world["sensors"] = sensors;
    world["server"].merge_patch(scenario.server);
    world.merge_patch(scenario.world);
    return world;
}

namespace {

// Walks depth first and carries the nearest object key along, also through arrays, so the strings
// of a list under "password" count as passwords. The path grows with a leading slash, which is cut
// off when an entry is stored. Strings shorter than six characters are not collected.
void collect(const Json& value, const std::string& where, const std::string& key,
             std::vector<std::pair<std::string, std::string>>& out) {
    if (value.is_object()) {
        for (const auto& [k, v] : value.items()) collect(v, where + "/" + k, k, out);
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i)
            collect(value[i], where + "/" + std::to_string(i), key, out);
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        const bool secret = key == "password" || key == "secretkey" || key == "sessiontoken";
        if (secret && text.size() >= 6) out.emplace_back(where.substr(1), text);
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> world_secrets(const Json& world) {
    // Sensors by id rather than by place in the list.
    Json named = world;
    named["sensors"] = Json::object();
    for (const auto& sensor : world.value("sensors", Json::array()))
        named["sensors"][sensor.value("id", "?")] = sensor;
    std::vector<std::pair<std::string, std::string>> found, out;
    collect(named, "", "", found);
    for (const auto& item : found) {
        // The same secret may sit in several places; it is listed once, under the first path
        // found.
        const bool seen = std::any_of(out.begin(), out.end(),
                                      [&](const auto& o) { return o.second == item.second; });
        if (!seen) out.push_back(item);
    }
    return out;
}

}  // namespace kelvo::campaign
