/*
 * Runs the program against a simulated world and collects what is needed to judge it. The
 * constructor brings up the simulator and prepares a work directory and a program path inside the
 * simulator's own directory; start_app must follow before the row check, keep_lines or judge,
 * which use the running process. The current state of a sensor comes from requests to the
 * simulator's control service, not from the stored world. The judging step combines those answers
 * with the output lines gathered over every start of the program.
 */
#include "fleet_run.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fleet_world.h"
#include "scenario.h"
#include "service_evidence.h"

namespace kelvo::fleet {
namespace fs = std::filesystem;

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

FleetRun::FleetRun(const Json& world, bool pace, const std::string& kelvosync, std::string platform)
    : world_(world), platform_(std::move(platform)) {
    sim_ = std::make_unique<testing::KelvoSim>(
        testing::KelvoSim::Options{.world = world_, .pace = pace, .ready_timeout = 60.0});
    workdir_ = sim_->dir() + "/work";
    fs::create_directories(workdir_);
    // A path of its own: the single-instance lock is named after the program's path.
    program_ = sim_->dir() + "/kelvosync";
    // A link avoids copying the program. It fails when the two places are on different file
    // systems, for instance, and the error code then lets the copy take over instead of an
    // exception.
    std::error_code linked;
    fs::create_hard_link(kelvosync, program_, linked);
    if (linked) fs::copy_file(kelvosync, program_);
}

// The program's handle goes first, while the simulator whose ports and servers it was given still
// exists.
FleetRun::~FleetRun() {
    app_.reset();
    sim_.reset();
}

std::vector<std::string> FleetRun::ids() const {
    std::vector<std::string> out;
    for (const auto& s : world_["sensors"]) out.push_back(s["id"].get<std::string>());
    return out;
}

std::string FleetRun::generation_of(const std::string& id) const {
    for (const auto& s : world_["sensors"]) {
        if (s["id"] != id) continue;
        const Json g = s.value("generation", Json());
        return g.is_string() ? g.get<std::string>() : g.dump();
    }
    return {};
}

void FleetRun::start_app() {
    const std::map<std::string, std::string> env = {{"KELVOSYNC_VIRTUAL_PORTS", sim_->registry()},
                                                    {"KELVOSYNC_SERVER_URL", sim_->server_url()},
                                                    {"KELVOSYNC_S3_ENDPOINT", sim_->s3_url()},
                                                    {"QT_QPA_PLATFORM", platform_},
                                                    {"HOME", workdir_}};
    // Replacing the process would lose its output, so its lines are saved first.
    if (app_) keep_lines();
    app_started_ = wall_now();
    app_ = std::make_unique<campaign::AppProcess>(program_, workdir_, env);
}

void FleetRun::keep_lines() {
    for (const auto& line : app_->lines()) all_lines_.push_back(line.text);
}

std::string FleetRun::port_of(const std::string& id) {
    const Json sensor = sim_->control_get("/sensors/" + id);
    return sensor.value("port", Json()).is_string() ? sensor["port"].get<std::string>()
                                                    : std::string{};
}

bool FleetRun::plugged(const std::string& id) {
    const Json sensors = sim_->control_get("/sensors");
    for (const auto& s : sensors["sensors"])
        if (s.value("id", "") == id) return s.value("plugged", false);
    return false;
}

void FleetRun::plug(const std::string& id) {
    const auto reply = sim_->request("control", "POST", "/sensors/" + id + "/plug", "{}");
    if (reply.status != 200 && reply.status != 409)
        throw std::runtime_error("plug " + id + ": " + std::to_string(reply.status));
}

void FleetRun::unplug(const std::string& id) {
    const auto reply = sim_->request("control", "POST", "/sensors/" + id + "/unplug", "{}");
    if (reply.status != 200 && reply.status != 409)
        throw std::runtime_error("unplug " + id + ": " + std::to_string(reply.status));
}

Json FleetRun::heard(const std::string& id, long since) {
    return sim_->control_get("/sensors/" + id + "/heard?since=" + std::to_string(since))["heard"];
}

bool FleetRun::unplug_and_see_row_go(const std::string& id, double bound) {
    // Asked for before the unplugging, because the row is looked up by port. Without a port there
    // is no row to wait for and the result is true at once.
    const std::string port = port_of(id);
    unplug(id);
    const auto start = std::chrono::steady_clock::now();
    while (!port.empty() && app_->has_row(port)) {
        if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(bound))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::vector<std::string> FleetRun::judge(const std::vector<Batch>& batches,
                                         std::vector<std::string>& notes) {
    campaign::Evidence ev;
    for (const auto& b : batches) {
        campaign::SensorEvidence s;
        // Two batches of one sensor need separate names: s3 filled at cursors 0 and 42 becomes
        // s3#0 and s3#42.
        s.id = b.id + "#" + std::to_string(b.since_seq);
        s.generation = b.generation;
        s.initial_memory = b.memory;
        // The memory of a replaced batch has been filled again with later data, so it counts as
        // empty here. For the same reason its erases come from erase_lines alone: the log after
        // since_seq could also show those of later batches.
        s.final_memory = b.replaced ? Json::object() : memory(b.id);
        s.heard = b.erase_lines;
        if (!b.replaced)
            for (const auto& h : heard(b.id, b.since_seq))
                if (h.value("line", "") == erase_word(b.generation)) s.heard.push_back(h);
        ev.sensors.push_back(std::move(s));
    }
    // Must come before the copy, or the current process's lines would be missing from the
    // evidence.
    keep_lines();
    ev.app_lines = all_lines_;
    campaign::collect_service_evidence(*sim_, world_, workdir_, ev, notes);
    notes.push_back(std::to_string(ev.objects.size()) + " objects in the bucket");
    return campaign::judge(ev, notes);
}

}  // namespace kelvo::fleet
