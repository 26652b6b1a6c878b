#include "runner.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "app_process.h"
#include "judge.h"
#include "kelvo_sim_fixture.h"
#include "powercut_folder.h"
#include "service_evidence.h"

namespace kelvo::campaign {
namespace fs = std::filesystem;
using testing::KelvoSim;

namespace {

// Statuses a row rests in once a sensor is served (the watching states).
bool resting(const std::string& status) {
    return resting_status_text(status);
}

void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Whether the world's sensor reports charging (the simulator's default for every kind).
bool charging_in(const Json& world, const std::string& id) {
    for (const auto& sensor : world["sensors"]) {
        if (sensor.value("id", "") != id) continue;
        const Json status = sensor.value("status", Json::object());
        const Json charge =
            sensor.contains("batstat") ? sensor["batstat"] : status.value("pstat", Json("chrging"));
        return charge == "chrging";
    }
    return false;
}

std::string generation_of(const Json& sensor) {
    const Json g = sensor.value("generation", Json());
    return g.is_string() ? g.get<std::string>() : g.dump();
}

class Run {
  public:
    Run(const Scenario& scenario, const RunOptions& options)
        : scenario_(scenario), options_(options) {}

    Outcome go();

  private:
    std::string port_of(const std::string& id) {
        const Json sensors = sim_->control_get("/sensors")["sensors"];
        for (const auto& s : sensors)
            if (s.value("id", "") == id)
                return s.value("plugged", false) ? s.value("port", "") : std::string{};
        return {};
    }
    void start_app() {
        std::map<std::string, std::string> env = {{"KELVOSYNC_VIRTUAL_PORTS", sim_->registry()},
                                                  {"KELVOSYNC_SERVER_URL", sim_->server_url()},
                                                  {"KELVOSYNC_S3_ENDPOINT", sim_->s3_url()},
                                                  {"QT_QPA_PLATFORM", "offscreen"},
                                                  {"HOME", workdir_},
                                                  {"KELVOSYNC_SCREENSHOT", workdir_ + "/shot.png"},
                                                  // A jump its table does not list fails the run.
                                                  {"KELVOSYNC_STRICT_TABLES", "1"}};
        if (powercut_) {
            // The program's own cut only in its first run: a run after a cut runs to its end.
            const long at = app_ ? 0 : scenario_.power_cut.at;
            env.merge(
                powercut_->environment(options_.powercut_preload, at, scenario_.power_cut.match));
            self_cut_armed_ = at > 0;
        }
        if (app_) keep_lines();
        started_at_ =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
        app_ = std::make_unique<AppProcess>(program_, workdir_, env);
    }
    void keep_lines() {
        char at[32];
        for (const auto& line : app_->lines()) {
            all_lines_.push_back(line.text);
            // Seconds since the scenario began, for reading the kept log.
            std::snprintf(at, sizeof at, "%8.2f ", line.at + started_at_);
            timed_lines_.push_back(at + line.text);
        }
    }
    // The working folder back to what was durable; the program must have ended.
    void power_cut(const std::string& when) {
        const auto cut = powercut_->cut();
        outcome_.notes.push_back("power cut " + when + ": " + std::to_string(cut.undone) +
                                 " names undone, " + std::to_string(cut.names) + " left");
        if (options_.verbose)
            std::cerr << "  [" << scenario_.name << "] " << outcome_.notes.back() << "\n";
    }
    // The program cut its own power (the preload's count came): the folder is put back and
    // the program started again, as after the power comes back.
    void check_self_cut() {
        if (!self_cut_armed_ || app_->running()) return;
        self_cut_armed_ = false;
        if (app_->exit_status() != 128 + 9) return;  // ended otherwise: judged as such
        self_cut_done_ = true;
        power_cut("before op " + std::to_string(scenario_.power_cut.at) +
                  (scenario_.power_cut.match.empty() ? std::string()
                                                     : " from " + scenario_.power_cut.match));
        start_app();
    }
    bool due(const Action& action);
    void fire(const Action& action);
    // Every sensor in `ids` unplugged, or with its row resting.
    bool settled(const std::vector<std::string>& ids);
    // The ports of the rows the program shows now.
    std::vector<std::string> live_rows() const;
    void wait_settled(const std::vector<std::string>& ids, double bound, bool fire_actions);
    // Each sensor's row and memory at the moment its round settled.
    void note_settled_rows(const std::vector<std::string>& ids);
    bool unplug_and_see_row_go(const std::string& id, double bound);
    // A server or S3 fault of a fired action that no request met did not test anything.
    void check_service_faults_fired();

