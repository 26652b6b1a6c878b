/*
 * Carries exchanges over either the system serial port or the FTDI chip, dropping one handle
 * before opening the other. Exchanges ask getserialhandle for a link, while chip operations go
 * through ond2xx, which reuses the active context or makes a short one that holds a semaphore
 * permit. A handle is stored only after its open succeeded, so a failed open is tried again on the
 * next use. The handles and the context flag have no lock here, so callers must not use one object
 * from several threads at once.
 */
#include "serial/serial_comm.h"

#include <mutex>

#include "core/build_config.h"
#include "serial/ftd2xx.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

// Guards the pointer in the slot, not the permits: it is released before anyone waits in
// acquire().
std::mutex semaphore_lock;
std::shared_ptr<BoundedSemaphore>& semaphore_slot() {
    static std::shared_ptr<BoundedSemaphore> semaphore = std::make_shared<BoundedSemaphore>(
        ftd2xx_semaphore_count(sysplatform()), "FTD2xxSemaphore");
    return semaphore;
}

}  // namespace

int ftd2xx_semaphore_count(const std::string& platform) {
    // A platform for which the build configuration gives no number gets 5.
    return kelvosyncerftdiaccesssemaphorenum(platform).value_or(5);
}

std::shared_ptr<BoundedSemaphore> FTD2xxSemaphore() {
    std::lock_guard lock(semaphore_lock);
    return semaphore_slot();
}

void reset_FTD2xxSemaphore(const std::string& platform) {
    std::lock_guard lock(semaphore_lock);
    // Contexts that hold the earlier semaphore release their permit to that one; the new one
    // starts with its full count.
    semaphore_slot() =
        std::make_shared<BoundedSemaphore>(ftd2xx_semaphore_count(platform), "FTD2xxSemaphore");
}

// Opens nothing; it only settles the platform and library, replacing an empty platform or a null
// library by the defaults.
SerialComm::SerialComm(std::optional<std::string> commport_, std::optional<std::string> ftd2xxport_,
                       std::optional<int> baud_, SerialCommEnv env)
    : commport(std::move(commport_)),
      ftd2xxport(std::move(ftd2xxport_)),
      baud(baud_),
      platform_(env.platform.empty() ? sysplatform() : std::move(env.platform)),
      library_(env.ftd2xx ? std::move(env.ftd2xx) : default_ftd2xx_library()),
      find_commport_(std::move(env.find_commport)) {}

SerialComm::~SerialComm() {
    close();
}

void SerialComm::forgetComm() {
    if (!serialcomm) return;
    try {
        serialcomm->close();
    } catch (const std::exception&) {
        // a port that has gone cannot be closed any further
    }
    // Reached after a failed close too, so a port that has gone does not block the switch to the
    // other path.
    serialcomm.reset();
}

void SerialComm::forgetFTD2xx() {
    if (!serialftd2xx) return;
    try {
        serialftd2xx->close();
    } catch (const std::exception&) {
        // likewise for a chip that has gone
    }
    serialftd2xx.reset();
}

void SerialComm::close() {
    forgetComm();
    forgetFTD2xx();
}

bool SerialComm::isOpen() {
    if (serialcomm) return serialcomm->isOpen();
    if (serialftd2xx) return serialftd2xx->isOpen();
    return false;
}

void SerialComm::switchtoComm() {
    forgetFTD2xx();
    // A handle already held is kept without asking whether it is still open. The name lookup and
    // the open run again only after close() or a switch to the chip has dropped it.
    if (serialcomm) return;
    if (find_commport_ && ftd2xxport) {
        try {
            // A name found replaces commport for later opens as well; a lookup that finds nothing
            // leaves it unchanged.
            if (auto found = find_commport_(*ftd2xxport)) commport = std::move(found);
        } catch (const std::exception&) {
            // a failed listing leaves the name as it was; the open below reports the fault
        }
    }
    auto link = std::make_unique<SerialSys>(commport, baud);
    try {
        link->opencomm();
    } catch (const SerialPortError& error) {
        // Kept only once open, so the next use tries (and reports) again.
        if (error.fault() == SerialPortFault::permission)
            throw SerialCommPermissionDenied(error.what());
        throw SerialCommDisconnected(error.what());
    } catch (const std::exception& error) {
        throw SerialCommDisconnected(error.what());
    }
    serialcomm = std::move(link);
}

void SerialComm::switchtoFTD2xx() {
    forgetComm();
    if (serialftd2xx) return;
    // Held locally until open: when opencomm throws, the link is destroyed and serialftd2xx stays
    // null.
    auto link = std::make_unique<SerialFTD2xx>(ftd2xxport, baud, library_);
    try {
        link->opencomm();
    } catch (const Ftd2xxPermissionDenied& error) {
        // The chip is there but refused: the row says how to get the permission.
        throw SerialCommPermissionDenied(error.what());
    } catch (const std::exception& error) {
        throw SerialCommDisconnected(error.what());
    }
    serialftd2xx = std::move(link);
}

