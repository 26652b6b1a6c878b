// Watching the resting sensor, heart rate pairing, flash identification.
#include "devices/kelvo3/fsm_reader.h"

#include "core/utc_time.h"
#include "devices/kelvo3/state_helpers.h"
#include "devices/kelvo3/status_values.h"
#include "devices/shared/reply_text.h"
#include "devices/shared/resting_status.h"
#include "engine/event_loop.h"
#include "engine/state_rows.h"
#include "serial/serial_context.h"

namespace kelvo::kelvo3 {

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
