#pragma once
// The FTDI FT-X chip in front of a first- or second-generation sensor: its 128-word EEPROM
// (which sets the USB serial number and the CBUS pin functions at enumeration) and its four
// CBUS pins in bit-bang mode. CBUS3 is the sensor's reset line (held low: in reset) and
// CBUS1 selects the WiFi module's boot mode.
#include <array>
#include <cstdint>
#include <string>

#include "core/json.h"

namespace kelvo::sim {

class FtdiChip {
  public:
    // A chip programmed with the default image and the given nine-character serial.
    explicit FtdiChip(const std::string& serial);

    static std::array<std::uint16_t, 128> default_image(const std::string& serial);
    static std::uint16_t checksum(const std::array<std::uint16_t, 128>& words);

    // Re-reads the EEPROM as the chip does when it enumerates: serial number and pin functions.
    void enumerate();
    const std::string& serial() const { return serial_; }  // serial of the current enumeration
    std::string eeprom_serial() const;                     // serial the EEPROM would give now

    std::uint16_t read_ee(int address) const;  // throws std::out_of_range
    void write_ee(int address, std::uint16_t value);

    // mode 32: CBUS bit-bang with the mask (high nibble outputs, low nibble levels);
    // mode 0: back to serial mode (all pins inputs). Throws std::invalid_argument.
    void set_bitmode(int mask, int mode);
    // Levels of CBUS0..3 as bits 0..3 (inputs read high: the board pulls them up).
    int pin_levels() const;
    bool reset_asserted() const;  // CBUS3 driven low
    bool wifi_boot() const;       // CBUS1 driven high

    int baud = 0;
    Json inspect() const;

  private:
    bool pin_is_gpio(int pin) const;

    std::array<std::uint16_t, 128> eeprom_{};
    std::string serial_;
    std::array<int, 4> functions_{};  // pin functions latched at enumeration
    int outputs_ = 0;                 // bit i: CBUSi is an output
    int levels_ = 0;                  // bit i: CBUSi driven high
};

}  // namespace kelvo::sim
