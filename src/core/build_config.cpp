/*
 * Builds the process-wide configuration from the build-time values and hands it out.
 * shipped_buildconfig copies the values and passes them through derived, which settles flags that
 * depend on each other; the result becomes the shared object on first use. set_buildconfig and
 * reset_buildconfig overwrite that object in place.
 */
#include "core/build_config.h"

#include <mutex>

#include "core/build_config_values.h"
#include "core/system_calls.h"

namespace kelvo {
namespace {

std::optional<std::string> optional_text(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::string(text);
}

std::mutex config_lock;
BuildConfig& current() {
    // Built on the first call, not at program start, so it doesn't depend on the initialisation
    // order of other globals.
    static BuildConfig config = shipped_buildconfig();
    return config;
}

}  // namespace

std::string sysplatform() {
    return sys::system_platform();
}

std::optional<int> kelvosyncerftdiaccesssemaphorenum(const std::string& platform) {
    if (platform == "darwin") return 1;
    if (platform == "win32") return 5;
    return std::nullopt;
}

BuildConfig BuildConfig::derived() const {
    // Works on a copy, so the source keeps its flags. Production leaves disablefirmwareupdate and
    // skip_sensor_unassigned as they were given; only the other branch forces them on.
    BuildConfig out = *this;
    if (out.productionmode) {
        out.devmode = false;
        out.inventorymode = false;
    } else {
        out.disablefirmwareupdate = true;
        out.skip_sensor_unassigned = true;
    }
    return out;
}

std::string BuildConfig::versionlabel() const {
    // The notes follow a fixed order: a derived beta build with devmode on and production off, all
    // else at its default, reads "5.1.14b, devmode, disfwup, skipnotassign".
    std::string label = kVersion;
    if (alpha) label += "a";
    if (beta) label += "b";
    if (devmode) label += ", devmode";
    if (inventorymode) label += ", invmode:" + inventorydevice.value_or("None");
    if (disablenetwork) label += ", offline";
    if (devdomain) label += ", devdomain";
    if (debugmode_dontcleardata) label += ", noclear";
    if (disablefirmwareupdate) label += ", disfwup";
    if (skip_sensor_unassigned) label += ", skipnotassign";
    return label;
}

BuildConfig shipped_buildconfig() {
    namespace v = build_values;
    BuildConfig config;
    config.productionmode = v::productionmode;
    config.devmode = v::devmode;
    config.inventorymode = v::inventorymode;
    config.inventorydevice = optional_text(v::inventorydevice);
    config.disablenetwork = v::disablenetwork;
    config.devdomain = v::devdomain;
    config.debugmode_dontcleardata = v::debugmode_dontcleardata;
    config.disablefirmwareupdate = v::disablefirmwareupdate;
    config.skip_sensor_unassigned = v::skip_sensor_unassigned;
    config.wififwisgood655toappsha = optional_text(v::wififwisgood655toappsha);
    config.alpha = v::alpha;
    config.beta = v::beta;
    config.showconsole = v::showconsole;
    config.prodbaseurl = v::baseurl;
    config.devbaseurl = v::devbaseurl;
    config.upgradeurl = v::upgradeurl;
    config.ownername = v::ownername;
    return config.derived();
}

const BuildConfig& buildconfig() {
    std::lock_guard lock(config_lock);
    // The reference stays bound to the one shared object, so a later set_buildconfig shows through
    // it; copy it to keep a snapshot.
    return current();
}

void set_buildconfig(const BuildConfig& config) {
    std::lock_guard lock(config_lock);
    // Stored exactly as given: a caller who wants the dependent flags settled calls derived()
    // first.
    current() = config;
}

void reset_buildconfig() {
    set_buildconfig(shipped_buildconfig());
}

}  // namespace kelvo
