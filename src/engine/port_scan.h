#pragma once
// One port scan of discovery: the system ports that carry a USB serial number and the FTDI
// chips, joined into port records. The listers are given from outside (the serial
// transport in the program, fakes in tests).
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/sandbox_path.h"

namespace kelvo {

inline constexpr int KELVO3_VID = 12346;  // 0x303A
inline constexpr std::array<int, 3> KELVO3_PIDs{16385, 32768, 32769};
inline constexpr std::array<int, 1> KELVO_GTW_PIDs{32770};

bool is_kelvo3_pid(const std::optional<int>& pid);
bool is_kelvo_gtw_pid(const std::optional<int>& pid);

// A system port as the port lister reports it (a COMM entry).
struct CommPort {
    std::string port;    // the system port name
    std::string serial;  // USB serial number
    std::optional<int> vid;
    std::optional<int> pid;
};

struct PortListers {
    // GetSerialsCOMM (logger "GetKelvoSerials", verbose off): ports with a USB serial number,
    // in listing order. A failure passes to the caller.
    std::function<std::vector<CommPort>()> comm;
    // GetSerialsFTDI: the serial numbers of the attached FTDI chips.
    std::function<std::vector<std::string>()> ftdi;
};

// The listers of this machine: GetSerialsCOMM and GetSerialsFTDI of the serial transport.
PortListers system_port_listers();

struct PortRecord {
    std::string commport;
    std::string commserial;
    std::optional<int> vid;
    std::optional<int> pid;
    std::optional<std::string> ftd2xx;

    // The FTDI serial number of an FTDI-based sensor, else the port name.
    const std::string& portid() const { return ftd2xx ? *ftd2xx : commport; }
};

// The FTDI serials derived from system port serials ("zqk" + version + five characters).
std::vector<std::string> derive_ftdi_serials(const std::vector<std::string>& commserials);

class PortScanner {
  public:
    // platform: the user-interface platform id; Linux derives FTDI serials as macOS does.
    PortScanner(PortListers listers, std::string platform = toolkitplatform());

    // One scan: the port records of the attached sensors, in listing order.
    std::vector<PortRecord> GetKelvoSerials();

    // USB serial number -> matched FTDI serial (none for third generation and gateway).
    // Entries stay for the life of the scanner.
    std::map<std::string, std::optional<std::string>> portserialmap() const;

  private:
    std::vector<std::string> ftdi_serials(const std::vector<std::string>& commserials) const;

    PortListers listers_;
    std::string platform_;
    mutable std::mutex lock_;
    std::map<std::string, std::optional<std::string>> portserialmap_;
    // FTDI serial -> the last record found for it, kept while this process holds the chip
    // through D2XX (its system port may vanish meanwhile).
    std::map<std::string, PortRecord> heldrecords_;
};

}  // namespace kelvo
