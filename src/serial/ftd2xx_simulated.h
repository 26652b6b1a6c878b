#pragma once
// Virtual FTDI chips of the simulator (tools/kelvo-sim). Chip operations go to the control
// interface named in the virtual port registry; data bytes go through the sensor's
// pseudo-terminal, the "port" of its registry entry. Serial numbers match ignoring case:
// a chip listed as "zqk2abcde" opens as "zqk2ABCDE".
#include <optional>
#include <string>

#include "serial/ftd2xx.h"
#include "serial/virtual_ports.h"

namespace kelvo {

class Ftd2xxSimulated : public Ftd2xxLibrary {
  public:
    // Reads the registry named by KELVOSYNC_VIRTUAL_PORTS at each call.
    Ftd2xxSimulated() = default;
    // Reads the registry at `registry_path` at each call (tests).
    explicit Ftd2xxSimulated(std::string registry_path)
        : registry_path_(std::move(registry_path)) {}

    // The simulator's chips; none when no registry is set or written yet.
    std::vector<std::string> listDevices() override;
    std::unique_ptr<Ftd2xxDevice> openEx(const std::string& serial) override;
    // The simulator's spelling of a chip that is attached, if it is.
    std::optional<std::string> attached(const std::string& serial);

  private:
    std::optional<VirtualPortRegistry> registry() const;
    std::optional<std::string> registry_path_;
};

}  // namespace kelvo
