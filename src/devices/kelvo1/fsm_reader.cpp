/*
 * Holds what the first generation's states share: setup, the way out, the link to the sensor and
 * access to its records. The constructor builds the table; a state then opens ser, and command and
 * wake use it without a check, so they may run only after that. fsmdic carries the serial, time
 * zone and user from one state to the next. on_leave closes the port again.
 */
#include "devices/kelvo1/fsm_reader.h"

#include "cloud/s3_transfer.h"
#include "cloud/stats_server.h"
#include "core/global_pickle.h"
#include "core/thread.h"
#include "core/wait.h"
#include "engine/device_list.h"
#include "engine/permit.h"
#include "engine/state_rows.h"
#include "firmware/bootloader_link.h"

namespace kelvo::kelvo1 {

FsmReader::FsmReader(std::string qnetcallback_, std::string portid_, std::string serialport_,
                     std::string commport_, std::shared_ptr<Ftd2xxLibrary> library)
    : SyncFsm("kelvo1_{}", commport_, kFirstGenerationRun),
      qnetcallback(std::move(qnetcallback_)),
      portid(std::move(portid_)),
      serialport(std::move(serialport_)),
      commport(std::move(commport_)),
      row(kelvorow_qname, qnetcallback, portid),
      guard([this](const std::string& m) { info(m); }, [this](const std::string& m) { warn(m); },
            kelvorow_qname),
      library_(std::move(library)) {
    build_table();
    // _checkuser runs these three in place, without the table, for a sensor with no owner.
    // status_work(false) leaves the progress spinner alone.
    statusretry_ =
        fsmretrywrap(FsmRetry{.retries = 999, .delay = 1}, [this] { return status_work(false); });
    firmwareretry_ = fsmretrywrap(FsmRetry{.retries = 3, .delay = 1, .failedge = "next"},
                                  [this] { return _checkupdatefirmware(); });
    rebootretry_ = fsmretrywrap(FsmRetry{.retries = 3, .delay = 1, .failedge = "next"},
                                [this] { return _reboot(); });
}

FsmReader::~FsmReader() = default;

void FsmReader::on_pass(const SyncState& state) {
    if (!state.quiet) set_progress_update();
}

void FsmReader::send_state_status(const std::optional<std::string>& description) {
    row.set_status(description);
}

// Works also when no port was opened. An exception from closing is only logged, so it cannot get
// in the way of leaving.
void FsmReader::on_leave() {
    remove_temporary_files();
    if (!ser) return;
    try {
        ser->close();
    } catch (const std::exception& e) {
        warn(std::string("closing the link: ") + e.what());
    }
}

bool FsmReader::isstillpluggedin() const {
    return ser && ser->isOpen();
}

UtcTime FsmReader::get_UtcTimelcl() const {
    UtcTime now;
    if (fsmdic.contains("timezone")) now.lcloffset(fsmdic["timezone"]);
    return now;
}

// An unknown sensor gives an empty object, not null, so callers can ask for keys at once.
Json FsmReader::devicedic() const {
    const Json entry = GlobalPickle().getkey(kDeviceDicStore, fsmdic.value("serial", ""));
    return entry.is_object() ? entry : Json::object();
}

Json FsmReader::userid() const {
    return fsmdic.value("userid", Json());
}

// Only the first state to notice is recorded: gone in checkupdatefirmware, the later check in
// reboot leaves that name in place.
bool FsmReader::gone_early(const char* state) {
    if (isstillpluggedin()) return false;
    if (!fsmdic.contains("earlyunplug")) {
        fsmdic["earlyunplug"] = state;
        fsmdic["errorflag"] = true;
    }
    return true;
}

// With tries 3, two failures are logged and each followed by a second's pause, and the third is
// thrown to the caller. A negative txdelay stands for timing.txdelay.
std::string FsmReader::command(const std::string& text, const std::string& echo,
                               const std::string& end, double timeout, int tries, double txdelay) {
    for (int attempt = 1;; ++attempt) {
        try {
            return ser->pingpong(text, txdelay < 0 ? timing.txdelay : txdelay, echo, end, timeout);
        } catch (const std::exception& e) {
            if (attempt >= tries) throw;
            _wrapwarn(e);
            sleep_seconds(1.0);
        }
    }
}

void FsmReader::wake() {
    ser->writeChars("\n\n\n", timing.txdelayclear);
}

}  // namespace kelvo::kelvo1
