/*
 * Sends each row update two ways: first through the row port, then as a message on the screen's
 * queue. The screen side remembers the last value per key and drops repeats, so a forced call may
 * reach the row and still send nothing to the screen.
 */
#include "devices/kelvo1/row.h"

namespace kelvo::kelvo1 {

Kelvo1Row::Kelvo1Row(std::string rowqname, std::string screenqname, std::string portid,
                     QueueNetwork& bus)
    : row_(std::move(rowqname), bus),
      bus_(bus),
      screenqname_(std::move(screenqname)),
      portid_(std::move(portid)) {}

void Kelvo1Row::info(const std::string& key, const Json& value) {
    // The comparison is per key: progress 5, 5, 10 puts two messages on the queue, and a status
    // sent in between doesn't disturb it.
    if (sent_.contains(key) && sent_[key] == value) return;
    sent_[key] = value;
    bus_.put(screenqname_, Json{{"kelvosensorinfo", Json{{"portid", portid_}, {key, value}}}});
}

void Kelvo1Row::set_status(const std::optional<std::string>& text, bool force) {
    row_.set_status(text, force);
    info("status", text ? Json(*text) : Json());
}

void Kelvo1Row::set_serial(const std::string& serial, bool force) {
    row_.set_serial(serial, force);
    info("serial", serial);
}

void Kelvo1Row::set_username(const std::string& name, bool force) {
    row_.set_username(name, force);
    info("username", name);
}

void Kelvo1Row::set_progress(double value, bool force) {
    row_.set_progress(value, force);
    info("progress", value);
}

void Kelvo1Row::set_progress_update() {
    row_.set_progress_update();
    info("progress", row_.progress());
}

void Kelvo1Row::start_progressspinner() {
    if (row_.start_progressspinner()) {
        // Both spinner messages carry the same empty value, so the opposite key must be forgotten
        // here; otherwise a start, stop, start sequence would lose its second start as a repeat.
        sent_.erase("stopprogressspinner");
        info("startprogressspinner", "");
    }
}

void Kelvo1Row::stop_progressspinner(bool force) {
    if (row_.stop_progressspinner(force)) {
        sent_.erase("startprogressspinner");
        info("stopprogressspinner", "");
    }
}

}  // namespace kelvo::kelvo1
