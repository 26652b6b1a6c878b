// The WiFi-module firmware road of the second-generation state machine: from a wanted
// `fw2appsha` that differs from the sensor's to the flashed module and the new id set.
#include <stdexcept>

#include "core/text_helpers.h"
#include "core/wait.h"
#include "devices/kelvo2/fsm_reader.h"
#include "devices/shared/firmware_fetch.h"
#include "devices/shared/work_helpers.h"
#include "engine/link_errors.h"
#include "engine/permit.h"
#include "engine/semaphores.h"
#include "firmware/esp12_firmware_update.h"

namespace kelvo::kelvo2 {
namespace {

inline constexpr int kWifiFlashCalls = 5;

}  // namespace

Edge FsmReader::update_wifi_firmware(const Json& wanted) {
    // The id goes into a sensor command: a whole number and nothing else.
    if (!wanted.is_number_integer() || wanted.get<long long>() < 0) {
        warn("wanted fw2appsha " + wanted.dump() + " is not a firmware id");
        return "next";
    }
    const std::string id = value_text(wanted);
    // Without the flasher program nothing is tried: no image, no slot, no pins.
    Esp12Env env{.flasher = EspFlasher(EspFlasher::from_environment())};
    if (!env.flasher.program()) {
        error(env.flasher.missing_text());
        set_status(std::string("WiFi flasher not found (") + kEspFlasherSetting + ")");
        throw std::runtime_error(env.flasher.missing_text());
    }

    DeviceRowOf rowcalls(row);
    std::string image;
    try {
        image = fetch_firmware(*this, rowcalls, wanted, FirmwareKind::wifi);
    } catch (const FirmwareRefused&) {
        // Fetched again it would be refused again: the module keeps its firmware.
        return "reboot";
    }

    fsmdic["firmwareupdate"] = true;
    Permit permit = take_firmware_slot(KelvoSyncerFw2Semaphore());
    if (!permit) return "unplugged";
    start_progressspinner();
    info("Updating wifi firmware");
    set_status("Updating wifi firmware");
    enter_bootloader();

    env.info = [this](const std::string& text) { info(text); };
    env.warn = [this](const std::string& text) { warn(text); };
    // The chip's port may come back under another name once our link lets go of it.
    env.portname = [this] {
        if (ftd2xxport && serialenv_.find_commport)
            if (auto found = serialenv_.find_commport(*ftd2xxport)) return *found;
        return ser->commport.value_or(commport);
    };
    bool flashed = false;
    for (int call = 1; call <= kWifiFlashCalls && !flashed; ++call) {
        set_progress(50.0);
        reset_device(5.0);
        try {
            Esp12FirmwareUpdate(*ser, image, env);
            flashed = true;
        } catch (const EspFlasherMissing&) {
            reset_device(5.0);
            set_status(std::string("WiFi flasher not found (") + kEspFlasherSetting + ")");
            throw;
        } catch (const std::exception& e) {
            pass_link_loss(e);
            warn(std::string("wifi firmware update attempt failed: ") + e.what());
        }
        sleep_seconds(1);
        reset_device(5.0);
    }
    if (!flashed) throw std::runtime_error("wifi firmware update failed");
    debug("Wifi update complete");
    debug("Setting fw2appsha");
    // The resets above restarted the sensor into its application; the firmware ids are set
    // in its bootloader.
    enter_bootloader();
    try {
        command("fw2appsha" + id + "\n", "@fw2appsha" + id, "-ok-", timing.serialtimeoutcmd, 3);
    } catch (const std::exception& e) {
        pass_link_loss(e);
        throw std::runtime_error(std::string("Appsha failed:") + e.what());
    }
    permit.release();
    return "reboot";
}

}  // namespace kelvo::kelvo2
