// Watching the resting sensor until it is unplugged.
#include "devices/kelvo1/fsm_reader.h"

#include "core/wait.h"
#include "devices/shared/resting_status.h"
#include "devices/shared/sensor_readers.h"
#include "engine/device_list.h"
#include "engine/state_rows.h"

namespace kelvo::kelvo1 {

Edge FsmReader::_periodchk() {
    row.set_progress(100);
    statusretry_();
    const DataFate kept = fate();
    if (fsmdic.contains("pstat") || kept != DataFate::clear) {
        const ChargeDisplay charge =
            fsmdic.contains("pstat") ? charge_display(fsmdic["pstat"]) : ChargeDisplay{};
        row.set_status(resting_status(kept, charge.text));
        if (charge.spinner) {
            row.start_progressspinner();
        } else {
            row.stop_progressspinner();
        }
    }
    // One stop-aware pause: a stop (the port left the list) wakes it at once, so slicing it
    // only woke twenty resting workers four times a second for nothing.
    sleep_seconds(5);
    return "next";
}

Edge FsmReader::_done() {
    row.stop_progressspinner();
    row.set_progress(100);
    // The port leaving the list stops this worker, which wakes the pause at once.
    while (isstillpluggedin()) sleep_seconds(2.5);
    return "next";
}

Edge FsmReader::_unplugged() {
    row.stop_progressspinner();
    return "next";
}

}  // namespace kelvo::kelvo1
