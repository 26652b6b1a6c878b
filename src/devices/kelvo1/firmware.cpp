// Firmware: the bootloader, the image, the reboot.
#include "devices/kelvo1/fsm_reader.h"

#include <regex>

#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/global_pickle.h"
#include "core/text_helpers.h"
#include "core/wait.h"
#include "devices/shared/firmware_fetch.h"
#include "devices/shared/sensor_readers.h"
#include "devices/shared/upload_road.h"
#include "devices/shared/work_helpers.h"
#include "engine/state_rows.h"
#include "firmware/bootloader_link.h"
#include "firmware/firmware_store.h"
#include "firmware/page_transfer.h"

namespace kelvo::kelvo1 {

// Leaves the sensor in its bootloader or fails. A sensor that already answers "ver" from there
// gets no "bb"; any other must answer "bb" with "@" before the timeout.
void FsmReader::enter_bootloader() {
    wake();
    const std::string reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    if (says_bootloader(reply)) return;
    try {
        command("bb\n", "<bb", "@", 3.0, 1);
    } catch (const std::exception& e) {
        fail(std::string("Failed to enter bl:") + e.what());
    }
}

// Compares the firmware id the stored device record wants with the sensor's own and, where they
// differ, fetches the image, writes it through the bootloader and stores the new id. A written
// image leads to "reboot". _checkuser also runs this outside the table, through firmwareretry_,
// for a sensor without an owner.
Edge FsmReader::_checkupdatefirmware() {
    if (gone_early("checkupdatefirmware")) return "next";
    // A sensor found in its bootloader has not been synced in this run: with nothing to write
    // it is started (reboot) and its road goes back to identification.
    const bool frombootloader = fsmdic.value("inbootloader", false) && !downloaded_;
    const Edge nothing_to_write = frombootloader ? Edge("reboot") : Edge("next");
    if (buildconfig().disablenetwork) {
        fsmdic["firmwareupdate"] = false;
        return nothing_to_write;
    }
    row.start_progressspinner();
    if (fsmdic.value("inbootloader", false)) {
        info("In bootloader, clearing appsha");
        // Zero takes the place of the id "ver" reported, so a sensor waiting in its bootloader
        // gets an image even when the ids agree: wanted 7 and reported 7 are compared as 7 against
        // 0.
        fsmdic["appsha"] = 0;
    }
    const Json wanted = devicedic().value("appsha", Json());
    if (wanted.is_null() || wanted == fsmdic.value("appsha", Json())) {
        fsmdic["firmwareupdate"] = false;
        return nothing_to_write;
    }
    // The id goes into the "appsha" command as digits, so other values stop here, before anything
    // is fetched or the sensor is sent to its bootloader.
    if (!wanted.is_number_integer() || wanted.get<long long>() < 0) {
        warn("wanted appsha " + wanted.dump() + " is not a firmware id");
        fsmdic["firmwareupdate"] = false;
        return nothing_to_write;
    }
    const std::string id = value_text(wanted);
    info("appsha mismatch, device appsha(" + value_text(fsmdic.value("appsha", Json())) +
         ") != device settings appsha(" + id + ")");
    DeviceRowOf rowcalls(row);
    std::string image;
    try {
        image = fetch_firmware(*this, rowcalls, wanted);
    } catch (const FirmwareRefused&) {
        // Fetched again it would be refused again: the sensor keeps its firmware.
        fsmdic["firmwareupdate"] = false;
        return "next";
    }
    fsmdic["firmwareupdate"] = true;
    info("Updating firmware");
    row.set_status("Updating firmware");
    enter_bootloader();
    const int bootloadver = fsmdic.value("bootloadver", 0);
    if (bootloadver != 5)
        error("UNKNOWN BOOTLOADER VERSION " + std::to_string(bootloadver) + ", TRY TO RECOVER");
    debug("Using Firmware Bootload 5");
    try {
        BootloaderLinkOf<SerialFTD2xxKelvo1> link(*ser);
        PageProtocolTransfer(kPageTransferVariant5)
            .downloadFirmwareBinary(link, image, [this](int done, int count) {
                // Whole percent: 25 of 200 gives 12. The max keeps a count of 0 from dividing by
                // zero.
                row.set_progress(static_cast<double>((done * 100 / std::max(count, 1)) % 100));
            });
    } catch (const std::exception& e) {
        fail(std::string("Sync failed:") + e.what());
    }
    info("Sync complete");
    try {
        // Sent only after the whole image has gone over, so a transfer that throws does not mark
        // the sensor as holding this firmware.
        command("appsha" + id + "\n", "@appsha" + id, "-ok-", timing.serialtimeoutcmd, 3);
    } catch (const std::exception& e) {
        fail(std::string("Appsha failed:") + e.what());
    }
    return "reboot";
}

// Starts the application of a sensor that is in its bootloader, then asks "ver" again to learn
// whether it did start. A sensor already in its application goes straight on.
Edge FsmReader::_reboot() {
    if (gone_early("reboot")) return "next";
    wake();
    set_progress_update();
    std::string reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    set_progress_update();
    // Without a download in this run (the road came from the bootloader) identification and
    // sync follow in this plug-in, as for a sensor that came in its application.
    const Edge onward = downloaded_ ? Edge("next") : Edge("ver");
    if (!says_bootloader(reply)) return onward;
    debug("In Bootloader, boot.");
    try {
        command("boot\n", "@boot", "==Kelvo==", timing.serialtimeoutboot, 1);
        // Five seconds in ten steps, so that set_progress_update is called all along the wait.
        for (int k = 0; k < 10; ++k) {
            set_progress_update();
            sleep_seconds(0.5);
        }
    } catch (const std::exception& e) {
        // Not final: the "ver" below decides whether the sensor started.
        warn("Boot failed");
    }
    sleep_seconds(0.3);
    wake();
    set_progress_update();
    reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    set_progress_update();
    if (says_bootloader(reply)) {
        // Still in the bootloader: the stored id is set to 0 and the road goes back to
        // identification, whatever downloaded_ says.
        try {
            command("appsha0\n", "@appsha0", "-ok-", timing.serialtimeoutcmd, 3,
                    timing.txdelaysettings);
        } catch (const std::exception& e) {
            fail(std::string("Appsha failed:") + e.what());
        }
        return "ver";
    }
    return onward;
}

}  // namespace kelvo::kelvo1
