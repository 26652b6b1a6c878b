// The first generation's states: one row each, as the sensor's road reads.
#include "devices/kelvo1/fsm_reader.h"
#include "engine/state_rows.h"

namespace kelvo::kelvo1 {

// Wires the works into a graph: the string a work returns is an edge name, and its row maps that
// name to the next state. The names must therefore agree with the returns in the other files. For
// example, _preupload returns "skipupload" to go straight to "go", or "uploaded" to reach
// "s3uploadcomplete" without sending the data again, and _s3upload returns "s3getcredentials" when
// it holds no credentials. From "status", the "checkupdatefirmware" edge passes over download,
// upload and erase alike.
void FsmReader::build_table() {
    // The status column tells two cases apart, no value and an empty text, and send_state_status
    // receives an optional, so the two are not interchangeable when a row is edited.
    const std::optional<std::string> none = std::nullopt;
    const std::optional<std::string> empty = std::string();
    // Binds a member function to this object, so a row needs only the function's name. Trailing
    // columns left out of a row keep their defaults. Final::next lets the road go on once the
    // tries are used up: "updatesettings" has a single try, so an error thrown there still leads
    // to "periodchk", and a failed firmware check doesn't keep the sensor from its settings. The
    // rows for upload and erase don't ask for this, since going on after a failure there would
    // pass over a step the data depends on.
    const auto w = [this](Edge (FsmReader::*work)()) { return bind_work(this, work); };
    // clang-format off
    install_rows(*this, {
    //  state                  work                                edges                                                       status                  quiet  tries   pause  after the last try  unplug
        {"serial",             w(&FsmReader::_serial),             {{"next", "ver"}, {"unplugged", "unplugged"}, {"exit", "exit"}}, empty,                  false, 999,    1},
        {"ver",                w(&FsmReader::_ver),                {{"next", "serverstatus"}},                                 "Connecting to Sensor", false, 999999, 1},
        {"serverstatus",       w(&FsmReader::_serverstatus),       {{"next", "checkuser"}},                                    "Checking Server",      false, 999999, 5},
        {"checkuser",          w(&FsmReader::_checkuser),          {{"next", "status"}},                                       "Connecting to Server", false, 999999, 5},
        {"status",             w(&FsmReader::_status),             {{"next", "syncreset"}, {"checkupdatefirmware", "checkupdatefirmware"}}, "Get Status",           false, 999,    1},
        {"syncreset",          w(&FsmReader::_syncreset),          {{"next", "sync"}},                                         empty,                  false, 999,    1},
        {"sync",               w(&FsmReader::_sync),               {{"next", "preupload"}, {"unplugged", "unplugged"}},        empty,                  false, 10,     1},
        {"preupload",          w(&FsmReader::_preupload),          {{"next", "s3getcredentials"}, {"skipupload", "go"},
                                                                    {"uploaded", "s3uploadcomplete"}},                         "Preparing",            false, 3,      1},
        {"s3getcredentials",   w(&FsmReader::_s3getcredentials),   {{"next", "s3upload"}},                                     "Getting Credentials",  false, 999,    1},
        {"s3upload",           w(&FsmReader::_s3upload),           {{"next", "s3uploadcomplete"}, {"s3getcredentials", "s3getcredentials"}}, "Uploading",            false, 1,      1},
        {"s3uploadcomplete",   w(&FsmReader::_s3uploadcomplete),   {{"next", "go"}},                                           "Finalizing",           false, 10,     1},
        {"go",                 w(&FsmReader::_go),                 {{"next", "checkupdatefirmware"}},                          none,                   false, 10,     1},
        {"checkupdatefirmware",w(&FsmReader::_checkupdatefirmware),{{"next", "updatesettings"}, {"reboot", "reboot"}},       "Checking Firmware",    false, 3,      1,     Final::next},
        {"reboot",             w(&FsmReader::_reboot),             {{"next", "updatesettings"}, {"ver", "ver"}},             none,                   false, 3,      1,     Final::next},
        {"updatesettings",     w(&FsmReader::_updatesettings),     {{"next", "periodchk"}},                                    "Updating Settings",    false, 1,      1,     Final::next},
        {"periodchk",          w(&FsmReader::_periodchk),          {{"next", "periodchk"}},                                    empty,                  true,  3,      1,     Final::runloop,     true},
        {"done",               w(&FsmReader::_done),               {{"next", "exit"}},                                         "Ready.",               false, 3,      1,     Final::next},
        {"unplugged",          w(&FsmReader::_unplugged),          {{"next", "exit"}},                                         "Device Unplugged.",    false, 3,      1},
    });
    // clang-format on
}

}  // namespace kelvo::kelvo1
