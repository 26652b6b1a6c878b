#pragma once
// One world and the real program against it: kelvo-sim started with a generated world, the
// program started headless as a watched child process, the sensors' memories and erase
// moments read from the simulator, and the campaign's evidence gathered for its judge.
#include <memory>
#include <string>
#include <vector>

#include "app_process.h"
#include "judge.h"
#include "kelvo_sim_fixture.h"

namespace kelvo::fleet {

// Seconds since the epoch, the clock of the simulator's journal and heard log.
double wall_now();

// A stretch of one sensor's data: what it held from `since_seq` of its heard log on, until
// an erase or the end.
struct Batch {
    std::string id;
    std::string generation;
    Json memory;
    long since_seq = 0;                // heard log cursor when the memory was put there
    Json erase_lines = Json::array();  // erase commands heard after since_seq
    bool replaced = false;             // erased, then filled again
};

class FleetRun {
  public:
    FleetRun(const Json& world, bool pace, const std::string& kelvosync,
             std::string platform = "offscreen");
    ~FleetRun();

    testing::KelvoSim& sim() { return *sim_; }
    campaign::AppProcess& app() { return *app_; }
    const Json& world() const { return world_; }
    std::vector<std::string> ids() const;
    std::string generation_of(const std::string& id) const;

    void start_app();
    // When start_app last started the program (seconds since the epoch).
    double app_started() const { return app_started_; }

    bool plugged(const std::string& id);
    // Plug and unplug; a sensor already in (or out) is fine: the program may be cycling its
    // port (the chip leaves the bus and comes back) at that moment.
    void plug(const std::string& id);
    void unplug(const std::string& id);
    Json memory(const std::string& id) { return sim_->control_get("/sensors/" + id + "/memory"); }
    // The heard log of a sensor after entry `since`.
    Json heard(const std::string& id, long since = 0);
    // Unplugs the sensor and waits up to `bound` s for its row to go; false on a hang.
    bool unplug_and_see_row_go(const std::string& id, double bound);
    std::string port_of(const std::string& id);

    // Judges every batch with the campaign's judge: erased ⇒ an object holds exactly that
    // memory and its completion call was answered before the erase; not erased ⇒ still
    // intact (data left at the end is reported). Secrets are looked for everywhere.
    std::vector<std::string> judge(const std::vector<Batch>& batches,
                                   std::vector<std::string>& notes);

    void keep_lines();
    const std::vector<std::string>& all_lines() const { return all_lines_; }

  private:
    Json world_;
    std::string platform_;
    std::unique_ptr<testing::KelvoSim> sim_;
    std::unique_ptr<campaign::AppProcess> app_;
    std::string workdir_;
    std::string program_;
    double app_started_ = 0;
    std::vector<std::string> all_lines_;
};

}  // namespace kelvo::fleet
