/*
 * Gives screens their shared logging and active flag; the log methods write to the logger first
 * and then hand the text to mirror, which may put it on the bus.
 */
#include "ui/screen_base.h"

#include "core/build_config.h"

namespace kelvo {

// logger_ is declared before name_, so it is initialised while name still holds its text; the
// reverse order would hand it a moved-from string.
ScreenBase::ScreenBase(std::string name, QObject* parent)
    : QObject(parent), qnet_(qnet()), logger_(name), name_(std::move(name)) {}

void ScreenBase::set_active(bool active) {
    // Setting the current value again emits nothing.
    if (active_ == active) return;
    active_ = active;
    emit is_activeChanged();
}

void ScreenBase::on_enter() {
    info(name_ + " on_enter");
}
void ScreenBase::on_leave() {
    info(name_ + " on_leave");
}

void ScreenBase::mirror(const char* key, const std::string& msg) const {
    if (buildconfig().showconsole) qnet_.put("consolescreen", Json{{key, msg}});
}

void ScreenBase::debug(const std::string& msg) const {
    logger_.debug(msg);
    mirror("debug", msg);
}
void ScreenBase::info(const std::string& msg) const {
    logger_.info(msg);
    mirror("info", msg);
}
void ScreenBase::warn(const std::string& msg) const {
    logger_.warning(msg);
    mirror("warn", msg);
}
void ScreenBase::error(const std::string& msg) const {
    logger_.error(msg);
    mirror("error", msg);
}

}  // namespace kelvo
