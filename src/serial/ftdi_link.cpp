#include "serial/ftdi_link.h"

#include "serial/held_ftdi_chips.h"

namespace kelvo {

FtdiLink::FtdiLink(std::optional<std::string> serial, std::optional<int> baud,
                   std::shared_ptr<Ftd2xxLibrary> library, std::string logname)
    : serial_(std::move(serial)),
      baud_(baud),
      library_(library ? std::move(library) : default_ftd2xx_library()),
      logger_(std::move(logname)) {}

void FtdiLink::opencomm(std::optional<std::string> serial, std::optional<int> baud) {
    close();
    if (serial) serial_ = std::move(serial);
    if (baud) baud_ = baud;
    if (!serial_ || !baud_) {
        throw Ftd2xxError("Missing FTDI serial(" + serial_.value_or("None") + ")/baud(" +
                          (baud_ ? std::to_string(*baud_) : "None") + ") config");
    }
    // Held before the open hides the system port, so that discovery never sees the port gone
    // without the hold that explains it.
    hold_ftdi_chip(*serial_);
    held_ = serial_;
    try {
        device_ = library_->openEx(*serial_);
    } catch (...) {
        // Never opened: the system port was not let go, so no reattaching time either.
        release_ftdi_chip(*held_, false);
        held_.reset();
        throw;
    }
    try {
        device_->setBaudRate(*baud_);
        device_->setDataCharacteristics(8, 0, 0);
        device_->setFlowControl(0, 0, 0);
    } catch (...) {
        close();
        throw;
    }
}

bool FtdiLink::isOpen() {
    if (!device_) return false;
    try {
        device_->getStatus();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

FtdiLink::~FtdiLink() {
    release_hold();
}

void FtdiLink::release_hold() {
    if (held_) release_ftdi_chip(*held_);
    held_.reset();
}

void FtdiLink::close() {
    // Released only once the chip is closed and its system port is back (see opencomm).
    if (device_) {
        try {
            device_->close();
        } catch (const std::exception&) {
            // closing a chip that has gone fails; nothing is left to release
        }
        device_.reset();
    }
    release_hold();
}

void FtdiLink::purge() {
    device().purge();
}

std::string FtdiLink::readBytes() {
    Ftd2xxDevice& chip = device();
    const std::size_t count = chip.getQueueStatus();
    return count == 0 ? std::string() : chip.read(count);
}

std::size_t FtdiLink::inWaiting() {
    return device().getQueueStatus();
}

void FtdiLink::waitreadable(double seconds) {
    // Not a device operation of its own: the next read reopens a closed chip.
    if (device_) device_->waitreadable(seconds);
}

void FtdiLink::resetDevice() {
    device().resetDevice();
}
void FtdiLink::resetPort() {
    device().resetPort();
}
void FtdiLink::setRts() {
    device().setRts();
}
void FtdiLink::clrRts() {
    device().clrRts();
}

void FtdiLink::setBitMode(const std::vector<int>& outputmode, const std::vector<int>& values) {
    device().setBitMode(cbus_mask(outputmode, values), kFtd2xxBitModeCbus);
}

std::uint8_t FtdiLink::getBitMode() {
    return device().getBitMode();
}

void FtdiLink::stopBitMode() {
    device().setBitMode(0, kFtd2xxBitModeCbus);
    device().setBitMode(0, kFtd2xxBitModeReset);
}

std::uint16_t FtdiLink::readEE(int address) {
    return device().readEE(address);
}

EEPromImage FtdiLink::readEEProm() {
    EEPromImage words{};
    for (int address = 0; address < static_cast<int>(words.size()); ++address) {
        words[address] = readEE(address);
    }
    return words;
}

std::uint16_t FtdiLink::calcEEPromCheckSum() {
    EEPromImage words = readEEProm();
    for (auto& word : words) word = swizzle(word);
    return eeprom_checksum(words);
}

void FtdiLink::updateEEPromCheckSum() {
    writeEE(kEEPromChecksumWord, swizzle(calcEEPromCheckSum()));
}

}  // namespace kelvo
