/*
 * Connects the shared exchange to a system serial port. opencomm remembers the port name and baud
 * rate, and device() uses them to reopen a closed port, so each operation that goes through it can
 * follow close() directly. Byte transfer and waiting are passed on to SystemPort.
 */
#include "serial/serial_sys.h"

#include <stdexcept>

#include "core/wait.h"
#include "serial/received_text.h"
#include "serial/serial_errors.h"

namespace kelvo {

SerialSys::SerialSys(std::optional<std::string> port, std::optional<int> baud)
    : port_(std::move(port)), baud_(baud) {}

void SerialSys::opencomm(std::optional<std::string> port, std::optional<int> baud) {
    // Closed before the new values are checked, so a failed call leaves the link closed, also when
    // it was open before.
    ser_.close();
    // Copied because port is moved from below, while the error text quotes the arguments of this
    // call: a first call with only a baud of 115200 reports "baud(115200)/port:None".
    const auto given_port = port;
    const auto given_baud = baud;
    if (port) port_ = std::move(port);
    if (baud) baud_ = baud;
    if (!port_ || !baud_) {
        throw SerialPortError(SerialPortFault::config,
                              "Missing serial baud(" +
                                  (given_baud ? std::to_string(*given_baud) : "None") +
                                  ")/port:" + given_port.value_or("None") + " config");
    }
    ser_.open(*port_, *baud_);
}

bool SerialSys::isOpen() {
    return ser_.is_open();
}

void SerialSys::close() {
    ser_.close();
}

SystemPort& SerialSys::device() {
    // Called without arguments, opencomm falls back on the remembered values; if either was never
    // given, the operation fails with the config fault.
    if (!isOpen()) opencomm();
    return ser_;
}

void SerialSys::purge() {
    device().purge();
}

std::string SerialSys::readBytes() {
    return device().read_waiting();
}

std::size_t SerialSys::inWaiting() {
    return device().waiting();
}

void SerialSys::writeChars(const std::string& string, double delay) {
    if (delay == 0) {
        device().write(string);
        return;
    }
    for (const char c : string) {
        device().write(std::string(1, c));
        sleep_unchecked(delay);
    }
}

void SerialSys::writeBytes(const std::vector<int>& intlst, double /*delay*/) {
    device().write(bytes_of(intlst));
}

void SerialSys::waitreadable(double seconds) {
    device().wait_readable(seconds);
}

std::string SerialSys::pingpongtext(const std::string& bytes) const {
    return keep_printable(bytes);
}

void SerialSys::pingpongtimeout() const {
    // A plain runtime_error, so a handler for SerialCommTimeout does not see the silence of a text
    // exchange on this link.
    throw std::runtime_error("Timeout");
}

}  // namespace kelvo
