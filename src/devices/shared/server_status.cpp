/*
 * Gates a run on the stats server and records the clock difference in fsmdic. Outside developer
 * mode the status message comes first, and a non-empty one stops the run before the clock is
 * asked; in developer mode only the clock is needed.
 */
#include "devices/shared/server_status.h"

#include <stdexcept>

#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/utc_time.h"
#include "devices/shared/reply_text.h"

namespace kelvo {

namespace {

[[noreturn]] void unreachable(DeviceRow& row) {
    row.set_status("Could Not Reach Server");
    throw std::runtime_error("Could Not Reach Server");
}

}  // namespace

void check_server_status(FsmBase& fsm, DeviceRow& row) {
    const StatsServer server(statsserver_baseurl(), &fsm.logger);
    if (!buildconfig().devmode) {
        row.start_progressspinner();
        const RequestResult check = server.checkserver();
        if (check.code != 200) unreachable(row);
        // The message travels in the state machine dictionary, which is sent as JSON.
        const std::string message = trim_text(utf8_text(check.msg));
        // Stored before the test for emptiness, so fsmdic also holds the message that stops a run.
        fsm.fsmdic["serverstatus"] = message;
        if (!message.empty()) {
            // The server holds syncing back and says why.
            row.set_status(message);
            throw std::runtime_error(message);
        }
    }
    const RequestResult time = server.timestamp();
    if (time.code != 200 || !time.json.is_object() || !time.json.value("stamp", Json()).is_number())
        unreachable(row);
    Json stamp = time.json;
    // Read after the reply has arrived. A server stamp of 1000 against a client clock of 990 gives
    // an offset of 10.
    const double clientstamp = UtcTime().utc();
    stamp["clientstamp"] = clientstamp;
    stamp["offset"] = stamp["stamp"].get<double>() - clientstamp;
    fsm.fsmdic["stamp"] = stamp;
}

}  // namespace kelvo
