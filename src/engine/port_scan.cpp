/*
 * Joins the system's serial ports with FTDI chips into port records. A scan lists the ports, gets
 * FTDI serials from the second lister or derives them from the port serials, and matches the two
 * by prefix. A match is kept in portserialmap_, so later scans only look it up, while heldrecords_
 * carries the records of held chips from one scan to the next. Both maps are guarded by lock_,
 * which is not held while the listers run, so a slow listing does not block portserialmap().
 */
#include "engine/port_scan.h"

#include <algorithm>
#include <regex>
#include <set>

#include "core/build_config.h"
#include "core/logger.h"
#include "engine/device_list.h"
#include "serial/held_ftdi_chips.h"
#include "serial/port_listing.h"

namespace kelvo {

bool is_kelvo3_pid(const std::optional<int>& pid) {
    return pid && std::find(KELVO3_PIDs.begin(), KELVO3_PIDs.end(), *pid) != KELVO3_PIDs.end();
}

bool is_kelvo_gtw_pid(const std::optional<int>& pid) {
    return pid &&
           std::find(KELVO_GTW_PIDs.begin(), KELVO_GTW_PIDs.end(), *pid) != KELVO_GTW_PIDs.end();
}

PortListers system_port_listers() {
    auto listing = std::make_shared<ChangedPortListing>();
    return {[listing] {
                static const Logger logger("GetKelvoSerials");
                std::vector<CommPort> ports;
                for (const Json& entry : GetSerialsCOMM(
                         sysplatform(), [&] { return listing->list(); }, std::nullopt, &logger,
                         false)) {
                    CommPort port{entry.at("port").get<std::string>(),
                                  entry.at("serial").get<std::string>(), std::nullopt,
                                  std::nullopt};
                    // An entry without a vid leaves it unset, which never equals KELVO3_VID, so
                    // such a port can only be matched through an FTDI serial.
                    if (entry.contains("vid")) port.vid = entry["vid"].get<int>();
                    if (entry.contains("pid")) port.pid = entry["pid"].get<int>();
                    ports.push_back(std::move(port));
                }
                return ports;
            },
            [] { return GetSerialsFTDI(); }};
}

namespace {

std::string upper_text(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    });
    return text;
}

// The FTDI serial is compared as a literal, ignoring case: it comes from a device and must
// not act as a pattern.
bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           lower_text(text.substr(0, prefix.size())) == lower_text(prefix);
}

}  // namespace

std::vector<std::string> derive_ftdi_serials(const std::vector<std::string>& commserials) {
    // Searched for inside the serial rather than matched against all of it, so trailing text is
    // dropped: "ZQK1abcdeA" gives "zqk1ABCDE".
    static const std::regex pattern("(zqk)([123pxq])(\\w\\w\\w\\w\\w)", std::regex::icase);
    std::vector<std::string> serials;
    for (const std::string& commserial : commserials) {
        for (auto it = std::sregex_iterator(commserial.begin(), commserial.end(), pattern);
             it != std::sregex_iterator(); ++it) {
            serials.push_back(lower_text((*it)[1]) + lower_text((*it)[2]) + upper_text((*it)[3]));
        }
    }
    return serials;
}

PortScanner::PortScanner(PortListers listers, std::string platform)
    : listers_(std::move(listers)), platform_(std::move(platform)) {}

std::vector<std::string> PortScanner::ftdi_serials(
    const std::vector<std::string>& commserials) const {
    const bool apple = platform_ == "macosx" || platform_ == "ios" || platform_ == "linux";
    // Here the chips themselves are listed. Otherwise the three platforms above derive the
    // serials, and any other platform gets none, which leaves only ports recognised by vid and
    // pid.
    if (platform_ == "win" || (apple && buildconfig().inventorymode)) {
        std::vector<std::string> serials;
        if (listers_.ftdi) {
            for (std::string& serial : listers_.ftdi()) {
                // An empty serial is a prefix of every port serial and would match them all.
                if (!serial.empty()) serials.push_back(std::move(serial));
            }
        }
        return serials;
    }
    if (apple) return derive_ftdi_serials(commserials);
    return {};
}

std::vector<PortRecord> PortScanner::GetKelvoSerials() {
    // Holds as they were before the listing: a chip released while the listing was read may
    // still be missing from it.
    std::set<std::string> heldbefore;
    {
        std::lock_guard lock(lock_);
        for (const auto& [ftdiserial, record] : heldrecords_)
            if (is_ftdi_chip_held(ftdiserial)) heldbefore.insert(ftdiserial);
    }
    const std::vector<CommPort> ports = listers_.comm ? listers_.comm() : std::vector<CommPort>{};
    std::vector<std::string> commserials;
    commserials.reserve(ports.size());
    for (const CommPort& port : ports) commserials.push_back(port.serial);
    // The search cannot miss, because each serial passed in was copied from ports; the result is
    // dereferenced without a check.
    const auto first_port = [&](const std::string& serial) -> const CommPort& {
        return *std::find_if(ports.begin(), ports.end(),
                             [&](const CommPort& p) { return p.serial == serial; });
    };

    const std::vector<std::string> ftdiserials = ftdi_serials(commserials);

    std::lock_guard lock(lock_);
    for (const std::string& commserial : commserials) {
        // A serial that matched nothing has no entry, so each scan tries it again and a chip that
        // appears later can still be matched.
        if (portserialmap_.count(commserial)) continue;
        const CommPort& port = first_port(commserial);
        if (port.vid == KELVO3_VID && (is_kelvo3_pid(port.pid) || is_kelvo_gtw_pid(port.pid))) {
            // An entry holding none differs from no entry: the port is recognised and gets a
            // record, whose portid() is then the port name.
            portserialmap_[commserial] = std::nullopt;
            continue;
        }
        // There is no early exit, so if several FTDI serials are prefixes of the port serial, the
        // last one stays.
        for (const std::string& ftdiserial : ftdiserials) {
            if (starts_with_ignoring_case(commserial, ftdiserial))
                portserialmap_[commserial] = ftdiserial;
        }
    }

    std::vector<PortRecord> records;
    for (const std::string& commserial : commserials) {
        auto mapped = portserialmap_.find(commserial);
        if (mapped == portserialmap_.end()) continue;
        const CommPort& port = first_port(commserial);
        records.push_back(PortRecord{port.port, port.serial, port.vid, port.pid, mapped->second});
    }

    // A chip this process holds through D2XX stays listed with its last record.
    std::map<std::string, PortRecord> found;
    for (const PortRecord& record : records)
        if (record.ftd2xx) found.emplace(*record.ftd2xx, record);
    for (const auto& [ftdiserial, record] : heldrecords_) {
        // Either test is enough: the first covers a chip released during the listing, the second a
        // chip taken during it.
        if (!found.count(ftdiserial) &&
            (heldbefore.count(ftdiserial) || is_ftdi_chip_held(ftdiserial))) {
            records.push_back(record);
            found.emplace(ftdiserial, record);
        }
    }
    // Holds this scan's FTDI records and those carried over, so a chip neither listed nor held is
    // forgotten here.
    heldrecords_ = std::move(found);
    return records;
}

std::map<std::string, std::optional<std::string>> PortScanner::portserialmap() const {
    std::lock_guard lock(lock_);
    return portserialmap_;
}

}  // namespace kelvo