SerialComm::Ftd2xxContext::Ftd2xxContext(SerialComm& comm)
    : comm_(comm), semaphore_(FTD2xxSemaphore()) {
    // The permit comes before the open, so waiting contexts do not hold newly opened chips. If the
    // open fails, the destructor will not run, hence the release in the handler.
    semaphore_->acquire();
    try {
        comm_.switchtoFTD2xx();
    } catch (...) {
        semaphore_->release();
        throw;
    }
    // Set last, so ond2xx takes the nested path only once the chip is open.
    comm_.ftd2xx_is_incontext = true;
}

SerialComm::Ftd2xxContext::~Ftd2xxContext() {
    comm_.ftd2xx_is_incontext = false;
    // macOS: the chip and its serial port cannot both be open, so give the port back.
    if (comm_.platform_ == "darwin") comm_.forgetFTD2xx();
    // Released after the chip is closed on macOS, so the next holder does not meet a chip this one
    // still has open. Elsewhere the chip stays open past the context.
    semaphore_->release();
}

// On win32 a held handle is used as it is, the chip first, and with neither held the system port
// is opened. Elsewhere switchtoComm drops the chip even inside a context, so a chip link taken
// earlier must not be used after an exchange. The returned reference lasts until the next switch
// or close.
SerialLink& SerialComm::getserialhandle() {
    if (platform_ == "win32") {
        if (serialftd2xx) return *serialftd2xx;
        if (serialcomm) return *serialcomm;
    }
    switchtoComm();
    return *serialcomm;
}

std::string SerialComm::pingpong(const std::string& txping, double txdelay,
                                 const OptionalPattern& rxechoregex,
                                 const OptionalPattern& rxpongregex, double timeout) {
    // The link is chosen anew for each exchange, so this call may first open the port and throw
    // SerialCommDisconnected.
    return getserialhandle().pingpong(txping, txdelay, rxechoregex, rxpongregex, timeout);
}

std::string SerialComm::pingpongbytes(const Json& txping, double txdelay,
                                      const OptionalPattern& rxecho, const OptionalPattern& rxpong,
                                      double timeout) {
    return getserialhandle().pingpongbytes(txping, txdelay, rxecho, rxpong, timeout);
}

std::string SerialComm::pingpongbytes_old_compat(const Json& txping, double txdelay,
                                                 const OptionalPattern& rxecho,
                                                 const OptionalPattern& rxpong, double timeout) {
    return getserialhandle().pingpongbytes_old_compat(txping, txdelay, rxecho, rxpong, timeout);
}

std::string SerialComm::readChars() {
    return getserialhandle().readChars();
}

void SerialComm::writeChars(const std::string& string, double delay) {
    getserialhandle().writeChars(string, delay);
}

void SerialComm::writeBytes(const std::vector<int>& intlst, double delay) {
    getserialhandle().writeBytes(intlst, delay);
}

template <typename F>
auto SerialComm::ond2xx(F&& operation) {
    // Nested inside an active context: the permit is already held by this facade.
    if (ftd2xx_is_incontext && serialftd2xx) return operation(*serialftd2xx);
    Ftd2xxContext context(*this);
    return operation(*context);
}

// Outside a context this closes the system port and opens the chip. On win32 the chip then stays
// open, so later exchanges go over it until a switch or close.
void SerialComm::purge() {
    ond2xx([](SerialFTD2xx& link) { link.purge(); });
}
void SerialComm::resetDevice() {
    ond2xx([](SerialFTD2xx& link) { link.resetDevice(); });
}
void SerialComm::resetPort() {
    ond2xx([](SerialFTD2xx& link) { link.resetPort(); });
}
void SerialComm::cyclePort() {
    ond2xx([](SerialFTD2xx& link) { link.cyclePort(); });
}
void SerialComm::setRts() {
    ond2xx([](SerialFTD2xx& link) { link.setRts(); });
}
void SerialComm::clrRts() {
    ond2xx([](SerialFTD2xx& link) { link.clrRts(); });
}
void SerialComm::closeopenCyle() {
    ond2xx([](SerialFTD2xx& link) { link.closeopenCyle(); });
}
void SerialComm::setCbusPinMode(const std::vector<std::string>& pms) {
    ond2xx([&](SerialFTD2xx& link) { link.setCbusPinMode(pms); });
}
std::string SerialComm::hc(int n) {
    // The link is not used, yet the call still takes a permit and opens the chip, and fails like
    // the other operations when that fails.
    return ond2xx([n](SerialFTD2xx&) { return SerialFTD2xx::hc(n); });
}
void SerialComm::writeSerial(const std::string& serial) {
    ond2xx([&](SerialFTD2xx& link) { link.writeSerial(serial); });
}
// To run several chip calls on one open link on macOS, hold an ftd2xxcontext around them;
// otherwise the chip is closed after each call.
void SerialComm::setBitMode(const std::vector<int>& outputmode, const std::vector<int>& values) {
    ond2xx([&](SerialFTD2xx& link) { link.setBitMode(outputmode, values); });
}
void SerialComm::stopBitMode() {
    ond2xx([](SerialFTD2xx& link) { link.stopBitMode(); });
}
void SerialComm::writeEEPromDefault() {
    ond2xx([](SerialFTD2xx& link) { link.writeEEPromDefault(); });
}
void SerialComm::updateEEPromCheckSum() {
    ond2xx([](SerialFTD2xx& link) { link.updateEEPromCheckSum(); });
}

}  // namespace kelvo
