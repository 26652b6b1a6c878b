/*
 * Turns row updates into call messages on a sensor row's queue and drops those that would change
 * nothing. Each setter compares its value with the one remembered from the last send, records the
 * new value, and then puts the message through call(). The two spinners compare with an on/off
 * flag instead, where unknown counts as off. AsyncRowPort wraps one RowPort, forwards to it and
 * sleeps only when a message really went out, so skipped calls cost no time. Calls made through
 * now() share the same memory of what was sent.
 */
#include "engine/row_port.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/event_loop.h"

namespace kelvo {

std::string row_queue_name(const std::string& portname) {
    return "row_" + portname;
}

namespace {
// Whole numbers go out as integers, so that a row sees 45 and not 45.0.
Json number(double value) {
    // The bound keeps the cast in range and exact, as doubles hold every whole number below 1e15.
    // 45.0 goes out as 45, while 45.5, infinities and NaN stay doubles.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return Json(static_cast<std::int64_t>(value));
    return Json(value);
}

Json text_or_none(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json();
}
}  // namespace

RowPort::RowPort(std::string rowqname, QueueNetwork& bus)
    : rowqname_(std::move(rowqname)), bus_(bus) {}

void RowPort::call(const char* fn, Json args) {
    bus_.put(rowqname_, make_call(fn, std::move(args)));
}

// An empty last means nothing was sent yet, so the first value always counts as changed. For the
// status, T is itself optional: an outer none is "never sent", an inner none is "none was sent",
// and so a first status of none still goes out. A forced value is remembered too, so an unforced
// repeat after it is skipped.
template <typename T>
bool RowPort::changed(std::optional<T>& last, const T& value, bool force) {
    if (!force && last && *last == value) return false;
    last = value;
    return true;
}

bool RowPort::set_status(const std::optional<std::string>& text, bool force) {
    if (!changed(status_, text, force)) return false;
    call("set_status", Json::array({text_or_none(text)}));
    return true;
}

bool RowPort::set_serial(const Json& serial, bool force) {
    if (!changed(serial_, serial, force)) return false;
    call("set_serial", Json::array({serial}));
    return true;
}

bool RowPort::set_username(const Json& username, bool force) {
    if (!changed(username_, username, force)) return false;
    call("set_username", Json::array({username}));
    return true;
}

bool RowPort::set_progress(double value, bool force) {
    // Stored before the check, so progress() follows the value even when the message is skipped.
    progress_ = value;
    if (!changed(progress_sent_, value, force)) return false;
    call("set_progress", Json::array({number(value)}));
    return true;
}

bool RowPort::set_progress_update(double step) {
    // Steps add up from the last value set: after set_progress(40), two steps of 5 send 45 and
    // then 50. There is no upper limit here.
    return set_progress(progress_ + step, true);
}

bool RowPort::start_progressspinner() {
    // There is no force here; to send true again while the flag is on, stop_progressspinner() has
    // to come first.
    if (spinner_.value_or(false)) return false;
    spinner_ = true;
    call("set_status_spinner", Json::array({true}));
    return true;
}

bool RowPort::stop_progressspinner(bool force) {
    if (!force && !spinner_.value_or(false)) return false;
    spinner_ = false;
    call("set_status_spinner", Json::array({false}));
    return true;
}

bool RowPort::set_hr_spinner(bool spin, bool force) {
    // Because unknown counts as off, a first call with false sends nothing unless forced.
    const bool spinning = hr_spinner_.value_or(false);
    if (!force && spin == spinning) return false;
    hr_spinner_ = spin;
    call("set_hr_spinner", Json::array({spin}));
    return true;
}

bool RowPort::set_hr_status(const std::optional<bool>& enabled, bool paired, bool force) {
    if (!changed(hr_status_, std::make_pair(enabled, paired), force)) return false;
    // An enabled of none goes out as JSON null, so the row can tell it from false.
    call("set_hr_status", Json::array({enabled ? Json(*enabled) : Json(), paired}));
    return true;
}

bool RowPort::set_flashid_en(bool enabled, bool force) {
    if (!changed(flashid_en_, enabled, force)) return false;
    call("set_flashid_en", Json::array({enabled}));
    return true;
}

bool RowPort::set_kelvosync_upgrade_version(const std::string& version) {
    if (!changed(upgrade_version_, version, false)) return false;
    bus_.put("kelvosyncerscreen", Json{{"kelvosync_upgrade_version", version}});
    return true;
}

AsyncRowPort::AsyncRowPort(std::string rowqname, double pause, QueueNetwork& bus)
    : port_(std::move(rowqname), bus), pause_(pause) {}

asio::awaitable<void> AsyncRowPort::paced(bool sent) {
    // A pause of zero or less turns the waiting off, and the message is already in the queue when
    // the sleep starts.
    if (sent && pause_ > 0) co_await async_sleep_seconds(pause_);
}

asio::awaitable<void> AsyncRowPort::set_status(std::optional<std::string> text, bool force) {
    // An asio awaitable does not run until it is awaited, so both the comparison and the send
    // happen at co_await, not when the call is written. The other methods below work the same way.
    const bool sent = port_.set_status(text, force);
    co_await paced(sent);
}

asio::awaitable<void> AsyncRowPort::set_serial(Json serial, bool force) {
    const bool sent = port_.set_serial(serial, force);
    co_await paced(sent);
}

asio::awaitable<void> AsyncRowPort::set_username(Json username, bool force) {
    const bool sent = port_.set_username(username, force);
    co_await paced(sent);
}

asio::awaitable<void> AsyncRowPort::set_progress(double value, bool force) {
    const bool sent = port_.set_progress(value, force);
    co_await paced(sent);
}

asio::awaitable<void> AsyncRowPort::start_progressspinner() {
    const bool sent = port_.start_progressspinner();
    co_await paced(sent);
}

asio::awaitable<void> AsyncRowPort::stop_progressspinner(bool force) {
    const bool sent = port_.stop_progressspinner(force);
    co_await paced(sent);
}

asio::awaitable<void> AsyncRowPort::set_hr_spinner(bool spin, bool force) {
    const bool sent = port_.set_hr_spinner(spin, force);
    co_await paced(sent);
}

asio::awaitable<void> AsyncRowPort::set_hr_status(std::optional<bool> enabled, bool paired,
                                                  bool force) {
    const bool sent = port_.set_hr_status(enabled, paired, force);
    co_await paced(sent);
}

asio::awaitable<void> AsyncRowPort::set_flashid_en(bool enabled, bool force) {
    const bool sent = port_.set_flashid_en(enabled, force);
    co_await paced(sent);
}

asio::awaitable<void> AsyncRowPort::set_kelvosync_upgrade_version(std::string version) {
    const bool sent = port_.set_kelvosync_upgrade_version(version);
    co_await paced(sent);
}

}  // namespace kelvo
