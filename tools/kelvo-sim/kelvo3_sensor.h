#pragma once
// A third-generation sensor or gateway: a native USB serial device that answers command
// lines without echo ("s()" lists "key: value" lines and "===="), hands its memory over in
// CRC-16 checked blocks ("dump"), takes firmware ("ota") and GNSS assistance data ("mga") in
// blocks acknowledged with their CRC-16, and pairs heart-rate straps.
#include <map>
#include <string>

#include "sensor.h"

namespace kelvo::sim {

class Kelvo3Sensor : public Sensor {
  public:
    Kelvo3Sensor(const Json& definition, double now, bool gateway);

    std::string generation() const override { return gateway_ ? "gateway" : "3"; }
    int baud() const override { return 921600; }
    UsbIdentity usb() const override;

    void tick(double now) override;
    void power_up(double now) override;
    void power_down() override;

    Json inspect(double now) const override;
    Json memory() const override;
    void set_memory(const Json& definition, double now) override;
    void patch_status(const Json& values) override;

    // The 32-bit address the stats server knows the unit by.
    std::string mac32() const { return std::to_string(addr_); }

  protected:
    void on_line(const std::string& line, double now) override;

  private:
    void line_reply(const std::string& text);
    std::string status_text(double now) const;
    void dump_block();
    void ota_block(const std::string& block);
    void ota_done();
    void mga_length(const std::string& bytes);
    void mga_chunk(const std::string& chunk);

    bool gateway_;
    std::string usb_serial_;
    int pid_;
    std::string mac_;
    std::uint32_t addr_ = 0;
    std::string ver_;
    std::string mode_ = "idle";
    std::string apps_;
    Json org_;
    std::string xapps_;
    Json serial_;
    std::string batstat_;
    // Status keys left out of the "s()" reply (a firmware that does not report them).
    Json omit_status_ = Json::array();
    long batmv_ = 4010;
    long total_ = 16 * 1024 * 1024;
    long freq_ = 240;
    long long fwid_ = 0;
    Json etc_hr_ = Json::object();
    int domga_ = 1;
    Json hr_strap_;  // the strap a pairing finds (null: none nearby)
    double clock_offset_ = 0.0;
    double tz_ = 0.0;

    std::string memory_;
    size_t dump_pos_ = 0;

    // A binary part that stopped half-way: abandoned after a second of silence, recorded.
    void incomplete(const std::string& what, size_t expected, const std::string& partial);

    size_t dump_block_ = 4096;       // the world may choose smaller dump blocks
    long dump_index_ = 0;            // dump blocks since "dumpstart"
    double pair_stop_after_ = -1.0;  // >= 0: pairing ends with "BLE | stop" after this long

    bool ota_active_ = false;
    bool ota_refused_ = false;  // a block broke the protocol: the image is not taken
    int ota_next_ = 0;          // index the next block must have
    long mga_index_ = 0;        // chunks since "mgastart"
    std::map<int, std::string> ota_blocks_;
    std::string ota_result_;
    bool mga_active_ = false;
    std::string mga_buffer_;
    std::string mga_data_;
    bool pairing_ = false;
    double pair_deadline_ = 0.0;
    double flash_until_ = 0.0;
    double powered_at_ = 0.0;
    bool restarting_ = false;
};

// Parses a third-generation memory definition: {"base64": ...} or {"generate": {..., "bytes": N}}.
std::string parse_dump_memory(const Json& definition, double now);

}  // namespace kelvo::sim
