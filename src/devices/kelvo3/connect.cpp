// Connection, server status, identification, the owner.
#include "devices/kelvo3/fsm_reader.h"

#include <asio/serial_port.hpp>
#include <asio/this_coro.hpp>

#include "cloud/server_request.h"
#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/redaction.h"
#include "core/thread.h"
#include "core/utc_time.h"
#include "devices/kelvo3/sensor_settings.h"
#include "devices/kelvo3/state_helpers.h"
#include "devices/kelvo3/status_values.h"
#include "devices/shared/resting_status.h"
#include "devices/shared/upload_road.h"
#include "engine/device_list.h"
#include "engine/event_loop.h"
#include "engine/link_errors.h"
#include "engine/semaphores.h"
#include "engine/state_rows.h"
#include "serial/serial_context.h"
#include "serial/serial_errors.h"
#include "serial/system_port.h"

namespace kelvo::kelvo3 {

// Tries the port by opening and closing it, while holding the connection permit. A port that
// cannot be opened is no exception for the caller: the state shows why, waits a second and returns
// to itself, until the port opens or leaves the list.
asio::awaitable<Edge> FsmReader::_serial() {
    Permit permit = co_await wait_permit(KelvoSyncerCommSemaphore(), "Connect wait", false, true);
    if (!permit) co_return "unplugged";
    info("Connecting to Sensor " + commport);
    co_await row.start_progressspinner();
    bool busy = false;
    std::string status = "Port busy, waiting...";
    try {
        asio::serial_port probe(co_await asio::this_coro::executor);
        probe_port(probe, commport, baudrate);
        co_await async_sleep_seconds(0.1);
        // The probe must let go of the port here, or it would stand in the way of the real link.
        close_system_port(probe);
    } catch (const SerialPortError& e) {
        // This state repeats every second or so while the port is refused, so a failure is logged
        // only when its text differs from the last one. The comparison has to come before the new
        // text is stored.
        if (e.what() != port_failure_) warn(std::string("port check: ") + e.what());
        port_failure_ = e.what();
        busy = true;
        // Refused is not busy: waiting will not help, the user has to act.
        if (auto refusal = port_refusal_status(e)) status = *refusal;
    }
    if (busy) {
        // A port that left the list is not busy but gone.
        if (!isstillpluggedin()) co_return "unplugged";
        // The spinner keeps turning while waiting may help, and stops when the status asks the
        // user to act.
        if (status != "Port busy, waiting...") co_await row.stop_progressspinner();
        co_await row.set_status(status);
        co_await async_sleep_seconds(1.0);
        co_return "serial";
    }
    // Forgotten on success, so that the same failure is logged again if it returns later.
    port_failure_.clear();
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_serverstatus1() {
    if (buildconfig().disablenetwork) {
        const double now = UtcTime().utc();
        fsmdic["stamp"] = Json{{"clientstamp", now}, {"offset", now}};
        co_return "next";
    }
    co_await row.start_progressspinner();
    // The server can hold the sensor here: as long as it sends a status text, the text is shown
    // and the question asked again after ten seconds. An empty or non-text status ends the loop.
    while (true) {
        ServerRequestArgs args;
        args.url = statsserver_baseurl() + statspath::check_status_version;
        args.data = Json{{"kelvosync_version", kVersion}};
        args.retries = 1;
        args.logger = &logger;
        const RequestResult result = ServerRequestHandler(args);
        if (!result.issuccess || result.code != 200) {
            co_await show_server_unreachable();
            throw StateFailed("Could not reach server");
        }
        fsmdic["serverstatus"] = result.json;
        info("serverstatus " + result.json.dump());
        // A reply that is not an object is only warned about and lets the sensor go on, while an
        // object without the two expected members fails the state.
        if (!result.json.is_object()) {
            warn("Server check failed");
            break;
        }
        if (!result.json.contains("kelvosync_upgrade_version") ||
            !result.json.contains("server_status"))
            throw StateFailed("server status without its members: " + result.json.dump());
        const Json upgrade = result.json["kelvosync_upgrade_version"];
        if (upgrade.is_string() && !upgrade.get<std::string>().empty())
            co_await row.set_kelvosync_upgrade_version(upgrade.get<std::string>());
        const Json status = result.json["server_status"];
        if (!status.is_string() || status.get<std::string>().empty()) break;
        co_await row.set_status(status.get<std::string>());
        co_await async_sleep_seconds(10.0);
    }
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_ver() {
    // A missing line is logged as empty and does not fail the state.
    const auto line = co_await pingpong_oneline("ver\n");
    info("ver " + line.value_or(""));
    co_await row.set_flashid_en(true);
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_status() {
    co_await read_status(true);
    co_return "next";
}

// Fetches the server's record of this sensor and decides from it whether the data may be
// downloaded. Without a usable owner the road leads to the firmware check, past the dump, so the
// data stays where it is.
asio::awaitable<Edge> FsmReader::_checkuser() {
    if (buildconfig().disablenetwork) co_return "next";
    co_await row.start_progressspinner();
    const RequestResult result =
        StatsServer(statsserver_baseurl(), &logger).kelvo3_devicedic(dev()["mac32"]);
    if (result.code != 200) {
        co_await show_server_unreachable();
        throw StateFailed("Could not reach server");
    }
    // A reply of another shape becomes an empty record, which reads below as a sensor without an
    // owner.
    srv() = result.json.is_object() ? result.json : Json::object();
    co_await row.set_serial(srv().value("serial", Json()));
    // A missing userid and a null one count alike.
    const bool unassigned = srv().value("userid", Json()).is_null();
    if (unassigned && !buildconfig().skip_sensor_unassigned) {
        co_await row.set_status(std::string("Please assign sensor"));
        co_await async_sleep_seconds(15.0);
        // Asks the server again after the pause, so an assignment made meanwhile is picked up
        // without replugging.
        co_return "checkuser";
    }
    info("fsmdic " + redacted(fsmdic).dump());
    if (!srv().contains("xapps") || !srv()["xapps"].is_array())
        throw StateFailed("device record without its xapps list");
    if (list_holds(srv()["xapps"], "hr")) {
        co_await row.set_hr_status(false, has_hr_strap(dev()));
    } else {
        if (has_hr_strap(dev())) {
            co_await pingpong_oneline("unpair\n", "ack");
            // Only after the sensor has acknowledged the unpairing is the local copy emptied. If
            // the command throws, the strap is still on record and a repeat of this state unpairs
            // it again.
            dev()["etc.hr"] = Json::object();
        }
        co_await row.set_hr_status(std::nullopt, false);
    }
    co_await row.set_username(srv().value("username", Json()));
    if (unassigned) {
        // A developer build serves an unassigned sensor without an owner to upload for:
        // nothing is downloaded, so nothing can be cleared.
        warn("no owner: skipping the dump and the upload");
        co_return "checkupdatefirmware";
    }
    if (!owner_id_text(srv()["userid"])) {
        warn("owner id unfit for an object name, skipping the dump: " + srv()["userid"].dump());
        co_return "checkupdatefirmware";
    }
    co_return "next";
}

}  // namespace kelvo::kelvo3
