#pragma once
// A first-generation sensor: text sentences with XOR checksums read in chunks ("d" + count),
// ending with the end-of-data sentence; settings take effect at once (no commit).
#include <string>
#include <vector>

#include "ftdi_sensor.h"

namespace kelvo::sim {

class Kelvo1Sensor : public FtdiSensor {
  public:
    Kelvo1Sensor(const Json& definition, double now);

    std::string generation() const override { return "1"; }
    int baud() const override { return 115200; }
    Json inspect(double now) const override;
    Json memory() const override;
    void set_memory(const Json& definition, double now) override;

  protected:
    std::string ver_text() const override;
    std::string status_text(double now) const override;
    bool app_command(const std::string& line, double now) override;
    void erase_memory() override { sentences_.clear(); }
    void reset_read_pointer() override {
        read_ = 0;
        chunk_index_ = 0;
    }
    bool has_wifi() const override { return false; }

  private:
    std::vector<std::string> sentences_;  // without the end-of-data sentence
    size_t read_ = 0;
};

// Parses a first-generation memory definition: {"sentences": [...]} or {"generate": {...}}.
std::vector<std::string> parse_sentence_memory(const Json& definition, double now);

}  // namespace kelvo::sim
