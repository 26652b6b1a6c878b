/*
 * Lists serial ports from libserialport and the virtual port registry in one form, and matches
 * them with FTDI chips. Each port carries a hardware id text; GetSerialsCOMM filters on that text
 * and reads the serial back out of it, so the writing and the reading side must agree on its
 * format. FindCommportOfFtdi then looks up a chip's serial among those entries. ChangedPortListing
 * saves repeated walks over the system's ports.
 */
#include "serial/port_listing.h"

#include <cstdio>
#include <regex>

#include <libserialport.h>

#include "core/bounded_semaphore.h"
#include "core/build_config.h"
#include "serial/serial_comm.h"
#include "serial/serial_errors.h"
#include "serial/virtual_ports.h"

namespace kelvo {
namespace {

// No pattern accepts everything. Otherwise a hit anywhere in the text is enough, ignoring case; a
// malformed pattern throws std::regex_error.
bool matches(const std::optional<std::string>& pattern, const std::string& text) {
    if (!pattern) return true;
    return std::regex_search(text,
                             std::regex(*pattern, std::regex::ECMAScript | std::regex::icase));
}

Json port_text(const PortInfo& port) {
    Json entry = {{"device", port.device}, {"description", port.description}, {"hwid", port.hwid}};
    entry["vid"] = port.vid ? Json(*port.vid) : Json(nullptr);
    entry["pid"] = port.pid ? Json(*port.pid) : Json(nullptr);
    return entry;
}

// The array and its strings belong to libserialport, so everything kept is copied into PortInfo
// before the list is freed.
std::vector<PortInfo> system_ports() {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        char* message = sp_last_error_message();
        // Copied first, since the next call frees the message.
        const std::string text = message ? message : "unknown error";
        sp_free_error_message(message);
        throw SerialPortError(SerialPortFault::io, "listing serial ports failed: " + text);
    }
    std::vector<PortInfo> list;
    for (sp_port** item = ports; *item != nullptr; ++item) {
        PortInfo info;
        info.device = sp_get_port_name(*item);
        const char* description = sp_get_port_description(*item);
        info.description = description && *description ? description : "n/a";
        info.hwid = "n/a";
        int vid = 0, pid = 0;
        // Ports that are not USB, or whose ids can't be read, keep "n/a" as hardware id. It holds
        // no serial, so GetSerialsCOMM leaves them out.
        if (sp_get_port_transport(*item) == SP_TRANSPORT_USB &&
            sp_get_port_usb_vid_pid(*item, &vid, &pid) == SP_OK) {
            info.vid = vid;
            info.pid = pid;
            const char* serial = sp_get_port_usb_serial(*item);
            int bus = 0, address = 0;
            std::string location;
            if (sp_get_port_usb_bus_address(*item, &bus, &address) == SP_OK) {
                // Bus 1, address 5 gives "1-5"; when unknown, the text stays empty and the id has
                // no LOCATION part.
                location = std::to_string(bus) + "-" + std::to_string(address);
            }
            info.hwid = usb_hardware_id(vid, pid, serial ? serial : "", location);
        }
        list.push_back(std::move(info));
    }
    sp_free_port_list(ports);
    return list;
}

}  // namespace

// Ids 0x0403 and 0x6015 with serial AB12 and location 1-5 give "USB VID:PID=0403:6015 SER=AB12
// LOCATION=1-5". The space after the serial matters, as GetSerialsCOMM reads up to it.
std::string usb_hardware_id(int vid, int pid, const std::string& serial,
                            const std::string& location) {
    char ids[32];
    // The masks hold each id to four hex digits, so the text always fits the buffer.
    std::snprintf(ids, sizeof ids, "%04X:%04X", vid & 0xFFFF, pid & 0xFFFF);
    std::string text = std::string("USB VID:PID=") + ids;
    if (!serial.empty()) text += " SER=" + serial;
    if (!location.empty()) text += " LOCATION=" + location;
    return text;
}

namespace {

// Adds nothing when there is no registry. An entry needs both ids to get a hardware id, and so to
// be found by serial.
void add_virtual_ports(std::vector<PortInfo>& list) {
    if (const auto registry = read_virtual_port_registry()) {
        for (const VirtualPort& port : registry->ports) {
            PortInfo info;
            info.device = port.port;
            info.description = port.description.empty() ? "n/a" : port.description;
            info.vid = port.vid;
            info.pid = port.pid;
            info.hwid =
                port.vid && port.pid ? usb_hardware_id(*port.vid, *port.pid, port.serial) : "n/a";
            list.push_back(std::move(info));
        }
    }
}

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    std::vector<PortInfo> list = system_ports();
    add_virtual_ports(list);
    return list;
}

