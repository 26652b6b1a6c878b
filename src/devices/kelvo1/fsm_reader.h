#pragma once
// The first-generation state machine: one run per worker thread for one sensor (USB serial id
// "zqk1" + five characters), over the first-generation FTDI link at 115200 baud.
//
//   serial -> ver -> serverstatus -> checkuser -> status -> syncreset -> sync -> preupload
//   -> s3getcredentials -> s3upload -> s3uploadcomplete -> go -> checkupdatefirmware
//   (-> reboot) -> updatesettings -> periodchk (repeats) ... unplugged -> exit
//
// Here the erase ("go") comes before the firmware check, so it is guarded with particular care:
// it goes out only through the clearance guard, after a download that reached the sensor's
// end-of-data sentence with every sentence sound and as many as the sensor reported, and whose
// upload was stored in S3 and acknowledged by the stats server. A download holding nothing but
// the end-of-data sentence has nothing to lose and is erased without an upload.
//
// The sensor's device dictionary lives in the key store "devicedic" (shared by every
// first-generation state machine), not in the state machine dictionary.
#include <memory>
#include <optional>
#include <string>

#include "core/disk_fifo.h"
#include "core/utc_time.h"
#include "devices/kelvo1/row.h"
#include "devices/shared/resting_status.h"
#include "devices/shared/upload_credentials.h"
#include "engine/clearance_guard.h"
#include "engine/sync_fsm.h"
#include "serial/ftd2xx.h"
#include "serial/serial_ftd2xx_kelvo1.h"

namespace kelvo::kelvo1 {

// Seconds.
struct Kelvo1Timing {
    double txdelay = 0.01;
    double txdelaysettings = 0.05;  // settings and "appsha0" are paced slower
    double txdelayclear = 0.12;
    double serialtimeoutcmd = 0.5;
    double serialtimeoutstatus = 2;
    double serialtimeoutsync = 5;
    double serialtimeoutboot = 5;
    double syncfailpause = 5;  // after a failed download pass
};

inline constexpr int kChunkSizeSync = 100;
inline constexpr int kChunkSizeUpload = 1000;
inline constexpr int kBaud = 115200;
// The store of the device dictionaries, by serial.
inline constexpr const char* kDeviceDicStore = "devicedic";

class FsmReader : public SyncFsm {
  public:
    // qnetcallback: the screen's queue; serialport: the FTDI serial that opens the link;
    // commport: the system port name that names the row queue.
    FsmReader(std::string qnetcallback, std::string portid, std::string serialport,
              std::string commport, std::shared_ptr<Ftd2xxLibrary> library = nullptr);
    ~FsmReader() override;

    const std::string qnetcallback;
    const std::string portid;
    const std::string serialport;
    const std::string commport;
    std::unique_ptr<SerialFTD2xxKelvo1> ser;
    DiskFIFO diskfifo;
    std::string datadump;
    Kelvo1Timing timing;
    Kelvo1Row row;
    ClearanceGuard guard;

    void set_progress_update() override { row.set_progress_update(); }

    // The link reports itself open.
    bool isstillpluggedin() const override;
    UtcTime get_UtcTimelcl() const;
    // This sensor's entry of the key store "devicedic" (an empty map when it has none).
    Json devicedic() const;

    Edge _serial();
    Edge _ver();
    Edge _serverstatus();
    Edge _checkuser();
    Edge _status();
    Edge _syncreset();
    Edge _sync();
    Edge _preupload();
    Edge _s3getcredentials();
    Edge _s3upload();
    Edge _s3uploadcomplete();
    Edge _go();
    Edge _checkupdatefirmware();
    Edge _reboot();
    Edge _updatesettings();
    Edge _periodchk();
    Edge _done();
    Edge _unplugged();

  protected:
    void on_pass(const SyncState& state) override;
    void send_state_status(const std::optional<std::string>& description) override;
    bool offers_progress_update() const override { return true; }
    void on_leave() override;

  private:
    // The state table (rows in table.cpp).
    void build_table();
    std::string command(const std::string& text, const std::string& echo, const std::string& end,
                        double timeout, int tries, double txdelay = -1);
    void wake();
    Edge status_work(bool asstate);
    // True when the sensor is gone; records the first state that found it so.
    bool gone_early(const char* state);
    // One download pass from the current read position; false when it did not reach a sound
    // end of data (the reason is logged).
    bool download_pass(double idx);
    // What the download held, for recognising an upload acknowledged in an earlier run.
    std::optional<DownloadContent> content_of(const DiskFIFO& sentences) const;
    void enter_bootloader();
    void remove_temporary_files();
    Json userid() const;

    std::shared_ptr<Ftd2xxLibrary> library_;
    SyncWork statusretry_;
    SyncWork firmwareretry_;
    SyncWork rebootretry_;
    // The sensor's read position is at the start (set by syncreset, used up by a pass).
    bool readfresh_ = false;
    bool erased_ = false;
    // A download of this run reached its end (a road that came from the bootloader has none
    // and goes back to identification after the firmware states).
    bool downloaded_ = false;
    // What became of the sensor's data, for the row once the road rests.
    DataFate fate() const;
    std::optional<S3Credentials> credentials_;
};

}  // namespace kelvo::kelvo1
