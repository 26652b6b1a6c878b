// The first generation's states: one row each, as the sensor's road reads.
#include "devices/kelvo1/fsm_reader.h"

#include "cloud/s3_transfer.h"
#include "core/global_pickle.h"
#include "core/thread.h"
#include "engine/state_rows.h"

namespace kelvo::kelvo1 {

void FsmReader::build_table() {
    // clang-format off
    SyncStateRows(*this)
        .row({.name = "serial", .work = bind_work(this, &FsmReader::_serial), .edges = {{"next", "ver"}}, .description = "", .retries = 999, .delay = 1})
        .row({.name = "ver", .work = bind_work(this, &FsmReader::_ver), .edges = {{"next", "serverstatus"}}, .description = "Connecting to Sensor", .retries = 999999, .delay = 1})
        .row({.name = "serverstatus", .work = bind_work(this, &FsmReader::_serverstatus), .edges = {{"next", "checkuser"}}, .description = "Checking Server", .retries = 999999, .delay = 5})
        .row({.name = "checkuser", .work = bind_work(this, &FsmReader::_checkuser), .edges = {{"next", "status"}}, .description = "Connecting to Server", .retries = 999999, .delay = 5})
        .row({.name = "status", .work = bind_work(this, &FsmReader::_status), .edges = {{"next", "syncreset"}}, .description = "Get Status", .retries = 999, .delay = 1})
        .row({.name = "syncreset", .work = bind_work(this, &FsmReader::_syncreset), .edges = {{"next", "sync"}}, .description = "", .retries = 999, .delay = 1})
        .row({.name = "sync", .work = bind_work(this, &FsmReader::_sync), .edges = {{"next", "preupload"}}, .description = "", .retries = 10, .delay = 1})
        .row({.name = "preupload", .work = bind_work(this, &FsmReader::_preupload), .edges = {{"next", "s3getcredentials"}, {"skipupload", "go"}, {"uploaded", "s3uploadcomplete"}}, .description = "Preparing", .retries = 3, .delay = 1})
        .row({.name = "s3getcredentials", .work = bind_work(this, &FsmReader::_s3getcredentials), .edges = {{"next", "s3upload"}}, .description = "Getting Credentials", .retries = 999, .delay = 1})
        .row({.name = "s3upload", .work = bind_work(this, &FsmReader::_s3upload), .edges = {{"next", "s3uploadcomplete"}}, .description = "Uploading", .retries = 1, .delay = 1})
        .row({.name = "s3uploadcomplete", .work = bind_work(this, &FsmReader::_s3uploadcomplete), .edges = {{"next", "go"}}, .description = "Finalizing", .retries = 10, .delay = 1})
        .row({.name = "go", .work = bind_work(this, &FsmReader::_go), .edges = {{"next", "checkupdatefirmware"}}, .retries = 10, .delay = 1})
        .row({.name = "checkupdatefirmware", .work = bind_work(this, &FsmReader::_checkupdatefirmware), .edges = {{"next", "updatesettings"}}, .description = "Checking Firmware", .retries = 3, .delay = 1, .failedge = "next"})
        .row({.name = "reboot", .work = bind_work(this, &FsmReader::_reboot), .edges = {{"next", "updatesettings"}}, .retries = 3, .delay = 1, .failedge = "next"})
        .row({.name = "updatesettings", .work = bind_work(this, &FsmReader::_updatesettings), .edges = {{"next", "periodchk"}}, .description = "Updating Settings", .retries = 1, .delay = 1, .failedge = "next"})
        .row({.name = "periodchk", .work = bind_work(this, &FsmReader::_periodchk), .edges = {{"next", "periodchk"}}, .description = "", .quiet = true, .retries = 3, .delay = 1})
        .row({.name = "done", .work = bind_work(this, &FsmReader::_done), .edges = {{"next", "exit"}}, .description = "Ready.", .retries = 3, .delay = 1, .failedge = "next"})
        .row({.name = "unplugged", .work = bind_work(this, &FsmReader::_unplugged), .edges = {{"next", "exit"}}, .description = "Device Unplugged.", .retries = 3, .delay = 1})
        .terminal("exit")
        .install();
    // clang-format on
}

}  // namespace kelvo::kelvo1
