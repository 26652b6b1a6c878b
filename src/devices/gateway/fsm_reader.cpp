#include "devices/gateway/fsm_reader.h"

#include <stdexcept>

#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/redaction.h"
#include "devices/kelvo3/status_values.h"
#include "engine/state_rows.h"

namespace kelvo::gateway {

FsmReader::FsmReader(std::string commport_)
    : kelvo3::FsmReader(std::move(commport_), Kind{kelvo3::gateway_status_keys(), 0}) {
    build_table();
}

AsyncWork FsmReader::checked(asio::awaitable<Edge> (FsmReader::*work)()) {
    return [this, work]() -> asio::awaitable<Edge> {
        if (!isstillpluggedin()) co_return "unplugged";
        co_return co_await (this->*work)();
    };
}

void FsmReader::build_table() {
    AsyncStateRows(*this)
        .row({.name = "serial",
              .work = [this] { return _serial(); },
              .edges = {{"next", "serverstatus1"}},
              .description = ""})
        .row({.name = "serverstatus1",
              .work = plugged(&FsmReader::_serverstatus1),
              .edges = {{"next", "ver"}},
              .description = "Connecting to server"})
        .row({.name = "ver",
              .work = plugged(&FsmReader::_ver),
              .edges = {{"next", "status"}},
              .description = "Checking version"})
        .row({.name = "status",
              .work = plugged(&FsmReader::_status),
              .edges = {{"next", "check_device"}},
              .description = "Getting status"})
        .row({.name = "check_device",
              .work = checked(&FsmReader::_check_device),
              .edges = {{"next", "checkupdatefirmware"}},
              .description = ""})
        .row({.name = "checkupdatefirmware",
              .work = plugged(&FsmReader::_checkupdatefirmware),
              .edges = {{"next", "time"}},
              .repeats = kelvo3::kServiceRepeats,
              .failedge = "next"})
        .row({.name = "time",
              .work = plugged(&FsmReader::_time),
              .edges = {{"next", "settings"}},
              .repeats = kelvo3::kServiceRepeats,
              .failedge = "next"})
        .row({.name = "settings",
              .work = plugged(&FsmReader::_settings),
              .edges = {{"next", "done"}},
              .repeats = kelvo3::kServiceRepeats,
              .failedge = "next"})
        .row({.name = "done",
              .work = checked(&FsmReader::_done),
              .edges = {{"next", "doneloop"}},
              .quiet = true})
        .row({.name = "doneloop",
              .work = plugged(&FsmReader::_doneloop),
              .edges = {{"next", "doneloop"}},
              .quiet = true})
        .row({.name = "unplugged",
              .work = [this] { return _unplugged(); },
              .edges = {{"next", "exit"}},
              .quiet = true})
        .row({.name = "exit", .edges = {{"next", "exit"}}})
        .install();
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
