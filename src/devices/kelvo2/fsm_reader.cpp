/*
 * Sets up the reader for one port and gives its states their common tools: commands with retries,
 * the sensor's mode and reset lines, local and server time, and the fate of the data. The states
 * work on the same ser, fsmdic and guard, so these helpers take little as arguments and depend on
 * what earlier states left there. The link helpers use ser without a test and may be called only
 * after _serial has opened it.
 */
#include "devices/kelvo2/fsm_reader.h"

#include <cmath>

#include "cloud/s3_client.h"
#include "cloud/stats_server.h"
#include "core/thread.h"
#include "core/wait.h"
#include "devices/shared/work_helpers.h"
#include "engine/device_list.h"
#include "engine/permit.h"
#include "firmware/bootloader_link.h"
#include "serial/port_listing.h"
#include "serial/serial_link.h"

namespace kelvo::kelvo2 {

// The base gets commport_ before the member takes it over by move; bases are initialized first, so
// the text is still whole.
FsmReader::FsmReader(std::string portid_, std::string commport_,
                     std::optional<std::string> ftd2xxport_, SerialCommEnv serialenv)
    : SyncFsm("dev_{}", commport_),
      portid(std::move(portid_)),
      commport(std::move(commport_)),
      ftd2xxport(std::move(ftd2xxport_)),
      row(kelvorow_qname, qnet),
      guard([this](const std::string& msg) { info(msg); },
            [this](const std::string& msg) { warn(msg); }, kelvorow_qname),
      serialenv_(std::move(serialenv)) {
    // The chip's port may come back under another name after a reset or a pin switch.
    if (!serialenv_.find_commport)
        serialenv_.find_commport = [](const std::string& ftdiserial) {
            return FindCommportOfFtdi(ftdiserial);
        };
    build_table();
}

FsmReader::~FsmReader() = default;

void FsmReader::on_pass(const SyncState& state) {
    if (!state.quiet) set_progress_update();
}

void FsmReader::send_state_status(const std::optional<std::string>& description) {
    set_status(description);
}

// Closes the link when the machine is left, if one was ever made. A failure is only logged, so
// that it cannot replace the reason for leaving.
void FsmReader::on_leave() {
    if (!ser) return;
    try {
        ser->close();
    } catch (const std::exception& e) {
        warn(std::string("closing the link: ") + e.what());
    }
}

bool FsmReader::isstillpluggedin() const {
    return devicelist().contains(portid);
}

UtcTime FsmReader::get_UtcTimelcl() const {
    UtcTime now;
    if (fsmdic.contains("timezone")) now.lcloffset(fsmdic["timezone"]);
    return now;
}

// The server's time in whole seconds: a clock at 1000.7 with an offset of 2.5 gives 1003. A
// missing or non-numeric offset counts as 0.
double FsmReader::server_now() const {
    double offset = 0;
    if (fsmdic.contains("stamp") && fsmdic["stamp"].is_object()) {
        const Json& value = fsmdic["stamp"].value("offset", Json(0));
        if (value.is_number()) offset = value.get<double>();
    }
    return std::trunc(UtcTime().utc() + offset);
}

DataFate FsmReader::fate_now() const {
    return data_fate(guard, {.download_incomplete = download_ == Download::incomplete,
                             .erased = erased_,
                             .saved_to_file = saved_to_file_});
}

Json FsmReader::userid() const {
    return fsmdic.value("userid", Json());
}

// Only the host is wanted, so empty keys and a dummy object name are enough. Before credentials
// arrive, the default region and a placeholder bucket are used.
std::string FsmReader::s3host() const {
    const std::string region = credentials_ ? credentials_->region : kDefaultS3Region;
    const std::string bucket = credentials_ ? credentials_->bucket : "bucket";
    try {
        return S3Client("", "", region).address(bucket, "key").host;
    } catch (const std::exception&) {
        return "s3." + region + ".amazonaws.com";
    }
}

// ---- link helpers ----

std::string FsmReader::command(const std::string& text, const std::string& echo,
                               const std::string& end, double timeout, int tries) {
    // tries counts all attempts, so 1 means no repeat. The last error is rethrown with its own
    // type, which callers may tell apart; pass_link_loss comes first, so that a lost link is not
    // treated as a failed attempt.
    for (int attempt = 1;; ++attempt) {
        try {
            return ser->pingpong(text, timing.txdelay, echo, end, timeout);
        } catch (const std::exception& e) {
            pass_link_loss(e);
            if (attempt >= tries) throw;
            _wrapwarn(e);
            sleep_seconds(1.0);
        }
    }
}

void FsmReader::wake(int newlines) {
    ser->writeChars(std::string(static_cast<std::size_t>(newlines), '\n'), timing.txdelayclear);
}

void FsmReader::set_mcumode() {
    // The context must live while the mode is set, hence the named variable.
    auto context = ser->ftd2xxcontext();
    ser->setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
}

// Steps the fourth line through 0 and 1 and then gives it up, which ends in the same setting as
// set_mcumode. It takes 4 seconds plus postdelay; the block ends the context before that last
// wait.
void FsmReader::reset_device(double postdelay) {
    info("Resetting " + portid);
    {
        auto context = ser->ftd2xxcontext();
        ser->setBitMode({1, 1, 0, 1}, {0, 0, 0, 0});
        sleep_seconds(3);
        ser->setBitMode({1, 1, 0, 1}, {0, 0, 0, 1});
        sleep_seconds(1);
        ser->setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
    }
    sleep_seconds(postdelay);
}

// The same sequence as reset_device with quarter second steps, about 1.5 seconds in all.
void FsmReader::reset_fast() {
    info("Resetting (fast) " + portid);
    {
        auto context = ser->ftd2xxcontext();
        ser->setBitMode({1, 1, 0, 1}, {0, 0, 0, 0});
        sleep_seconds(0.25);
        ser->setBitMode({1, 1, 0, 1}, {0, 0, 0, 1});
        sleep_seconds(0.25);
        ser->setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
    }
    sleep_seconds(1);
}

}  // namespace kelvo::kelvo2
