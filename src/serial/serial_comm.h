#pragma once
// The link a first- or second-generation state machine holds. It reaches the sensor either
// through the system serial port (SerialSys) or through the FTDI chip (SerialFTD2xx), keeps at
// most one of the two open, opens lazily and switches on demand. FTDI access is bounded
// process-wide by FTD2xxSemaphore.
//
// Which path an exchange takes depends on the platform ("win32", "darwin", others):
//   darwin  exchanges always on the system port; a D2XX context closes the chip when it ends
//   win32   exchanges on the chip once a D2XX operation has opened it, else the system port
//   others  exchanges on the system port
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_semaphore.h"
#include "core/json.h"
#include "serial/ftd2xx.h"
#include "serial/serial_ftd2xx.h"
#include "serial/serial_sys.h"

namespace kelvo {

// Size of FTD2xxSemaphore: 1 on "darwin", 5 on "win32", and 5 elsewhere (libftdi opens
// several chips at once without trouble).
int ftd2xx_semaphore_count(const std::string& platform);

// The process-wide bound on concurrent D2XX contexts (and FTDI listings). Holders keep the
// pointer, so a test's reset never pulls a semaphore from under a permit.
std::shared_ptr<BoundedSemaphore> FTD2xxSemaphore();
// Replaces it with a fresh one sized for `platform` (tests; no permit may be held).
void reset_FTD2xxSemaphore(const std::string& platform);

// What the facade depends on, injectable for tests.
struct SerialCommEnv {
    std::string platform;                   // empty: this system's
    std::shared_ptr<Ftd2xxLibrary> ftd2xx;  // null: the process's library
    // Where the system port of an FTDI chip is now, asked before the system port is opened
    // (a chip that enumerated again may have a new port name); nothing keeps the name held.
    // Unset: the name given is always used.
    std::function<std::optional<std::string>(const std::string& ftdiserial)> find_commport = {};
};

class SerialComm {
  public:
    SerialComm(std::optional<std::string> commport = std::nullopt,
               std::optional<std::string> ftd2xxport = std::nullopt,
               std::optional<int> baud = std::nullopt, SerialCommEnv env = {});
    ~SerialComm();
    SerialComm(const SerialComm&) = delete;
    SerialComm& operator=(const SerialComm&) = delete;

    std::optional<std::string> commport;
    std::optional<std::string> ftd2xxport;
    std::optional<int> baud;
    std::unique_ptr<SerialSys> serialcomm;
    std::unique_ptr<SerialFTD2xx> serialftd2xx;
    bool ftd2xx_is_incontext = false;

    const std::string& platform() const { return platform_; }

    // Paths open on first use.
    void opencomm() {}
    // Closes and forgets both paths, ignoring failures.
    void close();
    bool isOpen();
    // Each closes the other path and opens its own if needed; an open failure raises
    // SerialCommDisconnected, or SerialCommPermissionDenied (derived from it) when the user
    // may not open the system port.
    void switchtoComm();
    void switchtoFTD2xx();

    // Holds FTD2xxSemaphore and the open SerialFTD2xx for its life.
    class Ftd2xxContext {
      public:
        explicit Ftd2xxContext(SerialComm& comm);
        ~Ftd2xxContext();
        Ftd2xxContext(const Ftd2xxContext&) = delete;
        Ftd2xxContext& operator=(const Ftd2xxContext&) = delete;
        SerialFTD2xx& operator*() const { return *comm_.serialftd2xx; }
        SerialFTD2xx* operator->() const { return comm_.serialftd2xx.get(); }

      private:
        SerialComm& comm_;
        std::shared_ptr<BoundedSemaphore> semaphore_;
    };
    Ftd2xxContext ftd2xxcontext() { return Ftd2xxContext(*this); }

    // The link for an exchange on this platform.
    SerialLink& getserialhandle();

    std::string pingpong(const std::string& txping, double txdelay,
                         const OptionalPattern& rxechoregex, const OptionalPattern& rxpongregex,
                         double timeout);
    std::string pingpongbytes(const Json& txping, double txdelay = 0.05,
                              const OptionalPattern& rxecho = std::nullopt,
                              const OptionalPattern& rxpong = std::nullopt, double timeout = 0.25);
    std::string pingpongbytes_old_compat(const Json& txping, double txdelay = 0.05,
                                         const OptionalPattern& rxecho = std::nullopt,
                                         const OptionalPattern& rxpong = std::nullopt,
                                         double timeout = 0.25);
    std::string readChars();
    void writeChars(const std::string& string, double delay = 0);
    void writeBytes(const std::vector<int>& intlst, double delay = 0);

    // Chip operations: inside an active context on its link, otherwise in a context of
    // their own.
    void purge();
    void resetDevice();
    void resetPort();
    void cyclePort();
    void setRts();
    void clrRts();
    void closeopenCyle();
    void setCbusPinMode(const std::vector<std::string>& pms = {"gpio", "gpio", "gpio", "gpio"});
    std::string hc(int n = 5);
    void writeSerial(const std::string& serial = "zqkXxxxxx");
    void setBitMode(const std::vector<int>& outputmode, const std::vector<int>& values);
    void stopBitMode();
    void writeEEPromDefault();
    void updateEEPromCheckSum();

  private:
    template <typename F>
    auto ond2xx(F&& operation);
    void forgetComm();
    void forgetFTD2xx();

    std::string platform_;
    std::shared_ptr<Ftd2xxLibrary> library_;
    std::function<std::optional<std::string>(const std::string&)> find_commport_;
};

}  // namespace kelvo
