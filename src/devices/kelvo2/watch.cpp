// Watching the resting sensor until it is unplugged.
#include "devices/kelvo2/fsm_reader.h"

#include "core/wait.h"
#include "devices/shared/sensor_readers.h"
#include "engine/device_list.h"

namespace kelvo::kelvo2 {

Edge FsmReader::_periodchk() {
    set_progress(100);
    statusretry_();
    std::vector<std::string> notes;
    if (firmware_not_updated_) notes.emplace_back(kFirmwareNotUpdated);
    if (fsmdic.contains("pstat") || fate_ != DataFate::clear || !notes.empty()) {
        const ChargeDisplay charge =
            fsmdic.contains("pstat") ? charge_display(fsmdic["pstat"]) : ChargeDisplay{};
        set_status(resting_status(fate_, charge.text, notes));
        if (charge.spinner) {
            start_progressspinner();
        } else {
            stop_progressspinner();
        }
    }
    // One stop-aware pause: a stop (the port left the list) wakes it at once, so slicing it
    // only woke twenty resting workers four times a second for nothing.
    sleep_seconds(5);
    return "next";
}

Edge FsmReader::_done() {
    if (!isstillpluggedin()) return "next";
    stop_progressspinner();
    set_progress(100);
    // The port leaving the list stops this worker, which wakes the pause at once; between
    // pauses the row is told again that the sensor is done.
    while (isstillpluggedin()) {
        set_status("Done", true);
        stop_progressspinner(true);
        set_progress(100, true);
        sleep_seconds(2.5);
    }
    return "next";
}

Edge FsmReader::_stall() {
    if (isstillpluggedin()) sleep_seconds(1);
    return "next";
}

Edge FsmReader::_unplugged() {
    stop_progressspinner();
    return "next";
}

}  // namespace kelvo::kelvo2
