/*
 * Drives an FTDI device through the Java bridge: listing, opening, reading, writing and a cached
 * set of device facts. Serial holds the manager from construction on and a device from open() to
 * close(). Reads, text writes and queue queries first go through isOpen(true), which turns a
 * missing or closed device into an exception.
 */
#include "serial/android_serial.h"

#include <stdexcept>

#include "core/wait.h"

namespace kelvo::android {

void JavaSide::pause(double seconds) {
    sleep_seconds(seconds);
}

std::vector<std::tuple<int, std::string, std::string>> comports(JavaSide& java,
                                                                const Logger& logger) {
    // Lives outside the try so that devices listed before a failure are still returned.
    std::vector<std::tuple<int, std::string, std::string>> ports;
    try {
        auto manager = java.d2xxManager();
        const int count = manager->createDeviceInfoList();
        for (int index = 0; index < count; ++index) {
            const DeviceInfoDetail detail = manager->getDeviceInfoListDetail(index);
            ports.emplace_back(index, detail.description, detail.serialNumber);
        }
    } catch (const std::exception&) {
        logger.warning("comports failed");  // the error text is appended
    }
    return ports;
}

void android_serial_preinit(JavaSide& java) {
    auto manager = java.d2xxManager();
    const int count = manager->createDeviceInfoList();
    // The details are dropped; the calls themselves are the purpose. Unlike in comports, an
    // exception here reaches the caller.
    for (int index = 0; index < count; ++index) manager->getDeviceInfoListDetail(index);
}

Serial::Serial(JavaSide& java) : java_(java), manager_(java.d2xxManager()) {}

void Serial::open() {
    if (isOpen()) close();
    if (!port) throw std::invalid_argument("Serial port index not set");
    ftDev = manager_->openByIndex(*port);
    // No exception when the device cannot be had: ftDev stays null, and the caller learns it from
    // isOpen() or from the next call that checks.
    if (!ftDev) return;
    for (double waited = 0; !ftDev->isOpen(); waited += 0.1) {
        // The device is asked once more here. If it has opened meanwhile nothing is thrown, and
        // the loop ends after one more pause.
        if (waited >= openwait) isOpen(true);  // fails "Comm not open"
        java_.pause(0.1);
    }
    ftDev->setBitMode(0, FT_BITMODE_RESET);
    ftDev->setBaudRate(baudrate);
    ftDev->setDataCharacteristics(FT_DATA_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    ftDev->setFlowControl(FT_FLOW_NONE, 11, 13);
    ftDev->purge(FT_PURGE_TX);
    ftDev->purge(FT_PURGE_RX);
}

void Serial::close() {
    if (ftDev && ftDev->isOpen()) ftDev->close();
    // Dropped even if the device already reports closed, so later checks see a null device.
    ftDev.reset();
}

bool Serial::isOpen(bool doraise) {
    if (!ftDev) {
        if (doraise) throw std::runtime_error("Comm null");
        return false;
    }
    if (!ftDev->isOpen()) {
        if (doraise) throw std::runtime_error("Comm not open");
        return false;
    }
    return true;
}

std::string Serial::read(int count) {
    if (count == 0) return std::string();
    std::string text;
    for (const std::int8_t value : readbytes(count)) {
        // Java bytes are signed, so 0x80 and above arrive negative: 0xB5 is 181 - 256 = -75 and is
        // left out. Callers that need such bytes use readbytes.
        if (value >= 0) text.push_back(static_cast<char>(value));
    }
    return text;
}

std::vector<std::int8_t> Serial::readbytes(int count) {
    if (count == 0) return {};
    isOpen(true);
    std::vector<std::int8_t> buffer(static_cast<std::size_t>(count), 0);
    ftDev->read(buffer, count);
    return buffer;
}

void Serial::write(const std::string& text) {
    isOpen(true);
    std::vector<int> values;
    // Going through unsigned char keeps 0xB5 at 181 where plain char is signed.
    for (const char c : text) values.push_back(static_cast<unsigned char>(c));
    writebytes(values);
}

void Serial::writebytes(const std::vector<int>& values) {
    if (!ftDev) throw std::runtime_error("Comm null");
    ftDev->write(values);
}

int Serial::inWaiting() {
    isOpen(true);
    return ftDev->getQueueStatus();
}

const DeviceFacts& AndroidDevice::facts() {
    // Concurrent first callers wait for one reading. If a bridge call throws, the flag stays unset
    // and the next call reads again.
    std::call_once(once_, [this] {
        facts_.manufacturer = java_.build("MANUFACTURER");
        facts_.model = java_.build("MODEL");
        facts_.sdk = java_.sdkInt();
        facts_.codename = java_.version("CODENAME");
        facts_.release = java_.version("RELEASE");
        facts_.androidid = java_.secure("android_id").value_or("");
        // An unset value compares unequal to "1" and so gives false.
        facts_.unknownsources =
            java_.secure("install_non_market_apps") == std::optional<std::string>("1");
    });
    return facts_;
}

}  // namespace kelvo::android
