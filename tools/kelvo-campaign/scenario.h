#pragma once
// A campaign scenario: a small world (sensors taken from the simulator's default world and
// changed a little), faults with the moment each is applied, and how long to wait.
//
//   {"name": "k2-unplug-after-go", "generation": "2", "short": true,
//    "about": "the link drops right after the sensor answered go",
//    "sensors": {"kelvo2": {}},
//    "server": {},
//    "actions": [{"when": {"row": "Uploading", "sensor": "kelvo2"},
//                 "post": "/sensors/kelvo2/faults", "body": {"kind": "unplug", "after": "go"}}],
//    "bound": 60}
#include <string>
#include <vector>

#include "core/json.h"

namespace kelvo::campaign {

struct Action {
    // When: "start" (before the program starts), {"after": s}, {"row": regex, "sensor": id},
    // {"heard": prefix, "sensor": id}, {"journal": path part, "service": "server"|"s3"}.
    Json when;
    std::string method = "POST";  // a control API request...
    std::string path;
    Json body = Json::object();
    std::string app;   // ...or "restart": SIGKILL the program and start it again
    double delay = 0;  // seconds between the moment and the action
};

// A power cut: the program's working folder loses what was not synced when the program dies.
struct PowerCut {
    bool on = false;
    // The program kills itself before its at-th sync, rename or unlink in the folder, counted
    // from the first whose path contains match; 0: only the "power-cut" actions cut.
    long at = 0;
    std::string match;
};

struct Scenario {
    std::string name;
    std::string generation;
    std::string about;
    bool in_short = false;
    std::string program;  // "offline": the build that saves downloads to files, with no network
    Json sensors = Json::object();  // id -> merge patch (with "like": base id for a new one)
    Json server = Json::object();   // merge patch for the server
    Json world = Json::object();    // merge patch for the rest of the world ("usb")
    std::vector<Action> actions;
    // A check of the campaign: the scenario plants a violation whose reason contains this
    // text; it passes when the judge finds it (and nothing else).
    std::string expect_violation;
    double bound = 90;         // seconds for the first round to settle
    double replug_bound = 90;  // seconds for the plug-in after it
    PowerCut power_cut;
};

Scenario load_scenario(const std::string& path);
// The scenario of a file, or one scenario per entry of its "variants": each a merge patch on
// the file's scenario, named after it with "@" and the variant's "label".
std::vector<Scenario> load_scenarios(const std::string& path);

// The scenario's world: the default world reduced to the scenario's sensors, with small
// memories and the firmware the server wants already installed, then the scenario's changes.
Json build_world(const Scenario& scenario, const Json& default_world);

// Every secret the world holds (S3 secret key and token, passwords) with where it sits in
// the world ("sensors/kelvo2/server/wifiaps/0/password"), for the leak check.
std::vector<std::pair<std::string, std::string>> world_secrets(const Json& world);

}  // namespace kelvo::campaign
