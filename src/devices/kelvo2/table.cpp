// The second generation's states: one row each, as the sensor's road reads.
#include "devices/kelvo2/fsm_reader.h"
#include "engine/state_rows.h"

namespace kelvo::kelvo2 {

// Each row ties a state name to the method that does its work and to the edges that method may
// return. An edge is a label and not a state: _preupload returns "skipupload", and its row turns
// that into the state "checkupdatefirmware". So a new return value in a work method needs an entry
// in its row here, and a renamed state must be renamed in each row that leads to it. The target
// "exit" is the one name without a row. _serverstatus serves two rows, serverstatus1 and
// serverstatus2, which differ in where "next" leads, so that method must not assume which of them
// is running.
void FsmReader::build_table() {
    // The status column is optional, and this is a row with no status value at all, as for
    // inventory1 or reset. It is not interchangeable with the value below: an optional without a
    // value and an optional that holds an empty string compare as different.
    const std::optional<std::string> none = std::nullopt;
    // This one does hold a value, a string of no characters. The rows serial, syncreset, sync and
    // periodchk use it, and _periodchk then sets its own text while it runs, from the charge, the
    // fate of the data and the firmware notes.
    const std::optional<std::string> empty = std::string();
    // Turns a pointer to a member function into work bound to this one reader. The parameter type
    // admits only methods that take no arguments and return an Edge, so a method with another
    // signature, such as update_wifi_firmware, cannot be put in a row directly. The table belongs
    // to this object, because its work runs on this object's members.
    const auto w = [this](Edge (FsmReader::*work)()) { return bind_work(this, work); };
    // clang-format off
    install_rows(*this, {
    //  state                      work                               edges                                                          status                  quiet  tries   pause  after the last try  unplug
        {"serial",                 w(&FsmReader::_serial),            {{"next", "inventory1"}, {"unplugged", "unplugged"}},          empty,                  false, 999,    1,     Final::runloop},
        {"inventory1",             w(&FsmReader::_inventory1),        {{"next", "ver"}},                                             none,                   false, 3,      2,     Final::reset,       true},
        {"ver",                    w(&FsmReader::_ver),               {{"next", "serverstatus1"}},                                   "Connecting to Sensor", false, 1,      1,     Final::reset,       true},
        {"serverstatus1",          w(&FsmReader::_serverstatus),      {{"next", "inventory2"}},                                      "Checking Server",      false, 999999, 60,    Final::runloop,     true},
        {"inventory2",             w(&FsmReader::_inventory2),        {{"next", "checkuser"}, {"stall", "stall"}},                    none,                   false, 3,      5,     Final::runloop,     true},
        {"checkuser",              w(&FsmReader::_checkuser),         {{"next", "inventory3"}, {"checkupdatefirmware", "checkupdatefirmware"}}, "Connecting to Server", false, 999999, 10,    Final::runloop,     true},
        {"inventory3",             w(&FsmReader::_inventory3),        {{"next", "status"}},                                          none,                   false, 999999, 5,     Final::runloop,     true},
        {"status",                 w(&FsmReader::_status),            {{"next", "syncreset"}, {"checkupdatefirmware", "checkupdatefirmware"},
                                                                       {"unplugged", "unplugged"}},                                  "Get Status",           false, 3,      1,     Final::runloop},
        {"syncreset",              w(&FsmReader::_syncreset),         {{"next", "sync"}},                                            empty,                  false, 999,    1,     Final::runloop,     true},
        {"sync",                   w(&FsmReader::_sync),              {{"next", "serverstatus2"}},                                   empty,                  false, 5,      1,     Final::runloop,     true},
        {"serverstatus2",          w(&FsmReader::_serverstatus),      {{"next", "preupload"}},                                       none,                   false, 999999, 60,    Final::runloop,     true},
        {"savetodisk",             w(&FsmReader::_savetodisk),        {{"next", "reset"}},                                           "Saving",               false, 10,     5,     Final::runloop,     true},
        {"preupload",              w(&FsmReader::_preupload),         {{"next", "s3getcredentials"}, {"skipupload", "checkupdatefirmware"},
                                                                       {"uploaded", "s3uploadcomplete"}, {"savetodisk", "savetodisk"}}, "Preparing",            false, 10,     5,     Final::runloop,     true},
        {"s3getcredentials",       w(&FsmReader::_s3getcredentials),  {{"next", "s3upload"}},                                        "Getting Credentials",  false, 999,    1,     Final::runloop},
        {"s3upload",               w(&FsmReader::_s3upload),          {{"next", "s3uploadcomplete"}, {"s3getcredentials", "s3getcredentials"}}, "Uploading",            false, 1,      1,     Final::runloop},
        {"s3uploadcomplete",       w(&FsmReader::_s3uploadcomplete),  {{"next", "checkupdatefirmware"}},                             "Finalizing",           false, 10,     1,     Final::runloop,     true},
        {"checkupdatefirmware",    w(&FsmReader::_checkupdatefirmware), {{"next", "checkupdatewififirmware"}, {"unplugged", "unplugged"}}, "Checking Firmware",    false, 3,      1,     Final::next},
        {"checkupdatewififirmware",w(&FsmReader::_checkupdatewififirmware), {{"next", "reset"}, {"reboot", "reboot"}, {"unplugged", "unplugged"}}, "Checking Firmware",    false, 3,      1,     Final::next},
        {"reset",                  w(&FsmReader::_reset),             {{"next", "reboot"}},                                          none,                   false, 3,      1,     Final::next},
        {"reboot",                 w(&FsmReader::_reboot),            {{"next", "go"}, {"ver", "ver"}},                              none,                   false, 3,      1,     Final::next},
        {"go",                     w(&FsmReader::_go),                {{"next", "updatesettings"}, {"ver", "ver"}},                  "Starting",             false, 5,      1,     Final::runloop,     true},
        {"updatesettings",         w(&FsmReader::_updatesettings),    {{"next", "commitsettings"}},                                  "Updating Settings",    false, 5,      1,     Final::runloop},
        {"commitsettings",         w(&FsmReader::_commitsettings),    {{"next", "periodchk"}},                                       "Committing Settings",  false, 5,      1,     Final::runloop},
        {"periodchk",              w(&FsmReader::_periodchk),         {{"next", "periodchk"}},                                       empty,                  true,  5,      1,     Final::runloop,     true},
        {"done",                   w(&FsmReader::_done),              {{"next", "exit"}},                                            "Ready.",               false, 3,      1,     Final::next},
        {"stall",                  w(&FsmReader::_stall),             {{"next", "stall"}},                                           none,                   false, 3,      1,     Final::next},
        {"unplugged",              w(&FsmReader::_unplugged),         {{"next", "exit"}},                                            "Device Unplugged.",    false, 3,      1,     Final::runloop},
    });
    // clang-format on
    statusretry_ =
        fsmretrywrap(FsmRetry{.retries = 3, .delay = 1}, [this] { return status_work(false); });
    // A second, separate retry around the same method that the updatesettings row runs, for
    // callers that want the settings written without a change of state. The row has its own tries
    // and pause, so changing the numbers here does not change the state, and the reverse holds
    // too. The status wrapper above works alike: _periodchk calls it on each pass, and it runs
    // status_work with false instead of the status state's own method. Both lambdas capture this,
    // so the wrappers must not be used after the reader is gone.
    updatesettingsretry_ =
        fsmretrywrap(FsmRetry{.retries = 5, .delay = 1}, [this] { return _updatesettings(); });
}

}  // namespace kelvo::kelvo2
