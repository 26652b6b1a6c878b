#pragma once
// The third-generation state machine: one object per run, on an event loop owned by the
// sensor's worker thread, so that the row's presses (heart-rate pairing, flash
// identification) run between the awaits of the states.
//
//   serial -> serverstatus1 -> ver -> status -> checkuser -> dumpdata -> preupload
//     -> s3getcredentials -> s3upload -> s3uploadcomplete -> clear -> checkupdatefirmware
//     -> mga -> time -> settings -> done -> doneloop (about once a second, until unplugged)
//   checkupdatefirmware -> exit after a firmware update (the sensor restarts)
//   hr_pair -> done, entered only from done/doneloop through the row's heart-rate press
//   every state -> unplugged -> exit once the port has left the device list
//
// The sensor's memory exists nowhere else: "clear" is sent only through the clearance guard,
// which allows it after a complete dump whose upload the stats server acknowledged with 200
// in this run, or when the status reported an empty memory.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/serial_port.hpp>

#include "cloud/s3_transfer.h"
#include "core/json.h"
#include "devices/kelvo3/block_transfer.h"
#include "devices/kelvo3/line_exchange.h"
#include "devices/kelvo3/link_io.h"
#include "devices/shared/resting_status.h"
#include "engine/async_fsm.h"
#include "engine/state_rows.h"
#include "engine/async_lock.h"
#include "engine/async_permit.h"
#include "engine/clearance_guard.h"
#include "engine/row_port.h"
#include "serial/async_serial.h"

namespace kelvo::kelvo3 {

inline constexpr int kBaudrate = 921600;
// Longest wait for the link: a dump or a firmware transfer holds it for tens of seconds.
inline constexpr double kLinkLockTimeout = 120.0;
// Attempts at a dump within one run before the run goes on without it.
inline constexpr int kDumpAttempts = 3;
// Repeats of a failed service state (firmware, assistance data, time, settings) before the
// run goes on without it.
inline constexpr int kServiceRepeats = 5;
// Time limit of each OTA/MGA block acknowledgement.
inline constexpr double kBlockAckTimeout = 10.0;
// How long the row shows why a firmware image was refused before the run goes on.
inline constexpr double kRefusedFirmwarePause = 5.0;
// Pause after refused credentials, longer than the ordinary 1 s so that a wrong account does
// not hammer the server.
inline constexpr double kRefusedCredentialsPause = 10.0;

class FsmReader : public AsyncFsm {
  public:
    explicit FsmReader(std::string commport);
    ~FsmReader() override;

    // The link, as the serial context expects it.
    std::string commport;
    int baudrate = kBaudrate;
    std::optional<SerialConnection> _ser;
    bool serial_keep_open;
    AsyncLock ser_lock;

    // The upload: the gzip of the memory's dump, compressed as its blocks arrived (the dump is
    // never held whole); empty when there is nothing to upload.
    std::string datadump;
    // The dump it holds: its byte count and digest (the ledger's).
    std::size_t dump_bytes_ = 0;
    std::string dump_digest_;
    std::shared_ptr<S3Resource> s3_resource;
    // The run's S3 credentials (accesskey, secretkey, bucket, region): held here, never in
    // fsmdic, which is logged and sent to the server as the upload's meta.
    Json s3_credentials = Json::object();
    bool hr_is_pairing = false;
    bool _did_first_status = false;
    Json prev_fsmdic = Json::object();

    // Row calls (each waits 0.1 s after sending).
    AsyncRowPort row;
    // Checks that the port can be opened (opens and closes it); a SerialPortError says why
    // not. Replaceable in tests, which run as root and so are never refused by file modes.
    std::function<void(asio::serial_port&, const std::string&, int)> probe_port;
    // The one gate of "clear".
    ClearanceGuard guard;

    // The line exchanges, each holding ser_lock.
    asio::awaitable<std::optional<std::string>> pingpong_oneline(
        std::string bufin, std::string expect = "", double timeout = kDefaultExchangeTimeout,
        bool no_response = false, ReplyMatch rule = ReplyMatch::leading_part);
    asio::awaitable<std::vector<std::string>> pingpong_multiline(
        std::string bufin, std::string expect, double timeout = kDefaultExchangeTimeout);

    // Runs body with the link held (ser_lock and an open stream); the stream is closed when
    // body fails with a port error, so the next use opens the port afresh.
    asio::awaitable<void> with_link(std::function<asio::awaitable<void>(LinkIo&)> body);

    // Row calls of the user, run as tasks on the loop.
    virtual asio::awaitable<void> hr_toggled();
    asio::awaitable<void> do_flashid(Json duration);

    // The sensor's status values (`dev`).
    Json& dev() { return fsmdic["dev"]; }
    // The sensor's serial as its status reported it; empty when it did not.
    std::string serial_text();
    Json& srv() { return fsmdic["srv"]; }

  protected:
    // What differs in the gateway.
    struct Kind {
        std::vector<std::string> status_keys;
        long long gps_offset = 0;
    };
    FsmReader(std::string commport, Kind kind);

    // The sensor's rows (table.cpp): the gateway takes the ones it shares by name.
    std::vector<StateRow> rows();
    bool isstillpluggedin() const override;

    void reset_fsmdic() override;
    asio::awaitable<void> send_state_status(std::optional<std::string> description) override;
    void on_leave() override;

    // States shared with the gateway.
    asio::awaitable<Edge> _serial();
    asio::awaitable<Edge> _serverstatus1();
    asio::awaitable<Edge> _ver();
    asio::awaitable<Edge> _status();
    asio::awaitable<Edge> _checkupdatefirmware();
    asio::awaitable<Edge> _time();
    asio::awaitable<Edge> _settings();
    asio::awaitable<Edge> _doneloop();
    asio::awaitable<Edge> _unplugged();

    // Reads the status; full logging or only when it changed (quiet).
    asio::awaitable<void> read_status(bool full);
    // Semaphore waits with the state's wait status.
    asio::awaitable<Permit> wait_permit(SemaphoreHandle semaphore, std::string waittext,
                                        bool progress_one, bool unplug_check);
    // Shows "Could not reach server"; the caller then fails the state.
    asio::awaitable<void> show_server_unreachable();
    std::string s3_unreachable_text() const;

    Kind kind_;
    // What became of the sensor's data, for the row in doneloop (the gateway holds none).
    DataFate fate_ = DataFate::clear;

  private:
    void build_table();
    void add_row_calls();

    // Third-generation states.
    asio::awaitable<Edge> _checkuser();
    asio::awaitable<Edge> _dumpdata();
    asio::awaitable<Edge> _preupload();
    asio::awaitable<Edge> _s3getcredentials();
    asio::awaitable<Edge> _s3upload();
    asio::awaitable<Edge> _s3uploadcomplete();
    asio::awaitable<Edge> _clear();
    asio::awaitable<Edge> _mga();
    // The assistance data from the upload bucket, inflated; none when it cannot be had.
    std::optional<std::string> fetch_mga();
    asio::awaitable<TransferOutcome> send_mga(const std::string& data);
    asio::awaitable<Edge> _done();
    asio::awaitable<Edge> _hr_pair();

    // One dump attempt; the memory's bytes, or none after a failure (logged).
    asio::awaitable<bool> dump_once(std::size_t used);
    // The sensor's memory was not downloaded whole in this run.
    bool dump_failed_ = false;
    // The last reason the port could not be opened (logged once, not every second).
    std::string port_failure_;
    asio::awaitable<void> hr_pair_wait();
};

}  // namespace kelvo::kelvo3
