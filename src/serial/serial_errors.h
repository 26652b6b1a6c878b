#pragma once
// What can go wrong on a serial link, by kind, so that callers (and the user) can tell a
// vanished sensor from a silent one and a held port from a missing one.
#include <stdexcept>
#include <string>

namespace kelvo {

// A path of the link could not be opened: the sensor is taken to be gone.
struct SerialCommDisconnected : std::runtime_error {
    explicit SerialCommDisconnected(const std::string& reason = "SerialCommDisconnected")
        : std::runtime_error(reason) {}
};

// A path could not be opened because this user may not open the port. It is still a
// disconnection to every handler of those (the link is unusable), but the sensor may well be
// there: the text says how to get the permission, for the sensor's row.
struct SerialCommPermissionDenied : SerialCommDisconnected {
    using SerialCommDisconnected::SerialCommDisconnected;
};

// No complete reply within the silence time-out.
struct SerialCommTimeout : std::runtime_error {
    explicit SerialCommTimeout(const std::string& reason = "SerialCommTimeout")
        : std::runtime_error(reason) {}
};

// Received bytes that should be UTF-8 text are not.
struct SerialDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class SerialPortFault {
    missing,     // no such port
    busy,        // held by another program
    permission,  // the user may not open it
    io,          // the device failed or vanished while open
    config,      // the port or baud rate is unknown or rejected
};

// Failures of a system serial port.
class SerialPortError : public std::runtime_error {
  public:
    SerialPortError(SerialPortFault fault, const std::string& message)
        : std::runtime_error(message), fault_(fault) {}
    SerialPortFault fault() const { return fault_; }

  private:
    SerialPortFault fault_;
};

}  // namespace kelvo
