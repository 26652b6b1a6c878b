#pragma once
// The FTDI chip operations the links rely on, as our own interface. Backends: libftdi1 for
// real chips, the simulator's control channel for virtual sensors, and the vendor's D2XX
// library loaded at run time where it is installed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo {

// A failed chip operation (device gone, refused, library error).
struct Ftd2xxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The chip is there, but this user may not open it (on Linux: no udev rule for it).
struct Ftd2xxPermissionDenied : Ftd2xxError {
    using Ftd2xxError::Ftd2xxError;
};

// Bit modes of setBitMode.
inline constexpr std::uint8_t kFtd2xxBitModeReset = 0x00;
inline constexpr std::uint8_t kFtd2xxBitModeCbus = 0x20;

// One open chip. Every operation may throw (Ftd2xxError or a backend's failure).
class Ftd2xxDevice {
  public:
    virtual ~Ftd2xxDevice() = default;

    virtual void setBaudRate(int baud) = 0;
    // 8, 0, 0: 8 data bits, 1 stop bit, no parity.
    virtual void setDataCharacteristics(int wordlength, int stopbits, int parity) = 0;
    // 0, 0, 0: no flow control.
    virtual void setFlowControl(int flowcontrol, int xon, int xoff) = 0;
    // Succeeds while the handle is open and the device present.
    virtual void getStatus() = 0;
    // Number of bytes waiting in the receive queue.
    virtual std::size_t getQueueStatus() = 0;
    // Up to count waiting bytes, at once.
    virtual std::string read(std::size_t count) = 0;
    virtual void write(const std::string& bytes) = 0;
    // Pending receive and transmit data discarded.
    virtual void purge() = 0;
    // The chip leaves the USB bus and enumerates again; the handle is unusable afterwards.
    virtual void cyclePort() = 0;
    virtual void setBitMode(std::uint8_t mask, std::uint8_t mode) = 0;
    virtual std::uint8_t getBitMode() = 0;
    // EEPROM words, addressed 0 to 127.
    virtual std::uint16_t readEE(int address) = 0;
    virtual void writeEE(int address, std::uint16_t value) = 0;
    virtual void resetDevice() = 0;
    virtual void resetPort() = 0;
    virtual void setRts() = 0;
    virtual void clrRts() = 0;
    virtual void close() = 0;

    // Blocks up to `seconds` (real time) or until received bytes are waiting, so an
    // exchange can wait without spinning.
    virtual void waitreadable(double seconds) = 0;
};

// Listing and opening by serial number.
class Ftd2xxLibrary {
  public:
    virtual ~Ftd2xxLibrary() = default;
    // The serial numbers of all attached chips.
    virtual std::vector<std::string> listDevices() = 0;
    // Opens the chip with that serial number; fails when it is not attached.
    virtual std::unique_ptr<Ftd2xxDevice> openEx(const std::string& serial) = 0;
};

// The library of this process: the simulator's virtual chips (when KELVOSYNC_VIRTUAL_PORTS
// names a registry) before the chips of the platform's backend.
std::shared_ptr<Ftd2xxLibrary> default_ftd2xx_library();

}  // namespace kelvo
