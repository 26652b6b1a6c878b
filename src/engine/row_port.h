#pragma once
// A state machine's side of its sensor's row: the row calls ("set_status", "set_serial", ...)
// put as call messages into the row queue "row_<port>", each skipped when it would repeat what
// this object last sent, unless forced. One object per state machine object: its memory of
// what was sent starts empty with every run. Used by the state machine's own thread only.
//
// Every generation drives its row through this class; the first generation too (it builds its
// row queue from the port name that discovery passes to its worker).
//
// AsyncRowPort is the event-loop form: after each call that was sent it waits (0.1 s in the
// third generation and the gateway), which paces the dump loop and every state.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/json.h"
#include "core/queue_network.h"

namespace kelvo {

// The row queue name of a port: "row_" + the operating system's port name.
std::string row_queue_name(const std::string& portname);

class RowPort {
  public:
    explicit RowPort(std::string rowqname, QueueNetwork& bus = qnet());

    const std::string& rowqname() const { return rowqname_; }

    // Each returns whether a call message was sent.

    // A status of none or "" is sent like any other (the row keeps its text) and is
    // remembered as the last status.
    bool set_status(const std::optional<std::string>& text, bool force = false);
    bool set_serial(const Json& serial, bool force = false);
    bool set_username(const Json& username, bool force = false);
    // The value also becomes progress().
    bool set_progress(double value, bool force = false);
    // Progress + step, never skipped; the new value becomes progress() and the last sent.
    bool set_progress_update(double step = 5);
    double progress() const { return progress_; }

    // "set_status_spinner" true, skipped while the spinner is on.
    bool start_progressspinner();
    // "set_status_spinner" false, skipped unless the spinner is on (not yet known counts as
    // off) or forced.
    bool stop_progressspinner(bool force = false);
    // "set_hr_spinner": true only when not spinning, false only when spinning (or forced).
    bool set_hr_spinner(bool spin, bool force = false);
    // "set_hr_status" with (enabled, paired), skipped when the pair repeats the last one.
    bool set_hr_status(const std::optional<bool>& enabled, bool paired, bool force = false);
    // "set_flashid_en", skipped when it repeats the last value.
    bool set_flashid_en(bool enabled, bool force = false);

    // Not a row call: {"kelvosync_upgrade_version": version} to the main screen's queue,
    // skipped when it repeats the last version this object sent.
    bool set_kelvosync_upgrade_version(const std::string& version);

  private:
    void call(const char* fn, Json args);
    template <typename T>
    bool changed(std::optional<T>& last, const T& value, bool force);

    std::string rowqname_;
    QueueNetwork& bus_;
    double progress_ = 0;
    std::optional<std::optional<std::string>> status_;
    std::optional<Json> serial_;
    std::optional<Json> username_;
    std::optional<double> progress_sent_;
    std::optional<bool> spinner_;
    std::optional<bool> hr_spinner_;
    std::optional<std::pair<std::optional<bool>, bool>> hr_status_;
    std::optional<bool> flashid_en_;
    std::optional<std::string> upgrade_version_;
};

// The row calls of the event-loop kinds: each waits `pause` seconds (scaled, stoppable) after
// a call that was sent. now() gives the calls without the wait (set_progress_sync).
class AsyncRowPort {
  public:
    explicit AsyncRowPort(std::string rowqname, double pause = 0.1, QueueNetwork& bus = qnet());

    RowPort& now() { return port_; }
    double progress() const { return port_.progress(); }

    // Arguments are taken by value: a call may be awaited after the caller's temporaries.
    asio::awaitable<void> set_status(std::optional<std::string> text, bool force = false);
    asio::awaitable<void> set_serial(Json serial, bool force = false);
    asio::awaitable<void> set_username(Json username, bool force = false);
    asio::awaitable<void> set_progress(double value, bool force = false);
    asio::awaitable<void> start_progressspinner();
    asio::awaitable<void> stop_progressspinner(bool force = false);
    asio::awaitable<void> set_hr_spinner(bool spin, bool force = false);
    asio::awaitable<void> set_hr_status(std::optional<bool> enabled, bool paired,
                                        bool force = false);
    asio::awaitable<void> set_flashid_en(bool enabled, bool force = false);
    asio::awaitable<void> set_kelvosync_upgrade_version(std::string version);

  private:
    asio::awaitable<void> paced(bool sent);

    RowPort port_;
    double pause_;
};

}  // namespace kelvo
