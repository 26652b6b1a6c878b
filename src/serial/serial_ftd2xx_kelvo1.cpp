/*
 * Runs the exchange with a first-generation sensor over an FTDI chip that must already be open.
 * Received bytes pass through keep_printable before patterns are matched or text is returned,
 * while pingpongbytes still hands back the raw bytes. The timing and stop checks come from the
 * inherited collect loop.
 */
#include "serial/serial_ftd2xx_kelvo1.h"

#include <stdexcept>

#include "core/wait.h"
#include "serial/received_text.h"

namespace kelvo {

SerialFTD2xxKelvo1::SerialFTD2xxKelvo1(std::optional<std::string> serial, std::optional<int> baud,
                                       std::shared_ptr<Ftd2xxLibrary> library)
    : FtdiLink(std::move(serial), baud, std::move(library), "SerialFTD2xxKelvo1") {}

Ftd2xxDevice& SerialFTD2xxKelvo1::device() {
    // Unlike SerialFTD2xx::device(), this does not open the chip: after a close, operations fail
    // until someone opens it again.
    if (!device_) throw Ftd2xxError("FTDI device not open");
    return *device_;
}

std::string SerialFTD2xxKelvo1::readChars(bool logio) {
    std::string text = keep_printable(readBytes());
    if (logio) logreceived(text);
    return text;
}

void SerialFTD2xxKelvo1::writeChars(const std::string& string, double delay) {
    if (delay == 0) {
        device().write(string);
        return;
    }
    for (const char c : string) {
        device().write(std::string(1, c));
        sleep_unchecked(delay);
    }
}

void SerialFTD2xxKelvo1::writeBytes(const std::vector<int>& intlst, double delay) {
    std::string bytes;
    for (const int value : intlst) {
        // Filtering comes before any write, so the list 65, 300, -1, 66 goes out as the two bytes
        // "AB", without an error.
        if (value >= 0 && value <= 255) bytes.push_back(static_cast<char>(value));
    }
    if (delay == 0) {
        device().write(bytes);
        return;
    }
    for (const char byte : bytes) {
        device().write(std::string(1, byte));
        sleep_unchecked(delay);
    }
}

std::string SerialFTD2xxKelvo1::pingpongbytes(const Json& txping, double txdelay,
                                              const OptionalPattern& rxechoregex,
                                              const OptionalPattern& rxpongregex, double timeout) {
    ReplyPattern echo(rxechoregex);
    ReplyPattern pong(rxpongregex);
    // Purging after sending could throw away the start of the reply; purging first keeps leftovers
    // of an earlier exchange from matching the patterns.
    purge();
    sendtxping(txping, txdelay);
    std::string received;
    std::string text;
    collect(
        timeout,
        [&](const std::string& chunk) {
            received += chunk;
            // Two copies grow side by side: the printable one is searched in full, so a pattern
            // split over two chunks is still found, and the raw one is returned.
            text += keep_printable(chunk);
            const bool echoed = echo.found_in(text);
            return pong.found_in(text) && echoed;
        },
        [&] { pingpongtimeout(); });
    return received;
}

void SerialFTD2xxKelvo1::writeEE(int address, std::uint16_t value) {
    device().writeEE(address, value);
}

std::string SerialFTD2xxKelvo1::pingpongtext(const std::string& bytes) const {
    return keep_printable(bytes);
}

void SerialFTD2xxKelvo1::pingpongtimeout() const {
    // Not a SerialCommTimeout, so handlers of that type do not catch it; the size and duration
    // limits in collect do still throw SerialCommTimeout.
    throw std::runtime_error("Timeout");
}

}  // namespace kelvo
