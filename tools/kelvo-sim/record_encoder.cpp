/*
 * Turns a Fix into the binary frame of one record kind. encode_record() picks the field list for
 * the id, scales the values to integers and appends them to a Payload; make_frame() then adds the
 * lead, length and check byte. The order, widths and factors of these calls are the wire format.
 * record_frame_size() keeps the resulting sizes in a table of its own, which has to change
 * together with the fields.
 */
#include "record_encoder.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "civil_time.h"
#include "integrity_checks.h"

namespace kelvo::sim {
namespace {

// Collects a record's payload byte by byte. The wider writers are built on u8(), high byte first,
// so the order does not depend on the machine: u16(0x0102) appends 01, then 02.
class Payload {
  public:
    void u8(long v) { data_ += static_cast<char>(v & 0xff); }
    void u16(long v) {
        u8(v >> 8);
        u8(v);
    }
    void s16(long v) {
        u16(static_cast<long>(static_cast<std::uint16_t>(static_cast<std::int16_t>(v))));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<long>(v >> 16));
        u16(static_cast<long>(v & 0xffff));
    }
    void s32(long v) { u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))); }
    const std::string& data() const { return data_; }

  private:
    std::string data_;
};

// Rounds to the nearest step instead of cutting off: a speed of 3.4567 at factor 1000 gives 3457.
long scaled(double value, double factor) {
    return std::lround(value * factor);
}

// A fraction of 0.996 would round to 100 hundredths; it is held at 99 rather than carried into the
// second, which is already written by then.
void date_block(Payload& p, double utc) {
    double whole = std::floor(utc);
    CivilTime t = civil_from_seconds(static_cast<std::int64_t>(whole));
    p.u8(t.year % 100);
    p.u8(t.month);
    p.u8(t.day);
    p.u8(t.hour);
    p.u8(t.minute);
    p.u8(t.second);
    // Hundredths of the second (values 0 to 99).
    p.u8(std::min(99L, std::lround((utc - whole) * 100.0)));
}

void nav_block16(Payload& p, const Fix& f) {
    p.u8(f.fixtype);
    p.u8(f.flags);
    p.u8(f.numsv);
    p.s32(scaled(f.lon, 1e7));
    p.s32(scaled(f.lat, 1e7));
    p.u32(static_cast<std::uint32_t>(scaled(f.hacc, 1000)));
    p.s32(scaled(f.speed, 1000));
    p.s32(scaled(f.heading, 1e5));
    p.u32(f.sacc);
    p.u16(scaled(f.pdop, 100));
    p.u16(f.odo);
}

// Unlike nav_block16(), this sends timeisvalid after the fix type and has no sacc, so the two
// blocks differ in length: 28 bytes here against 31 there.
void nav_block19(Payload& p, const Fix& f) {
    p.u8(f.fixtype);
    p.u8(f.timeisvalid);
    p.u8(f.flags);
    p.u8(f.numsv);
    p.s32(scaled(f.lon, 1e7));
    p.s32(scaled(f.lat, 1e7));
    p.u32(static_cast<std::uint32_t>(scaled(f.hacc, 1000)));
    p.s32(scaled(f.speed, 1000));
    p.s32(scaled(f.heading, 1e5));
    p.u16(scaled(f.pdop, 100));
    p.u16(f.odo);
}

void acc3(Payload& p, const Fix& f) {
    p.s16(f.acc_lr_mg);
    p.s16(f.acc_fb_mg);
    p.s16(f.acc_ud_mg);
}

// Both ends count: 2 to 8 writes seven values, 28 bytes. The range must stay within 0 to 9, as the
// array index is not checked.
void bins(Payload& p, const Fix& f, int first, int last) {
    for (int i = first; i <= last; ++i) p.u32(f.bins[static_cast<size_t>(i)]);
}

}  // namespace

const std::vector<int> kRecordIds = {16, 17, 18, 19, 20, 32, 64, 65, 66, 68, 69, 71, 73};

