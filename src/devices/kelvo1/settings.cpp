// Settings from the stats server's device dictionary.
#include "devices/kelvo1/fsm_reader.h"

#include "cloud/stats_server.h"
#include "core/global_pickle.h"
#include "core/redaction.h"
#include "devices/shared/sensor_readers.h"
#include "engine/device_list.h"
#include "engine/state_rows.h"

namespace kelvo::kelvo1 {

Edge FsmReader::_updatesettings() {
    if (gone_early("updatesettings")) return "next";
    row.start_progressspinner();
    wake();
    std::string status = fsmdic.value("status", "");
    // After a firmware update the status text from before it may no longer match the sensor, so it
    // is read again before the settings are compared with it. This read stands outside the try
    // below: if it throws, no setting is written.
    if (fsmdic.value("firmwareupdate", false)) {
        status = command("s\n", "<s", "-ok-", timing.serialtimeoutstatus, 1);
        fsmdic["status"] = status;
        set_progress_update();
    }
    Json settings = devicedic();
    info("Device settings:" + redacted(settings).dump());
    // The firmware id shares the dictionary but must not go out as a setting. devicedic() returns
    // a copy, so the key store keeps its entry.
    settings.erase("appsha");
    std::vector<std::string> skipped;
    const auto writes = settings_to_write(settings, status, &skipped);
    Json update = Json::object();
    for (const SettingWrite& setting : writes) update[setting.key] = setting.value;
    info("Update settings:" + redacted(update).dump());
    for (const SettingWrite& setting : writes) {
        info("Setting " + setting.key + setting.value);
        try {
            // Key and value are joined without a separator: key "ab" with value "7" sends "ab7"
            // and expects the echo "<ab7" before "-ok-". A setting that fails is logged and the
            // next one is still tried.
            command(setting.key + setting.value + "\n", "<" + setting.key + setting.value, "-ok-",
                    timing.serialtimeoutcmd, 3, timing.txdelaysettings);
            set_progress_update();
        } catch (const std::exception& e) {
            warn("Failed to set " + setting.key + setting.value + ":" + e.what());
        }
    }
    for (const std::string& key : skipped)
        warn("Setting " + key + " skipped: the server's value is not a plain integer setting");
    return "next";
}

}  // namespace kelvo::kelvo1
