// Connection and identification: the port, "ver", the server and the owner, the status.
#include "devices/kelvo1/fsm_reader.h"

#include "core/build_config.h"
#include "core/global_pickle.h"
#include "core/redaction.h"
#include "core/wait.h"
#include "devices/kelvo1/replies.h"
#include "devices/shared/owner_check.h"
#include "devices/shared/sensor_readers.h"
#include "devices/shared/server_status.h"
#include "devices/shared/work_helpers.h"
#include "engine/device_list.h"
#include "engine/link_errors.h"
#include "engine/permit.h"
#include "engine/semaphores.h"
#include "engine/state_rows.h"

namespace kelvo::kelvo1 {

Edge FsmReader::_serial() {
    row.start_progressspinner();
    row.set_status("Connecting to Sensor");
    info("Connecting to Sensor1 " + serialport);
    for (bool refused = false;;) {
        Permit permit = take_permit(KelvoSyncerCommSemaphore());
        try {
            ser = std::make_unique<SerialFTD2xxKelvo1>(std::nullopt, std::nullopt, library_);
            ser->opencomm(serialport, kBaud);
            return "next";
        } catch (const std::exception& e) {
            if (ser) ser->close();
            permit.release();
            const std::optional<std::string> refusal = port_refusal_status(e);
            if (!refusal) {
                row.set_status("Could Not Connect");
                warn("Could Not Connect to:" + serialport + " (" + e.what() + ")");
                return "exit";
            }
            // Refused for lack of permission: ending the run would only start another at
            // once. The row says so and how to fix it; the chip is tried again after a pause,
            // while it stays plugged in.
            if (!refused) {
                warn("Could Not Connect to:" + serialport + " (" + e.what() + ")");
                row.set_status(*refusal);
                row.stop_progressspinner();
                refused = true;
            }
        }
        if (!devicelist().contains(portid)) return "unplugged";
        sleep_seconds(1.0);  // the state's pause
    }
}

Edge FsmReader::_ver() {
    if (fsmdic.contains("serial") && !downloaded_) {
        // Back from the firmware states of a sensor found in its bootloader: the road starts
        // again at identification, and the bootloader of before says nothing about the
        // download to come.
        guard = ClearanceGuard([this](const std::string& m) { info(m); },
                               [this](const std::string& m) { warn(m); });
    }
    wake();
    set_progress_update();
    const std::string reply = command("\nver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    set_progress_update();
    const auto ver = parse_ver_reply(reply);
    if (!ver) {
        row.set_status("Comm Err");
        fail("ver response '" + reply + "' in unexpected format");
    }
    fsmdic["serial"] = ver->serial;
    row.set_serial(ver->serial);
    fsmdic["bootloadver"] = ver->bootloadver;
    fsmdic["appsha"] = ver->appsha;
    fsmdic["firmwareupdate"] = false;
    fsmdic["inbootloader"] = ver->inbootloader;
    if (ver->inbootloader) guard.started_in_bootloader();
    if (GlobalPickle().getkey(kDeviceDicStore, ver->serial).is_null())
        GlobalPickle().setkey(kDeviceDicStore, ver->serial, Json::object());
    return "next";
}

Edge FsmReader::_serverstatus() {
    if (buildconfig().disablenetwork) {
        fsmdic["stamp"] = Json{{"clientstamp", UtcTime().utc()}, {"offset", 0}};
        return "next";
    }
    DeviceRowOf rowcalls(row);
    check_server_status(*this, rowcalls);
    return "next";
}

Edge FsmReader::_checkuser() {
    row.start_progressspinner();
    DeviceRowOf rowcalls(row);
    const std::string serial = fsmdic.value("serial", "");
    if (buildconfig().disablenetwork) {
        fsmdic["username"] = serial;
        fsmdic["userid"] = serial;
        fsmdic["timezone"] = "US/Eastern";
        return "next";
    }
    // Redacted: the record can hold access-point passwords, which this generation never sends.
    GlobalPickle().setkey(kDeviceDicStore, serial, redacted(fetch_owner(*this, rowcalls, serial)));
    if (owner_unassigned(fsmdic)) {
        row.set_status("Please Assign Sensor");
        if (!fsmdic.contains("nousercheckfirmware")) {
            fsmdic["nousercheckfirmware"] = true;
            statusretry_();
            if (firmwareretry_() == Edge("reboot")) rebootretry_();
        }
        row.set_status("Please Assign Sensor");
        fail("Please Assign Sensor");
    }
    accept_owner(*this, rowcalls);
    return "next";
}

Edge FsmReader::_status() {
    return status_work(true);
}

Edge FsmReader::status_work(bool asstate) {
    if (asstate) row.start_progressspinner();
    fsmdic["syncstamp"] = get_UtcTimelcl().utc();
    const std::string reply = command("s\n", "[<@]s", "-ok-", timing.serialtimeoutstatus, 1);
    fsmdic["status"] = reply;
    const bool inbootloader = says_bootloader(reply);
    fsmdic["inbootloader"] = inbootloader;
    if (inbootloader) {
        guard.started_in_bootloader();
        return "checkupdatefirmware";
    }
    for (const std::string& key : kelvo1_status_keys()) fsmdic[key] = status_value(reply, key);
    return "next";
}

}  // namespace kelvo::kelvo1
