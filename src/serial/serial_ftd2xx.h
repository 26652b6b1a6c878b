#pragma once
// The FTDI path of a second-generation sensor's link: the same exchange as the system port
// (all received bytes kept; silence ends in SerialCommTimeout) plus what only the chip can
// do: CBUS pins, re-enumeration, and programming the configuration EEPROM. Every device
// operation reopens a chip that is not open.
#include <optional>
#include <string>
#include <vector>

#include "serial/ftdi_link.h"

namespace kelvo {

class SerialFTD2xx : public FtdiLink {
  public:
    SerialFTD2xx(std::optional<std::string> port = std::nullopt,
                 std::optional<int> baud = std::nullopt,
                 std::shared_ptr<Ftd2xxLibrary> library = nullptr);

    const std::optional<std::string>& port() const { return serial_; }
    const std::optional<int>& baud() const { return baud_; }

    // One write per character, each after a pause of `delay` (none for 0).
    void writeChars(const std::string& string, double delay = 0) override;
    // One write, whatever the delay.
    void writeBytes(const std::vector<int>& intlst, double delay = 0) override;

    // The chip leaves the bus and enumerates again; the handle is gone afterwards.
    void cyclePort();
    void closeopenCyle();
    // Writes the functions of CBUS0-3 (four names) to EEPROM words 13 and 14; in effect
    // after the chip enumerates again.
    void setCbusPinMode(const std::vector<std::string>& pms = {"gpio", "gpio", "gpio", "gpio"});
    // n characters drawn at random from digits and upper-case letters.
    static std::string hc(int n = 5);
    // Writes the nine serial-number characters to words 98 to 106.
    void writeSerial(const std::string& serial = "zqkXxxxxx");
    // Writes the default image and verifies it, up to five attempts.
    void writeEEPromDefault();
    // Writes one word and reads it back, up to five attempts.
    void writeEE(int address, std::uint16_t value) override;

  protected:
    Ftd2xxDevice& device() override;
    [[noreturn]] void pingpongtimeout() const override;
};

}  // namespace kelvo
