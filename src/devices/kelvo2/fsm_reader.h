#pragma once
// The second-generation state machine: one object per run for one sensor (USB serial ids
// "zqk2", "zqkp", "zqkq"), from opening its port to watching it until it is unplugged.
//
//   serial -> inventory1 -> ver -> serverstatus1 -> inventory2 -> checkuser -> inventory3
//   -> status -> syncreset -> sync -> serverstatus2 -> preupload -> s3getcredentials
//   -> s3upload -> s3uploadcomplete -> checkupdatefirmware -> checkupdatewififirmware
//   -> reset -> reboot -> go -> updatesettings -> commitsettings -> periodchk (repeats)
//
// Side roads: a sensor in its bootloader or without an owner goes from status/checkuser to
// the firmware states; reboot returns to ver while the bootloader stays active; preupload
// skips the upload of an empty download, or saves to disk in a build without network; every
// plugged-in test leads to unplugged -> exit. The table itself is in table.cpp.
//
// The erase command ("go") goes out only through the clearance guard.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/codec.h"
#include "cloud/s3_transfer.h"
#include "core/utc_time.h"
#include "devices/kelvo2/chunk_download.h"
#include "devices/shared/resting_status.h"
#include "devices/shared/upload_credentials.h"
#include "engine/clearance_guard.h"
#include "engine/permit.h"
#include "engine/row_port.h"
#include "engine/sync_fsm.h"
#include "formats/record_frames.h"
#include "serial/serial_comm.h"

namespace kelvo::kelvo2 {

// Seconds.
struct Kelvo2Timing {
    double txdelay = 0.01;
    double txdelayclear = 0.12;
    double serialtimeoutcmd = 0.5;
    double serialtimeoutstatus = 2;
    double serialtimeoutsync = 5;
    double serialtimeoutboot = 7;
};

// Passes of a download (each from "readreset") before an incomplete one is given up.
inline constexpr int kDownloadPasses = 3;
inline constexpr int kChunkSizeSync = 100;
inline constexpr int kChunkSizeUpload = 1000;

class FsmReader : public SyncFsm {
  public:
    FsmReader(std::string portid, std::string commport, std::optional<std::string> ftd2xxport,
              SerialCommEnv serialenv = {});
    ~FsmReader() override;

    const std::string portid;
    const std::string commport;
    const std::optional<std::string> ftd2xxport;
    std::unique_ptr<SerialComm> ser;
    // The upload payload of the current download, compressed as it is written (gzip).
    std::string datadump;
    std::shared_ptr<S3Resource> s3resource;
    bool forcefwupdate = false;
    // The record buffer: the downloaded frames, raw.
    RecordFrames diskfifo;
    Kelvo2Timing timing;
    RowPort row;
    ClearanceGuard guard;
    // Opens the link's system port (state serial). Replaceable in tests, which run as root and
    // so are never refused by file modes.
    std::function<void(SerialComm&)> open_link = [](SerialComm& link) { link.switchtoComm(); };

    // Row calls.
    void set_status(const std::optional<std::string>& text, bool force = false) {
        row.set_status(text, force);
    }
    void set_progress(double value, bool force = false) { row.set_progress(value, force); }
    void set_progress_update() override { row.set_progress_update(); }
    void start_progressspinner() { row.start_progressspinner(); }
    void stop_progressspinner(bool force = false) { row.stop_progressspinner(force); }

    bool isstillpluggedin() const override;
    UtcTime get_UtcTimelcl() const;

    // Pin operations.
    void set_mcumode();
    void reset_device(double postdelay);
    void reset_fast();

    // State works.
    Edge _serial();
    Edge _inventory1();
    Edge _inventory2();
    Edge _inventory3();
    Edge _ver();
    Edge _serverstatus();
    Edge _checkuser();
    Edge _status();
    Edge _syncreset();
    Edge _sync();
    Edge _savetodisk();
    Edge _preupload();
    Edge _s3getcredentials();
    Edge _s3upload();
    Edge _s3uploadcomplete();
    Edge _checkupdatefirmware();
    Edge _checkupdatewififirmware();
    Edge _reset();
    Edge _reboot();
    Edge _go();
    Edge _updatesettings();
    Edge _commitsettings();
    Edge _periodchk();
    Edge _done();
    Edge _stall();
    Edge _unplugged();

    const DownloadTally& download_tally() const { return tally_; }

  protected:
    void on_pass(const SyncState& state) override;
    void send_state_status(const std::optional<std::string>& description) override;
    bool offers_progress_update() const override { return true; }
    bool offers_reset_device() const override { return true; }
    void reset_device() override { reset_device(5.0); }
    void on_leave() override;

  private:
    void build_table();
    // The gzip upload payload of the download into datadump (it names its object). The first
    // build consumes the record buffer; a later one (a new name) rewrites only the tail.
    void build_upload_payload(const Json& user);
    // The payload and its compressor let go (a new download, or the upload stored).
    void release_upload_payload();
    // One command through the exchange, with `tries` attempts 1 s apart.
    std::string command(const std::string& text, const std::string& echo, const std::string& end,
                        double timeout, int tries);
    void wake(int newlines);
    Edge status_work(bool asstate);
    std::string chunk_exchange(const std::string& cmd, const std::string& echo);
    bool download_pass(double write);
    std::string enter_bootloader();
    // A firmware slot of `semaphore`; the row says "FW Update Wait" while it waits. Empty when
    // the sensor was unplugged meanwhile.
    Permit take_firmware_slot(const SemaphoreHandle& semaphore);
    // The factory sequence on the chip, ending with a port cycle (inventory.cpp).
    void program_ftdi_identity(const std::string& ftdiserial);
    // The WiFi module's update to `wanted` (wifi_firmware.cpp).
    Edge update_wifi_firmware(const Json& wanted);
    double server_now() const;
    Json userid() const;
    std::string s3host() const;

    SerialCommEnv serialenv_;
    SyncWork statusretry_;
    SyncWork updatesettingsretry_;
    DownloadTally tally_;
    std::optional<S3Credentials> credentials_;
    // What the download of this run came to (the guard decides the erase; this chooses the
    // road when it refuses).
    enum class Download { none, complete, incomplete };
    Download download_ = Download::none;
    // What became of the sensor's data, for the row once the road rests.
    DataFate fate_ = DataFate::clear;
    // The fate by the guard's decision and this run's download.
    DataFate fate_now() const;
    bool saved_to_file_ = false;
    // The wanted MCU firmware could not be written (no page transfer for the bootloader).
    bool firmware_not_updated_ = false;
    // "go" went out for the current download (a retry of the state must not ask again).
    bool erased_ = false;
    // The payload's compressor, marked before the payload's tail: the records are released as
    // they are compressed, and a new name ends the payload again from the mark.
    std::unique_ptr<GzipWriter> payload_gzip_;
};

}  // namespace kelvo::kelvo2
