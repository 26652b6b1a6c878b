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
    // `factory_serial`: what the chip reports when its EEPROM fails the checksum.
    explicit FtdiChip(const std::string& serial, const std::string& factory_serial = {});

    static std::array<std::uint16_t, 128> default_image(const std::string& serial);
    static std::uint16_t checksum(const std::array<std::uint16_t, 128>& words);

    // Re-reads the EEPROM as the chip does when it enumerates: serial number and pin functions.
    void enumerate();
    const std::string& serial() const { return serial_; }  // serial of the current enumeration
    int vid() const { return vid_; }                       // ids of the current enumeration
    int pid() const { return pid_; }
    const std::string& description() const { return description_; }
    std::string eeprom_serial() const;  // serial the EEPROM would give now
    // The text of the string descriptor that word `pointer` (7, 8 or 9) points to.
    std::string eeprom_string(int pointer) const;

    std::uint16_t read_ee(int address) const;  // throws std::out_of_range
    void write_ee(int address, std::uint16_t value);

    // mode 32: CBUS bit-bang with the mask (high nibble outputs, low nibble levels);
    // mode 0: back to serial mode (all pins inputs). Throws std::invalid_argument.
    void set_bitmode(int mask, int mode);
    // Levels of CBUS0..3 as bits 0..3 (inputs read high: the board pulls them up).
    int pin_levels() const;
    bool reset_asserted() const;  // CBUS3 driven low
    bool wifi_boot() const;       // CBUS1 driven high

    int baud = 0;            // set through D2XX; 0: not set since the chip was opened
    bool d2xx_open = false;  // held through the D2XX path (then the system port is busy)
    // The rate the chip's UART runs at while held through D2XX (9600 until set).
    int d2xx_baud() const { return baud > 0 ? baud : 9600; }
    // False when the EEPROM's checksum was wrong at the last enumeration: the chip then
    // enumerates with its default identity (FTDI's ids, its factory serial, pins as inputs).
    bool identity_from_eeprom() const { return eeprom_valid_; }
    Json inspect() const;

  private:
    bool pin_is_gpio(int pin) const;

    std::array<std::uint16_t, 128> eeprom_{};
    std::string factory_serial_;  // what the chip reports when its EEPROM is not valid
    bool eeprom_valid_ = true;
    int vid_ = 0x0403;
    int pid_ = 0x6001;
    std::string description_ = "Kelvo";
    std::string serial_;
    std::array<int, 4> functions_{};  // pin functions latched at enumeration
    int outputs_ = 0;                 // bit i: CBUSi is an output
    int levels_ = 0;                  // bit i: CBUSi driven high
};

}  // namespace kelvo::sim