// An empty lister stands for the real system walk; tests or callers can pass their own.
ChangedPortListing::ChangedPortListing(PortLister system, std::filesystem::path nodes)
    : system_(system ? std::move(system) : PortLister(system_ports)), nodes_(std::move(nodes)) {}

// Walks the system's ports only when the modification time of nodes_ differs from the one at the
// last walk, or can't be read. The lock is held during the walk, so callers arriving meanwhile
// wait and then use its result if nothing changed.
std::vector<PortInfo> ChangedPortListing::list() {
    std::vector<PortInfo> list;
    {
        std::lock_guard lock(mutex_);
        // Read before the walk: a change during it shows at the next call.
        std::error_code failed;
        const auto stamp = std::filesystem::last_write_time(nodes_, failed);
        if (failed || !walked_at_ || *walked_at_ != stamp) {
            ports_ = system_();
            // Without a readable time nothing is remembered, so the next call walks again.
            walked_at_.reset();
            if (!failed) walked_at_ = stamp;
        }
        list = ports_;
    }
    // Added to the caller's copy at each call, not to the kept list: a change in the registry need
    // not show in the time of nodes_.
    add_virtual_ports(list);
    return list;
}

Json GetSerialsCOMM(const std::optional<std::string>& hardware_regex, const Logger* logger,
                    bool verbose) {
    return GetSerialsCOMM(sysplatform(), list_serial_ports, hardware_regex, logger, verbose);
}

// The filter looks at the hardware id, not the device name. Ports without a serial in it are
// dropped, and a platform other than the three named gives an empty array, though the raw log line
// is still written.
Json GetSerialsCOMM(const std::string& platform, const PortLister& lister,
                    const std::optional<std::string>& hardware_regex, const Logger* logger,
                    bool verbose) {
    std::vector<PortInfo> ports;
    for (PortInfo& port : lister()) {
        if (matches(hardware_regex, port.hwid)) ports.push_back(std::move(port));
    }
    if (verbose && logger) {
        Json raw = Json::array();
        for (const PortInfo& port : ports) raw.push_back(port_text(port));
        logger->info("RAW:" + raw.dump());
    }
    Json entries = Json::array();
    if (platform != "win32" && platform != "darwin" && platform != "linux") return entries;
    static const std::regex serial_pattern("SER=(\\S+)",
                                           std::regex::ECMAScript | std::regex::icase);
    for (const PortInfo& port : ports) {
        std::smatch found;
        if (!std::regex_search(port.hwid, found, serial_pattern)) continue;
        // For the id "USB VID:PID=0403:6015 SER=AB12 LOCATION=1-5" the captured serial is "AB12".
        // Unknown ids are left out here, where the raw log shows null.
        Json entry = {{"serial", found[1].str()}, {"port", port.device}};
        if (port.pid) entry["pid"] = *port.pid;
        if (port.vid) entry["vid"] = *port.vid;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> GetSerialsFTDI(const std::optional<std::string>& hardware_regex,
                                        const Logger* /*logger*/, bool /*verbose*/) {
    return GetSerialsFTDI(*default_ftd2xx_library(), hardware_regex);
}

std::vector<std::string> GetSerialsFTDI(Ftd2xxLibrary& library,
                                        const std::optional<std::string>& hardware_regex) {
    // The permit is kept until the function returns, so the listing doesn't overlap with other
    // work done under this semaphore.
    const auto semaphore = FTD2xxSemaphore();
    SemaphorePermit permit(*semaphore);
    std::vector<std::string> serials;
    try {
        for (std::string& serial : library.listDevices()) {
            if (matches(hardware_regex, serial)) serials.push_back(std::move(serial));
        }
    } catch (const std::exception&) {
        return {};  // no chips to offer this pass; discovery asks again
    }
    return serials;
}

// Compares by prefix, ignoring case: "zqk2ab" finds a port whose serial is "ZQK2ABCDE". The first
// match that has a port wins, so the order of the entries decides between several.
std::optional<std::string> FindCommportOfFtdi(const Json& commports,
                                              const std::string& ftdiserial) {
    const auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return text;
    };
    // An empty prefix would match the first port of any serial.
    if (ftdiserial.empty()) return std::nullopt;
    const std::string wanted = lower(ftdiserial);
    for (const Json& entry : commports) {
        const std::string serial = lower(entry.value("serial", ""));
        if (serial.compare(0, wanted.size(), wanted) == 0 && entry.contains("port"))
            return entry["port"].get<std::string>();
    }
    return std::nullopt;
}

// Lists the ports afresh at each call; pass a listing to the other overload when looking up
// several chips.
std::optional<std::string> FindCommportOfFtdi(const std::string& ftdiserial) {
    return FindCommportOfFtdi(GetSerialsCOMM(), ftdiserial);
}

}  // namespace kelvo
