#pragma once
// The two listings discovery joins: system serial ports that carry a USB serial number
// (GetSerialsCOMM) and the serial numbers of the FTDI chips (GetSerialsFTDI).
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logger.h"
#include "serial/ftd2xx.h"

namespace kelvo {

// One system serial port as the platform lists it.
struct PortInfo {
    std::string device;       // name to open it by
    std::string description;  // "n/a" when the platform has none
    std::string hwid;         // "USB VID:PID=0403:6001 SER=... LOCATION=..." or "n/a"
    std::optional<int> vid{};
    std::optional<int> pid{};
};

using PortLister = std::function<std::vector<PortInfo>()>;

// The hardware-id text of a USB port.
std::string usb_hardware_id(int vid, int pid, const std::string& serial,
                            const std::string& location = {});

// The serial ports of this machine (libserialport), then the simulator's virtual ports.
std::vector<PortInfo> list_serial_ports();

// list_serial_ports for a caller that asks many times a second (discovery): the system's
// ports are walked again only when the folder of device nodes has changed since the last walk
// (a port came or went), the simulator's ports are read on every call. The walk looks up
// every terminal device of the machine, which cost discovery more than all else at rest.
class ChangedPortListing {
  public:
    explicit ChangedPortListing(PortLister system = {}, std::filesystem::path nodes = "/dev");
    std::vector<PortInfo> list();

  private:
    PortLister system_;
    const std::filesystem::path nodes_;
    std::mutex mutex_;
    std::optional<std::filesystem::file_time_type> walked_at_;
    std::vector<PortInfo> ports_;
};

// COMM entries {"serial", "port", "pid", "vid"} in listing order; "pid" and "vid" are absent
// when the platform does not report them. Ports without "SER=" in their hardware id are left
// out; platforms other than "win32", "darwin" and "linux" list nothing.
Json GetSerialsCOMM(const std::optional<std::string>& hardware_regex = std::nullopt,
                    const Logger* logger = nullptr, bool verbose = false);
Json GetSerialsCOMM(const std::string& platform, const PortLister& lister,
                    const std::optional<std::string>& hardware_regex = std::nullopt,
                    const Logger* logger = nullptr, bool verbose = false);

// Serial numbers of the attached FTDI chips, under FTD2xxSemaphore. Any failure gives an
// empty list. logger and verbose have no effect.
// The system port whose USB serial number starts with this FTDI serial (ignoring case), as
// the COMM listing shows it now: an FTDI sensor's port may come back under another name after
// the chip enumerates again. Nothing when none is listed.
std::optional<std::string> FindCommportOfFtdi(const std::string& ftdiserial);
std::optional<std::string> FindCommportOfFtdi(const Json& commports, const std::string& ftdiserial);

std::vector<std::string> GetSerialsFTDI(
    const std::optional<std::string>& hardware_regex = std::nullopt, const Logger* logger = nullptr,
    bool verbose = false);
std::vector<std::string> GetSerialsFTDI(
    Ftd2xxLibrary& library, const std::optional<std::string>& hardware_regex = std::nullopt);

}  // namespace kelvo
