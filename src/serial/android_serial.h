#pragma once
// The Android USB serial adapter: FTDI's D2XX library for Android reached through a Java
// bridge. The bridge is the interfaces below (one call each of D2xxManager, FT_Device and
// the Android runtime, with the application's activity already bound); this file holds what
// the adapter does with them. No bridge is built on the desktop.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/logger.h"

namespace kelvo::android {

// Constants of FTDI's Android library.
inline constexpr int FT_BITMODE_RESET = 0x00;
inline constexpr int FT_DATA_BITS_8 = 8;
inline constexpr int FT_STOP_BITS_1 = 0;
inline constexpr int FT_PARITY_NONE = 0;
inline constexpr int FT_FLOW_NONE = 0x0000;
inline constexpr int FT_PURGE_RX = 1;
inline constexpr int FT_PURGE_TX = 2;

// com.ftdi.j2xx.FT_Device. Java bytes are signed: values from -128 to 127.
class FtDevice {
  public:
    virtual ~FtDevice() = default;
    virtual bool isOpen() = 0;
    virtual void setBitMode(int mask, int mode) = 0;
    virtual void setBaudRate(int baudrate) = 0;
    virtual void setDataCharacteristics(int databits, int stopbits, int parity) = 0;
    virtual void setFlowControl(int flowcontrol, int xon, int xoff) = 0;
    virtual void purge(int flags) = 0;
    // Reads up to count bytes into buffer; returns how many.
    virtual int read(std::vector<std::int8_t>& buffer, int count) = 0;
    virtual int write(const std::vector<int>& values) = 0;
    virtual int getQueueStatus() = 0;
    virtual void close() = 0;
};

struct DeviceInfoDetail {
    std::string description;
    std::string serialNumber;
};

// com.ftdi.j2xx.D2xxManager, got with getInstance(activity).
class D2xxManager {
  public:
    virtual ~D2xxManager() = default;
    // Builds FTDI's device list; returns the device count.
    virtual int createDeviceInfoList() = 0;
    virtual DeviceInfoDetail getDeviceInfoListDetail(int index) = 0;
    // The device, or nothing.
    virtual std::shared_ptr<FtDevice> openByIndex(int index) = 0;
};

// The Java side of the application.
class JavaSide {
  public:
    virtual ~JavaSide() = default;
    virtual std::shared_ptr<D2xxManager> d2xxManager() = 0;
    // android.os.Build fields ("MANUFACTURER", "MODEL").
    virtual std::string build(const std::string& field) = 0;
    virtual int sdkInt() = 0;
    // android.os.Build$VERSION fields ("CODENAME", "RELEASE").
    virtual std::string version(const std::string& field) = 0;
    // android.provider.Settings$Secure values; nothing when unset.
    virtual std::optional<std::string> secure(const std::string& name) = 0;
    // Waits between open checks (stoppable).
    virtual void pause(double seconds);
};

// (device index, description, serial number) per device of FTDI's list. A failure logs a
// warning and returns what was collected.
std::vector<std::tuple<int, std::string, std::string>> comports(
    JavaSide& java, const Logger& logger = Logger("android_serial"));

// Primes FTDI's device list once at start-up.
void android_serial_preinit(JavaSide& java);

class Serial {
  public:
    explicit Serial(JavaSide& java);

    std::shared_ptr<FtDevice> ftDev;
    std::optional<int> port;
    int baudrate = 57600;
    int timeout = 0;

    // Opens device `port`, waits (checking every 0.1 s, at most openwait) until it reports
    // open, then: bit mode reset, baud rate, 8N1, no flow control, purge transmit then receive.
    void open();
    void close();
    // With doraise, a missing device fails "Comm null" and a closed one "Comm not open".
    bool isOpen(bool doraise = false);
    // count bytes as characters; negative values are dropped.
    std::string read(int count);
    std::vector<std::int8_t> readbytes(int count);
    void write(const std::string& text);
    void writebytes(const std::vector<int>& values);
    int inWaiting();

    // Bound on the wait for a device to report open (seconds).
    double openwait = 5.0;

  private:
    JavaSide& java_;
    std::shared_ptr<D2xxManager> manager_;
};

struct DeviceFacts {
    std::string manufacturer;
    std::string model;
    int sdk = 0;
    std::string codename;
    std::string release;
    std::string androidid;
    bool unknownsources = false;
};

// The device facts, read from the Java side once, when first asked for.
class AndroidDevice {
  public:
    explicit AndroidDevice(JavaSide& java) : java_(java) {}
    const DeviceFacts& facts();

  private:
    JavaSide& java_;
    std::once_flag once_;
    DeviceFacts facts_;
};

}  // namespace kelvo::android
