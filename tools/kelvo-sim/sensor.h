#pragma once
// A virtual sensor: the device side of one generation's serial protocol, with real state
// (memory, firmware, settings, clock). The world calls it under the world lock; it answers
// through the output of the port it is plugged into.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // Something the application did wrong (or a fault that fired): goes to the journal.
    std::function<void(const Json& event)> record;
};

// A fault aimed at one moment of a conversation, set through the control API:
// {"kind": K, "at": WHERE, "index": k} or {"kind": K, "after": COMMAND}. See README.
struct AimedFault {
    std::string kind;    // an aimable kind of fault_kinds.h
    std::string at;      // dump, ota, mga, page, chunk (with index), or empty
    long index = -1;     // 0-based position in the transfer; -1: any
    std::string after;   // a command (first word) after whose reply the fault fires
    std::string before;  // a command before whose reply the fault fires (stray_line, empty_ack)
    double replug_after = -1.0;
    long length = -1;  // bad_length: the length field sent
    std::string text;  // stray_line: the line sent
    int count = 1;     // how many times it fires

    Json to_json() const;
};

// How long the device takes and what pace it needs (world file "timing", README).
struct DeviceTiming {
    double boot = 1.0;              // from a reset's release until the sensor listens
    double min_reset_pulse = 0.25;  // a shorter low pulse on the reset line is ignored
    double char_gap = 0.01;         // character pace the command parser needs
    std::string pacing = "record";  // unpaced command lines: "record", "refuse" or "off"
    double latency = 0.0;           // before every reply (USB transfer, FTDI latency timer)
    double page_write = 0.0;        // flash page write, before the page report
    double ota_write = 0.0;         // OTA block write, before its acknowledgement
    double mga_forward = 0.0;       // forwarding an MGA chunk to the GNSS receiver

    Json to_json() const;
    void apply(const Json& definition);  // throws std::invalid_argument
};

// Faults on demand, set through the control API.
struct Faults {
    bool silence = false;     // input ignored, nothing sent
    double slow = 0.0;        // seconds before every reply
    int garbage_replies = 0;  // the next N replies are preceded by random bytes
    size_t garbage_bytes = 16;
    int corrupt_replies = 0;  // in the next N replies every `corrupt_every`-th byte is flipped
    size_t corrupt_every = 97;
    bool corrupt_letters = false;  // a letter becomes another letter (not only its case)
    int wrong_crc = 0;     // the next N blocks/frames/sentences/page reports carry a wrong check
    bool endless = false;  // downloads never reach the end: the memory comes round again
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
    void apply_fault(const Json& request);
    void clear_faults() {
        faults_ = Faults{};
        aimed_.clear();
    }
    Json aimed_faults() const;
    // An FTDI EEPROM write that an aimed fault makes fail (the word keeps its value).
    bool take_eeprom_write_fault(int address) {
        return take_aimed("eeprom_write", "eeprom", address).has_value();
    }
    // Records an event seen from outside the sensor (the FTDI chip in front of it).
    void note_event(const std::string& what, Json detail = Json::object()) {
        record_event(what, std::move(detail));
    }

    // The world's "timing" and "pacing" of this sensor.
    void configure(const Json& definition);
    const DeviceTiming& timing() const { return timing_; }

    // What the sensor heard after entry `since` (0: all kept, at most the last 5000), oldest
    // first: command lines (empty ones too) and binary blocks, each with its sequence number,
    // time, and how its characters arrived. WiFi passwords are masked.
    Json heard(long since = 0) const;
    // What the application did wrong, and aimed faults that fired.
    Json events() const;

    // The line rate the port is set to now (system port or FTDI chip); 0: unknown.
    void set_line_rate(int baud) { line_rate_ = baud; }

    void attach(SensorOutput* output, SensorContext* context) {
        output_ = output;
        context_ = context;
    }
    bool attached() const { return output_ != nullptr; }

  protected:
    virtual void on_line(const std::string& line, double now) = 0;
    // Notes a line or block with the timing of its arrival (the assembler's).
    void note_heard(const std::string& what);
    // Records a protocol violation of the application (or a fault that fired).
    void record_event(const std::string& what, Json detail = Json::object());
    // Consumes an aimed fault of `kind` at (where, index), if one is set.
    std::optional<AimedFault> take_aimed(const std::string& kind, const std::string& where,
                                         long index);
    // Consumes an aimed fault of `kind` after / before `command` (its first word).
    std::optional<AimedFault> take_command_fault(const std::string& kind, const std::string& when,
                                                 const std::string& command);
    // Replies to `command` are followed by an aimed unplug when one is set.
    void unplug_after(const std::string& command);
    // A stray line or an empty acknowledgement aimed before the reply to `command`.
    void before_reply(const std::string& command);
    // The link drops now (the sensor comes back after `replug` seconds when not negative).
    void drop_link_now(double replug);
    // The sensor's effective line rate differs from its own: both directions are garbage.
    virtual bool rate_mismatch() const { return false; }
    static std::string garble(const std::string& bytes);
    // Extra seconds before the next reply (device processing time).
    void delay_next_reply(double seconds) { next_delay_ += seconds; }
    bool silenced() const { return faults_.silence; }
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
    std::vector<AimedFault> aimed_;
    DeviceTiming timing_;
    long downloaded_ = 0;
    std::deque<Json> heard_;
    long heard_seq_ = 0;
    double last_heard_end_ = 0.0;
    std::deque<Json> events_;
    int line_rate_ = 0;
    double next_delay_ = 0.0;

  protected:
    int line_rate() const { return line_rate_; }
};

// Helpers for the sensors' text protocols.
std::string trim_text(const std::string& text);
// An optionally negative decimal integer filling the whole text.
std::optional<long long> parse_integer(const std::string& text);

}  // namespace kelvo::sim
