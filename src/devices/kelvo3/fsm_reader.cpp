#include "devices/kelvo3/fsm_reader.h"

#include <cmath>
#include <stdexcept>

#include <asio/serial_port.hpp>
#include <asio/this_coro.hpp>

#include "cloud/codec.h"
#include "cloud/server_request.h"
#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/redaction.h"
#include "core/thread.h"
#include "core/utc_time.h"
#include "devices/kelvo3/block_transfer.h"
#include "devices/kelvo3/dump_reader.h"
#include "devices/kelvo3/sensor_settings.h"
#include "devices/kelvo3/status_values.h"
#include "devices/shared/reply_text.h"
#include "devices/shared/upload_road.h"
#include "engine/device_list.h"
#include "engine/event_loop.h"
#include "engine/issued_names.h"
#include "engine/link_errors.h"
#include "engine/semaphores.h"
#include "engine/state_rows.h"
#include "firmware/firmware_store.h"
#include "serial/serial_context.h"
#include "serial/serial_errors.h"
#include "serial/system_port.h"

namespace kelvo::kelvo3 {

namespace {

// A failed state: the run loop logs it and runs the state again.
struct StateFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool json_text_equals(const Json& value, const char* text) {
    return value.is_string() && value.get<std::string>() == text;
}

bool list_holds(const Json& list, const char* word) {
    if (!list.is_array()) return false;
    for (const Json& item : list)
        if (json_text_equals(item, word)) return true;
    return false;
}

// The dictionary without the values that change on every read.
Json without_utc(Json dev) {
    if (dev.is_object()) dev.erase("utc");
    return dev;
}

}  // namespace

FsmReader::FsmReader(std::string commport_)
    : FsmReader(std::move(commport_), Kind{kelvo3_status_keys(), kGpsUtcOffset}) {
    build_table();
}

FsmReader::FsmReader(std::string commport_, Kind kind)
    : AsyncFsm("dev_{}", commport_),
      commport(std::move(commport_)),
      serial_keep_open(sysplatform() != "darwin"),
      row(kelvorow_qname),
      probe_port(open_system_port),
      guard([this](const std::string& msg) { info(msg); },
            [this](const std::string& msg) { warn(msg); }, kelvorow_qname),
      kind_(std::move(kind)) {
    add_row_calls();
}

FsmReader::~FsmReader() {
    // The loop has stopped; what is left of the stream goes with the object.
    if (_ser && _ser->transport) _ser->transport->close();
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
              .edges = {{"next", "checkuser"}},
              .description = "Getting status"})
        .row({.name = "checkuser",
              .work = plugged(&FsmReader::_checkuser),
              .edges = {{"next", "dumpdata"}},
              .description = ""})
        .row({.name = "dumpdata",
              .work = plugged(&FsmReader::_dumpdata),
              .edges = {{"next", "preupload"}}})
        .row({.name = "preupload",
              .work = plugged(&FsmReader::_preupload),
              .edges = {{"next", "s3getcredentials"},
                        {"skipupload", "clear"},
                        {"uploaded", "s3uploadcomplete"}}})
        .row({.name = "s3getcredentials",
              .work = plugged(&FsmReader::_s3getcredentials),
              .edges = {{"next", "s3upload"}}})
        .row({.name = "s3upload",
              .work = plugged(&FsmReader::_s3upload),
              .edges = {{"next", "s3uploadcomplete"}}})
        .row({.name = "s3uploadcomplete",
              .work = plugged(&FsmReader::_s3uploadcomplete),
              .edges = {{"next", "clear"}}})
        .row({.name = "clear",
              .work = plugged(&FsmReader::_clear),
              .edges = {{"next", "checkupdatefirmware"}}})
        // The services: the sensor is served without them when they keep failing.
        .row({.name = "checkupdatefirmware",
              .work = plugged(&FsmReader::_checkupdatefirmware),
              .edges = {{"next", "mga"}},
              .repeats = kServiceRepeats,
              .failedge = "next"})
        .row({.name = "mga",
              .work = plugged(&FsmReader::_mga),
              .edges = {{"next", "time"}},
              .repeats = kServiceRepeats,
              .failedge = "next"})
        .row({.name = "time",
              .work = plugged(&FsmReader::_time),
              .edges = {{"next", "settings"}},
              .repeats = kServiceRepeats,
              .failedge = "next"})
        .row({.name = "settings",
              .work = plugged(&FsmReader::_settings),
              .edges = {{"next", "done"}},
              .repeats = kServiceRepeats,
              .failedge = "next"})
        .row({.name = "done",
              .work = plugged(&FsmReader::_done),
              .edges = {{"next", "doneloop"}},
              .quiet = true})
        .row({.name = "doneloop",
              .work = plugged(&FsmReader::_doneloop),
              .edges = {{"next", "doneloop"}},
              .quiet = true})
        .row({.name = "hr_pair",
              .work = plugged(&FsmReader::_hr_pair),
              .edges = {{"next", "done"}},
              .quiet = true})
        .row({.name = "unplugged",
              .work = [this] { return _unplugged(); },
              .edges = {{"next", "exit"}},
              .quiet = true})
        .row({.name = "exit", .edges = {{"next", "exit"}}})
        .install();
}

