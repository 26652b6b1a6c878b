// Time and settings.
#include "devices/kelvo3/fsm_reader.h"

#include "cloud/server_request.h"
#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/redaction.h"
#include "core/utc_time.h"
#include "devices/kelvo3/sensor_settings.h"
#include "devices/kelvo3/state_helpers.h"
#include "engine/device_list.h"
#include "engine/event_loop.h"
#include "engine/state_rows.h"

namespace kelvo::kelvo3 {

// Sets the sensor's clock, then its time zone. The server's stamp minus this computer's clock
// gives an offset that is added to a later clock reading, so the time spent in between is counted.
// With a server stamp of 1000.0 at a local 990.0 the offset is 10, and at a local 992.5 the
// command carries 1002 plus kind_.gps_offset. A build without network keeps offset 0 and sends
// local time.
asio::awaitable<Edge> FsmReader::_time() {
    co_await row.set_flashid_en(false);
    info("getting time");
    double offset = 0;
    if (!buildconfig().disablenetwork) {
        const RequestResult result = StatsServer(statsserver_baseurl(), &logger).timestamp();
        if (result.code != 200 || !result.json.is_object() || !result.json.contains("stamp") ||
            !result.json["stamp"].is_number()) {
            co_await show_server_unreachable();
            throw StateFailed("Could not reach server");
        }
        Json stamp = result.json;
        const double clientstamp = UtcTime().utc();
        stamp["clientstamp"] = clientstamp;
        stamp["offset"] = stamp["stamp"].get<double>() - clientstamp;
        offset = stamp["offset"].get<double>();
        fsmdic["stamp"] = stamp;
        info("TIME " + stamp.dump());
    }
    const long long sensortime = sensor_stamp(UtcTime().utc(), offset, kind_.gps_offset);
    info("setting time " + std::to_string(sensortime));
    co_await pingpong_oneline("stamp" + std::to_string(sensortime) + "\n", "ackstamp", 3.0);
    const Json lcloffset = srv().value("lcloffset", Json());
    const std::optional<std::string> tz = tz_value(lcloffset);
    // A refused time zone does not fail the state: the clock command has already been answered,
    // and only the tz command is left out.
    if (!tz) {
        warn("time zone not a number, skipping: " + lcloffset.dump());
    } else {
        info("setting timezone " + *tz);
        co_await pingpong_oneline("tz" + *tz + "\n", "acktz", 3.0);
    }
    co_return "next";
}

// A key that is absent or null in dev() is passed over, and serial and org also need an entry in
// the server's record. A refused value is logged and the next setting still gets its turn. An
// exception from a command ends the state instead, and a repeat starts again from serial.
asio::awaitable<Edge> FsmReader::_settings() {
    co_await row.set_status(std::string("Updating settings"));
    co_await row.set_flashid_en(false);
    info("dev " + redacted(dev()).dump());
    if (!dev().value("serial", Json()).is_null() && srv().contains("serial")) {
        if (const auto serial = digits_value(srv()["serial"])) {
            info("setting serial " + *serial);
            co_await pingpong_oneline("serial" + *serial + "\n", "ack", 3.0);
        } else {
            warn("serial not digits, skipping: " + srv()["serial"].dump());
        }
    } else {
        info("skipping serial");
    }
    if (!dev().value("org", Json()).is_null() && srv().contains("orgid")) {
        if (const auto org = digits_value(srv()["orgid"])) {
            info("setting org " + *org);
            co_await pingpong_oneline("org" + *org + "\n", "ack", 3.0);
        } else {
            warn("orgid not digits, skipping: " + srv()["orgid"].dump());
        }
    }
    // The server's record is not tested here, because xapps_value turns a missing entry into the
    // default list.
    if (!dev().value("xapps", Json()).is_null()) {
        if (const auto xapps = xapps_value(srv().value("xapps", Json()))) {
            info("setting xapps " + *xapps);
            co_await pingpong_oneline("xapps" + *xapps + "\n", "ack", 3.0);
        } else {
            // A null entry gives the default above, so this index finds an existing value.
            warn("xapps not words, skipping: " + srv()["xapps"].dump());
        }
    } else {
        info("skipping xapps");
    }
    co_return "next";
}

}  // namespace kelvo::kelvo3
