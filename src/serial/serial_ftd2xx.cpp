/*
 * Drives an FTDI chip as a sensor link and programs its configuration EEPROM. Chip access goes
 * through device(), which opens a closed chip first, so an operation may follow close() or
 * cyclePort() directly. The EEPROM setters work out words and values and hand them to writeEE,
 * which reads each word back before accepting it.
 */
#include "serial/serial_ftd2xx.h"

#include <random>
#include <stdexcept>

#include "core/retry.h"
#include "core/wait.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

constexpr int kEEPromAttempts = 5;

}  // namespace

SerialFTD2xx::SerialFTD2xx(std::optional<std::string> port, std::optional<int> baud,
                           std::shared_ptr<Ftd2xxLibrary> library)
    : FtdiLink(std::move(port), baud, std::move(library), "SerialFTD2xx") {}

Ftd2xxDevice& SerialFTD2xx::device() {
    if (!isOpen()) opencomm();
    return *device_;
}

void SerialFTD2xx::writeChars(const std::string& string, double delay) {
    for (const char c : string) {
        if (delay != 0) sleep_unchecked(delay);
        device().write(std::string(1, c));
    }
}

void SerialFTD2xx::writeBytes(const std::vector<int>& intlst, double /*delay*/) {
    // Converted before device() is called, so a value outside 0 to 255 throws before the chip is
    // opened or written to.
    const std::string bytes = bytes_of(intlst);
    device().write(bytes);
}

void SerialFTD2xx::pingpongtimeout() const {
    throw SerialCommTimeout();
}

void SerialFTD2xx::cyclePort() {
    device().cyclePort();
    // The handle does not survive the chip leaving the bus.
    device_.reset();
}

void SerialFTD2xx::closeopenCyle() {
    close();
    opencomm();
}

void SerialFTD2xx::setCbusPinMode(const std::vector<std::string>& pms) {
    if (pms.size() != 4) throw std::invalid_argument("invalid cbus pin mode option");
    std::uint8_t codes[4];
    // All four names are translated before the first EEPROM write. The lower pin of a pair takes
    // the low byte: codes 1, 2, 3, 4 become the words 0x0201 and 0x0403.
    for (int pin = 0; pin < 4; ++pin) codes[pin] = cbus_pin_function(pms[pin]);
    writeEE(kEEPromCbusWordLow, static_cast<std::uint16_t>(codes[1] << 8 | codes[0]));
    writeEE(kEEPromCbusWordHigh, static_cast<std::uint16_t>(codes[3] << 8 | codes[2]));
}

std::string SerialFTD2xx::hc(int n) {
    static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    thread_local std::mt19937 generator{std::random_device{}()};
    // sizeof counts the closing NUL as well: 36 characters give 37, so the highest index drawn is
    // 35, the letter Z.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof alphabet) - 2);
    std::string text;
    for (int k = 0; k < n; ++k) text.push_back(alphabet[pick(generator)]);
    return text;
}

void SerialFTD2xx::writeSerial(const std::string& serial) {
    if (serial.size() != kEEPromSerialLength) throw std::invalid_argument("serial bad length");
    for (int k = 0; k < kEEPromSerialLength; ++k) {
        // One character goes into each word. The cast through unsigned char keeps the high byte
        // zero: byte 0xE9 is stored as 0x00E9, where a signed char would be extended to 0xFFE9.
        writeEE(kEEPromSerialWord + k, static_cast<unsigned char>(serial[k]));
    }
}

void SerialFTD2xx::writeEE(int address, std::uint16_t value) {
    // A word that does not read back after five tries is an error: the chip would otherwise
    // enumerate with an identity or pin setup nobody wrote.
    retryfunc(
        kEEPromAttempts,
        [&] {
            device().writeEE(address, value);
            if (device().readEE(address) != value) throw Ftd2xxError("BAD EEPROM WRITE.");
        },
        [&](const std::exception& error) {
            logger_.warning("EEPROM word " + std::to_string(address) + ": " + error.what());
        },
        0.0);
}

void SerialFTD2xx::writeEEPromDefault() {
    const EEPromImage& image = default_eeprom_image();
    retryfunc(
        kEEPromAttempts,
        [&] {
            for (int address = 0; address < static_cast<int>(image.size()); ++address) {
                writeEE(address, image[address]);
            }
            // writeEE has checked each word on its own; this compares the image as a whole, and a
            // difference fails the attempt, so the next one starts again from address 0.
            if (readEEProm() != image) throw Ftd2xxError("FTDI WRITE MISMATCH.");
        },
        [&](const std::exception& error) { logger_.warning(error.what()); }, 0.0);
}

}  // namespace kelvo