void FsmReader::add_row_calls() {
    add_async_operation("hr_toggled", [this](Json, Json) { return hr_toggled(); });
    add_async_operation("do_flashid", [this](Json args, Json kwargs) {
        Json duration = 5;
        if (args.is_array() && !args.empty()) duration = args[0];
        if (kwargs.is_object() && kwargs.contains("duration")) duration = kwargs["duration"];
        return do_flashid(duration);
    });
}

AsyncWork FsmReader::plugged(StateWork work) {
    return [this, work]() -> asio::awaitable<Edge> {
        if (!isstillpluggedin()) co_return "unplugged";
        co_return co_await (this->*work)();
    };
}

bool FsmReader::isstillpluggedin() const {
    return devicelist().contains(commport);
}

void FsmReader::reset_fsmdic() {
    fsmdic = Json::object();
    fsmdic["dev"] = Json::object();
    fsmdic["srv"] = Json::object();
    fsmdic["s3"] = Json::object();
    s3_credentials = Json::object();
    prev_fsmdic = fsmdic;
}

asio::awaitable<void> FsmReader::send_state_status(std::optional<std::string> description) {
    co_await row.set_status(std::move(description));
}

void FsmReader::on_leave() {
    ser_lock.close();
    AsyncFsm::on_leave();
}

// ---------------------------------------------------------------------------------------
// The link

