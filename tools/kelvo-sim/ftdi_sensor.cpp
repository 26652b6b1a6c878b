/*
 * Plays a sensor behind an FTDI chip as a state machine over mode_, which decides who answers a
 * received line: the application, the bootloader, the bridged WiFi module, or nobody while in
 * reset. The assembler hands finished lines to on_line, which may refuse them for timing and
 * otherwise tries the generation's own commands before the shared ones. In the bootloader,
 * start_page and finish_page collect raw page records until validate_image makes the application
 * bootable again. Settings live in a working and a committed map, and power_down returns to the
 * committed one where a commit is needed.
 */
#include "ftdi_sensor.h"

#include <stdexcept>

#include "firmware_images.h"

namespace kelvo::sim {
namespace {

// Strings come back without JSON quotes, so a serial given as 1100231 or as "1100231" ends up as
// the same text.
std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

const char* mode_name(FtdiSensor::Mode mode) {
    switch (mode) {
        case FtdiSensor::Mode::App:
            return "application";
        case FtdiSensor::Mode::Bootloader:
            return "bootloader";
        case FtdiSensor::Mode::Reset:
            return "reset";
        case FtdiSensor::Mode::WifiModule:
            return "wifi-module";
    }
    return "?";
}

std::string required_ftdi_serial(const Json& definition) {
    std::string ftdi = definition.value("ftdi", std::string());
    if (ftdi.size() != 9)
        throw std::invalid_argument("sensor " + definition.value("id", std::string("?")) +
                                    ": ftdi must be the chip's nine-character serial");
    for (char c : ftdi) {
        // Space is refused too, since the range starts at 0x21. Bytes above 0x7f fail whether char
        // is signed (negative, below 0x21) or unsigned (above 0x7e).
        if (c < 0x21 || c > 0x7e) throw std::invalid_argument("ftdi serial must be printable");
    }
    return ftdi;
}

}  // namespace

// Throws on a bad entry, before the object exists. The starting mode is set by hand at the end
// instead of through power_up, because power_up calls reset_read_pointer, which is pure virtual
// and has no override while this constructor runs.
FtdiSensor::FtdiSensor(const Json& definition, double now)
    : Sensor(definition.at("id").get<std::string>()),
      chip_(required_ftdi_serial(definition), definition.value("factory_serial", std::string())) {
    if (definition.contains("eeprom")) {
        // A chip fresh from the factory: erased EEPROM, so it enumerates as FTDI ships it.
        if (definition["eeprom"] != "blank")
            throw std::invalid_argument("eeprom must be \"blank\" when given");
        for (int address = 0; address < 128; ++address) chip_.write_ee(address, 0xFFFF);
        chip_.enumerate();
    }
    serial_ =
        definition.contains("serial") ? value_text(definition["serial"]) : std::string("1000001");
    // The minus sign needs its own test because a negative number is still an integer to the
    // parser.
    if (!parse_integer(serial_) || serial_[0] == '-')
        throw std::invalid_argument("serial must be decimal digits");
    blver_ = definition.value("blver", 6);
    appsha_ = definition.value("appsha", 0LL);
    fw2appsha_ = definition.value("fw2appsha", 0LL);
    app_valid_ = definition.value("app_valid", true);
    clock_offset_ = definition.value("clock_offset", 0.0);
    if (definition.contains("settings")) {
        const Json& s = definition["settings"];
        if (!s.is_object()) throw std::invalid_argument("settings must be a map of integers");
        for (auto it = s.begin(); it != s.end(); ++it) {
            if (!it.value().is_number_integer())
                throw std::invalid_argument("setting " + it.key() + " must be an integer");
            // A setting command is the name with its value directly behind it, so a digit or minus
            // in a name would blur the split: "gpsrate10" can only be "gpsrate" and 10. Colons and
            // line ends are kept out because settings_lines writes "name:value" lines.
            if (it.key().empty() ||
                it.key().find_first_of(" :\r\n0123456789-") != std::string::npos)
                throw std::invalid_argument("setting name '" + it.key() +
                                            "' must be letters without digits");
            setting_keys_.push_back(it.key());
            committed_settings_[it.key()] = it.value().get<long long>();
        }
    }
    // From here both maps hold the same keys as setting_keys_. The at() lookups in settings_lines
    // and common_inspect throw if that stops being true.
    settings_ = committed_settings_;
    if (definition.contains("status")) {
        const Json& s = definition["status"];
        if (!s.is_object()) throw std::invalid_argument("status must be a map");
        for (auto it = s.begin(); it != s.end(); ++it) {
            if (it.value().is_structured())
                throw std::invalid_argument("status " + it.key() + " must be a plain value");
            status_[it.key()] = it.value();
        }
    }
    powered_at_ = now;
    mode_ = app_valid_ ? Mode::App : Mode::Bootloader;
    // The handler takes its time from now_, not from the moment of the call, so the entry points
    // must store the time before bytes are fed in. It also captures this, so the object must stay
    // at its address.
    assembler_.set_line_handler([this](const std::string& line) { on_line(line, now_); });
}

UsbIdentity FtdiSensor::usb() const {
    UsbIdentity id;
    id.ftdi = chip_.serial();
    id.serial = chip_.serial() + "A";
    id.vid = chip_.vid();
    id.pid = chip_.pid();
    id.description = chip_.description();
    return id;
}

// Starts from a clean line state without any start-up wait: a zero starting_until_ means lines are
// accepted at once. restart adds the wait afterwards.
void FtdiSensor::power_up(double now) {
    now_ = now;
    powered_at_ = now;
    assembler_.reset();
    reset_read_pointer();
    chunk_index_ = 0;
    writing_ = false;
    reset_since_ = -1.0;
    starting_until_ = 0.0;
    banner_due_ = false;
    // The reset pin outranks the WiFi boot pin, and both outrank the application. A transfer cut
    // off by a power loss has left app_valid_ false, so the sensor comes back in the bootloader.
    if (chip_.reset_asserted()) {
        mode_ = Mode::Reset;
    } else if (chip_.wifi_boot()) {
        mode_ = Mode::WifiModule;  // the serial line belongs to the WiFi module's ROM loader
    } else {
        mode_ = app_valid_ ? Mode::App : Mode::Bootloader;
    }
}

void FtdiSensor::power_down() {
    Sensor::power_down();
    // Uncommitted settings are lost here. Without commit_needed_ the setting command has already
    // written both maps, so there is nothing to roll back.
    if (commit_needed_) settings_ = committed_settings_;
    writing_ = false;
    mode_ = Mode::Reset;
}

// Measures the pulse between assertion and release. If the timing needs 0.1, a pulse of 0.04 puts
// the old mode back and is recorded, while one of 0.2 goes on to restart.
void FtdiSensor::reset_line(bool asserted, double now) {
    now_ = now;
    if (asserted) {
        // Held in reset: deaf and silent. Whether it restarts depends on how long.
        if (reset_since_ < 0) {
            reset_since_ = now;
            mode_before_reset_ = mode_;
        }
        mode_ = Mode::Reset;
        return;
    }
    // A release without a recorded assertion changes nothing.
    if (reset_since_ < 0) return;
    double pulse = now - reset_since_;
    reset_since_ = -1.0;
    if (pulse < timing().min_reset_pulse) {
        mode_ = mode_before_reset_;
        record_event("reset pulse too short",
                     Json{{"pulse", pulse}, {"needed", timing().min_reset_pulse}});
        return;
    }
    restart(now);
}

// A restart is a full power cycle for the state, so uncommitted settings go and the mode is chosen
// anew from the pins and app_valid_.
void FtdiSensor::restart(double now) {
    power_down();
    power_up(now);
    // The restart takes a while; then the application's banner, or the bootloader's prompt.
    starting_until_ = now + timing().boot;
    banner_due_ = true;
    // With no boot time the banner goes out now; otherwise tick sends it once the deadline has
    // passed.
    if (timing().boot <= 0) send_banner();
}

// The flag is cleared first, so one restart gives one banner. In reset or WiFi mode the banner is
// dropped without a word, not kept for later.
void FtdiSensor::send_banner() {
    banner_due_ = false;
    if (mode_ == Mode::App) send("==Kelvo==\r\n");
    if (mode_ == Mode::Bootloader) send("@");
}

void FtdiSensor::tick(double now) {
    Sensor::tick(now);
    if (banner_due_ && now >= starting_until_) send_banner();
}

bool FtdiSensor::rate_mismatch() const {
    // An open D2XX handle has its own baud setting, which then takes precedence over the serial
    // port's. A rate of zero or less counts as no mismatch.
    int rate = chip_.d2xx_open ? chip_.d2xx_baud() : line_rate();
    return rate > 0 && rate != baud();
}

// Returns true when the line must be dropped. Both checks use the arrival times of the characters,
// not the time of the call.
bool FtdiSensor::refuse_line(const std::string& line, double now) {
    const auto& t = assembler_.timing();
    // The first character decides: with the sensor ready at 10.0, a line that starts at 9.9 is
    // refused even if it ends at 10.2, and ready_in is about 0.1.
    if (t.start < starting_until_ && t.chars > 0) {
        record_event("spoken to while starting",
                     Json{{"line", line}, {"ready_in", starting_until_ - t.start}});
        return true;
    }
    (void)now;
    // The bootloader has no pacing rule, and a line under three characters has at most one gap,
    // too little to judge.
    if (mode_ != Mode::App || timing().pacing == "off" || t.chars < 3) return false;
    // A paced line of n characters takes (n - 1) gaps; half of that is the limit, so a
    // client that paces is never caught by the scheduling of either process.
    double needed = static_cast<double>(t.chars - 1) * timing().char_gap;
    // With a gap of 0.01, five characters need 0.04, so the limit is 0.02: a span of 0.015 is
    // recorded and one of 0.025 passes.
    double span = t.end - t.start;
    if (span >= 0.5 * needed) return false;
    // Any pacing value other than "off" and "refuse" records the line but still lets it through.
    bool refuse = timing().pacing == "refuse";
    record_event("unpaced command", Json{{"line", line},
                                         {"chars", t.chars},
                                         {"span", span},
                                         {"needed", needed},
                                         {"refused", refuse}});
    return refuse;
}

// The echo prefix follows mode_ at the moment of the call, so a command that changes the mode has
// to reply first. The body brings its own line ends: "ver" in the application gives "<ver", the
// version line, then "-ok-". Errors pass ok as false and end without "-ok-".
void FtdiSensor::reply(const std::string& line, const std::string& body, bool ok) {
    std::string prefix = mode_ == Mode::Bootloader ? "@" : "<";
    before_reply(line);
    send(prefix + line + "\r\n" + body + (ok ? "-ok-\r\n" : ""));
}

void FtdiSensor::on_line(const std::string& raw, double now) {
    if (mode_ == Mode::Reset) return;
    if (mode_ == Mode::WifiModule) {
        // The microcontroller still watches the line it bridges for a repeated hand-over
        // (a flashing attempt starting again); everything else is the module's.
        if (trim_text(raw) == "wifibl") {
            note_heard("wifibl");
            reply("wifibl", "");
        }
        return;
    }
    // The order matters: timing is judged before the command runs, and refused lines are still
    // logged, marked as such, though the client gets no answer.
    std::string line = trim_text(raw);
    if (refuse_line(line, now)) {
        note_heard(line + " [refused]");
        return;
    }
    note_heard(line);
    // An empty line is logged but gets no reply.
    if (line.empty()) return;
    if (mode_ == Mode::Bootloader) {
        bootloader_command(line, now);
        // The unplug faults come after the command, so its reply has already been passed to send.
        unplug_after(line);
        unplug_after("bootloader");  // aimed at any command in the bootloader
        return;
    }
    // The generation goes first and can thereby take over a command name that the shared set also
    // knows.
    if (!app_command(line, now) && !common_app_command(line, now))
        reply(line, "ERR unknown command\r\n", false);
    unplug_after(line);
}

// Handles what the generation did not take; false leads to the unknown-command reply. The setting
// branch comes last, so a fixed command wins over a setting that would match the same text.
bool FtdiSensor::common_app_command(const std::string& line, double now) {
    if (line == "ver") {
        reply(line, ver_text() + "\r\n");
    } else if (line == "s") {
        reply(line, status_text(now));
    } else if (line == "go") {
        erase_memory();
        reset_read_pointer();
        reply(line, "");
    } else if (line == "bb") {
        // Sent directly because the echo still belongs to the application while the "@" behind it
        // is already the bootloader's prompt; there is no "-ok-".
        send("<bb\r\n@");
        mode_ = Mode::Bootloader;
        // Makes the next "*" open a new transfer instead of continuing an old one.
        writing_ = false;
    } else if (line == "commitfw" && commit_needed_) {
        committed_settings_ = settings_;
        reply(line, "");
    } else if (line == "wifibl" && has_wifi()) {
        reply(line, "");
        mode_ = Mode::WifiModule;  // the line is handed to the WiFi module until the next reset
    } else if (line.rfind("serial", 0) == 0 && line.size() > 6 && parse_integer(line.substr(6)) &&
               line[6] != '-') {
        serial_ = line.substr(6);
        before_reply(line);
        // This echo has its own ">" prefix and ends in "Reboot" without "-ok-", so reply cannot
        // build it.
        send(">" + line + "\r\nReboot\r\n");
        // The reboot drops uncommitted settings like any power-off. It skips the start-up wait of
        // restart, so the banner follows at once if the application comes up.
        power_down();
        power_up(now);
        if (mode_ == Mode::App) send("==Kelvo==\r\n");
    } else {
        // A setting: a known key followed directly by an integer (the longest key wins).
        std::string best;
        for (const auto& key : setting_keys_) {
            // "gpsrate10" matches the key "gpsrate" because the rest, "10", is an integer;
            // "gpsratex" leaves "x" and matches nothing.
            if (line.rfind(key, 0) == 0 && key.size() > best.size() &&
                parse_integer(line.substr(key.size())))
                best = key;
        }
        if (best.empty()) return false;
        settings_[best] = *parse_integer(line.substr(best.size()));
        // Without a commit step the value is permanent at once; otherwise it waits for "commitfw".
        if (!commit_needed_) committed_settings_[best] = settings_[best];
        reply(line, "");
    }
    return true;
}

// The bootloader's own command set. Its replies start with "@" because mode_ is Bootloader, and
// settings cannot be changed here.
void FtdiSensor::bootloader_command(const std::string& line, double now) {
    (void)now;
    if (line == "ver") {
        reply(line, "bootloader " + ver_text() + "\r\n");
    } else if (line == "s") {
        reply(line, "bootloader\r\n");
    } else if (has_wifi() && line.rfind("fw2appsha", 0) == 0 && parse_integer(line.substr(9))) {
        fw2appsha_ = *parse_integer(line.substr(9));
        reply(line, "");
    } else if (line.rfind("appsha", 0) == 0 && parse_integer(line.substr(6))) {
        appsha_ = *parse_integer(line.substr(6));
        reply(line, "");
    } else if (line == "boot") {
        // Starting the application only switches the mode: no power cycle, so the settings and the
        // power-on time stay as they are. After a refusal the sensor stays here and sends a new
        // prompt.
        if (app_valid_) {
            send("@boot\r\n==Kelvo==\r\n");
            mode_ = Mode::App;
        } else {
            send("@boot\r\nERR no valid application\r\n@");
        }
    } else if (line == "*") {
        start_page();
    } else if (line == "val1") {
        validate_image();
    } else if (line == "bb") {
        send("@bb\r\n@");
    } else {
        reply(line, "ERR unknown command\r\n", false);
    }
}

// Called for each "*". The "+" invites one raw record of kPageRecordSize bytes, which the
// assembler then collects as a block instead of as lines.
void FtdiSensor::start_page() {
    if (!writing_) {
        // The first page of a transfer: the application is no longer valid until validated.
        writing_ = true;
        written_pages_.clear();
        page_failed_ = false;
        image_id_.reset();
        // From the first page on, a power cycle leads to the bootloader until val1 succeeds.
        app_valid_ = false;
        page_index_ = 0;
    }
    send("+");
    assembler_.expect_block(
        kPageRecordSize, [this](const std::string& record) { finish_page(record); }, 1.0,
        [this](const std::string& partial) {
            // A record that stalls for a second is logged without an answer. It does not advance
            // page_index_, and pages stored earlier stay.
            page_failed_ = true;
            note_heard("[incomplete page: " + std::to_string(partial.size()) + " of " +
                       std::to_string(kPageRecordSize) + " bytes]");
            record_event("incomplete block", Json{{"block", "page"},
                                                  {"bytes", partial.size()},
                                                  {"expected", kPageRecordSize},
                                                  {"timeout", 1.0}});
        });
}

void FtdiSensor::finish_page(const std::string& record) {
    // The index counts complete records in this transfer, while the page number comes from the
    // record itself. A page sent twice uses two indexes, so an aimed fault can hit just one
    // attempt.
    long index = page_index_++;
    unsigned sum = page_check_byte(record);
    // The record's last byte is its check byte and must equal the value computed here.
    bool good = static_cast<unsigned char>(record[kPageRecordSize - 1]) == sum;
    if (take_wrong_crc() || take_aimed("wrong_crc", "page", index)) {
        // The fault reports a sum that is off by one, wrapping from 255 to 0, and the page is
        // treated as bad although its bytes may be right.
        sum = (sum + 1) & 0xff;
        good = false;
    }
    int page = static_cast<unsigned char>(record[0]);
    note_heard("[page " + std::to_string(page) + "]");
    if (auto f = take_aimed("unplug", "page", index)) {
        // The link goes while the page is written: no report leaves the sensor.
        written_pages_.erase(page);
        drop_link_now(f->replug_after);
        return;
    }
    if (take_aimed("silence", "page", index)) {
        send(std::to_string(record.size()) + " " + std::to_string(sum) + "\r\n-ok-\r\n");
        apply_fault(Json{{"kind", "silence"}});
        return;
    }
    delay_next_reply(timing().page_write);
    if (good) {
        written_pages_[page] = record;
        ++pages_ok_;
    } else {
        // A bad resend also removes a good copy stored before it.
        written_pages_.erase(page);
        ++pages_bad_;
    }
    // Bad pages get "-ok-" as well. The sender learns of an error by comparing the reported sum
    // with its own.
    send(std::to_string(record.size()) + " " + std::to_string(sum) + "\r\n-ok-\r\n");
}

// A failed check keeps the pages and the transfer open, so the missing ones can be sent and val1
// repeated. Success closes the transfer, and a second val1 is then answered as incomplete.
void FtdiSensor::validate_image() {
    bool contiguous = !written_pages_.empty();
    int first = contiguous ? written_pages_.begin()->first : 0;
    int last = contiguous ? written_pages_.rbegin()->first : -1;
    // The map holds each page once, in order, so its size shows gaps: pages 4, 5 and 7 are three
    // entries where 7 - 4 + 1 is four.
    if (contiguous && static_cast<int>(written_pages_.size()) != last - first + 1)
        contiguous = false;
    if (!writing_ || !contiguous) {
        reply("val1", "ERR image incomplete\r\n", false);
        return;
    }
    std::string image;
    // The image to match is the first and last page number as one byte each, then the whole
    // records in page order, with their page and check bytes.
    image += static_cast<char>(first);
    image += static_cast<char>(last);
    for (const auto& [page, record] : written_pages_) image += record;
    // An image that matches nothing leaves image_id_ empty but still counts as valid.
    image_id_ =
        context_ && context_->match_firmware ? context_->match_firmware(image) : std::nullopt;
    app_valid_ = true;
    writing_ = false;
    reply("val1", "");
}

std::string FtdiSensor::settings_lines() const {
    std::string out;
    for (const auto& key : setting_keys_) {
        if (key == "orgid") continue;  // a status key of its own
        out += key + ":" + std::to_string(settings_.at(key)) + "\r\n";
    }
    return out;
}

// A snapshot for inspection. The page map survives validation, so pages_written describes the
// latest transfer, while pages_ok and pages_bad keep adding up over transfers.
Json FtdiSensor::common_inspect(double now) const {
    Json settings = Json::object();
    for (const auto& key : setting_keys_) settings[key] = settings_.at(key);
    Json committed = Json::object();
    for (const auto& key : setting_keys_) committed[key] = committed_settings_.at(key);
    Json status = Json::object();
    for (const auto& [k, v] : status_) status[k] = v;
    Json image{{"pages_written", written_pages_.size()},
               {"pages_ok", pages_ok_},
               {"pages_bad", pages_bad_},
               {"writing", writing_},
               {"image_id", image_id_ ? Json(*image_id_) : Json(nullptr)}};
    Json ftdi = chip_.inspect();
    return Json{{"id", id()},
                {"generation", generation()},
                {"mode", mode_name(mode_)},
                {"serial", serial_},
                {"blver", blver_},
                {"appsha", appsha_},
                {"fw2appsha", fw2appsha_},
                {"app_valid", app_valid_},
                {"image", image},
                {"settings", settings},
                {"committed_settings", committed},
                {"status", status},
                {"clock", clock(now)},
                {"clock_offset", clock_offset_},
                {"ftdi", ftdi},
                {"faults", faults().to_json()}};
}

// Keys are applied as they are read, so those ahead of a bad value have already taken effect when
// it throws. A key that is neither a setting nor a known field becomes a status value.
void FtdiSensor::patch_status(const Json& values) {
    if (!values.is_object()) throw std::invalid_argument("body must be a map");
    for (auto it = values.begin(); it != values.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        if (settings_.count(key)) {
            if (!v.is_number_integer()) throw std::invalid_argument(key + " must be an integer");
            // Both maps are written, so a patched setting outlives a power-off without "commitfw".
            settings_[key] = committed_settings_[key] = v.get<long long>();
        } else if (key == "appsha" || key == "fw2appsha" || key == "blver") {
            if (!v.is_number_integer()) throw std::invalid_argument(key + " must be an integer");
            if (key == "appsha")
                appsha_ = v.get<long long>();
            else if (key == "fw2appsha")
                fw2appsha_ = v.get<long long>();
            else
                blver_ = v.get<int>();
        } else if (key == "app_valid") {
            if (!v.is_boolean()) throw std::invalid_argument("app_valid must be true or false");
            // The current mode stays; the flag matters at the next power-up or "boot".
            app_valid_ = v.get<bool>();
        } else if (key == "clock_offset") {
            if (!v.is_number()) throw std::invalid_argument("clock_offset must be a number");
            clock_offset_ = v.get<double>();
        } else if (key == "serial") {
            std::string s = value_text(v);
            if (!parse_integer(s) || s[0] == '-')
                throw std::invalid_argument("serial must be decimal digits");
            serial_ = s;
        } else {
            if (v.is_structured()) throw std::invalid_argument(key + " must be a plain value");
            status_[key] = v;
        }
    }
}

}  // namespace kelvo::sim
