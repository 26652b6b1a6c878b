#pragma once
// What the first and second generations share: an FTDI chip in front, a line protocol with
// echoed commands ("<" from the application, "@" from the bootloader) and "-ok-" at the end
// of every reply, settings written as key and value, and the bootloader with its page
// protocol. A reset pulse on the chip's CBUS3 pin restarts the sensor.
#include <map>
#include <optional>
#include <vector>

#include "ftdi_chip.h"
#include "sensor.h"

namespace kelvo::sim {

class FtdiSensor : public Sensor {
  public:
    enum class Mode { App, Bootloader, Reset, WifiModule };

    FtdiChip* ftdi() override { return &chip_; }
    UsbIdentity usb() const override;

    void power_up(double now) override;
    void power_down() override;
    void tick(double now) override;
    // The reset line (CBUS3) changed. A low pulse shorter than the timing's
    // `min_reset_pulse` does not restart the sensor (it is recorded).
    void reset_line(bool asserted, double now);
    // A restart as after a good reset pulse: start-up, then the banner.
    void restart(double now);

    void patch_status(const Json& values) override;

  protected:
    FtdiSensor(const Json& definition, double now);

    // Generation-specific parts.
    virtual std::string ver_text() const = 0;  // identification line (without "bootloader")
    virtual std::string status_text(double now) const = 0;  // status lines of the application
    virtual bool app_command(const std::string& line, double now) = 0;  // true when handled
    virtual void erase_memory() = 0;                                    // "go"
    virtual void reset_read_pointer() = 0;
    virtual bool has_wifi() const = 0;

    void on_line(const std::string& line, double now) override;
    bool rate_mismatch() const override;
    void reply(const std::string& line, const std::string& body, bool ok = true);
    // Chunk downloads ("db", "d") since the read position went back: for aimed faults.
    long chunk_index_ = 0;
    Json common_inspect(double now) const;
    std::string settings_lines() const;
    double clock(double now) const { return now + clock_offset_; }
    long rtc(double now) const { return static_cast<long>(now - powered_at_); }

    FtdiChip chip_;
    Mode mode_ = Mode::App;
    std::string serial_;
    int blver_ = 6;
    long long appsha_ = 0;
    long long fw2appsha_ = 0;
    bool app_valid_ = true;
    bool commit_needed_ = true;  // settings are lost at power-off unless committed
    std::vector<std::string> setting_keys_;
    std::map<std::string, long long> settings_;
    std::map<std::string, long long> committed_settings_;
    std::map<std::string, Json> status_;  // status values that the world sets
    double clock_offset_ = 0.0;
    double powered_at_ = 0.0;

  private:
    void bootloader_command(const std::string& line, double now);
    bool common_app_command(const std::string& line, double now);
    void start_page();
    void finish_page(const std::string& record);
    void validate_image();

    // Lines the application's command parser cannot take: unpaced, or while starting.
    bool refuse_line(const std::string& line, double now);
    void send_banner();

    std::map<int, std::string> written_pages_;
    long page_index_ = 0;  // pages of the current transfer
    double reset_since_ = -1.0;
    Mode mode_before_reset_ = Mode::App;
    double starting_until_ = 0.0;  // start-up after a reset: deaf until then
    bool banner_due_ = false;
    bool writing_ = false;
    bool page_failed_ = false;
    std::optional<std::string> image_id_;
    int pages_ok_ = 0;
    int pages_bad_ = 0;
};

}  // namespace kelvo::sim
