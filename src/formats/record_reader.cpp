/*
 * Walks through one frame with a read position, adding each field to the map under its name and in
 * reading order. The navigation and bin calls also remember values that fix_values() and
 * bin_sums() use later, so those must come after them. The position has to end exactly at the
 * frame's size, which take() enforces.
 */
#include "formats/record_reader.h"

#include <charconv>
#include <stdexcept>

namespace kelvo {

namespace {

// The bins that take part in the sums, and the fourth power of their number.
constexpr int kFirstLoadBin = 2;
constexpr int kLastLoadBin = 8;

}  // namespace

double round_decimals(double value, int decimals) {
    // The largest double has 309 digits before the point, so 400 characters leave ample room for
    // the few decimals used here. If the text did not fit, the value would come back unrounded.
    char text[400];
    const auto written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (written.ec != std::errc()) return value;
    double rounded = value;
    std::from_chars(text, written.ptr, rounded);
    return rounded;
}

const char* fixtype_name(std::int64_t code) {
    static const char* const names[] = {"nofix", "deadreck",      "2dfix",
                                        "3dfix", "gnss+deadreck", "timefix"};
    return code >= 0 && code < 6 ? names[code] : "unknown";
}

// The frame is viewed, not copied, so its bytes must outlive the reader. The size is tested first,
// so a frame of the wrong length reports that rather than a bad check byte.
RecordReader::RecordReader(const FramePayload& payload, int record, std::size_t size)
    : frame_(payload.bytes()) {
    if (frame_.size() != size) {
        throw FrameError("bad bin string, size error: " + std::to_string(frame_.size()) +
                         " bytes, record " + std::to_string(record) + " needs " +
                         std::to_string(size));
    }
    check_sync_and_lrc(frame_);
}

// Reads up to four bytes, high byte first: 0x01 0x2C gives 300. Running past the end is a
// logic_error, not a FrameError, since the size was already checked and the layout itself must be
// wrong.
std::uint32_t RecordReader::raw(std::size_t width) {
    if (pos_ + width > frame_.size()) throw std::logic_error("record layout longer than its frame");
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = value << 8 | static_cast<unsigned char>(frame_[pos_ + i]);
    pos_ += width;
    return value;
}

void RecordReader::add(const char* name, Json value) {
    // Each name occurs once per layout: append without the map's search for an existing key.
    map_.get_ref<Json::object_t&>().Container::emplace_back(name, std::move(value));
}

std::int64_t RecordReader::u8(const char* name) {
    const std::int64_t v = raw(1);
    add(name, v);
    return v;
}
std::int64_t RecordReader::u16(const char* name) {
    const std::int64_t v = raw(2);
    add(name, v);
    return v;
}
std::int64_t RecordReader::u32(const char* name) {
    const std::int64_t v = raw(4);
    add(name, v);
    return v;
}
std::int64_t RecordReader::s16(const char* name) {
    // The cast to the signed type of the field's width restores the sign: 0xFFFE is 65534 as read
    // and becomes -2.
    const std::int64_t v = static_cast<std::int16_t>(raw(2));
    add(name, v);
    return v;
}
std::int64_t RecordReader::s32(const char* name) {
    const std::int64_t v = static_cast<std::int32_t>(raw(4));
    add(name, v);
    return v;
}

double RecordReader::u16(const char* name, double divisor) {
    const double v = raw(2) / divisor;
    add(name, v);
    return v;
}
double RecordReader::u32(const char* name, double divisor) {
    const double v = raw(4) / divisor;
    add(name, v);
    return v;
}
double RecordReader::s16(const char* name, double divisor) {
    const double v = static_cast<std::int16_t>(raw(2)) / divisor;
    add(name, v);
    return v;
}
double RecordReader::s32(const char* name, double divisor) {
    const double v = static_cast<std::int32_t>(raw(4)) / divisor;
    add(name, v);
    return v;
}

void RecordReader::header() {
    u8("sync1");
    u8("sync2");
    u8("cmdid");
    u16("length");
}

RecordDateTime RecordReader::datetime() {
    RecordDateTime when;
    when.year = static_cast<int>(u8("year"));
    when.month = static_cast<int>(u8("month"));
    when.day = static_cast<int>(u8("day"));
    when.hour = static_cast<int>(u8("hour"));
    when.min = static_cast<int>(u8("min"));
    when.sec = static_cast<int>(u8("sec"));
    when.ms = static_cast<int>(u8("ms"));
    return when;
}

void RecordReader::navigation() {
    // Both codes are kept for fix_values(), besides going into the map as numbers.
    fixtype_ = u8("fixtype");
    flags_ = u8("flags");
    u8("numsv");
    s32("lon", 10000000);
    s32("lat", 10000000);
    u32("hacc", 1000);
    s32("speed", 1000);
    s32("headmot", 100000);
    u32("sacc");
    u16("pdop", 100);
    u16("odo");
}

void RecordReader::navigation_timevalid() {
    fixtype_ = u8("fixtype");
    u8("timeisvalid");
    flags_ = u8("flags");
    u8("numsv");
    s32("lon", 10000000);
    s32("lat", 10000000);
    u32("hacc", 1000);
    s32("speed", 1000);
    s32("headmot", 100000);
    u16("pdop", 100);
    u16("odo");
}

void RecordReader::accelerations() {
    // All three are read before a derived value is added, so the raw names come first in the map.
    // A raw -250 gives -0.25.
    const std::int64_t lr = s16("accmag_lr_mg");
    const std::int64_t fb = s16("accmag_fb_mg");
    const std::int64_t ud = s16("accmag_ud_mg");
    add("imu_acc_lr", lr / 1000.0);
    add("imu_acc_fb", fb / 1000.0);
    add("imu_acc_ud", ud / 1000.0);
}

void RecordReader::rtcstamp() {
    add("rtcstamp", round_decimals(raw(4) / 100.0, 2));
}

void RecordReader::bins(int first, int last) {
    for (int number = first; number <= last; ++number) {
        const std::string name = std::to_string(number);
        const double value = raw(4) / 1000.0;
        map_.get_ref<Json::object_t&>().Container::emplace_back(name, value);
        // Kept with its number so that bin_sums() need not look names up in the map.
        bins_.emplace_back(number, value);
    }
}

void RecordReader::lrc() {
    u8("lrc");
}

void RecordReader::fix_values() {
    // Replaces the numeric code that navigation stored, in its old place in the map; add() would
    // append a second "fixtype". Without a navigation call the code is still -1 and the name
    // "unknown".
    map_["fixtype"] = fixtype_name(fixtype_);
    add("fixok", getfield(flags_, 0, 0));
    add("diffsoln", getfield(flags_, 1, 1));
    add("carrsoln", getfield(flags_, 7, 6));
}

void RecordReader::bin_sums() {
    // Indexed by bin number; a bin that was not read counts as 0.
    double bin[kLastLoadBin + 1] = {};
    for (const auto& [number, value] : bins_) {
        if (number >= kFirstLoadBin && number <= kLastLoadBin) bin[number] = value;
    }
    // Each sum runs from bin k up to bin 8. With 12.0 in bin 5, 3.0 in bin 8 and the rest 0, gte3
    // to gte5 are 15.0 and gte6 to gte8 are 3.0.
    for (int k = 3; k <= kLastLoadBin; ++k) {
        double sum = 0.0;
        for (int n = k; n <= kLastLoadBin; ++n) sum += bin[n];
        add(("gte" + std::to_string(k)).c_str(), round_decimals(sum, 3));
    }
    double load = 0.0;
    // For the same bins, 12 * 625 + 3 * 4096 = 19788, which is stored as 19.8.
    for (int n = kFirstLoadBin; n <= kLastLoadBin; ++n) load += bin[n] * (n * n * n * n);
    add("gpsload", round_decimals(load / 1000.0, 1));
}

void RecordReader::stamp(const RecordDateTime& when, const OffsetArg& lcloffset) {
    add("stamp", record_stamp(when, lcloffset));
}

Json RecordReader::take() {
    // Catches a layout that leaves bytes unread. The map is moved out, so the reader is finished
    // after this call.
    if (pos_ != frame_.size()) throw std::logic_error("record layout shorter than its frame");
    return std::move(map_);
}

}  // namespace kelvo
