// Connection and identification: the port, "ver", the server and the owner, the status.
#include "devices/kelvo2/fsm_reader.h"

#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/sandbox_path.h"
#include "core/wait.h"
#include "devices/kelvo2/replies.h"
#include "devices/shared/owner_check.h"
#include "devices/shared/reply_text.h"
#include "devices/shared/sensor_readers.h"
#include "devices/shared/server_status.h"
#include "devices/shared/work_helpers.h"
#include "engine/device_list.h"
#include "engine/link_errors.h"
#include "engine/permit.h"
#include "engine/semaphores.h"
#include "serial/serial_errors.h"
#include "serial/serial_link.h"

namespace kelvo::kelvo2 {

// Opens the link under a connect permit, which is taken anew for each attempt. The loop ends only
// with an open link or an unplugged sensor; there is no limit on the attempts.
Edge FsmReader::_serial() {
    // A port that cannot be opened is tried again after the state's pause, in this state: the
    // row keeps saying why (a refused permission says how to get it), the progress stays, and
    // the warning is logged when the reason changes, not on every attempt.
    std::string failure;
    bool refused = false;
    for (;;) {
        Permit permit = take_permit(KelvoSyncerCommSemaphore(),
                                    {.on_wait =
                                         [this] {
                                             set_status("Connect Wait");
                                             stop_progressspinner();
                                         },
                                     .isstillpluggedin = [this] { return isstillpluggedin(); }});
        if (!permit) return "unplugged";
        // After a refusal the row keeps showing the reason; "Connecting" would overwrite it on
        // every attempt.
        if (!refused) {
            set_status("Connecting to Sensor");
            start_progressspinner();
        }
        if (failure.empty()) info("Connecting to Sensor2 " + commport);
        try {
            ser = std::make_unique<SerialComm>(commport, ftd2xxport, 230400, serialenv_);
            open_link(*ser);
            return "next";
        } catch (const std::exception& e) {
            if (ser) ser->close();
            // Given back before the pause, so that other readers can connect while this one waits.
            permit.release();
            if (e.what() != failure) warn("Could Not Connect to:" + portid + " (" + e.what() + ")");
            failure = e.what();
            const std::optional<std::string> refusal = port_refusal_status(e);
            refused = refusal.has_value();
            if (refused) {
                set_status(*refusal);
                stop_progressspinner();
            }
        }
        if (!isstillpluggedin()) return "unplugged";
        sleep_seconds(1.0);
    }
}

// Identifies the sensor and starts its entries in fsmdic afresh. _reboot can lead back here, so
// the owner's data and the firmware flag are reset too; "nousercheckfirmware" is left alone,
// because _checkuser needs it to survive that round.
Edge FsmReader::_ver() {
    start_progressspinner();
    // Runs a step up to three times, one second apart. The third failure leaves as
    // SerialCommDisconnected whatever its own type was, so the caller sees a lost connection and
    // not a failed step.
    auto must = [this](const auto& step) {
        for (int attempt = 1;; ++attempt) {
            try {
                step();
                return;
            } catch (const std::exception& e) {
                pass_link_loss(e);
                if (attempt >= 3) throw SerialCommDisconnected(e.what());
                _wrapwarn(e);
                sleep_seconds(1.0);
            }
        }
    };
    must([this] { set_mcumode(); });
    must([this] { wake(5); });
    set_progress_update();
    std::string reply;
    try {
        // The echo may start with "<" or "@", because the bootloader answers with "@" and must be
        // identified as well.
        reply = command("\nver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 5);
    } catch (const std::exception& e) {
        pass_link_loss(e);
        try {
            // A sensor that stays silent for five tries is reset and its port cycled. The state
            // still ends in SerialCommDisconnected even if that works, since the link has to be
            // opened again; a failure of the reset is only logged, so that it does not hide the
            // first error.
            reset_fast();
            sleep_seconds(3);
            ser->cyclePort();
        } catch (const std::exception& reseterror) {
            warn(std::string("reset after a silent identification: ") + reseterror.what());
        }
        throw SerialCommDisconnected(std::string("no identification: ") + e.what());
    }
    set_progress_update();
    const auto ver = parse_ver_reply(reply);
    if (!ver) {
        set_status("Comm Err");
        fail("ver response '" + utf8_text(reply) + "' in unexpected format");
    }
    fsmdic["serial"] = ver->serial;
    row.set_serial(ver->serial);
    fsmdic["bootloadver"] = ver->bootloadver;
    fsmdic["appsha"] = ver->appsha;
    fsmdic["fw2appsha"] = ver->fw2appsha;
    fsmdic["firmwareupdate"] = false;
    fsmdic["orgid"] = nullptr;
    fsmdic["devicedic"] = Json::object();
    fsmdic["inbootloader"] = ver->inbootloader;
    std::string temppath;
    try {
        temppath = SandboxPath(true);
    } catch (const std::exception&) {
        temppath.clear();  // the temporary directory is only reported, never written here
    }
    fsmdic["sys"] = Json{{"ver", kVersion},
                         {"platf", sysplatform()},
                         {"kplat", toolkitplatform()},
                         {"temppath", temppath}};
    return "next";
}

Edge FsmReader::_serverstatus() {
    if (buildconfig().disablenetwork) {
        // With no server to compare against, the local clock counts as right: server_now() adds
        // this offset of 0.
        fsmdic["stamp"] = Json{{"clientstamp", UtcTime().utc()}, {"offset", 0}};
        return "next";
    }
    DeviceRowOf rowcalls(row);
    check_server_status(*this, rowcalls);
    return "next";
}

// Finds the owner of the sensor. An unassigned sensor gets one round through the firmware states
// before it is turned away, so its firmware can be updated before anyone owns it.
Edge FsmReader::_checkuser() {
    start_progressspinner();
    const std::string serial = fsmdic.value("serial", "");
    if (buildconfig().disablenetwork) {
        // Without a server the serial number stands in for the user, and a fixed timezone lets the
        // later states format local times.
        fsmdic["username"] = serial;
        fsmdic["userid"] = serial;
        fsmdic["timezone"] = "US/Eastern";
        fsmdic["product"] = 0;
        return "next";
    }
    DeviceRowOf rowcalls(row);
    const Json entry = fetch_owner(*this, rowcalls, serial);
    fsmdic["devicedic"] = entry;
    fsmdic["product"] = entry.value("product", Json());
    if (owner_unassigned(fsmdic)) {
        set_status("Please Assign Sensor");
        // First visit: the flag is set and the firmware check runs. _reboot sees the flag and
        // returns to "ver", which leads to a second visit; that one finds the flag and fails
        // instead of looping.
        if (!fsmdic.contains("nousercheckfirmware")) {
            fsmdic["nousercheckfirmware"] = true;
            statusretry_();
            return "checkupdatefirmware";
        }
        if (fsmdic.value("orgid", Json()) != entry.value("orgid", Json())) updatesettingsretry_();
        set_status("Please Assign Sensor");
        fail("Please Assign Sensor");
    }
    accept_owner(*this, rowcalls);
    return "next";
}

Edge FsmReader::_status() {
    return status_work(true);
}

// Reads the status into fsmdic, where the later states find their values, such as "write" for the
// download. With asstate false it does the same work without starting the spinner.
Edge FsmReader::status_work(bool asstate) {
    if (!isstillpluggedin()) return "unplugged";
    if (asstate) start_progressspinner();
    // Taken just before the request, so the stamp lies close to the moment the status describes.
    fsmdic["syncstamp"] = get_UtcTimelcl().utc();
    const std::string reply =
        utf8_text(command("s\n", "[<@]s", "-ok-", timing.serialtimeoutsync, 2));
    fsmdic["status"] = reply;
    const bool inbootloader = says_bootloader(reply);
    fsmdic["inbootloader"] = inbootloader;
    // A bootloader reply carries no status values to copy, so the keys are left as they were and
    // the firmware state takes over.
    if (inbootloader) return "checkupdatefirmware";
    for (const std::string& key : kelvo2_status_keys()) fsmdic[key] = status_value(reply, key);
    return "next";
}

}  // namespace kelvo::kelvo2
