#pragma once
// What the two FTDI links share: the handle, opening by serial number, the chip's pin and
// EEPROM operations. How a closed handle is treated (reopened or refused), how words are
// written and how text is paced differ per link.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/logger.h"
#include "serial/eeprom.h"
#include "serial/ftd2xx.h"
#include "serial/serial_link.h"

namespace kelvo {

class FtdiLink : public SerialLink {
  public:
    ~FtdiLink() override;
    // Closes the current handle (failures ignored), takes the values given, opens the chip by
    // serial number and sets the baud rate, 8 data bits, 1 stop bit, no parity, no flow
    // control.
    void opencomm(std::optional<std::string> serial = std::nullopt,
                  std::optional<int> baud = std::nullopt);
    // False without a handle; otherwise whether a status query succeeds.
    bool isOpen() override;
    void close() override;
    void purge() override;
    std::string readBytes() override;
    std::size_t inWaiting();

    void resetDevice();
    void resetPort();
    void setRts();
    void clrRts();
    // Sets CBUS bit-bang mode with the mask built from the two lists (CBUS0 first).
    void setBitMode(const std::vector<int>& outputmode, const std::vector<int>& values);
    std::uint8_t getBitMode();
    // All CBUS pins inputs, then back to serial mode.
    void stopBitMode();

    std::uint16_t readEE(int address);
    virtual void writeEE(int address, std::uint16_t value) = 0;
    // All 128 words in address order.
    EEPromImage readEEProm();
    static std::uint16_t swizzle(std::uint16_t val) { return kelvo::swizzle(val); }
    // The checksum of the chip's current contents, computed over the byte-exchanged words,
    // so with its two bytes exchanged.
    std::uint16_t calcEEPromCheckSum();
    // Writes the checksum of the current contents to word 127.
    void updateEEPromCheckSum();

    // The open chip, or nothing.
    Ftd2xxDevice* handle() const { return device_.get(); }
    Ftd2xxLibrary& library() const { return *library_; }

  protected:
    FtdiLink(std::optional<std::string> serial, std::optional<int> baud,
             std::shared_ptr<Ftd2xxLibrary> library, std::string logname);

    // The open chip for an operation: SerialFTD2xx reopens it, the first-generation link
    // refuses a closed one.
    virtual Ftd2xxDevice& device() = 0;
    void waitreadable(double seconds) override;

    std::optional<std::string> serial_;
    std::optional<int> baud_;
    std::shared_ptr<Ftd2xxLibrary> library_;
    std::unique_ptr<Ftd2xxDevice> device_;
    Logger logger_;

  private:
    void release_hold();
    // The serial this link holds open (see held_ftdi_chips.h).
    std::optional<std::string> held_;
};

}  // namespace kelvo