    const Scenario& scenario_;
    const RunOptions& options_;
    Json world_;
    std::unique_ptr<KelvoSim> sim_;
    std::unique_ptr<AppProcess> app_;
    std::string machine_;
    std::string workdir_;
    std::string program_;
    std::vector<std::string> all_lines_;
    std::vector<std::string> timed_lines_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    double started_at_ = 0;  // when the program's current run started, since began_
    std::vector<bool> fired_;
    std::vector<double> due_at_;  // when each action's moment came (its delay runs from there)
    std::unique_ptr<PowerCutFolder> powercut_;
    bool self_cut_armed_ = false;
    bool self_cut_done_ = false;
    std::map<std::string, size_t> cursor_;  // heard / journal cursors per trigger source
    Outcome outcome_;
    std::vector<SettledRow> settled_rows_;
};

void Run::note_settled_rows(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        const std::string port = port_of(id);
        if (port.empty() || !app_->has_row(port)) continue;
        settled_rows_.push_back(
            {id, app_->row_status(port), sim_->control_get("/sensors/" + id + "/memory")});
    }
}

bool Run::due(const Action& action) {
    const Json& when = action.when;
    if (when.is_string() && when.get<std::string>() == "start") return true;
    if (when.contains("after")) return app_->elapsed() >= when["after"].get<double>();
    if (when.contains("row")) {
        const std::string port = port_of(when.value("sensor", ""));
        return !port.empty() && std::regex_search(app_->row_status(port),
                                                  std::regex(when["row"].get<std::string>()));
    }
    if (when.contains("heard")) {
        const std::string id = when.value("sensor", "");
        const std::string prefix = when["heard"].get<std::string>();
        const Json heard = sim_->control_get("/sensors/" + id + "/heard")["heard"];
        for (const auto& h : heard)
            if (h.value("line", "").rfind(prefix, 0) == 0) return true;
        return false;
    }
    if (when.contains("journal")) {
        const std::string service = when.value("service", "server");
        const std::string part = when["journal"].get<std::string>();
        for (const auto& e : sim_->journal(service)) {
            const std::string where =
                e.value("path", "") + " " + e.value("operation", "") + " " + e.value("query", "");
            if (where.find(part) != std::string::npos) return true;
        }
        return false;
    }
    return false;
}

void Run::fire(const Action& action) {
    if (options_.verbose)
        std::cerr << "  [" << scenario_.name << " " << (app_ ? app_->elapsed() : 0.0) << "s] "
                  << (action.app.empty() ? action.method + " " + action.path : action.app) << "\n";
    if (action.app == "restart") {
        app_->kill_now();
        start_app();
        return;
    }
    if (action.app == "power-cut") {
        app_->kill_now();
        power_cut("at action");
        start_app();
        return;
    }
    if (action.app == "kill") {
        app_->kill_now();
        return;
    }
    const auto reply =
        sim_->request("control", action.method, action.path,
                      action.method == "DELETE" ? std::string{} : action.body.dump());
    if (reply.status < 200 || reply.status > 299)
        outcome_.notes.push_back("control " + action.path + " answered " +
                                 std::to_string(reply.status));
}

std::vector<std::string> Run::live_rows() const {
    std::vector<std::string> rows;
    for (const auto& line : app_->lines()) {
        const bool added = line.text.rfind("ROW+ ", 0) == 0;
        if (!added && line.text.rfind("ROW- ", 0) != 0) continue;
        const std::string port = line.text.substr(5);
        std::erase(rows, port);
        if (added) rows.push_back(port);
    }
    return rows;
}