asio::awaitable<void> FsmReader::with_link(std::function<asio::awaitable<void>(LinkIo&)> body) {
    AsyncLockGuard held = co_await ser_lock.acquire(kLinkLockTimeout);
    SerialContext<FsmReader> context(*this, serial_keep_open);
    co_await context.enter();
    StreamLinkIo link(context.reader, context.writer);
    std::exception_ptr failure;
    bool port_failed = false;
    try {
        co_await body(link);
    } catch (const std::exception& e) {
        failure = std::current_exception();
        port_failed = is_port_error(e) || is_link_loss(e);
    } catch (...) {
        failure = std::current_exception();
    }
    if (port_failed) {
        co_await context.close();
    } else {
        co_await context.leave();
    }
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<std::optional<std::string>> FsmReader::pingpong_oneline(
    std::string bufin, std::string expect, double timeout, bool no_response, ReplyMatch rule) {
    std::optional<std::string> reply;
    co_await with_link([&](LinkIo& link) -> asio::awaitable<void> {
        reply = co_await exchange_oneline(link, bufin, expect, timeout, no_response, rule);
    });
    co_return reply;
}

asio::awaitable<std::vector<std::string>> FsmReader::pingpong_multiline(std::string bufin,
                                                                        std::string expect,
                                                                        double timeout) {
    std::vector<std::string> lines;
    co_await with_link([&](LinkIo& link) -> asio::awaitable<void> {
        lines = co_await exchange_multiline(link, bufin, expect, timeout);
    });
    co_return lines;
}

// ---------------------------------------------------------------------------------------
// Shared helpers of the states

asio::awaitable<Permit> FsmReader::wait_permit(SemaphoreHandle semaphore, std::string waittext,
                                               bool progress_one, bool unplug_check) {
    AsyncPermitWait wait;
    wait.on_wait = [this, waittext, progress_one]() -> asio::awaitable<void> {
        if (progress_one) co_await row.set_progress(1.0);
        co_await row.set_status(waittext);
        co_await row.stop_progressspinner();
    };
    if (unplug_check) wait.isstillpluggedin = [this] { return isstillpluggedin(); };
    co_return co_await take_permit_async(std::move(semaphore), std::move(wait));
}

asio::awaitable<void> FsmReader::show_server_unreachable() {
    co_await row.set_status(std::string("Could not reach server"));
}

std::string FsmReader::s3_unreachable_text() const {
    return "Unable to reach *.s3.amazonaws.com";
}

asio::awaitable<void> FsmReader::read_status(bool full) {
    const std::vector<std::string> lines = co_await pingpong_multiline("s()\n", "====");
    read_status_lines(lines, kind_.status_keys, dev());
    if (full || without_utc(dev()) != without_utc(prev_fsmdic.value("dev", Json()))) {
        info("dev " + redacted(dev()).dump());
    }
    prev_fsmdic = fsmdic;
    if (!_did_first_status) {
        _did_first_status = true;
        if (in_pairing_mode(dev())) {
            info("IN PAIRING MODE, STOP");
            co_await pingpong_oneline("stop\n", "", kDefaultExchangeTimeout, true);
            co_await async_sleep_seconds(2.0);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Connection, server status, identification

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
        asio::error_code ignored;
        probe.close(ignored);
    } catch (const SerialPortError& e) {
        if (e.what() != port_failure_) warn(std::string("port check: ") + e.what());
        port_failure_ = e.what();
        busy = true;
        // Refused is not busy: waiting will not help, the user has to act.
        if (auto refusal = port_refusal_status(e)) status = *refusal;
    }
    if (busy) {
        // A port that left the list is not busy but gone.
        if (!isstillpluggedin()) co_return "unplugged";
        if (status != "Port busy, waiting...") co_await row.stop_progressspinner();
        co_await row.set_status(status);
        co_await async_sleep_seconds(1.0);
        co_return "serial";
    }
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
    const auto line = co_await pingpong_oneline("ver\n");
    info("ver " + line.value_or(""));
    co_await row.set_flashid_en(true);
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_status() {
    co_await read_status(true);
    co_return "next";
}

// ---------------------------------------------------------------------------------------
// Owner, dump, upload, clear

asio::awaitable<Edge> FsmReader::_checkuser() {
    if (buildconfig().disablenetwork) co_return "next";
    co_await row.start_progressspinner();
    const RequestResult result =
        StatsServer(statsserver_baseurl(), &logger).kelvo3_devicedic(dev()["mac32"]);
    if (result.code != 200) {
        co_await show_server_unreachable();
        throw StateFailed("Could not reach server");
    }
    srv() = result.json.is_object() ? result.json : Json::object();
    co_await row.set_serial(srv().value("serial", Json()));
    const bool unassigned = srv().value("userid", Json()).is_null();
    if (unassigned && !buildconfig().skip_sensor_unassigned) {
        co_await row.set_status(std::string("Please assign sensor"));
        co_await async_sleep_seconds(15.0);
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

std::string FsmReader::serial_text() {
    const Json serial = dev().value("serial", Json());
    if (serial.is_string()) return serial.get<std::string>();
    return serial.is_number() ? serial.dump() : std::string();
}

asio::awaitable<Edge> FsmReader::_dumpdata() {
    const std::optional<long long> used = used_bytes(dev());
    if (used && *used == 0) {
        // The status reported an empty memory: nothing to download, nothing to lose.
        guard.download_complete(0, 0);
        co_return "next";
    }
    if (!used) {
        warn("used not reported as a byte count, skipping the dump: " + dev()["used"].dump());
        guard.download_incomplete(0, std::nullopt, "used not reported");
        co_return "next";
    }
    if (buildconfig().disablenetwork) {
        // No upload without the network, so the data stays on the sensor.
        info("network disabled, skipping the dump");
        co_return "next";
    }
    co_await row.set_flashid_en(false);
    Permit permit = co_await wait_permit(KelvoSyncerSyncSemaphore(), "Sync wait", true, true);
    if (!permit) co_return "unplugged";
    co_await row.start_progressspinner();
    fsmdic["syncdates"] = Json::array();
    co_await row.set_status(std::string("Syncing"));
    co_await row.set_progress(1.0);
    for (int attempt = 0; attempt < 10; ++attempt) {
        bool answered = false;
        try {
            const auto line = co_await pingpong_oneline("ver\n");
            answered = line && !line->empty();
        } catch (const SerialCommTimeout&) {
        }
        if (answered) break;
    }
    datadump.clear();
    dump_failed_ = false;
    bool complete = false;
    for (int attempt = 1; attempt <= kDumpAttempts && !complete; ++attempt) {
        complete = co_await dump_once(static_cast<std::size_t>(*used));
        if (!complete && attempt < kDumpAttempts) {
            co_await row.set_status(std::string("read err"));
            co_await async_sleep_seconds(3.0);
            if (!isstillpluggedin()) co_return "unplugged";
        }
    }
    if (complete) {
        guard.download_complete(datadump.size(), static_cast<std::uint64_t>(*used), 0,
                                download_content("kelvo3", serial_text(), datadump));
        info("DUMPED " + std::to_string(datadump.size()));
        co_await row.set_progress(100);
    } else {
        guard.download_incomplete(
            0, static_cast<std::uint64_t>(*used),
            "no complete dump in " + std::to_string(kDumpAttempts) + " attempts");
        dump_failed_ = true;
        co_await row.set_status(std::string("read err"));
        co_await async_sleep_seconds(3.0);
    }
    co_return "next";
}

asio::awaitable<bool> FsmReader::dump_once(std::size_t used) {
    std::string dump;
    std::exception_ptr link_lost;
    try {
        info("dumpstart");
        co_await with_link([&](LinkIo& link) -> asio::awaitable<void> {
            dump = co_await read_dump(link, used, [&](std::size_t bytes) -> asio::awaitable<void> {
                const double percent = used == 0 ? 0.0 : 100.0 * bytes / used;
                info("prog " + std::to_string(percent));
                // Without the row call's pause, which would otherwise dominate the dump time.
                row.now().set_progress(percent);
                co_return;
            });
        });
    } catch (const std::exception& e) {
        // The partial bytes are worthless: nothing of this attempt is kept.
        error(std::string("dump failed: ") + e.what());
        if (is_port_error(e) || is_link_loss(e)) link_lost = std::current_exception();
        dump.clear();
    }
    if (link_lost) {
        guard.download_incomplete(0, used, "link lost");
        std::rethrow_exception(link_lost);
    }
    if (dump.empty() && used != 0) co_return false;
    datadump = std::move(dump);
    co_return true;
}

asio::awaitable<Edge> FsmReader::_preupload() {
    if (datadump.empty()) co_return "next";
    if (Edge edge = earlier_upload_edge(guard, fsmdic["s3filename"],
                                        [this](const std::string& m) { info(m); }))
        co_return edge;
    co_await row.set_flashid_en(false);
    const std::string owner = *owner_id_text(srv()["userid"]);
    const Json timezone = srv().value("timezone", Json());
    const std::string name = upload_name(
        guard, "",
        [&] {
            return issued_s3names().issue([&](std::int64_t second) {
                return t3_object_name(owner, static_cast<double>(second), timezone);
            });
        },
        [this](const std::string& m) { info(m); });
    fsmdic["s3filename"] = name;
    const RequestResult result = StatsServer(statsserver_baseurl(), &logger)
                                     .chunkgroups(srv()["userid"], std::nullopt, redacted(fsmdic));
    if (!result.issuccess) {
        co_await show_server_unreachable();
        throw StateFailed("Could not reach server");
    }
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_s3getcredentials() {
    if (buildconfig().disablenetwork) co_return "next";
    co_await row.set_status(std::string("Getting credentials"));
    co_await row.set_flashid_en(false);
    co_await row.start_progressspinner();
    const RequestResult result = StatsServer(statsserver_baseurl(), &logger).uploadcredentials();
    if (result.code == 401 || result.code == 403) {
        co_await row.set_status(std::string("Bad User/Password"));
        co_await async_sleep_seconds(kRefusedCredentialsPause);
        throw StateFailed("credentials refused: " + std::to_string(*result.code));
    }
    if (!result.issuccess || !result.json.is_object()) {
        co_await show_server_unreachable();
        throw StateFailed("Could not reach server");
    }
    Json& s3 = s3_credentials;
    for (const char* key : {"accesskey", "secretkey", "bucket", "region"})
        s3[key] = result.json.value(key, Json());
    fsmdic["s3"] = Json{{"bucket", s3["bucket"]}, {"region", s3["region"]}};
    if (!s3["accesskey"].is_string() || !s3["secretkey"].is_string() || !s3["bucket"].is_string())
        throw StateFailed("credentials incomplete");
    co_await row.set_status(std::string("Connecting to S3"));
    const std::string region =
        s3["region"].is_string() ? s3["region"].get<std::string>() : kDefaultS3Region;
    s3_resource = get_s3_resource(s3["accesskey"].get<std::string>(),
                                  s3["secretkey"].get<std::string>(), region);
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_s3upload() {
    if (datadump.empty()) co_return "next";
    co_await row.set_status(std::string("Upload"));
    co_await row.set_flashid_en(false);
    Permit permit = co_await wait_permit(KelvoSyncerUploadSemaphore(), "Upload Wait", true, false);
    co_await row.start_progressspinner();
    co_await row.set_status(std::string("Uploading"));
    info("Upload");
    const std::string key = fsmdic["s3filename"].get<std::string>();
    // The next name when the current one holds another object.
    auto rename = [this] {
        const std::string owner = *owner_id_text(srv()["userid"]);
        const Json timezone = srv().value("timezone", Json());
        const std::string name = issued_s3names().issue([&](std::int64_t second) {
            return t3_object_name(owner, static_cast<double>(second), timezone);
        });
        fsmdic["s3filename"] = name;
        return name;
    };
    bool failed = false;
    try {
        const Json& s3 = s3_credentials;
        const std::string region =
            s3["region"].is_string() ? s3["region"].get<std::string>() : kDefaultS3Region;
        put_upload(guard,
                   {.key = key, .bytes = &datadump, .already_encoded = false, .rename = rename},
                   {.bucket = s3["bucket"].get<std::string>(),
                    .aws_key = s3["accesskey"].get<std::string>(),
                    .aws_secret = s3["secretkey"].get<std::string>(),
                    .region = region,
                    .resource = s3_resource},
                   [this](const std::string& m) { info(m); });
    } catch (const std::exception& e) {
        warn(std::string("s3 upload: ") + e.what());
        failed = true;
    }
    if (failed) {
        co_await row.set_status(s3_unreachable_text());
        co_await async_sleep_seconds(5.0);
        throw StateFailed("s3 upload failed");
    }
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_s3uploadcomplete() {
    if (datadump.empty()) co_return "next";
    Permit permit = co_await wait_permit(KelvoSyncerUploadSemaphore(), "Upload Wait", true, false);
    co_await row.set_flashid_en(false);
    co_await row.set_status(std::string("Finalizing"));
    const std::string key = fsmdic["s3filename"].get<std::string>();
    const RequestResult result =
        StatsServer(statsserver_baseurl(), &logger).kelvo3_uploadcomplete(srv()["userid"], key);
    if (!completion_answered(guard, key, result)) throw StateFailed("Could not reach server");
    datadump.clear();
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_clear() {
    if (buildconfig().debugmode_dontcleardata) {
        info("don't clear data, skipping...");
        co_return "next";
    }
    co_await guard.erase_async("clear", [this]() -> asio::awaitable<void> {
        co_await row.set_status(std::string("Clearing"));
        const auto reply = co_await pingpong_oneline("clear\n", "ackclear");
        info("clear " + reply.value_or(""));
    });
    co_return "next";
}

// ---------------------------------------------------------------------------------------
// Services: firmware, assistance data, time, settings

asio::awaitable<Edge> FsmReader::_checkupdatefirmware() {
    if (buildconfig().disablenetwork || buildconfig().disablefirmwareupdate) co_return "next";
    const Json devfwid = dev().value("fwid", Json());
    const Json srvfwid = srv().value("fwid", Json());
    if (srvfwid.is_null() || devfwid == srvfwid) co_return "next";
    info("FIRMWARE MISMATCH " + devfwid.dump() + " " + srvfwid.dump());
    co_await row.set_flashid_en(false);
    co_await row.set_status(std::string("Downloading firmware"));
    const std::string fwid = srvfwid.is_string() ? srvfwid.get<std::string>() : srvfwid.dump();
    info(statsserver_baseurl() + statspath::firmware_s3download + "?firmware=" + fwid +
         "&type=partition");
    const RequestResult image =
        StatsServer(statsserver_baseurl(), &logger).firmware_partition(fwid);
    if (image.code != 200) {
        co_await show_server_unreachable();
        throw StateFailed("Could not reach server");
    }
    if (const auto why = implausible_firmware(FirmwareKind::partition, image.content)) {
        // Nothing goes to the sensor, not even "otastart": it keeps its firmware. Fetched
        // again the image would be refused again, so the run goes on.
        error("firmware " + fwid + " refused (" + std::to_string(image.content.size()) +
              " bytes): " + *why);
        const std::string status = "Firmware refused: " + *why;
        co_await row.set_status(status);
        co_await async_sleep_seconds(kRefusedFirmwarePause);
        co_return "next";
    }
    co_await row.set_status(std::string("Updating firmware"));
    info("otastart");
    // Blocks follow the acknowledgement: a stray or empty line taken for it would make the
    // real one be read as the first block's answer.
    co_await pingpong_oneline("otastart\n", "ackotastart", 3.0, false, ReplyMatch::whole);
    info("ackotastart");
    const auto frames = ota_frames(image.content);
    TransferOutcome outcome;
    std::optional<long> logged;
    co_await with_link([&](LinkIo& link) -> asio::awaitable<void> {
        outcome = co_await send_frames(
            link, frames, kBlockAckTimeout,
            [&](const TransferFrame& frame) -> asio::awaitable<void> {
                const long percent = static_cast<long>(100 * frame.offset / image.content.size());
                if (percent % 5 == 0 && logged != percent) {
                    info("prog " + std::to_string(percent) + "%");
                    logged = percent;
                }
                row.now().set_progress(static_cast<double>(percent));
                co_return;
            });
        if (!outcome.complete) co_return;
        info("otadone");
        link.write("otadone\n");
        co_await link.drain();
    });
    if (!outcome.complete) {
        error(outcome.ack_crc ? "ERR CRC calc_crc:" + std::to_string(*outcome.calc_crc) +
                                    " ack_crc:" + std::to_string(*outcome.ack_crc)
                              : std::string("ERR no acknowledgement in time, update abandoned"));
        co_return "next";
    }
    info("waiting for reboot");
    for (int i = 0; i < 5; ++i) {
        if (!isstillpluggedin()) co_return "unplugged";
        co_await async_sleep_seconds(1.0);
    }
    co_return "exit";
}

asio::awaitable<Edge> FsmReader::_mga() {
    if (buildconfig().disablenetwork) co_return "next";
    const Json devmga = dev().value("domga", Json());
    const Json srvmga = srv().value("domga", Json());
    if (devmga != 1 || srvmga != 1) {
        info("SKIPPING MGA, dev.domga:" + devmga.dump() + " srv.domga:" + srvmga.dump());
        co_return "next";
    }
    const std::optional<std::string> data = fetch_mga();
    if (!data || data->empty()) co_return "next";
    co_await row.set_status(std::string("Updating GPS almanac"));
    info("mgastart");
    co_await pingpong_oneline("mgastart\n", "ackmgastart", 3.0, false, ReplyMatch::whole);
    info("ackmgastart");
    const TransferOutcome outcome = co_await send_mga(*data);
    if (!outcome.complete) {
        error(outcome.ack_crc ? "ERR CRC calc_crc:" + std::to_string(*outcome.calc_crc) +
                                    " ack_crc:" + std::to_string(*outcome.ack_crc)
                              : std::string("ERR no acknowledgement in time, MGA abandoned"));
        co_return "next";
    }
    co_await pingpong_oneline("mgadone\n", "ackmgadone", 3.0);
    co_await row.set_progress(100);
    info("MGA DONE");
    co_return "next";
}

std::optional<std::string> FsmReader::fetch_mga() {
    const Json& s3 = s3_credentials;
    if (!s3.value("bucket", Json()).is_string() || !s3.value("accesskey", Json()).is_string()) {
        info("SKIPPING MGA, no credentials in this run");
        return std::nullopt;
    }
    row.now().set_flashid_en(false);
    row.now().set_status(std::string("Fetching GPS almanac"));
    std::string packed;
    std::string data;
    try {
        S3DownloadArgs args;
        args.bucket_name = s3["bucket"].get<std::string>();
        args.key_name = "mga_ano.ubx.z";
        args.aws_key = s3["accesskey"].get<std::string>();
        args.aws_secret = s3["secretkey"].get<std::string>();
        if (s3["region"].is_string()) args.aws_region = s3["region"].get<std::string>();
        args.s3_resource = s3_resource;
        packed = s3download(args).str();
        info("GOT mga_ano.ubx.z: " + std::to_string(packed.size()) + "B");
        // A damaged object would fail the same way on every fetch: the run goes on without.
        data = zlib_decompress(packed);
    } catch (const std::exception& e) {
        warn(std::string("MGA download failed: ") + e.what());
        return std::nullopt;
    }
    info("defalted mga_ano.ubx: " + std::to_string(data.size()) + "B");
    return data;
}

asio::awaitable<TransferOutcome> FsmReader::send_mga(const std::string& data) {
    const auto frames = mga_frames(data);
    TransferOutcome outcome;
    co_await with_link([&](LinkIo& link) -> asio::awaitable<void> {
        outcome = co_await send_frames(
            link, frames, kBlockAckTimeout,
            [&](const TransferFrame& frame) -> asio::awaitable<void> {
                const double percent = 100.0 * frame.offset / data.size();
                info("prog " + std::to_string(percent));
                debug("MGA " + std::to_string(frame.offset) + " of " + std::to_string(data.size()));
                row.now().set_progress(percent);
                co_return;
            });
    });
    co_return outcome;
}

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
    if (!tz) {
        warn("time zone not a number, skipping: " + lcloffset.dump());
    } else {
        info("setting timezone " + *tz);
        co_await pingpong_oneline("tz" + *tz + "\n", "acktz", 3.0);
    }
    co_return "next";
}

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
    if (!dev().value("xapps", Json()).is_null()) {
        if (const auto xapps = xapps_value(srv().value("xapps", Json()))) {
            info("setting xapps " + *xapps);
            co_await pingpong_oneline("xapps" + *xapps + "\n", "ack", 3.0);
        } else {
            warn("xapps not words, skipping: " + srv()["xapps"].dump());
        }
    } else {
        info("skipping xapps");
    }
    co_return "next";
}

// ---------------------------------------------------------------------------------------
// Watching, heart rate, flash identification

asio::awaitable<Edge> FsmReader::_done() {
    // Whatever way the road came (cleared, refused, a dump skipped for want of an owner or
    // of the network), the guard's decision tells whether the sensor still holds data that
    // is not safe.
    // A build without network never dumps, so a failed dump is always one of a networked run.
    fate_ = data_fate(guard, {.download_incomplete = dump_failed_});
    co_await row.set_progress(100);
    co_await row.set_flashid_en(true);
    co_await read_status(false);
    if (list_holds(srv().value("xapps", Json()), "hr"))
        co_await row.set_hr_status(true, has_hr_strap(dev()));
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_doneloop() {
    if (nxtstate_override) co_return "next";
    co_await read_status(false);
    const bool charging = json_text_equals(dev().value("batstat", Json()), "chrging");
    const std::string status = resting_status(fate_, charging ? "Charging" : "Ready");
    if (charging) {
        co_await row.start_progressspinner();
    } else {
        co_await row.stop_progressspinner();
    }
    co_await row.set_status(status);
    if (!nxtstate_override) co_await async_sleep_seconds(1.0);
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_unplugged() {
    co_await row.stop_progressspinner();
    co_return "next";
}

asio::awaitable<Edge> FsmReader::_hr_pair() {
    if (!list_holds(srv().value("xapps", Json()), "hr")) co_return "next";
    // Pairing from the start of the state: a cancel pressed before "pair" has gone out must
    // keep it from going out, or the sensor would be left pairing after its "unpair".
    hr_is_pairing = true;
    co_await row.set_status(std::string("Pairing with heart rate"));
    co_await row.set_flashid_en(false);
    co_await row.set_hr_status(false, false);
    co_await row.start_progressspinner();
    co_await row.set_hr_spinner(true);
    if (hr_is_pairing) {
        co_await pingpong_oneline("pair\n", "ack");
        try {
            co_await hr_pair_wait();
        } catch (const std::exception& e) {
            info(std::string("pairing wait ended: ") + e.what());
        }
    } else {
        info("pairing canceled before it began");
    }
    co_await row.set_hr_spinner(false);
    co_await row.stop_progressspinner();
    hr_is_pairing = false;
    co_return "next";
}

asio::awaitable<void> FsmReader::hr_pair_wait() {
    co_await with_link([&](LinkIo& link) -> asio::awaitable<void> {
        while (hr_is_pairing) {
            const std::string line = trim_text(co_await link.readline(2.0));
            info(line);
            if (line.rfind("BLE | HR CONNECTED", 0) == 0) {
                co_await row.set_hr_status(true, true);
                break;
            }
            if (line.rfind("BLE | stop", 0) == 0) break;
        }
    });
}

asio::awaitable<void> FsmReader::hr_toggled() {
    if (current_state == "hr_pair") {
        co_await row.set_status(std::string("Canceling pair..."));
        hr_is_pairing = false;
        co_await pingpong_oneline("unpair\n", "ack");
        dev()["etc.hr"] = Json::object();
        co_await row.set_hr_status(false, false);
        co_await row.set_hr_spinner(false);
        co_await row.stop_progressspinner(true);
        co_return;
    }
    if (has_hr_strap(dev())) {
        hr_is_pairing = false;
        co_await pingpong_oneline("unpair\n", "ack");
        dev()["etc.hr"] = Json::object();
        co_await row.set_hr_status(true, false);
        co_await async_sleep_seconds(1.0);
        co_return;
    }
    // The row keeps its heart-rate control across state machine objects: a press left over
    // from an earlier run must not cut this run's dump or upload short.
    if (current_state != "done" && current_state != "doneloop") {
        info("heart-rate press ignored in " + current_state);
        co_return;
    }
    co_await row.set_hr_status(false, false);
    co_await row.set_hr_spinner(true);
    nxtstate_override = "hr_pair";
}

asio::awaitable<void> FsmReader::do_flashid(Json duration) {
    info("do_flashid");
    if (!duration.is_number_integer() || duration.get<long long>() < 0 ||
        duration.get<long long>() > 3600) {
        warn("flash duration not a whole number of seconds: " + duration.dump());
        co_return;
    }
    co_await pingpong_oneline("flash" + duration.dump() + "\n", "ack");
}

}  // namespace kelvo::kelvo3
