/*
 * Loads the list of virtual ports from a JSON file, named either by the caller or by an
 * environment variable. A read that reports an error gives an empty optional, while text that does
 * not parse or has the wrong shape throws.
 */
#include "serial/virtual_ports.h"

#include <cstdlib>
#include <stdexcept>

#include "core/file_system.h"
#include "core/json.h"

namespace kelvo {
namespace {

// A missing key and an explicit null both give an empty optional; a string value makes get throw.
std::optional<int> optional_int(const Json& entry, const char* key) {
    if (!entry.contains(key) || entry[key].is_null()) return std::nullopt;
    return entry[key].get<int>();
}

}  // namespace

std::optional<VirtualPortRegistry> read_virtual_port_registry(const std::string& path) {
    std::string text;
    if (file_system().read(path, text)) return std::nullopt;
    try {
        const Json document = Json::parse(text);
        VirtualPortRegistry registry;
        registry.control = document.value("control", "");
        for (const Json& entry : document.value("ports", Json::array())) {
            VirtualPort port;
            // The one required key: at() throws without it, and a single such entry fails the
            // whole registry.
            port.port = entry.at("port").get<std::string>();
            port.serial = entry.value("serial", "");
            port.vid = optional_int(entry, "vid");
            port.pid = optional_int(entry, "pid");
            port.description = entry.value("description", "");
            // Anything but a string, null included, counts as absent here.
            if (entry.contains("ftdi") && entry["ftdi"].is_string()) {
                port.ftdi = entry["ftdi"].get<std::string>();
            }
            registry.ports.push_back(std::move(port));
        }
        return registry;
    } catch (const Json::exception& error) {
        throw std::runtime_error("virtual port registry " + path +
                                 " is not valid: " + error.what());
    }
}

std::optional<VirtualPortRegistry> read_virtual_port_registry() {
    const char* path = std::getenv(kVirtualPortsVariable);
    // A variable set to an empty string counts as unset.
    if (path == nullptr || *path == '\0') return std::nullopt;
    return read_virtual_port_registry(path);
}

}  // namespace kelvo