bool Run::settled(const std::vector<std::string>& ids) {
    std::vector<std::string> ports;
    for (const auto& id : ids) ports.push_back(port_of(id));
    for (const auto& port : ports) {
        if (port.empty()) continue;
        if (app_->has_row(port)) {
            if (!resting(app_->row_status(port))) return false;
            continue;
        }
        // A sensor back under another port name may still be served on the row of the
        // port it had (its chip opened by serial): the rows of no current port stand for it.
        bool stand_in = false;
        for (const auto& row : live_rows()) {
            if (std::find(ports.begin(), ports.end(), row) != ports.end()) continue;
            if (!resting(app_->row_status(row))) return false;
            stand_in = true;
        }
        if (!stand_in) return false;
    }
    return true;
}

void Run::wait_settled(const std::vector<std::string>& ids, double bound, bool fire_actions) {
    const auto start = std::chrono::steady_clock::now();
    double calm_since = -1;
    for (;;) {
        const double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bool pending = false;
        bool delayed = false;
        check_self_cut();
        if (fire_actions) {
            for (size_t i = 0; i < scenario_.actions.size(); ++i) {
                if (fired_[i]) continue;
                const double since_began =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began_)
                        .count();
                if (due_at_[i] < 0 && due(scenario_.actions[i])) due_at_[i] = since_began;
                if (due_at_[i] >= 0 && since_began - due_at_[i] >= scenario_.actions[i].delay) {
                    fire(scenario_.actions[i]);
                    fired_[i] = true;
                } else {
                    pending = true;
                    delayed = delayed || due_at_[i] >= 0;
                }
            }
        }
        if (!pending && settled(ids)) {
            // Resting for two seconds in a row: a port that comes back (replug_after) or
            // a state that passes through a resting text does not end the round early.
            if (calm_since < 0) calm_since = now;
            if (now - calm_since >= 2.0) {
                note_settled_rows(ids);
                return;
            }
        } else {
            calm_since = -1;
        }
        if (now > bound) {
            // Which sensors kept it from settling, and where they stood.
            std::string unsettled;
            for (const auto& id : ids) {
                const std::string port = port_of(id);
                if (port.empty() || resting(app_->row_status(port))) continue;
                unsettled += (unsettled.empty() ? ": " : ", ") + id + " on " + port + " " +
                             (app_->has_row(port) ? "\"" + app_->row_status(port) + "\""
                                                  : std::string("without a row"));
            }
            outcome_.notes.push_back("not settled within " + std::to_string(int(bound)) + " s" +
                                     unsettled);
            return;
        }
        pause(delayed ? 0.02 : 0.25);
    }
}

void Run::check_service_faults_fired() {
    // Still waiting, with their remaining counts (a delayed request is journaled only once it
    // is answered, so the journal alone misses a fault whose answer is still on its way).
    const Json waiting_s3 = sim_->control_get("/s3/faults")["faults"];
    const Json waiting_server = sim_->control_get("/server/faults")["faults"];
    for (size_t i = 0; i < scenario_.actions.size(); ++i) {
        const Action& action = scenario_.actions[i];
        if (!fired_[i] || action.method != "POST") continue;
        const bool s3 = action.path == "/s3/faults";
        if (!s3 && action.path != "/server/faults") continue;
        // The request it aims at: an S3 operation (and key, part), a server path (and method).
        const Json& body = action.body;
        const char* aim_member = s3 ? "operation" : "path";
        const std::string aim = body.value(aim_member, "*");
        auto same_aim = [&](const Json& fault) {
            return fault.value(aim_member, "*") == aim &&
                   fault.value("key", "") == body.value("key", "") &&
                   fault.value("part", 0) == body.value("part", 0) &&
                   fault.value("method", "") == body.value("method", "");
        };
        bool met = false;
        for (const auto& e : sim_->journal(s3 ? "s3" : "server")) {
            if (!e.contains("fault")) continue;
            const std::string where = s3 ? e.value("operation", "") : e.value("path", "");
            if ((aim == "*" || aim == where) &&
                (!body.contains("key") || e.value("key", "") == body.value("key", ""))) {
                met = true;
                break;
            }
        }
        if (!met && body.contains("count")) {
            const long posted = body.value("count", -1L);
            met = true;
            for (const auto& fault : s3 ? waiting_s3 : waiting_server)
                if (same_aim(fault) && fault.value("count", -1L) == posted) met = false;
        }
        if (!met)
            outcome_.unfired.push_back("action " + std::to_string(i + 1) + ": no request met " +
                                       (s3 ? "the S3 fault " : "the server fault ") + body.dump());
    }
}

