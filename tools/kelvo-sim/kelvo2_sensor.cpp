/*
 * Simulates a sensor that hands out its recording as binary frames. app_command serves "db" chunks
 * from records_ by moving read_ forward, while status_text turns that record index into byte
 * offsets and takes the time span from the dates inside the frames. Access points live in two
 * lists: commands edit wifiaps_, "commitfw" copies it to committed_wifiaps_, and power_down goes
 * back to the committed one. The server stamps are kept with the sensor clock at the time they
 * came, and "servstampa" also sets that clock.
 */
#include "kelvo2_sensor.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "civil_time.h"
#include "http_util.h"
#include "recording.h"
#include "sigv4.h"

namespace kelvo::sim {
namespace {

// This is the order of the status lines. A value under another name is printed after these, so a
// key missing here moves to the end but is not lost.
const char* const kStatusKeys[] = {"read",          "write",           "error",
                                   "pstat",         "wifiver",         "feid",
                                   "imuwhoami",     "imuisstuck",      "appsha",
                                   "fw2appsha",     "orgid",           "servstampa",
                                   "servrtcstampa", "servstampb",      "servrtcstampb",
                                   "pvtstampa",     "pvtrtcstampa",    "pvtstampb",
                                   "pvtrtcstampb",  "pvtbadstampa",    "pvtbadrtcstampa",
                                   "pvtbadstampb",  "pvtbadrtcstampb", "rtxt_pvt",
                                   "rtxt_imu",      "rtxt_gpsdbg"};

std::string text_of(const Json& v) {
    // dump() would put JSON quotes around a string, so strings are taken out directly.
    return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

// Byte 2 is the record id, byte 5 the year since 2000, bytes 6 and 7 month and day, bytes 8 to 10
// the time. The bytes 24, 3, 15, 10, 30, 0 give 2024-03-15 10:30:00 UTC.
std::optional<double> record_time(const std::string& frame) {
    if (frame.size() < 12) return std::nullopt;
    int id = static_cast<unsigned char>(frame[2]);
    if (id < 16 || id > 31) return std::nullopt;
    auto byte = [&frame](size_t i) {
        // Going through unsigned char keeps bytes from 128 up positive where char is signed.
        return static_cast<int>(static_cast<unsigned char>(frame[i]));
    };
    // A month or day of 0 counts as no date, so such a frame does not affect the time span in the
    // status.
    if (byte(6) < 1 || byte(6) > 12 || byte(7) < 1 || byte(7) > 31) return std::nullopt;
    return static_cast<double>(seconds_from_civil(
        CivilTime{2000 + byte(5), byte(6), byte(7), byte(8), byte(9), byte(10)}));
}

// Frames are stored as decoded, with no look at their content; one entry that is not base64
// rejects the whole list.
std::vector<std::string> parse_record_memory(const Json& definition, double now) {
    if (definition.is_null()) return {};
    if (!definition.is_object()) throw std::invalid_argument("memory must be a map");
    if (definition.contains("records")) {
        if (!definition["records"].is_array())
            throw std::invalid_argument("records must be a list of base64 frames");
        std::vector<std::string> out;
        for (const auto& r : definition["records"]) {
            if (!r.is_string())
                throw std::invalid_argument("records must be a list of base64 frames");
            auto bytes = base64_decode(r.get<std::string>());
            if (!bytes) throw std::invalid_argument("a record is not base64");
            out.push_back(*bytes);
        }
        return out;
    }
    if (definition.contains("generate"))
        return generate_records(parse_recording_plan(definition["generate"], now));
    throw std::invalid_argument("memory needs records or generate");
}

Kelvo2Sensor::Kelvo2Sensor(const Json& definition, double now) : FtdiSensor(definition, now) {
    records_ = parse_record_memory(definition.value("memory", Json()), now);
    if (definition.contains("wifiaps")) {
        for (const auto& ap : definition["wifiaps"]) {
            if (!ap.is_object())
                throw std::invalid_argument("wifiaps must be a list of {ssid, password}");
            committed_wifiaps_.push_back({ap.value("ssid", ""), ap.value("password", "")});
        }
    }
    // Access points from the definition count as committed, so they survive a power cycle.
    wifiaps_ = committed_wifiaps_;
    for (const char* key : {"error", "imuisstuck", "rtxt_pvt", "rtxt_imu", "rtxt_gpsdbg"})
        if (!status_.count(key)) status_[key] = 0;
    if (!status_.count("pstat")) status_["pstat"] = "chrging";
    if (!status_.count("wifiver")) status_["wifiver"] = 3;
    if (!status_.count("feid")) status_["feid"] = 17;
    if (!status_.count("imuwhoami")) status_["imuwhoami"] = 106;
}

std::string Kelvo2Sensor::ver_text() const {
    return "kelvo2 serial:" + serial_ + " blver:" + std::to_string(blver_) +
           " appsha:" + std::to_string(appsha_) + " fw2appsha:" + std::to_string(fw2appsha_);
}

// An index past the end gives the total size. With frames of 20, 30 and 40 bytes, index 2 gives 50
// and index 3 gives 90.
size_t Kelvo2Sensor::bytes_before(size_t index) const {
    size_t total = 0;
    for (size_t i = 0; i < index && i < records_.size(); ++i) total += records_[i].size();
    return total;
}

std::string Kelvo2Sensor::status_text(double now) const {
    std::map<std::string, std::string> values;
    // status_ goes in first and the live values overwrite it, so a status_ entry for "read" or
    // "appsha" does not show.
    for (const auto& [k, v] : status_) values[k] = text_of(v);
    values["read"] = std::to_string(bytes_before(read_));
    values["write"] = std::to_string(bytes_before(records_.size()));
    values["appsha"] = std::to_string(appsha_);
    values["fw2appsha"] = std::to_string(fw2appsha_);
    if (settings_.count("orgid")) values["orgid"] = std::to_string(settings_.at("orgid"));
    values["servstampa"] = std::to_string(servstampa_);
    values["servrtcstampa"] = std::to_string(servrtcstampa_);
    values["servstampb"] = std::to_string(servstampb_);
    values["servrtcstampb"] = std::to_string(servrtcstampb_);
    long long first = 0, last = 0;
    // The span follows storage order, not the smallest and largest time. Zero in first means that
    // no dated record has been seen yet, and both values stay 0 if there is none.
    for (const auto& r : records_) {
        if (auto t = record_time(r)) {
            if (!first) first = static_cast<long long>(*t);
            last = static_cast<long long>(*t);
        }
    }
    values["pvtstampa"] = std::to_string(first);
    values["pvtstampb"] = std::to_string(last);
    // These have no live source here: a value from status_ is kept and only a gap becomes 0.
    for (const char* k : {"pvtrtcstampa", "pvtrtcstampb", "pvtbadstampa", "pvtbadrtcstampa",
                          "pvtbadstampb", "pvtbadrtcstampb"})
        if (!values.count(k)) values[k] = "0";
    (void)now;
    std::string out;
    for (const char* key : kStatusKeys) {
        auto it = values.find(key);
        if (it != values.end()) out += std::string(key) + ":" + it->second + "\r\n";
    }
    for (const auto& [k, v] : values) {
        bool known = false;
        for (const char* key : kStatusKeys) known |= k == key;
        if (!known) out += k + ":" + v + "\r\n";
    }
    return out + settings_lines();
}

bool Kelvo2Sensor::app_command(const std::string& line, double now) {
    if (line == "readreset") {
        reset_read_pointer();
        reply(line, "");
    } else if (line.rfind("servstampb", 0) == 0 && parse_integer(line.substr(10))) {
        // This stamp is only recorded; it leaves the clock alone, unlike "servstampa".
        servstampb_ = *parse_integer(line.substr(10));
        servrtcstampb_ = rtc(now);
        reply(line, "");
    } else if (line.rfind("servstampa", 0) == 0 && parse_integer(line.substr(10))) {
        servstampa_ = *parse_integer(line.substr(10));
        // rtc(now) is called before clock_offset_ changes, so a clock that depends on the offset
        // is stored as it stood before the new stamp.
        servrtcstampa_ = rtc(now);
        // A stamp of 1000 arriving when now is 990 gives an offset of 10.
        clock_offset_ = static_cast<double>(servstampa_) - now;
        reply(line, "");
    } else if (line.rfind("db", 0) == 0 && parse_integer(line.substr(2)) && line[2] != '-') {
        long long count = std::min<long long>(*parse_integer(line.substr(2)), 1000);
        // The chunk number goes up even when no records are left, and reset_read_pointer starts it
        // at 0 again; aimed faults depend on this count.
        long chunk = chunk_index_++;
        bool wrong_first = take_aimed("wrong_crc", "chunk", chunk).has_value();
        std::string frames;
        for (long long n = 0; n < count && read_ < records_.size(); ++n, ++read_) {
            // With three records the host gets 0, 1, 0, 1, because the pointer jumps back before
            // the last one.
            if (faults().endless && read_ + 1 == records_.size()) read_ = 0;
            std::string frame = records_[read_];
            // XOR with a non-zero mask is sure to change the byte, and only the copy is altered.
            if (take_wrong_crc() || (n == 0 && wrong_first))
                frame.back() = static_cast<char>(frame.back() ^ 0x5a);
            frames += frame;
        }
        if (auto f = take_aimed("unplug", "chunk", chunk)) {
            // Half of the chunk leaves the sensor, then the link goes.
            before_reply(line);
            send("<" + line + "\r\n" + frames.substr(0, frames.size() / 2));
            drop_link_now(f->replug_after);
            return true;
        }
        before_reply(line);
        // There is no end record: once all have been read, the reply is the echoed command and
        // "-ok-" with nothing between.
        send_download("<" + line + "\r\n", frames, "-ok-\r\n");
        if (take_aimed("silence", "chunk", chunk)) apply_fault(Json{{"kind", "silence"}});
    } else if (line == "wificlearaps") {
        wifiaps_.clear();
        reply(line, "");
    } else if (line.rfind("wifiaddap", 0) == 0) {
        std::string rest = line.substr(9);
        // The first "::" splits the text, so "home::a::b" means the name "home" and the password
        // "a::b". An empty password is accepted, an empty name is not.
        size_t sep = rest.find("::");
        if (sep == std::string::npos || sep == 0) {
            reply(line, "ERR bad access point\r\n", false);
        } else {
            wifiaps_.push_back({rest.substr(0, sep), rest.substr(sep + 2)});
            reply(line, "");
        }
    } else if (line == "commitfw") {
        // Settings and access points are committed together by the one command.
        committed_settings_ = settings_;
        committed_wifiaps_ = wifiaps_;
        reply(line, "");
    } else {
        return false;
    }
    return true;
}

void Kelvo2Sensor::power_down() {
    FtdiSensor::power_down();
    wifiaps_ = committed_wifiaps_;  // access points are kept only once committed
}

Json Kelvo2Sensor::inspect(double now) const {
    Json out = common_inspect(now);
    auto aps = [](const std::vector<AccessPoint>& list) {
        Json j = Json::array();
        // Passwords appear only as hashes, so a test can compare them without the plain text
        // showing up in the output.
        for (const auto& ap : list)
            j.push_back(
                Json{{"ssid", ap.ssid}, {"password_sha256", sigv4::sha256_hex(ap.password)}});
        return j;
    };
    out["wifiaps"] = aps(wifiaps_);
    out["committed_wifiaps"] = aps(committed_wifiaps_);
    std::string all;
    // The frames are hashed back to back without separators.
    for (const auto& r : records_) all += r;
    out["memory"] = Json{{"records", records_.size()},
                         {"bytes", all.size()},
                         {"read_records", read_},
                         {"sha256", sigv4::sha256_hex(all)}};
    out["servstampa"] = servstampa_;
    out["servstampb"] = servstampb_;
    return out;
}

Json Kelvo2Sensor::memory() const {
    Json records = Json::array();
    // Frames are raw bytes, which JSON text cannot hold; the base64 list has the form that
    // set_memory accepts.
    for (const auto& r : records_) records.push_back(base64_encode(r));
    return Json{{"records", records}};
}

void Kelvo2Sensor::set_memory(const Json& definition, double now) {
    records_ = parse_record_memory(definition, now);
    // The old position could lie beyond the end of the new list.
    read_ = 0;
}

}  // namespace kelvo::sim
