#pragma once
// A virtual sensor: the device side of one generation's serial protocol, with real state
// (memory, firmware, settings, clock). The world calls it under the world lock; it answers
// through the output of the port it is plugged into.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "input_assembler.h"

namespace kelvo::sim {

class FtdiChip;

// Where a sensor's replies go (the port it is plugged into).
class SensorOutput {
  public:
    virtual ~SensorOutput() = default;
    // One reply, written after `delay` seconds (and after every earlier reply).
    virtual void send(const std::string& bytes, double delay) = 0;
};

// What the world offers to a sensor.
struct SensorContext {
    // The firmware id of the server's page image equal to `image`, if any.
    std::function<std::optional<std::string>(const std::string& image)> match_firmware;
    // The fwid of the server's partition image that `image` holds (zero padding ignored), if any.
    std::function<std::optional<std::string>(const std::string& image)> match_partition;
    // The sensor leaves the USB bus now and comes back after `seconds` (restart).
    std::function<void(double seconds)> reboot;
    // The link drops now; the sensor comes back after `seconds` when not negative.
    std::function<void(double seconds)> drop_link;
};

// Faults on demand, set through the control API.
struct Faults {
    bool silence = false;     // input ignored, nothing sent
    double slow = 0.0;        // seconds before every reply
    int garbage_replies = 0;  // the next N replies are preceded by random bytes
    size_t garbage_bytes = 16;
    int corrupt_replies = 0;  // in the next N replies every `corrupt_every`-th byte is flipped
    size_t corrupt_every = 97;
    int wrong_crc = 0;     // the next N blocks/frames/sentences/page reports carry a wrong check
    long drop_after = -1;  // the link drops after this many bytes of downloaded data
    double replug_after =
        -1.0;  // ... and the sensor comes back after this many seconds (< 0: never)

    Json to_json() const;
    // Applies a fault request {"kind": ..., ...}; throws std::invalid_argument on bad input.
    void apply(const Json& request);
};

struct UsbIdentity {
    std::string serial;  // USB serial number
    int vid = 0;
    int pid = 0;
    std::string description;
    std::string ftdi;  // FTDI chip serial (first and second generation), else empty
};

class Sensor {
  public:
    explicit Sensor(std::string id) : id_(std::move(id)) {}
    virtual ~Sensor() = default;
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    const std::string& id() const { return id_; }
    virtual std::string generation() const = 0;
    virtual int baud() const = 0;
    virtual UsbIdentity usb() const = 0;
    virtual FtdiChip* ftdi() { return nullptr; }

    // Bytes from the application.
    void input(const std::string& bytes, double now);
    // Time passes (called often while plugged).
    virtual void tick(double now) { assembler_.tick(now); }

    // Power comes on (plugged in, or a reset released): volatile state starts afresh.
    virtual void power_up(double now) = 0;
    // Power goes off (unplugged, or held in reset): volatile state is lost.
    virtual void power_down();

    virtual Json inspect(double now) const = 0;
    virtual Json memory() const = 0;
    // Replaces the recorded data (same forms as the world file). Throws std::invalid_argument.
    virtual void set_memory(const Json& definition, double now) = 0;
    // Changes status values (for example the charge state). Throws std::invalid_argument.
    virtual void patch_status(const Json& values) = 0;

    const Faults& faults() const { return faults_; }
    // Throws std::invalid_argument on a bad request.
    void apply_fault(const Json& request) {
        faults_.apply(request);
        downloaded_ = 0;
    }
    void clear_faults() { faults_ = Faults{}; }

    // What the sensor heard: its last 200 command lines (and binary blocks), oldest first,
    // each {"time": UTC seconds, "line": text}. WiFi passwords are masked.
    Json heard() const;

    void attach(SensorOutput* output, SensorContext* context) {
        output_ = output;
        context_ = context;
    }
    bool attached() const { return output_ != nullptr; }

  protected:
    virtual void on_line(const std::string& line, double now) = 0;
    void note_heard(const std::string& what);
    void send(const std::string& bytes);
    // Consumes one pending wrong-check fault; true when this check must be wrong.
    bool take_wrong_crc();
    // Sends a reply that carries downloaded data. When the link-drop fault falls inside the
    // data, only the bytes before that point leave the sensor and the link drops.
    void send_download(const std::string& prefix, const std::string& data,
                       const std::string& suffix);

    InputAssembler assembler_;
    SensorContext* context_ = nullptr;
    double now_ = 0.0;

  private:
    std::string id_;
    SensorOutput* output_ = nullptr;
    Faults faults_;
    long downloaded_ = 0;
    std::deque<std::pair<double, std::string>> heard_;
};

std::unique_ptr<Sensor> make_sensor(const Json& definition, double now);

// Helpers for the sensors' text protocols.
std::string trim_text(const std::string& text);
// An optionally negative decimal integer filling the whole text.
std::optional<long long> parse_integer(const std::string& text);

}  // namespace kelvo::sim