bool Run::unplug_and_see_row_go(const std::string& id, double bound) {
    const std::string port = port_of(id);
    if (port.empty()) return true;
    const bool had_row = app_->has_row(port);
    sim_->control_post("/sensors/" + id + "/unplug");
    if (!had_row) return true;
    const auto start = std::chrono::steady_clock::now();
    while (app_->has_row(port)) {
        if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(bound))
            return false;
        pause(0.1);
    }
    return true;
}

Outcome Run::go() {
    outcome_.name = scenario_.name;
    outcome_.generation = scenario_.generation;
    const auto began = std::chrono::steady_clock::now();

    world_ = build_world(scenario_, KelvoSim::default_world());
    sim_ = std::make_unique<KelvoSim>(KelvoSim::Options{.world = world_});
    // The program's share of the machine: its working folder and the folder above it, where a
    // packaged program saves its downloads.
    machine_ = sim_->dir() + "/machine";
    workdir_ = machine_ + "/work";
    fs::create_directories(workdir_);
    if (scenario_.power_cut.on)
        powercut_ = std::make_unique<PowerCutFolder>(machine_, sim_->dir() + "/powercut");
    // A path of its own (a hard link, else a copy): the single-instance lock is named after the
    // program's path.
    program_ = sim_->dir() + "/kelvosync";
    std::error_code linked;
    const std::string& build =
        scenario_.program == "offline" ? options_.kelvosync_offline : options_.kelvosync;
    fs::create_hard_link(build, program_, linked);
    if (linked) fs::copy_file(build, program_);

    std::vector<std::string> ids;
    std::map<std::string, std::string> generation;
    std::map<std::string, Json> initial;
    std::map<std::string, std::string> serial;
    for (const auto& sensor : world_["sensors"]) {
        const std::string id = sensor["id"];
        ids.push_back(id);
        generation[id] = generation_of(sensor);
        initial[id] = sim_->control_get("/sensors/" + id + "/memory");
        serial[id] = sensor.value("serial", "");
    }

    fired_.assign(scenario_.actions.size(), false);
    due_at_.assign(scenario_.actions.size(), -1.0);
    for (size_t i = 0; i < scenario_.actions.size(); ++i) {
        const Json& when = scenario_.actions[i].when;
        if (when.is_string() && when.get<std::string>() == "start" &&
            scenario_.actions[i].app.empty()) {
            fire(scenario_.actions[i]);
            fired_[i] = true;
        }
    }
    start_app();
    wait_settled(ids, scenario_.bound, true);
    check_self_cut();

    // Faults end; every sensor that still holds its data is plugged in once more and must
    // be uploaded and erased.
    check_service_faults_fired();
    sim_->request("control", "DELETE", "/server/faults");
    sim_->request("control", "DELETE", "/s3/faults");
    std::vector<std::string> again;
    for (const auto& id : ids) {
        // An aimed fault still waiting for its moment was never applied.
        for (const auto& f : sim_->inspect(id).value("aimed_faults", Json::array()))
            outcome_.unfired.push_back(id + ": aimed fault " + f.dump() + " never fired");
        sim_->request("control", "DELETE", "/sensors/" + id + "/faults");
        const Json memory = sim_->control_get("/sensors/" + id + "/memory");
        if (memory_empty(memory) || memory_empty(initial[id])) continue;
        if (!unplug_and_see_row_go(id, 15.0))
            outcome_.violations.push_back(id + ": row still there 15 s after the unplug (hang)");
        pause(1.0);
        sim_->request("control", "POST", "/sensors/" + id + "/plug", "{}");
        again.push_back(id);
    }
    if (!again.empty()) {
        outcome_.notes.push_back("replugged " + std::to_string(again.size()));
        if (!app_->running()) start_app();  // a scenario may have killed it for good
        pause(2.0);
        wait_settled(again, scenario_.replug_bound, false);
    }

    // Every worker must let go of its sensor: the row goes soon after the unplug, and with
    // every sensor gone no row stays (whatever port name it was shown under).
    for (const auto& id : ids) {
        if (!unplug_and_see_row_go(id, 15.0))
            outcome_.violations.push_back(id + ": row still there 15 s after the unplug (hang)");
    }
    const auto unplugged_at = std::chrono::steady_clock::now();
    while (!live_rows().empty() &&
           std::chrono::steady_clock::now() - unplugged_at < std::chrono::seconds(15))
        pause(0.1);
    for (const auto& row : live_rows())
        outcome_.violations.push_back("row of " + row +
                                      " still there 15 s after every sensor was unplugged (hang)");
    if (scenario_.power_cut.at > 0 && !self_cut_done_)
        outcome_.unfired.push_back("the power cut before op " +
                                   std::to_string(scenario_.power_cut.at) + " never came");
    for (size_t i = 0; i < scenario_.actions.size(); ++i) {
        if (!fired_[i])
            outcome_.unfired.push_back("action " + std::to_string(i + 1) + " never fired (when " +
                                       scenario_.actions[i].when.dump() + ")");
    }
    const auto [status, ended] = app_->stop(30.0);
    if (!ended)
        outcome_.violations.push_back("the program did not end within 30 s of SIGTERM");
    else if (status != 0)
        outcome_.violations.push_back("the program ended with status " + std::to_string(status));
    Evidence ev;
    ev.ended_on_sigterm = ended && status == 0;
    for (const auto& line : app_->lines()) ev.exit_lines.push_back(line.text);
    keep_lines();

    for (const auto& id : ids) {
        SensorEvidence s;
        s.id = id;
        s.generation = generation[id];
        s.initial_memory = initial[id];
        s.final_memory = sim_->control_get("/sensors/" + id + "/memory");
        s.heard = sim_->control_get("/sensors/" + id + "/heard")["heard"];
        s.charging = charging_in(world_, id);
        s.serial = serial[id];
        ev.sensors.push_back(std::move(s));
    }
    ev.settled_rows = settled_rows_;
    collect_service_evidence(*sim_, world_, machine_, ev, outcome_.notes, options_.verbose);
    if (powercut_) {
        // The power goes once more after the program ended: only what it made durable counts
        // as saved (the secret search above saw every file it wrote).
        power_cut("after the end");
    }
    ev.saved_files = saved_download_files(machine_);
    ev.app_lines = all_lines_;
    for (auto& v : judge(ev, outcome_.notes, {.exactly_once = options_.exactly_once}))
        outcome_.violations.push_back(std::move(v));
    if (!scenario_.expect_violation.empty()) {
        // A check of the campaign itself: the judge must find the planted violation.
        const auto found = std::find_if(
            outcome_.violations.begin(), outcome_.violations.end(),
            [&](const std::string& v) { return v.find(scenario_.expect_violation) != v.npos; });
        if (found == outcome_.violations.end()) {
            outcome_.violations.insert(
                outcome_.violations.begin(),
                "the planted violation \"" + scenario_.expect_violation + "\" was not found");
        } else {
            outcome_.notes.insert(outcome_.notes.begin(), "planted violation found: " + *found);
            outcome_.violations.erase(found);
        }
    }
    outcome_.passed = outcome_.violations.empty() && outcome_.unfired.empty();

    if (!options_.keep.empty()) {
        const fs::path dir = fs::path(options_.keep) / scenario_.name;
        fs::create_directories(dir);
        std::ofstream(dir / "kelvosync.log") << [&] {
            std::string all;
            for (const auto& l : timed_lines_) all += l + "\n";
            return all;
        }();
        std::ofstream(dir / "journal.json") << sim_->control_get("/journal").dump(1);
        std::ofstream(dir / "world.json") << world_.dump(1);
        Json sensors = Json::array();
        for (const auto& id : ids) sensors.push_back(sim_->inspect(id));
        std::ofstream(dir / "sensors.json") << sensors.dump(1);
    }
    app_.reset();
    sim_.reset();
    outcome_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return outcome_;
}

}  // namespace

Outcome run_scenario(const Scenario& scenario, const RunOptions& options) {
    try {
        return Run(scenario, options).go();
    } catch (const std::exception& e) {
        Outcome o;
        o.name = scenario.name;
        o.generation = scenario.generation;
        o.violations.push_back(std::string("campaign error: ") + e.what());
        return o;
    }
}

}  // namespace kelvo::campaign
