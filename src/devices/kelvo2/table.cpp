// The second generation's states: one row each, as the sensor's road reads.
#include "devices/kelvo2/fsm_reader.h"

#include "cloud/stats_server.h"
#include "core/thread.h"
#include "engine/permit.h"

namespace kelvo::kelvo2 {

namespace {

// What happens when a state's retries are used up.
enum class Final {
    runloop,  // the run loop logs the failure and runs the state again
    reset,    // reset the sensor (5 s settle), then as runloop
    next,     // the failure is swallowed and the state returns "next"
};

struct Row {
    const char* state;
    Edge (FsmReader::*work)();
    std::vector<std::pair<std::string, std::string>> edges;
    std::optional<std::string> status;  // none: a description without value
    bool quiet;
    int tries;
    double pause;
    Final final;
};

const std::optional<std::string> none = std::nullopt;
const std::optional<std::string> empty = std::string();

// The state table, as the sensor's road reads.
// clang-format off
const std::vector<Row>& state_table() {
    static const std::vector<Row> rows = {
    //  state                      work                                 edges besides state names                                   status                       quiet  tries   pause  final failure
        {"serial",                 &FsmReader::_serial,                 {{"next", "inventory1"}},                                    empty,                       false, 999,    1,     Final::runloop},
        {"inventory1",             &FsmReader::_inventory1,             {{"next", "ver"}},                                           none,                        false, 3,      2,     Final::reset},
        {"ver",                    &FsmReader::_ver,                    {{"next", "serverstatus1"}},                                 "Connecting to Sensor",      false, 1,      1,     Final::reset},
        {"serverstatus1",          &FsmReader::_serverstatus,           {{"next", "inventory2"}},                                    "Checking Server",           false, 999999, 60,    Final::runloop},
        {"inventory2",             &FsmReader::_inventory2,             {{"next", "checkuser"}},                                     none,                        false, 3,      5,     Final::runloop},
        {"checkuser",              &FsmReader::_checkuser,              {{"next", "inventory3"}},                                    "Connecting to Server",      false, 999999, 10,    Final::runloop},
        {"inventory3",             &FsmReader::_inventory3,             {{"next", "status"}},                                        none,                        false, 999999, 5,     Final::runloop},
        {"status",                 &FsmReader::_status,                 {{"next", "syncreset"}},                                     "Get Status",                false, 3,      1,     Final::runloop},
        {"syncreset",              &FsmReader::_syncreset,              {{"next", "sync"}},                                          empty,                       false, 999,    1,     Final::runloop},
        {"sync",                   &FsmReader::_sync,                   {{"next", "serverstatus2"}},                                 empty,                       false, 5,      1,     Final::runloop},
        {"serverstatus2",          &FsmReader::_serverstatus,           {{"next", "preupload"}},                                     none,                        false, 999999, 60,    Final::runloop},
        {"savetodisk",             &FsmReader::_savetodisk,             {{"next", "reset"}},                                         "Saving",                    false, 10,     5,     Final::runloop},
        {"preupload",              &FsmReader::_preupload,              {{"next", "s3getcredentials"}, {"skipupload", "checkupdatefirmware"}, {"uploaded", "s3uploadcomplete"}}, "Preparing",  false, 10,     5,     Final::runloop},
        {"s3getcredentials",       &FsmReader::_s3getcredentials,       {{"next", "s3upload"}},                                      "Getting Credentials",       false, 999,    1,     Final::runloop},
        {"s3upload",               &FsmReader::_s3upload,               {{"next", "s3uploadcomplete"}},                              "Uploading",                 false, 1,      1,     Final::runloop},
        {"s3uploadcomplete",       &FsmReader::_s3uploadcomplete,       {{"next", "checkupdatefirmware"}},                           "Finalizing",                false, 10,     1,     Final::runloop},
        {"checkupdatefirmware",    &FsmReader::_checkupdatefirmware,    {{"next", "checkupdatewififirmware"}},                       "Checking Firmware",         false, 3,      1,     Final::next},
        {"checkupdatewififirmware",&FsmReader::_checkupdatewififirmware,{{"next", "reset"}},                                         "Checking Firmware",         false, 3,      1,     Final::next},
        {"reset",                  &FsmReader::_reset,                  {{"next", "reboot"}},                                        none,                        false, 3,      1,     Final::next},
        {"reboot",                 &FsmReader::_reboot,                 {{"next", "go"}},                                            none,                        false, 3,      1,     Final::next},
        {"go",                     &FsmReader::_go,                     {{"next", "updatesettings"}},                                "Starting",                  false, 5,      1,     Final::runloop},
        {"updatesettings",         &FsmReader::_updatesettings,         {{"next", "commitsettings"}},                                "Updating Settings",         false, 5,      1,     Final::runloop},
        {"commitsettings",         &FsmReader::_commitsettings,         {{"next", "periodchk"}},                                     "Committing Settings",       false, 5,      1,     Final::runloop},
        {"periodchk",              &FsmReader::_periodchk,              {{"next", "periodchk"}},                                     empty,                       true,  5,      1,     Final::runloop},
        {"done",                   &FsmReader::_done,                   {{"next", "exit"}},                                          "Ready.",                    false, 3,      1,     Final::next},
        {"stall",                  &FsmReader::_stall,                  {{"next", "stall"}},                                         none,                        false, 3,      1,     Final::next},
        {"unplugged",              &FsmReader::_unplugged,              {{"next", "exit"}},                                          "Device Unplugged.",         false, 3,      1,     Final::runloop},
    };
    return rows;
}
// clang-format on

}  // namespace

void FsmReader::build_table() {
    for (const Row& r : state_table()) {
        SyncState state;
        state.name = r.state;
        state.func = fsmretrywrap(
            FsmRetry{.retries = r.tries,
                     .delay = r.pause,
                     .doreset = r.final == Final::reset,
                     .failedge = r.final == Final::next ? std::optional<std::string>("next")
                                                        : std::nullopt},
            [this, work = r.work] { return (this->*work)(); });
        for (const auto& [edge, target] : r.edges) state.nxtstateedges[edge] = target;
        state.description = r.status;
        state.quiet = r.quiet;
        fsm.add(std::move(state));
    }
    fsm.add_terminal("exit");
    fsm.complete_edges();
    fsmstart = "serial";
    statusretry_ =
        fsmretrywrap(FsmRetry{.retries = 3, .delay = 1}, [this] { return status_work(false); });
    updatesettingsretry_ =
        fsmretrywrap(FsmRetry{.retries = 5, .delay = 1}, [this] { return _updatesettings(); });
}

}  // namespace kelvo::kelvo2
