// Start (the erase through the clearance guard), settings and access points.
#include "devices/kelvo2/fsm_reader.h"

#include <regex>

#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/thread.h"
#include "devices/shared/reply_text.h"
#include "devices/shared/sensor_readers.h"
#include "devices/shared/work_helpers.h"
#include "engine/device_list.h"

namespace kelvo::kelvo2 {

// Asks the guard to erase, then gives the sensor the server's time. A refusal leads back to "ver"
// or onward, depending on whether this run has downloaded anything.
Edge FsmReader::_go() {
    start_progressspinner();
    if (buildconfig().debugmode_dontcleardata) {
        info("don't clear data, skipping...");
        fate_ = fate_now();
        return "next";
    }
    if (!erased_) {
        const bool sent = guard.erase(
            "go", [this] { command("go\n", "<go", "-ok-", timing.serialtimeoutcmd, 1); });
        if (!sent) {
            // Without a download in this run (a sensor that came from its bootloader) the road
            // starts again, download first. After a download the sensor keeps its data and is
            // served on (settings, watching); the row says so.
            if (download_ == Download::none) return "ver";
            fate_ = fate_now();
            return "next";
        }
        // Set before the time command below: if that one throws and the state is retried, only the
        // time is sent again.
        erased_ = true;
        fate_ = fate_now();
    }
    // Sent only to a sensor for which fsmdic holds this key. The seconds are cut to a whole number
    // once, so that the command and the expected echo carry the same digits.
    if (fsmdic.contains("servstampa")) {
        const std::string seconds = std::to_string(static_cast<long long>(server_now()));
        command("\nservstampa" + seconds + "\n", "<servstampa" + seconds, "-ok-",
                timing.serialtimeoutcmd, 1);
    }
    return "next";
}

// Sends the settings that differ from the sensor's status, then the access points. A failure that
// gets past pass_link_loss costs only a warning, and the next item is still tried.
Edge FsmReader::_updatesettings() {
    if (!isstillpluggedin()) return "next";
    start_progressspinner();
    if (!fsmdic.contains("status")) fsmdic["status"] = "";
    wake(3);
    std::string status = fsmdic.value("status", "");
    // With this flag set the stored status may no longer fit the sensor, so the comparison uses a
    // fresh one. It is not stored back in fsmdic.
    if (fsmdic.value("firmwareupdate", false)) {
        status = utf8_text(command("s\n", "<s", "-ok-", timing.serialtimeoutstatus, 1));
        set_progress_update();
    }
    const Json devicedic = fsmdic.value("devicedic", Json::object());
    std::vector<std::string> skipped;
    for (const SettingWrite& setting : settings_to_write(devicedic, status, &skipped)) {
        info("Setting " + setting.key + setting.value);
        try {
            command(setting.key + setting.value + "\n", "<" + setting.key + setting.value, "-ok-",
                    timing.serialtimeoutcmd, 3);
            set_progress_update();
        } catch (const std::exception& e) {
            pass_link_loss(e);
            warn("Failed to set " + setting.key + setting.value + ":" + e.what());
        }
    }
    for (const std::string& key : skipped)
        warn("Setting " + key + " skipped: the server's value is not a plain integer setting");
    // Only these two products get access points; a kelvo1p is left out even if the server lists
    // some.
    const Json product = fsmdic.value("product", Json());
    if ((product == "kelvo2" || product == "kelvo2p") && devicedic.is_object() &&
        devicedic.contains("wifiaps")) {
        try {
            // Clearing comes before adding, so a network the server has dropped does not stay. A
            // wifiaps entry that is present but empty therefore still sends the clear command.
            command("wificlearaps\n", "<wificlearaps", "-ok-", timing.serialtimeoutcmd, 3);
            set_progress_update();
        } catch (const std::exception& e) {
            pass_link_loss(e);
            warn("Failed to wificlearaps");
        }
        std::vector<std::string> skippedaps;
        for (const AccessPoint& ap : sendable_access_points(devicedic["wifiaps"], &skippedaps)) {
            const std::string text = "wifiaddap" + ap.ssid + "::" + ap.password;
            try {
                // The echo is matched as a pattern, so name and password must be escaped:
                // unescaped, the brackets in "cafe(1)" would form a group and the echo would not
                // match. The setting keys above hold no such characters.
                command(text + "\n", "<" + regex_escape(text), "-ok-", timing.serialtimeoutcmd, 3);
                set_progress_update();
            } catch (const std::exception& e) {
                pass_link_loss(e);
                // The warning gives the network's name but not its password.
                warn("Failed to add " + ap.ssid);
            }
        }
        for (const std::string& ssid : skippedaps)
            warn("Access point skipped: its name or password cannot be sent (" + utf8_text(ssid) +
                 ")");
    }
    return "next";
}

// Follows _updatesettings on the road. After three failed tries it only warns and still returns
// "next", so the sensor goes on to being watched.
Edge FsmReader::_commitsettings() {
    if (!isstillpluggedin()) return "next";
    start_progressspinner();
    try {
        command("commitfw\n", "<commitfw", "-ok-", timing.serialtimeoutcmd, 3);
        set_progress_update();
    } catch (const std::exception& e) {
        pass_link_loss(e);
        warn("Failed to commit settings");
    }
    return "next";
}

}  // namespace kelvo::kelvo2
