/*
 * Turns row updates into one-argument calls on the row's queue. The last value sent of each kind
 * is remembered, and a setter given that value again sends nothing unless forced.
 */
#include "devices/kelvo2/row_calls.h"

namespace kelvo {

void RowCalls::put(const std::string& fn, const Json& arg) {
    qnet_.put(rowqueue_, make_call(fn, Json::array({arg})));
}

// No text is sent as JSON null. An empty status_ means nothing was sent yet, so a first null still
// goes out.
void RowCalls::set_status(const std::optional<std::string>& text, bool force) {
    const Json value = text ? Json(*text) : Json();
    if (!force && status_ && *status_ == value) return;
    status_ = value;
    put("set_status", value);
}

void RowCalls::set_serial(const std::string& serial, bool force) {
    if (!force && serial_ && *serial_ == serial) return;
    serial_ = serial;
    put("set_serial", serial);
}

void RowCalls::set_username(const std::string& name, bool force) {
    if (!force && username_ && *username_ == name) return;
    username_ = name;
    put("set_username", name);
}

// progress is stored even when nothing is sent, since set_progress_update counts on from it.
void RowCalls::set_progress(double value, bool force) {
    progress = value;
    if (!force && progress_sent_ && *progress_sent_ == value) return;
    progress_sent_ = value;
    put("set_progress", value);
}

void RowCalls::set_progress_update() {
    progress += 5;
    progress_sent_ = progress;
    put("set_progress", progress);
}

void RowCalls::start_progressspinner() {
    if (spinner_ && *spinner_) return;
    spinner_ = true;
    put("set_status_spinner", true);
}

// Without force, a spinner that was never started needs no stop call.
void RowCalls::stop_progressspinner(bool force) {
    if (!force && !(spinner_ && *spinner_)) return;
    spinner_ = false;
    put("set_status_spinner", false);
}

}  // namespace kelvo
