// The third generation's states: one row each, as the sensor's road reads.
#include "devices/kelvo3/fsm_reader.h"

#include "core/thread.h"
#include "core/utc_time.h"
#include "devices/shared/resting_status.h"
#include "engine/state_rows.h"
#include "serial/system_port.h"

namespace kelvo::kelvo3 {

// Lays out the walk from serial to doneloop. The only fork is at preupload: "next" fetches
// credentials and uploads, "uploaded" goes straight to the completion call, and "skipupload" goes
// to clear. doneloop leads back to itself. No row leads to hr_pair; hr_toggled asks for it by
// setting nxtstate_override, and it returns to done rather than doneloop, so that the data's fate
// and the heart-rate display are worked out afresh. serial and unplugged are bound directly, while
// the other rows with work go through plugged. exit has no work and leads to itself.
std::vector<AsyncStateRow> FsmReader::rows() {
    return {
        {.name = "serial",
         .work = [this] { return _serial(); },
         .edges = {{"next", "serverstatus1"}},
         .description = ""},
        {.name = "serverstatus1",
         .work = plugged(&FsmReader::_serverstatus1),
         .edges = {{"next", "ver"}},
         .description = "Connecting to server"},
        {.name = "ver",
         .work = plugged(&FsmReader::_ver),
         .edges = {{"next", "status"}},
         .description = "Checking version"},
        {.name = "status",
         .work = plugged(&FsmReader::_status),
         .edges = {{"next", "checkuser"}},
         .description = "Getting status"},
        {.name = "checkuser",
         .work = plugged(&FsmReader::_checkuser),
         .edges = {{"next", "dumpdata"}},
         .description = ""},
        {.name = "dumpdata",
         .work = plugged(&FsmReader::_dumpdata),
         .edges = {{"next", "preupload"}}},
        {.name = "preupload",
         .work = plugged(&FsmReader::_preupload),
         .edges = {{"next", "s3getcredentials"},
                   {"skipupload", "clear"},
                   {"uploaded", "s3uploadcomplete"}}},
        {.name = "s3getcredentials",
         .work = plugged(&FsmReader::_s3getcredentials),
         .edges = {{"next", "s3upload"}}},
        {.name = "s3upload",
         .work = plugged(&FsmReader::_s3upload),
         .edges = {{"next", "s3uploadcomplete"}}},
        {.name = "s3uploadcomplete",
         .work = plugged(&FsmReader::_s3uploadcomplete),
         .edges = {{"next", "clear"}}},
        {.name = "clear",
         .work = plugged(&FsmReader::_clear),
         .edges = {{"next", "checkupdatefirmware"}}},
        // The services: the sensor is served without them when they keep failing.
        {.name = "checkupdatefirmware",
         .work = plugged(&FsmReader::_checkupdatefirmware),
         .edges = {{"next", "mga"}},
         .repeats = kServiceRepeats,
         .failedge = "next"},
        {.name = "mga",
         .work = plugged(&FsmReader::_mga),
         .edges = {{"next", "time"}},
         .repeats = kServiceRepeats,
         .failedge = "next"},
        {.name = "time",
         .work = plugged(&FsmReader::_time),
         .edges = {{"next", "settings"}},
         .repeats = kServiceRepeats,
         .failedge = "next"},
        {.name = "settings",
         .work = plugged(&FsmReader::_settings),
         .edges = {{"next", "done"}},
         .repeats = kServiceRepeats,
         .failedge = "next"},
        {.name = "done",
         .work = plugged(&FsmReader::_done),
         .edges = {{"next", "doneloop"}},
         .quiet = true},
        {.name = "doneloop",
         .work = plugged(&FsmReader::_doneloop),
         .edges = {{"next", "doneloop"}},
         .quiet = true},
        {.name = "hr_pair",
         .work = plugged(&FsmReader::_hr_pair),
         .edges = {{"next", "done"}},
         .quiet = true},
        {.name = "unplugged",
         .work = [this] { return _unplugged(); },
         .edges = {{"next", "exit"}},
         .quiet = true},
        {.name = "exit", .edges = {{"next", "exit"}}},
    };
}

// Hands the rows to the engine's table. Their callbacks work on this object, and the lambdas among
// them hold its address, so it must neither move nor be destroyed while the table can still run
// them.
void FsmReader::build_table() {
    AsyncStateRows table(*this);
    // rows() returns a fresh vector that lives until the loop ends, so each row can be moved out
    // of it with its callback and edges.
    for (AsyncStateRow& state : rows()) table.row(std::move(state));
    // Comes last, once the table holds all the rows.
    table.install();
}

}  // namespace kelvo::kelvo3
