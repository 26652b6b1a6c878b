/*
 * Gives the gateway its own table and two states of its own on top of the third generation's
 * machine. _check_device fills srv() from the server's record of the unit, and _done completes the
 * row and reads the status.
 */
#include "devices/gateway/fsm_reader.h"

#include <stdexcept>

#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/redaction.h"
#include "devices/kelvo3/status_values.h"

namespace kelvo::gateway {

FsmReader::FsmReader(std::string commport_)
    : kelvo3::FsmReader(std::move(commport_), Kind{kelvo3::gateway_status_keys(), 0}) {
    // Runs after the base constructor, since it picks from the base's rows.
    build_table();
}

asio::awaitable<Edge> FsmReader::_check_device() {
    if (buildconfig().disablenetwork) co_return "next";
    co_await row.start_progressspinner();
    const RequestResult result =
        StatsServer(statsserver_baseurl(), &logger).kelvo3_devicedic(dev()["mac32"]);
    if (result.code != 200) {
        co_await show_server_unreachable();
        throw std::runtime_error("Could not reach server");
    }
    // A reply that is no object counts as an empty record, so the lookup by key works and the
    // serial becomes null.
    srv() = result.json.is_object() ? result.json : Json::object();
    co_await row.set_serial(srv().value("serial", Json()));
    info("fsmdic " + redacted(fsmdic).dump());
    co_await row.set_username(kGatewayOwnerName);
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_done() {
    co_await row.set_progress(100);
    co_await row.set_flashid_en(true);
    co_await read_status(false);
    co_return "next";
}

asio::awaitable<void> FsmReader::hr_toggled() {
    co_return;
}

}  // namespace kelvo::gateway
