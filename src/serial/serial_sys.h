#pragma once
// The system-port link: a sensor's serial port opened by name (8N1, no flow control), read
// without waiting, reopened on demand, with the shared exchange. Received text of pingpong
// is cut to printable ASCII; its silence time-out is the plain failure "Timeout".
#include <optional>
#include <string>

#include "serial/serial_link.h"
#include "serial/system_port.h"

namespace kelvo {

class SerialSys : public SerialLink {
  public:
    SerialSys(std::optional<std::string> port = std::nullopt,
              std::optional<int> baud = std::nullopt);

    // Closes the current port, takes the values given, and opens. Fails with
    // SerialPortError: config when port or baud is unknown, missing, busy or permission.
    void opencomm(std::optional<std::string> port = std::nullopt,
                  std::optional<int> baud = std::nullopt);
    bool isOpen() override;
    void close() override;
    void purge() override;
    std::string readBytes() override;
    // Whole text in one write with delay 0; otherwise each character followed by a pause.
    void writeChars(const std::string& string, double delay = 0) override;
    // One write, whatever the delay.
    void writeBytes(const std::vector<int>& intlst, double delay = 0) override;
    // Number of received bytes waiting.
    std::size_t inWaiting();

    const std::optional<std::string>& port() const { return port_; }
    const std::optional<int>& baud() const { return baud_; }

  protected:
    void waitreadable(double seconds) override;
    std::string pingpongtext(const std::string& bytes) const override;
    [[noreturn]] void pingpongtimeout() const override;

  private:
    // Reopens the port when it is not open (deviceaccesswrapper).
    SystemPort& device();

    std::optional<std::string> port_;
    std::optional<int> baud_;
    SystemPort ser_;
};

}  // namespace kelvo
