#include "formats/record_time.h"

#include <cstdio>

namespace kelvo {
namespace {

constexpr std::string_view kRecordTimeFormat = "%H:%M:%S:%f %m/%d/%y";

// How far after now a decisecond stamp may lie (sensor clock ahead, local offsets) before the
// record is taken to be from the year before.
constexpr double kFutureTolerance = 86400.0;

double year_start(int year) {
    UtcTime start(0.0, 0);
    start.setdatetime(Date{year, 1, 1}, false);
    return start.utc();
}

}  // namespace

DecodeClock DecodeClock::fixed(double utc) {
    DecodeClock clock;
    clock.fixed_ = utc;
    return clock;
}

double DecodeClock::now() const {
    return fixed_ ? *fixed_ : UtcTime().utc();
}

UtcTime record_utctime(const RecordDateTime& when, const OffsetArg& lcloffset) {
    // The fields are written as text and read back with the record time format, so that the
    // fraction digits and two-digit years follow the time parser's rules exactly.
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d %02d/%02d/%02d", when.hour, when.min,
                  when.sec, when.ms, when.month, when.day, when.year);
    UtcTime time(0.0, lcloffset);
    time.setstr(text, kRecordTimeFormat, false);
    time.lcltoutc();
    return time;
}

double record_stamp(const RecordDateTime& when, const OffsetArg& lcloffset) {
    return record_utctime(when, lcloffset).utc();
}

Json decisecond_stamp(std::uint32_t pvtdecistamp, const OffsetArg& lcloffset,
                      const DecodeClock& clock) {
    if (pvtdecistamp == 0) return nullptr;
    const double now = clock.now();
    const double offset = UtcTime(0.0, lcloffset).lcloffset();
    const int year = UtcTime(now, 0).getdatetime(false).year;
    const auto stamp_in = [&](int y) { return year_start(y) + pvtdecistamp / 10.0 + offset; };
    const double stamp = stamp_in(year);
    return stamp > now + kFutureTolerance ? stamp_in(year - 1) : stamp;
}

UtcTime pvt0_utctime_decoder(const FramePayload& payload, const OffsetArg& lcloffset) {
    const std::string_view frame = payload.bytes();
    if (frame.size() < 12) {
        throw FrameError("bad bin string, size error: " + std::to_string(frame.size()) +
                         " bytes, a record time needs 12");
    }
    const auto byte = [&](std::size_t i) {
        return static_cast<int>(static_cast<unsigned char>(frame[i]));
    };
    return record_utctime({byte(5), byte(6), byte(7), byte(8), byte(9), byte(10), byte(11)},
                          lcloffset);
}

}  // namespace kelvo
