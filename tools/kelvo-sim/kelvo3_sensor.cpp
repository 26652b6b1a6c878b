/*
 * Simulates a sensor, or with gateway_ set a gateway, that talks in command lines mixed with
 * binary blocks. The assembler passes lines to on_line; "ota" and "mga" switch it to a block of
 * known length, whose callback answers with a CRC, or to incomplete() if the bytes do not arrive
 * in time. Transfers are framed by a start and a done command, and their state is dropped at
 * power_up. Dumping walks dump_pos_ through memory_ one block per "dump". After "otadone" lines
 * are ignored until the next power_up, and tick ends a pairing whose deadline has passed.
 */
#include "kelvo3_sensor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "http_util.h"
#include "integrity_checks.h"
#include "recording.h"
#include "sigv4.h"

namespace kelvo::sim {
namespace {

// Payload of one firmware block; on the wire 4 header bytes come before it, 4100 in all.
constexpr size_t kBlock = 4096;
constexpr double kGpsUtcOffset = 18.0;

// Most significant byte first. The 16-bit checksums are sent through this too, so 0x1234 goes out
// as 00 00 12 34.
std::string be32(std::uint32_t v) {
    return {static_cast<char>((v >> 24) & 0xff), static_cast<char>((v >> 16) & 0xff),
            static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

}  // namespace

// A null definition gives an empty memory, and "base64" wins over "generate" when both are
// present.
std::string parse_dump_memory(const Json& definition, double now) {
    if (definition.is_null()) return {};
    if (!definition.is_object()) throw std::invalid_argument("memory must be a map");
    if (definition.contains("base64")) {
        if (!definition["base64"].is_string()) throw std::invalid_argument("base64 must be a text");
        auto bytes = base64_decode(definition["base64"].get<std::string>());
        if (!bytes) throw std::invalid_argument("memory is not base64");
        return *bytes;
    }
    if (definition.contains("generate")) {
        const Json& g = definition["generate"];
        if (!g.is_object()) throw std::invalid_argument("generate must be a map");
        size_t bytes = g.value("bytes", size_t{300000});
        // The size is checked before anything is generated, so an oversized request costs no
        // memory.
        if (bytes > 64u * 1024 * 1024) throw std::invalid_argument("at most 64 MiB of memory");
        return generate_dump(parse_recording_plan(g, now), bytes);
    }
    throw std::invalid_argument("memory needs base64 or generate");
}

// The id is required: at() throws when it is missing. Most other values have defaults, several of
// which differ for a gateway.
Kelvo3Sensor::Kelvo3Sensor(const Json& definition, double now, bool gateway)
    : Sensor(definition.at("id").get<std::string>()), gateway_(gateway) {
    mac_ = definition.value("mac", std::string("24:6f:28:10:20:30"));
    unsigned b[6];
    if (std::sscanf(mac_.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5]) != 6)
        throw std::invalid_argument("mac must be six hexadecimal bytes separated by colons");
    // The default address is the last four bytes of the MAC: 24:6f:28:10:20:30 gives 0x28102030.
    // The bytes are unsigned, so a high bit in b[2] can be shifted to the top.
    std::uint32_t derived = (b[2] << 24) | (b[3] << 16) | (b[4] << 8) | b[5];
    // Read as 64 bits so that a negative or too large number is caught before it is narrowed.
    long long addr = definition.value("addr", static_cast<long long>(derived));
    if (addr < 0 || addr > 0xffffffffLL)
        throw std::invalid_argument("addr must be a 32-bit number");
    addr_ = static_cast<std::uint32_t>(addr);
    usb_serial_ = definition.value("usb_serial", mac_);
    pid_ = definition.value("pid", gateway ? 0x8002 : 0x8000);
    ver_ = definition.value("ver", std::string(gateway ? "gw-2.4.1" : "3.7.2"));
    apps_ = definition.value("apps", std::string(gateway ? "gw" : "imu gps"));
    org_ = definition.value("org", Json(5));
    xapps_ = definition.value("xapps", std::string(gateway ? "" : "imu hr gps"));
    serial_ = definition.value("serial", Json(gateway ? "8000101" : "3000101"));
    batstat_ = definition.value("batstat", std::string("chrging"));
    omit_status_ = definition.value("omit_status", Json::array());
    fwid_ = definition.value("fwid", 300LL);
    etc_hr_ = definition.value("etc.hr", Json::object());
    domga_ = definition.value("domga", 1);
    hr_strap_ = definition.value("hr_strap", Json());
    clock_offset_ = definition.value("clock_offset", 0.0);
    // A block of 0 bytes would make every "dump" look like the end of the data.
    long long block = definition.value("dump_block", 4096LL);
    if (block < 1 || block > 4096)
        throw std::invalid_argument("dump_block must be 1 to 4096 bytes");
    dump_block_ = static_cast<size_t>(block);
    // Negative means not set; "pair" then chooses the time limit itself.
    pair_stop_after_ = definition.value("pair_stop_after", -1.0);
    if (definition.value("pairing", false)) {
        pairing_ = true;
        // An infinite deadline marks pairing that was switched on from outside: tick does not end
        // it and power_down leaves it on.
        pair_deadline_ = std::numeric_limits<double>::infinity();
    }
    memory_ = parse_dump_memory(definition.value("memory", Json()), now);
    powered_at_ = now;
    // The callback carries no time, so on_line gets now_, which must be current whenever bytes are
    // fed in. The handler holds this, so the object must stay where it was built.
    assembler_.set_line_handler([this](const std::string& line) { on_line(line, now_); });
}

UsbIdentity Kelvo3Sensor::usb() const {
    UsbIdentity id;
    id.serial = usb_serial_;
    id.vid = 0x303A;
    id.pid = pid_;
    id.description = gateway_ ? "Kelvo Gateway" : "Kelvo 3";
    return id;
}

// Only transfer state is reset; memory, settings and an open pairing are kept. Clearing
// restarting_ lets the sensor answer lines again after an update.
void Kelvo3Sensor::power_up(double now) {
    now_ = now;
    powered_at_ = now;
    assembler_.reset();
    dump_pos_ = 0;
    dump_index_ = 0;
    ota_active_ = false;
    mga_active_ = false;
    restarting_ = false;
}

void Kelvo3Sensor::power_down() {
    Sensor::power_down();
    ota_active_ = false;
    mga_active_ = false;
    // Pairing started by the "pair" command has a finite deadline and ends with the power.
    if (pair_deadline_ != std::numeric_limits<double>::infinity()) pairing_ = false;
}

void Kelvo3Sensor::line_reply(const std::string& text) {
    send(text + "\r\n");
}

std::string Kelvo3Sensor::status_text(double now) const {
    std::string apps = apps_;
    // "pair" is added for display only: "imu gps" reads "imu gps pair" while pairing, and apps_
    // itself stays as it was.
    if (pairing_) apps += apps.empty() ? "pair" : " pair";
    long used = static_cast<long>(memory_.size());
    std::vector<std::pair<std::string, std::string>> lines = {
        {"ver", ver_},
        {"mac", mac_},
        {"addr", std::to_string(addr_)},
        {"mode", mode_},
        {"apps", apps},
        {"org", org_.is_null() ? std::string() : text_of(org_)},
        {"xapps", xapps_},
        {"serial", serial_.is_null() ? std::string() : text_of(serial_)},
        {"batstat", batstat_},
        {"batmv", std::to_string(batmv_)},
        {"total", std::to_string(total_)},
        {"free", std::to_string(std::max(0L, total_ - used))},
        {"used", std::to_string(used)},
        {"freq", std::to_string(freq_)},
        {"utc", std::to_string(static_cast<long long>(std::floor(now + clock_offset_)))},
        {"fwid", std::to_string(fwid_)},
        {"etc.hr", etc_hr_.dump()},
    };
    if (!gateway_) lines.emplace_back("domga", std::to_string(domga_));
    std::string out;
    for (const auto& [key, value] : lines) {
        // These three lines disappear when they have no value, while other keys are printed even
        // if empty. omit_status_ can drop any line by its key.
        if ((key == "org" || key == "serial" || key == "xapps") && value.empty()) continue;
        if (std::find(omit_status_.begin(), omit_status_.end(), Json(key)) != omit_status_.end())
            continue;
        out += key + ": " + value + "\r\n";
    }
    // The closing line is sent whatever was omitted, so a reader can tell where the status ends.
    return out + "====\r\n";
}

// A line is noted before the empty check, so blank lines are noted too, but they get no reply.
// Fixed commands are compared whole; those with a value attached match by prefix, and one whose
// value does not fit ends as an unknown command unless its branch answers the error itself.
void Kelvo3Sensor::on_line(const std::string& raw, double now) {
    if (restarting_) return;
    std::string line = trim_text(raw);
    note_heard(line);
    if (line.empty()) return;
    before_reply(line);
    if (line == "ver") {
        line_reply((gateway_ ? "kelvo-gw " : "kelvo3 ") + ver_ + " fwid:" + std::to_string(fwid_));
    } else if (line == "s()") {
        send(status_text(now));
    } else if (line == "dumpstart") {
        // Rewinding also restarts the block number by which dump faults are aimed; "clear" resets
        // only the position.
        dump_pos_ = 0;
        dump_index_ = 0;
        line_reply("ackdumpstart");
    } else if (line == "dump") {
        dump_block();
    } else if (line == "clear") {
        memory_.clear();
        dump_pos_ = 0;
        line_reply("ackclear");
    } else if (line == "otastart") {
        // A new start forgets refused or half-sent blocks, so a spoiled transfer can be repeated
        // from block 0.
        ota_active_ = true;
        ota_refused_ = false;
        ota_next_ = 0;
        ota_blocks_.clear();
        line_reply("ackotastart");
    } else if (line == "ota") {
        // The next 4100 bytes are taken as data, not as lines, even where they contain line
        // breaks. If they are not complete within a second, incomplete() gets what did arrive.
        assembler_.expect_block(
            4 + kBlock, [this](const std::string& block) { ota_block(block); }, 1.0,
            [this](const std::string& partial) { incomplete("ota block", 4 + kBlock, partial); });
    } else if (line == "otadone") {
        ota_done();
    } else if (line == "mgastart") {
        mga_active_ = true;
        mga_index_ = 0;
        mga_buffer_.clear();
        line_reply("ackmgastart");
    } else if (line == "mga") {
        // A chunk comes in two steps: these two bytes give its length, then mga_length asks for
        // that many.
        assembler_.expect_block(
            2, [this](const std::string& bytes) { mga_length(bytes); }, 1.0,
            [this](const std::string& partial) { incomplete("mga length", 2, partial); });
    } else if (line == "mgadone") {
        // The buffer replaces mga_data_ only here, so a transfer that breaks off leaves the
        // earlier data in place. Without "mgastart" nothing is copied, but the reply is the same.
        if (mga_active_) mga_data_ = mga_buffer_;
        mga_active_ = false;
        line_reply("ackmgadone");
    } else if (line.rfind("stamp", 0) == 0 && parse_integer(line.substr(5))) {
        // With now at 1000, "stamp1018" gives a sensor an offset of 0 and a gateway an offset of
        // 18.
        double stamp = static_cast<double>(*parse_integer(line.substr(5)));
        // The sensor keeps GPS time (UTC + 18 s); the gateway is set in UTC.
        clock_offset_ = stamp - (gateway_ ? 0.0 : kGpsUtcOffset) - now;
        line_reply("ackstamp");
    } else if (line.rfind("tz", 0) == 0 && line.size() > 2) {
        try {
            size_t used = 0;
            double tz = std::stod(line.substr(2), &used);
            // stod stops at the first character it cannot use and accepts "inf" and "nan".
            // Comparing the length rejects "2x", and isfinite rejects the other two; all end in
            // the same error reply as text that is no number.
            if (used != line.size() - 2 || !std::isfinite(tz)) throw std::invalid_argument("tz");
            tz_ = tz;
            line_reply("acktz");
        } catch (const std::exception&) {
            line_reply("ERR bad time zone");
        }
    } else if (line.rfind("serial", 0) == 0 && line.size() > 6) {
        serial_ = line.substr(6);
        line_reply("ack");
    } else if (line.rfind("org", 0) == 0 && line.size() > 3) {
        auto v = parse_integer(line.substr(3));
        // "org5" stores the number 5, and text that is no integer is stored as text.
        org_ = v ? Json(*v) : Json(line.substr(3));
        line_reply("ack");
    } else if (line.rfind("xapps", 0) == 0) {
        // "xapps" alone empties the list, which also removes its line from the status.
        xapps_ = trim_text(line.substr(5));
        line_reply("ack");
    } else if (line == "pair" && !gateway_) {
        pairing_ = true;
        // A pair_stop_after of 0 or more decides first; otherwise a described strap is found after
        // 1.5 seconds, and without one the search lasts 20.
        pair_deadline_ = now + (pair_stop_after_ >= 0   ? pair_stop_after_
                                : hr_strap_.is_object() ? 1.5
                                                        : 20.0);
        line_reply("ack");
    } else if (line == "stop") {
        // This command gets no reply, and with pairing_ off tick does not report a stop either.
        pairing_ = false;
    } else if (line == "unpair") {
        pairing_ = false;
        etc_hr_ = Json::object();
        line_reply("ack");
    } else if (line.rfind("flash", 0) == 0 && parse_integer(line.substr(5))) {
        // The time only shows as "flashing" in inspect.
        flash_until_ = now + static_cast<double>(*parse_integer(line.substr(5)));
        line_reply("ack");
    } else {
        line_reply("ERR unknown command");
    }
    // This comes last so that the reply is sent before the link can drop.
    unplug_after(line);
}

void Kelvo3Sensor::incomplete(const std::string& what, size_t expected,
                              const std::string& partial) {
    note_heard("[incomplete " + what + ": " + std::to_string(partial.size()) + " of " +
               std::to_string(expected) + " bytes]");
    record_event(
        "incomplete block",
        Json{{"block", what}, {"bytes", partial.size()}, {"expected", expected}, {"timeout", 1.0}});
    // A short firmware block spoils the whole transfer, so "otadone" will reject the image. A
    // short mga block is only recorded.
    if (what.rfind("ota", 0) == 0 && ota_active_) ota_refused_ = true;
}

void Kelvo3Sensor::dump_block() {
    // The inner min keeps the unsigned subtraction from wrapping if the position is past the end.
    // 10000 bytes in blocks of 4096 go out as 4096, 4096 and 1808.
    size_t n = std::min(dump_block_, memory_.size() - std::min(dump_pos_, memory_.size()));
    if (n == 0) {
        // A zero length alone marks the end: no data and no checksum follow, and the block number
        // does not advance.
        send(std::string(2, '\0'));
        return;
    }
    long index = dump_index_++;
    std::string data = memory_.substr(dump_pos_, n);
    dump_pos_ += n;
    std::uint16_t crc = crc16_xmodem(data);
    // Flipping all 16 bits is sure to give a different checksum; the data stays correct.
    if (take_wrong_crc() || take_aimed("wrong_crc", "dump", index)) crc ^= 0xffff;
    size_t field = n;
    // Only the announced length is false; the data and its checksum still belong to the real n
    // bytes.
    if (auto f = take_aimed("bad_length", "dump", index)) field = static_cast<size_t>(f->length);
    std::string length = {static_cast<char>((field >> 8) & 0xff), static_cast<char>(field & 0xff)};
    if (auto f = take_aimed("unplug", "dump", index)) {
        // The length announces the full block, but half the data and no checksum follow. dump_pos_
        // has already moved on.
        send(length + data.substr(0, n / 2));
        drop_link_now(f->replug_after);
        return;
    }
    send_download(length, data, be32(crc));
    if (take_aimed("silence", "dump", index)) apply_fault(Json{{"kind", "silence"}});
}

void Kelvo3Sensor::ota_block(const std::string& block) {
    // The header holds two big-endian 16-bit numbers, index then size: 00 03 14 00 means block 3
    // with size 5120. Callers must pass at least these 4 bytes.
    int index = (static_cast<unsigned char>(block[0]) << 8) | static_cast<unsigned char>(block[1]);
    int size = (static_cast<unsigned char>(block[2]) << 8) | static_cast<unsigned char>(block[3]);
    std::string data = block.substr(4);
    note_heard("[ota block " + std::to_string(index) + "]");
    // The firmware takes blocks only inside "otastart", with the size field 5120, in order
    // from 0, each once; anything else is refused and spoils the transfer.
    std::string wrong = !ota_active_         ? "ota block without otastart"
                        : size != 5120       ? "ota block size field is not 5120"
                        : index != ota_next_ ? "ota block out of order"
                                             : "";
    if (!wrong.empty()) {
        record_event("refused", Json{{"reason", wrong},
                                     {"index", index},
                                     {"size_field", size},
                                     {"expected_index", ota_next_}});
        // Outside a transfer there is nothing to spoil. ota_next_ is left alone, so the same block
        // is still the expected one.
        if (ota_active_) ota_refused_ = true;
        line_reply("ERR " + wrong);
        return;
    }
    // The block counts as taken from here on, so sending it again is refused as out of order, even
    // after a wrong checksum reply.
    ++ota_next_;
    if (auto f = take_aimed("unplug", "ota", index)) {
        drop_link_now(f->replug_after);
        return;
    }
    ota_blocks_[index] = data;
    // The delay stands for the time the write takes and has to be set before the reply is sent.
    delay_next_reply(timing().ota_write);
    std::uint16_t crc = crc16_xmodem(data);
    if (take_wrong_crc() || take_aimed("wrong_crc", "ota", index)) crc ^= 0xffff;
    send(be32(crc));
    if (take_aimed("silence", "ota", index)) apply_fault(Json{{"kind", "silence"}});
}

// Without "otastart" this does nothing. Otherwise the sensor restarts whether or not the image was
// accepted, and the outcome is left in ota_result_ because no reply is sent.
void Kelvo3Sensor::ota_done() {
    if (!ota_active_) return;
    ota_active_ = false;
    std::string image;
    for (const auto& [index, data] : ota_blocks_) image += data;
    std::optional<std::string> fwid;
    // A spoiled transfer is not matched at all, and without a match_partition callback an image
    // counts as unknown.
    if (!ota_refused_ && context_ && context_->match_partition)
        fwid = context_->match_partition(image);
    if (fwid) {
        // The callback must return a decimal number as text, since stoll throws on anything else.
        fwid_ = std::stoll(*fwid);
        ota_result_ = "installed " + *fwid;
    } else {
        ota_result_ = ota_refused_ ? "rejected: protocol error" : "rejected: image unknown";
    }
    ota_blocks_.clear();
    // Lines are ignored from now until power_up clears the flag.
    restarting_ = true;
    if (context_ && context_->reboot) context_->reboot(2.0);
}

void Kelvo3Sensor::mga_length(const std::string& bytes) {
    // The length is big-endian: 01 00 asks for a chunk of 256 bytes.
    size_t n = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
    assembler_.expect_block(
        n, [this](const std::string& chunk) { mga_chunk(chunk); }, 1.0,
        [this, n](const std::string& partial) { incomplete("mga chunk", n, partial); });
}

void Kelvo3Sensor::mga_chunk(const std::string& chunk) {
    long index = mga_index_++;
    note_heard("[mga chunk " + std::to_string(chunk.size()) + " bytes]");
    // Without "mgastart" the chunk is recorded as refused and not kept, but the host still gets
    // its checksum.
    if (!mga_active_)
        record_event("refused", Json{{"reason", "mga chunk without mgastart"}, {"index", index}});
    if (auto f = take_aimed("unplug", "mga", index)) {
        drop_link_now(f->replug_after);
        return;
    }
    if (mga_active_) mga_buffer_ += chunk;
    delay_next_reply(timing().mga_forward);
    std::uint16_t crc = crc16_xmodem(chunk);
    if (take_wrong_crc() || take_aimed("wrong_crc", "mga", index)) crc ^= 0xffff;
    send(be32(crc));
    if (take_aimed("silence", "mga", index)) apply_fault(Json{{"kind", "silence"}});
}

void Kelvo3Sensor::tick(double now) {
    Sensor::tick(now);
    if (pairing_ && now >= pair_deadline_) {
        pairing_ = false;
        // A strap connects only if one is described and no stop time was set; otherwise the
        // deadline ends the search with a stop message.
        if (hr_strap_.is_object() && pair_stop_after_ < 0) {
            etc_hr_ = hr_strap_;
            line_reply("BLE | HR CONNECTED " + hr_strap_.value("name", std::string("strap")));
        } else {
            line_reply("BLE | stop");
        }
    }
}

Json Kelvo3Sensor::inspect(double now) const {
    size_t mga_messages = 0;
    // Counts the messages by walking from header to header: two sync bytes, a little-endian length
    // at offset 4, and 8 bytes of framing around the payload. A length of 76 moves i by 84. The
    // walk stops at the first wrong sync byte, and a message cut off at the end is not counted.
    for (size_t i = 0; i + 8 <= mga_data_.size();) {
        if (static_cast<unsigned char>(mga_data_[i]) != 0xB5 ||
            static_cast<unsigned char>(mga_data_[i + 1]) != 0x62)
            break;
        size_t len = static_cast<unsigned char>(mga_data_[i + 4]) |
                     (static_cast<unsigned char>(mga_data_[i + 5]) << 8);
        i += 8 + len;
        if (i <= mga_data_.size()) ++mga_messages;
    }
    // "mga" describes the last finished transfer, not the buffer being filled, and "apps" does not
    // show the "pair" that the status adds.
    return Json{{"id", id()},
                {"generation", generation()},
                {"mac", mac_},
                {"addr", addr_},
                {"mac32", mac32()},
                {"ver", ver_},
                {"fwid", fwid_},
                {"serial", serial_},
                {"org", org_},
                {"apps", apps_},
                {"xapps", xapps_},
                {"batstat", batstat_},
                {"etc.hr", etc_hr_},
                {"domga", gateway_ ? Json(nullptr) : Json(domga_)},
                {"pairing", pairing_},
                {"flashing", now < flash_until_},
                {"clock", now + clock_offset_},
                {"clock_offset", clock_offset_},
                {"tz", tz_},
                {"ota_result", ota_result_},
                {"dump_block", dump_block_},
                {"pair_stop_after", pair_stop_after_},
                {"mga", Json{{"bytes", mga_data_.size()},
                             {"messages", mga_messages},
                             {"sha256", sigv4::sha256_hex(mga_data_)}}},
                {"memory", Json{{"bytes", memory_.size()},
                                {"dump_position", dump_pos_},
                                {"sha256", sigv4::sha256_hex(memory_)}}},
                {"faults", faults().to_json()}};
}

Json Kelvo3Sensor::memory() const {
    return Json{{"base64", base64_encode(memory_)}};
}

void Kelvo3Sensor::set_memory(const Json& definition, double now) {
    // A bad definition throws before the old memory and position are touched.
    memory_ = parse_dump_memory(definition, now);
    dump_pos_ = 0;
}

// Keys are applied one at a time as they are checked, so those ahead of a refused one are already
// in force when it throws.
void Kelvo3Sensor::patch_status(const Json& values) {
    if (!values.is_object()) throw std::invalid_argument("body must be a map");
    for (auto it = values.begin(); it != values.end(); ++it) {
        const std::string& k = it.key();
        const Json& v = it.value();
        // These helpers check the type only when a branch calls them, and they name the key in the
        // error.
        auto need_text = [&]() {
            if (!v.is_string()) throw std::invalid_argument(k + " must be a text");
            return v.get<std::string>();
        };
        auto need_int = [&]() {
            if (!v.is_number_integer()) throw std::invalid_argument(k + " must be an integer");
            return v.get<long long>();
        };
        if (k == "batstat")
            batstat_ = need_text();
        else if (k == "omit_status") {
            if (!v.is_array()) throw std::invalid_argument(k + " must be a list");
            omit_status_ = v;
        } else if (k == "apps")
            apps_ = need_text();
        else if (k == "xapps")
            xapps_ = need_text();
        else if (k == "mode")
            mode_ = need_text();
        else if (k == "ver")
            ver_ = need_text();
        else if (k == "fwid")
            fwid_ = need_int();
        else if (k == "batmv")
            batmv_ = static_cast<long>(need_int());
        else if (k == "domga")
            domga_ = static_cast<int>(need_int());
        else if (k == "org")
            org_ = v;
        else if (k == "serial")
            serial_ = v;
        else if (k == "etc.hr")
            etc_hr_ = v;
        else if (k == "hr_strap")
            hr_strap_ = v;
        else if (k == "clock_offset")
            clock_offset_ = static_cast<double>(need_int());
        else if (k == "pair_stop_after") {
            if (!v.is_number()) throw std::invalid_argument("pair_stop_after must be seconds");
            pair_stop_after_ = v.get<double>();
        } else if (k == "dump_block") {
            long long b = need_int();
            // The same limits as in the constructor, because this value goes straight into the
            // block size.
            if (b < 1 || b > 4096)
                throw std::invalid_argument("dump_block must be 1 to 4096 bytes");
            dump_block_ = static_cast<size_t>(b);
        } else if (k == "pairing") {
            if (!v.is_boolean()) throw std::invalid_argument("pairing must be true or false");
            pairing_ = v.get<bool>();
            // Pairing set here has no time limit, as when the definition switches it on.
            pair_deadline_ = std::numeric_limits<double>::infinity();
        } else
            throw std::invalid_argument("unknown status value " + k);
    }
}

}  // namespace kelvo::sim
