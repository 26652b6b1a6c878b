/*
 * Holds the parts of the sensor's state machine that its states share: construction, row calls,
 * access to the serial link, waits for permits and reading the status. Link traffic goes through
 * with_link, which takes ser_lock, opens the stream, runs the given body and then closes or leaves
 * the stream depending on how the body ended. The pingpong functions wrap single exchanges in it.
 * read_status stores the sensor's values in fsmdic and keeps a copy in prev_fsmdic to tell later
 * whether something changed.
 */
#include "devices/kelvo3/fsm_reader.h"

#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/redaction.h"
#include "core/thread.h"
#include "core/utc_time.h"
#include "devices/kelvo3/sensor_settings.h"
#include "devices/kelvo3/state_helpers.h"
#include "devices/kelvo3/status_values.h"
#include "engine/device_list.h"
#include "engine/event_loop.h"
#include "engine/link_errors.h"
#include "engine/semaphores.h"
#include "engine/state_rows.h"
#include "serial/serial_context.h"
#include "serial/system_port.h"

namespace kelvo::kelvo3 {

// The state table is built here and not in the constructor it delegates to, so a class derived
// through the protected constructor does not get this table.
FsmReader::FsmReader(std::string commport_)
    : FsmReader(std::move(commport_), Kind{kelvo3_status_keys(), kGpsUtcOffset}) {
    build_table();
}

// The base class is initialised before the members, so it copies commport_ before the member below
// moves from it.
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

void FsmReader::add_row_calls() {
    add_async_operation("hr_toggled", [this](Json, Json) { return hr_toggled(); });
    add_async_operation("do_flashid", [this](Json args, Json kwargs) {
        // A named duration wins over a positional one, and 5 applies when neither is given: args
        // [3] with kwargs {"duration": 8} gives 8.
        Json duration = 5;
        if (args.is_array() && !args.empty()) duration = args[0];
        if (kwargs.is_object() && kwargs.contains("duration")) duration = kwargs["duration"];
        return do_flashid(duration);
    });
}

bool FsmReader::isstillpluggedin() const {
    return devicelist().contains(commport);
}

// Credentials are cleared separately because they live outside fsmdic. prev_fsmdic is reset along
// with it, so the next status is compared with an empty one.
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
    // The guard lives until the function returns, so the lock also covers closing or leaving the
    // stream. A body must talk through the LinkIo it is given: calling a pingpong function from
    // inside would ask for ser_lock again.
    AsyncLockGuard held = co_await ser_lock.acquire(kLinkLockTimeout);
    SerialContext<FsmReader> context(*this, serial_keep_open);
    co_await context.enter();
    StreamLinkIo link(context.reader, context.writer);
    // C++ does not allow co_await inside a catch handler, so the exception is kept here, the
    // stream is dealt with after the handlers, and the exception is thrown again at the end.
    std::exception_ptr failure;
    bool port_failed = false;
    try {
        co_await body(link);
    } catch (const std::exception& e) {
        failure = std::current_exception();
        // Only port errors and link loss force a close; other failures take the same way out as
        // success.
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
    // on_wait gets its own copy of waittext because the callback is moved away with wait.
    AsyncPermitWait wait;
    wait.on_wait = [this, waittext, progress_one]() -> asio::awaitable<void> {
        if (progress_one) co_await row.set_progress(1.0);
        co_await row.set_status(waittext);
        co_await row.stop_progressspinner();
    };
    // Without this callback the wait is given no means of noticing that the sensor was unplugged.
    if (unplug_check) wait.isstillpluggedin = [this] { return isstillpluggedin(); };
    co_return co_await take_permit_async(std::move(semaphore), std::move(wait));
}

asio::awaitable<void> FsmReader::show_server_unreachable() {
    co_await row.set_status(std::string("Could not reach server"));
}

std::string FsmReader::s3_unreachable_text() const {
    return "Unable to reach *.s3.amazonaws.com";
}

// Sends "s()", collects lines up to "====" and parses them into dev(). A quiet read logs only when
// a value other than the time changed, since the clock alone would make every status look new.
asio::awaitable<void> FsmReader::read_status(bool full) {
    const std::vector<std::string> lines = co_await pingpong_multiline("s()\n", "====");
    read_status_lines(lines, kind_.status_keys, dev());
    if (full || without_utc(dev()) != without_utc(prev_fsmdic.value("dev", Json()))) {
        info("dev " + redacted(dev()).dump());
    }
    // Must follow the comparison above, or the status would be compared with itself.
    prev_fsmdic = fsmdic;
    if (!_did_first_status) {
        // Set before "stop" is sent, so a failure in that exchange does not make a later status
        // read send it again.
        _did_first_status = true;
        if (in_pairing_mode(dev())) {
            info("IN PAIRING MODE, STOP");
            // No reply is read; the pause after it is the only wait before the next command.
            co_await pingpong_oneline("stop\n", "", kDefaultExchangeTimeout, true);
            co_await async_sleep_seconds(2.0);
        }
    }
}

}  // namespace kelvo::kelvo3
