// Firmware: the bootloader, the sensor's and the WiFi module's images, reset and reboot.
#include "devices/kelvo2/fsm_reader.h"

#include <regex>

#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/text_helpers.h"
#include "core/wait.h"
#include "devices/shared/firmware_fetch.h"
#include "devices/shared/sensor_readers.h"
#include "devices/shared/upload_road.h"
#include "devices/shared/work_helpers.h"
#include "engine/permit.h"
#include "engine/semaphores.h"
#include "firmware/bootloader_link.h"
#include "firmware/firmware_store.h"
#include "firmware/page_transfer.h"
#include "serial/serial_errors.h"

namespace kelvo::kelvo2 {

// Waits for a place among the running updates and shows the wait in the row. The permit comes back
// empty if the sensor is unplugged meanwhile, so callers must test it.
Permit FsmReader::take_firmware_slot(const SemaphoreHandle& semaphore) {
    return take_permit(semaphore, {.on_wait =
                                       [this] {
                                           set_progress(1.0);
                                           set_status("FW Update Wait");
                                           stop_progressspinner();
                                       },
                                   .isstillpluggedin = [this] { return isstillpluggedin(); }});
}

// Brings the sensor into its bootloader and returns the reply that shows it. A sensor already
// there is not sent "bb" again.
std::string FsmReader::enter_bootloader() {
    wake(3);
    const std::string reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    if (says_bootloader(reply)) return reply;
    try {
        return command("bb\n", "<bb", "@", 3.0, 1);
    } catch (const std::exception& e) {
        pass_link_loss(e);
        fail(std::string("Failed to enter bl:") + e.what());
    }
}

// Compares the firmware id on the sensor with the one in its settings and writes the wanted image
// if they differ. The order matters: everything that can rule the update out, including the fetch
// of the image, comes before the bootloader is entered, so until then the sensor keeps running its
// old firmware.
Edge FsmReader::_checkupdatefirmware() {
    if (!isstillpluggedin()) return "next";
    if (buildconfig().disablefirmwareupdate || buildconfig().disablenetwork) return "next";
    start_progressspinner();
    if (fsmdic.value("inbootloader", false)) {
        info("In bootloader, clearing appsha");
        // Zero differs from any other wanted id, so a sensor stuck in its bootloader gets an image
        // even if its stored id matches. forcefwupdate uses the same means.
        fsmdic["appsha"] = 0;
    }
    if (forcefwupdate) fsmdic["appsha"] = 0;
    const Json devicedic = fsmdic.value("devicedic", Json::object());
    const Json wanted = devicedic.is_object() ? devicedic.value("appsha", Json()) : Json();
    if (wanted.is_null() || wanted == fsmdic.value("appsha", Json())) return "next";
    // The id becomes part of a command and of the fetch, so a text such as "12" or a negative
    // number is turned down.
    if (!wanted.is_number_integer() || wanted.get<long long>() < 0) {
        warn("wanted appsha " + wanted.dump() + " is not a firmware id");
        return "next";
    }
    const std::string id = value_text(wanted);
    info("appsha mismatch, device appsha(" + value_text(fsmdic.value("appsha", Json())) +
         ") != device settings appsha(" + id + ")");
    const int bootloadver = fsmdic.value("bootloadver", 0);
    // Chosen before the fetch: without a transfer for this bootloader the image would be of no
    // use.
    const std::unique_ptr<PageTransfer> transfer = page_transfer_for(bootloadver);
    if (!transfer) {
        warn("Bootloader version 4 has no page transfer in this program: firmware update skipped");
        firmware_not_updated_ = true;
        return "next";
    }
    DeviceRowOf rowcalls(row);
    std::string image;
    try {
        image = fetch_firmware(*this, rowcalls, wanted);
    } catch (const FirmwareRefused&) {
        // Fetched again it would be refused again: the sensor keeps its firmware.
        return "next";
    }
    fsmdic["firmwareupdate"] = true;
    // Taken after the fetch, so a slow network does not keep other sensors from the slot.
    Permit permit = take_firmware_slot(KelvoSyncerSyncSemaphore());
    if (!permit) return "unplugged";
    start_progressspinner();
    info("Updating firmware");
    set_status("Updating firmware");
    enter_bootloader();
    // Only logged: an unknown version goes on with the transfer that was chosen for it.
    if (bootloadver != 5 && bootloadver != 6)
        error("UNKNOWN BOOTLOADER VERSION " + std::to_string(bootloadver) + ", TRY TO RECOVER");
    debug("Using Firmware Bootload " + std::to_string(transfer->version()));
    try {
        BootloaderLinkOf<SerialComm> link(*ser);
        transfer->downloadFirmwareBinary(link, image, [this](int done, int count) {
            // Page 50 of 200 shows 25. The remainder makes the last page show 0 instead of 100,
            // and max keeps a count of 0 from dividing by zero.
            set_progress(static_cast<double>((done * 100 / std::max(count, 1)) % 100));
        });
    } catch (const std::exception& e) {
        pass_link_loss(e);
        error(std::string("Firmware update failed: ") + e.what());
        fail(std::string("Firmware update failed:") + e.what());
    }
    debug("Firmware update complete");
    // The long transfer is over, so the slot is freed before the short command that follows.
    permit.release();
    debug("Setting appsha");
    try {
        // The id is stored only after the whole image went over. An update that breaks off leaves
        // the old id, and the next check sees a mismatch again.
        command("appsha" + id + "\n", "@appsha" + id, "-ok-", timing.serialtimeoutcmd, 3);
    } catch (const std::exception& e) {
        pass_link_loss(e);
        fail(std::string("Appsha failed:") + e.what());
    }
    return "next";
}

// Does the same comparison for the WiFi module's id. When nothing needs updating it returns
// "reboot", not "next", because the sensor may still be in the bootloader from the state before.
Edge FsmReader::_checkupdatewififirmware() {
    if (!isstillpluggedin()) return "next";
    const BuildConfig& config = buildconfig();
    if (fsmdic.value("product", Json()) == "kelvo1p" || config.disablefirmwareupdate ||
        config.productionmode || config.disablenetwork)
        return "next";
    start_progressspinner();
    // Set before the test for 65535, so a forced update is not bypassed by it.
    if (forcefwupdate) fsmdic["fw2appsha"] = 0;
    // The configured id is written to the sensor without sending an image. With "12" configured,
    // 65535 becomes 12 on both sides, and a wanted 12 then counts as up to date.
    if (fsmdic.value("fw2appsha", Json()) == 65535 && config.wififwisgood655toappsha) {
        const std::string id = *config.wififwisgood655toappsha;
        debug("Bypassing fw2apssha:" + id);
        try {
            command("fw2appsha" + id + "\n", "@fw2appsha" + id, "-ok-", timing.serialtimeoutcmd, 3);
        } catch (const std::exception& e) {
            pass_link_loss(e);
            fail(std::string("Appsha failed:") + e.what());
        }
        // Stored as a number, because a JSON text "12" would not equal the number 12 in the
        // comparison below.
        fsmdic["fw2appsha"] = std::stoi(id);
    }
    const Json devicedic = fsmdic.value("devicedic", Json::object());
    const Json wanted = devicedic.is_object() ? devicedic.value("fw2appsha", Json()) : Json();
    if (wanted.is_null() || wanted == fsmdic.value("fw2appsha", Json())) return "reboot";
    warn("wifi appsha mismatch, device fw2appsha(" + value_text(fsmdic.value("fw2appsha", Json())) +
         ") != device settings fw2appsha(" + value_text(wanted) + ")");
    return update_wifi_firmware(wanted);
}

// Resets the sensor only if its status reported an error above 0 or imuisstuck equal to 1. The
// "ver" afterwards only checks that it answers; a missing answer is passed over unless the link
// itself is gone.
Edge FsmReader::_reset() {
    if (!isstillpluggedin()) return "next";
    const Json errorvalue = fsmdic.value("error", Json());
    const bool due = (errorvalue.is_number() && errorvalue.get<double>() > 0) ||
                     fsmdic.value("imuisstuck", Json()) == 1;
    if (due) {
        set_status("Resetting");
        reset_fast();
        try {
            wake(3);
            command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
        } catch (const std::exception& e) {
            pass_link_loss(e);
        }
    }
    return "next";
}

// Gets the sensor out of its bootloader, if it is there, and picks the next state. A sensor
// without an owner goes back to "ver", so that _checkuser sees it a second time.
Edge FsmReader::_reboot() {
    if (!isstillpluggedin()) return "next";
    const bool nouser = fsmdic.value("nousercheckfirmware", false);
    wake(3);
    set_progress_update();
    std::string reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    set_progress_update();
    if (!says_bootloader(reply)) return nouser ? "ver" : "next";
    debug("In Bootloader, boot.");
    try {
        command("boot\n", "@boot", "==Kelvo==", timing.serialtimeoutboot, 1);
        // Five seconds for the start, in half second steps that keep reporting progress.
        for (int k = 0; k < 10; ++k) {
            set_progress_update();
            sleep_seconds(0.5);
        }
    } catch (const std::exception& e) {
        // A failed "boot" is not final: the "ver" below shows whether the application runs.
        pass_link_loss(e);
    }
    sleep_seconds(1);
    wake(3);
    set_progress_update();
    reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    set_progress_update();
    if (says_bootloader(reply)) {
        try {
            // Still in the bootloader, so the image did not start. Id 0 makes the stored id differ
            // from a wanted one that is not 0, and the way through "ver" leads to another update.
            command("appsha0\n", "@appsha0", "-ok-", timing.serialtimeoutcmd, 3);
        } catch (const std::exception& e) {
            pass_link_loss(e);
            fail(std::string("Appsha failed:") + e.what());
        }
        return "ver";
    }
    return nouser ? "ver" : "next";
}

}  // namespace kelvo::kelvo2
