#pragma once
// The first generation's FTDI link: the exchange over the chip without reopening on demand
// (an operation on a closed chip fails), received text cut to printable ASCII, the plain
// failure "Timeout" on silence, and EEPROM words written without verification.
#include <optional>
#include <string>
#include <vector>

#include "serial/ftdi_link.h"

namespace kelvo {

class SerialFTD2xxKelvo1 : public FtdiLink {
  public:
    SerialFTD2xxKelvo1(std::optional<std::string> serial = std::nullopt,
                       std::optional<int> baud = std::nullopt,
                       std::shared_ptr<Ftd2xxLibrary> library = nullptr);

    const std::optional<std::string>& serial() const { return serial_; }
    const std::optional<int>& baud() const { return baud_; }

    // Printable ASCII only; logged to the echo queue unless logio is false. (Through a
    // SerialLink reference the default is false, as for the other links.)
    std::string readChars(bool logio = true) override;
    // Whole text with delay 0; otherwise each character followed by a pause.
    void writeChars(const std::string& string, double delay = 0) override;
    // Values outside 0 to 255 are dropped; with a delay, one byte per write, each followed
    // by a pause.
    void writeBytes(const std::vector<int>& intlst, double delay = 0) override;
    // Matches the patterns (anywhere, ignoring case, absent counts as found) in the printable
    // text of the reply; returns the raw bytes.
    std::string pingpongbytes(const Json& txping, double txdelay = 0.05,
                              const OptionalPattern& rxechoregex = std::nullopt,
                              const OptionalPattern& rxpongregex = std::nullopt,
                              double timeout = 0.25) override;
    // The page transfer's byte exchange (through BootloaderLinkOf): on this link it is
    // pingpongbytes, which already matches the patterns in the printable text of the reply.
    std::string pingpongbytes_old_compat(const Json& txping, double txdelay = 0.05,
                                         const OptionalPattern& rxechoregex = std::nullopt,
                                         const OptionalPattern& rxpongregex = std::nullopt,
                                         double timeout = 0.25) {
        return pingpongbytes(txping, txdelay, rxechoregex, rxpongregex, timeout);
    }
    // One plain write.
    void writeEE(int address, std::uint16_t value) override;

  protected:
    Ftd2xxDevice& device() override;
    std::string pingpongtext(const std::string& bytes) const override;
    [[noreturn]] void pingpongtimeout() const override;
};

}  // namespace kelvo
