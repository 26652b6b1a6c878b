#pragma once
// The simulator's registry of virtual ports: a JSON file named by KELVOSYNC_VIRTUAL_PORTS,
// rewritten (atomically) on every plug, unplug or port cycle, so it is read afresh each time.
//   {"control": "http://127.0.0.1:PORT",
//    "ports": [{"port": "/dev/pts/N", "serial": "...", "vid": 1027, "pid": 24577,
//               "description": "...", "ftdi": "..."}]}
// "ftdi" is present for sensors behind an FTDI chip: the chip's serial number.
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

inline constexpr const char* kVirtualPortsVariable = "KELVOSYNC_VIRTUAL_PORTS";

struct VirtualPort {
    std::string port;
    std::string serial;
    std::optional<int> vid;
    std::optional<int> pid;
    std::string description;
    std::optional<std::string> ftdi;
};

struct VirtualPortRegistry {
    std::string control;  // base address of the simulator's control interface
    std::vector<VirtualPort> ports;
};

// The registry at `path`; nothing when the file does not exist (the simulator has not
// written it yet). A file that is not a registry fails (std::runtime_error).
std::optional<VirtualPortRegistry> read_virtual_port_registry(const std::string& path);

// The registry named by KELVOSYNC_VIRTUAL_PORTS; nothing when the variable is unset.
std::optional<VirtualPortRegistry> read_virtual_port_registry();

}  // namespace kelvo
