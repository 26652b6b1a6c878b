#pragma once
// A second-generation sensor: binary records read in chunks ("db" + count), the server's
// time stamps, settings with commit, WiFi access points, the WiFi module hand-over.
#include <string>
#include <vector>

#include "ftdi_sensor.h"

namespace kelvo::sim {

class Kelvo2Sensor : public FtdiSensor {
  public:
    Kelvo2Sensor(const Json& definition, double now);

    std::string generation() const override { return "2"; }
    int baud() const override { return 230400; }
    Json inspect(double now) const override;
    void power_down() override;
    Json memory() const override;
    void set_memory(const Json& definition, double now) override;

  protected:
    std::string ver_text() const override;
    std::string status_text(double now) const override;
    bool app_command(const std::string& line, double now) override;
    void erase_memory() override { records_.clear(); }
    void reset_read_pointer() override {
        read_ = 0;
        chunk_index_ = 0;
    }
    bool has_wifi() const override { return true; }

  private:
    size_t bytes_before(size_t index) const;

    struct AccessPoint {
        std::string ssid;
        std::string password;
    };

    std::vector<std::string> records_;
    size_t read_ = 0;
    long long servstampa_ = 0, servrtcstampa_ = 0, servstampb_ = 0, servrtcstampb_ = 0;
    std::vector<AccessPoint> wifiaps_;
    std::vector<AccessPoint> committed_wifiaps_;
};

// Parses a second-generation memory definition: {"records": [base64 frames]} or {"generate":
// {...}}.
std::vector<std::string> parse_record_memory(const Json& definition, double now);
// UTC seconds of a position record (ids 16 to 31) from its date block, if it has one.
std::optional<double> record_time(const std::string& frame);

}  // namespace kelvo::sim
