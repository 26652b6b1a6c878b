/*
 * Presents a simulator's virtual chips as FTDI devices. The registry supplies the address of the
 * control server and the port that belongs to each serial number. An open device then works on two
 * paths: serial data goes through the port, while chip operations such as bit mode, EEPROM and
 * cycling are posted to the server, and baud rate and purge go to both. One open flag governs the
 * device; closing or cycling clears it, and access to the port throws from then on.
 */
#include "serial/ftd2xx_simulated.h"

#include <algorithm>
#include <cctype>

#include "serial/control_client.h"
#include "serial/system_port.h"

namespace kelvo {
namespace {

constexpr int kInitialBaud = 9600;  // until setBaudRate, as a chip after power-up

// Ignores case. The sizes are compared first because std::equal reads as many characters from b as
// a has.
bool same_serial(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A reply of another shape gives an empty list and entries that are not strings are skipped, but a
// failed request throws.
std::vector<std::string> control_devices(ControlClient& control) {
    const Json reply = control.get("/ftdi");
    std::vector<std::string> serials;
    if (reply.is_object() && reply.contains("devices") && reply["devices"].is_array()) {
        for (const Json& serial : reply["devices"]) {
            if (serial.is_string()) serials.push_back(serial.get<std::string>());
        }
    }
    return serials;
}

class SimulatedDevice : public Ftd2xxDevice {
  public:
    SimulatedDevice(const std::string& control, const std::string& serial, const std::string& port)
        : control_(control), path_("/ftdi/" + ControlClient::escape(serial) + "/") {
        // The simulator is told first and the port opened second. If the port fails, the open must
        // be taken back here, since the destructor does not run for an object whose constructor
        // throws.
        control_.post(path_ + "open");
        try {
            pty_.open(port, kInitialBaud);
        } catch (...) {
            try {
                control_.post(path_ + "close");
            } catch (const std::exception&) {
                // the open failed already; that failure is the one to report
            }
            throw;
        }
    }
    ~SimulatedDevice() override { close(); }

    void setBaudRate(int baud) override {
        control_.post(path_ + "baud", {{"baud", baud}});
        live().set_baud(baud);
    }
    void setDataCharacteristics(int, int, int) override { live(); }  // the pty is 8N1 already
    void setFlowControl(int, int, int) override { live(); }
    void getStatus() override {
        // Checked first, so a closed handle fails here without a request to the simulator.
        live();
        control_.post(path_ + "status");
    }
    std::size_t getQueueStatus() override { return live().waiting(); }
    std::string read(std::size_t count) override { return live().read(count); }
    void write(const std::string& bytes) override { live().write(bytes); }
    void purge() override {
        control_.post(path_ + "purge");
        live().purge();
    }
    void cyclePort() override {
        live();
        control_.post(path_ + "cycle");
        // The chip has left the bus: the handle is gone with it.
        open_ = false;
        // No "close" is posted after a cycle, and as the flag is already cleared, the destructor
        // posts none either. If the cycle request itself throws, the handle stays open.
        pty_.close();
    }
    void setBitMode(std::uint8_t mask, std::uint8_t mode) override {
        live();
        control_.post(path_ + "bitmode", {{"mask", mask}, {"mode", mode}});
    }
    std::uint8_t getBitMode() override {
        live();
        // A reply without "value" throws the JSON library's exception, not an Ftd2xxError.
        return control_.post(path_ + "getbitmode").at("value").get<std::uint8_t>();
    }
    std::uint16_t readEE(int address) override {
        live();
        return control_.post(path_ + "readee", {{"address", address}})
            .at("value")
            .get<std::uint16_t>();
    }
    void writeEE(int address, std::uint16_t value) override {
        live();
        control_.post(path_ + "writeee", {{"address", address}, {"value", value}});
    }
    // The simulator has no use for these; they still fail on a chip that has gone.
    void resetDevice() override { getStatus(); }
    void resetPort() override { getStatus(); }
    void setRts() override { getStatus(); }
    void clrRts() override { getStatus(); }
    void close() override {
        if (!open_) return;
        // Cleared first, so that repeated calls do nothing. The failure of the request below is
        // swallowed also because the destructor calls this, and an exception leaving a destructor
        // ends the process.
        open_ = false;
        pty_.close();
        try {
            control_.post(path_ + "close");
        } catch (const std::exception&) {
            // a chip that was unplugged has nothing to close
        }
    }
    void waitreadable(double seconds) override { live().wait_readable(seconds); }

  private:
    // The gate to the port: callers that need only the check ignore the result.
    SystemPort& live() {
        if (!open_) throw Ftd2xxError("FTDI device not open");
        return pty_;
    }

    ControlClient control_;
    std::string path_;
    SystemPort pty_;
    bool open_ = true;
};

}  // namespace

// Asked for again on every listing and opening; no copy is kept here, so callers hold their own
// for the length of one call.
std::optional<VirtualPortRegistry> Ftd2xxSimulated::registry() const {
    return registry_path_ ? read_virtual_port_registry(*registry_path_)
                          : read_virtual_port_registry();
}

std::vector<std::string> Ftd2xxSimulated::listDevices() {
    const auto ports = registry();
    // No simulator is a normal state when listing and gives an empty list, whereas openEx treats
    // it as an error.
    if (!ports || ports->control.empty()) return {};
    ControlClient control(ports->control);
    return control_devices(control);
}

std::optional<std::string> Ftd2xxSimulated::attached(const std::string& serial) {
    for (const std::string& listed : listDevices()) {
        // Returns the simulator's spelling of the serial, which may differ in case from the one
        // asked for.
        if (same_serial(listed, serial)) return listed;
    }
    return std::nullopt;
}

std::unique_ptr<Ftd2xxDevice> Ftd2xxSimulated::openEx(const std::string& serial) {
    const auto ports = registry();
    if (!ports || ports->control.empty()) throw Ftd2xxError("no simulator registry");
    ControlClient control(ports->control);
    std::optional<std::string> listed;
    for (const std::string& candidate : control_devices(control)) {
        if (same_serial(candidate, serial)) listed = candidate;
    }
    if (!listed) throw Ftd2xxError("FTDI device " + serial + " not found");
    // The server says which chips are attached, the registry which port each one has; a chip must
    // be in both. Ports without a chip have no ftdi value, so that is tested before it is read.
    const auto entry =
        std::find_if(ports->ports.begin(), ports->ports.end(),
                     [&](const VirtualPort& p) { return p.ftdi && same_serial(*p.ftdi, *listed); });
    if (entry == ports->ports.end()) throw Ftd2xxError("FTDI device " + serial + " has no port");
    // The listed spelling is passed on because the request path is built from it: asked for "ab12"
    // with "AB12" listed, the requests go to "/ftdi/AB12/".
    return std::make_unique<SimulatedDevice>(ports->control, *listed, entry->port);
}

}  // namespace kelvo