// Sizes count the whole frame, which has six bytes besides the payload: two lead bytes, id, two
// length bytes and the check. Id 16 has 7 date and 31 navigation bytes, hence 44.
// parse_recording_plan() relies on the 0 to refuse unknown ids before anything is encoded.
int record_frame_size(int id) {
    switch (id) {
        case 16:
            return 44;
        case 17:
            return 46;
        case 18:
            return 50;
        case 19:
            return 45;
        case 20:
            return 51;
        case 32:
            return 17;
        case 64:
            return 84;
        case 65:
            return 62;
        case 66:
            return 56;
        case 68:
            return 68;
        case 69:
            return 22;
        case 71:
            return 47;
        case 73:
            return 16;
        default:
            return 0;
    }
}

// Counts from the start of the year that utc itself falls in, so it begins again at 0 each
// January: 1 January 00:01:00.2 gives 602.
std::uint32_t deciseconds_of_year(double utc) {
    CivilTime t = civil_from_seconds(static_cast<std::int64_t>(std::floor(utc)));
    double year_start = static_cast<double>(seconds_from_civil(CivilTime{t.year, 1, 1, 0, 0, 0}));
    return static_cast<std::uint32_t>(std::lround((utc - year_start) * 10.0));
}

// The check byte is computed last, over lead, id, length and payload together. The payload must
// not exceed 65535 bytes, the most that two length bytes can express.
std::string make_frame(int id, const std::string& payload) {
    std::string frame = "ib";
    frame += static_cast<char>(id);
    frame += static_cast<char>((payload.size() >> 8) & 0xff);
    frame += static_cast<char>(payload.size() & 0xff);
    frame += payload;
    frame += static_cast<char>(xor_check(frame));
    return frame;
}

std::string encode_record(int id, const Fix& f) {
    Payload p;
    switch (id) {
        case 16:
        case 17:
        case 18:
            date_block(p, f.utc);
            nav_block16(p, f);
            if (id == 17) p.u16(scaled(f.accmag, 1000));
            if (id == 18) acc3(p, f);
            break;
        case 19:
        case 20:
            date_block(p, f.utc);
            nav_block19(p, f);
            if (id == 20) acc3(p, f);
            p.u32(f.rtc);
            break;
        case 32:
            p.u8(f.timeisvalid);
            acc3(p, f);
            p.u32(f.rtc);
            break;
        case 64:
            date_block(p, f.utc);
            nav_block16(p, f);
            bins(p, f, 0, 9);
            break;
        case 65:
        case 66:
            date_block(p, f.utc);
            p.u8(f.numsv);
            p.s32(scaled(f.lon, 1e7));
            p.s32(scaled(f.lat, 1e7));
            p.s32(scaled(f.speed, 1000));
            p.u16(f.odo);
            bins(p, f, 2, 8);
            if (id == 65) {
                p.u16(scaled(f.accmag, 1000));
                p.u16(f.impcnt);
                p.u16(scaled(f.impmax, 1000));
            }
            break;
        case 68:
            date_block(p, f.utc);
            p.u8(f.numsv);
            p.s32(scaled(f.lon, 1e7));
            p.s32(scaled(f.lat, 1e7));
            p.s32(scaled(f.speed, 1000));
            p.u32(static_cast<std::uint32_t>(scaled(f.hacc, 1000)));
            p.u16(scaled(f.pdop, 100));
            bins(p, f, 2, 8);
            p.u16(f.odo);
            p.u16(scaled(f.accmag, 1000));
            p.u16(f.impcnt);
            p.u16(scaled(f.impmax, 1000));
            break;
        case 69:
            p.u32(deciseconds_of_year(f.utc));
            p.s32(scaled(f.lon, 1e7));
            p.s32(scaled(f.lat, 1e7));
            p.s32(scaled(f.speed, 1000));
            break;
        case 71:
            p.u32(deciseconds_of_year(f.utc));
            bins(p, f, 2, 8);
            p.u16(f.odo);
            p.u8(f.numsv);
            p.u32(static_cast<std::uint32_t>(scaled(f.hacc, 1000)));
            p.u16(scaled(f.pdop, 100));
            break;
        case 73:
            p.u32(deciseconds_of_year(f.utc));
            p.s32(scaled(f.speed, 1000));
            p.u16(f.odo);
            break;
        default:
            throw std::invalid_argument("no encoder for record id " + std::to_string(id));
    }
    return make_frame(id, p.data());
}

}  // namespace kelvo::sim
