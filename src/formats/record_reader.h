#pragma once
// Reads the fields of one record frame in layout order into a decoded map. Construction
// performs the checks every decoder makes first: the size of the layout, the sync characters,
// the check byte. Internal to the decoders.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "formats/frame_checks.h"
#include "formats/record_time.h"

namespace kelvo {

class RecordReader {
  public:
    // Raises FrameError unless the frame has exactly `size` bytes, sound sync characters and
    // a sound check byte. `record` names the layout in the size message.
    RecordReader(const FramePayload& payload, int record, std::size_t size);

    // Unscaled integers; the value is also returned.
    std::int64_t u8(const char* name);
    std::int64_t u16(const char* name);
    std::int64_t u32(const char* name);
    std::int64_t s16(const char* name);
    std::int64_t s32(const char* name);

    // Scaled values: the field divided (as a real number) by divisor.
    double u16(const char* name, double divisor);
    double u32(const char* name, double divisor);
    double s16(const char* name, double divisor);
    double s32(const char* name, double divisor);

    // Shared pieces of the layouts.
    void header();                   // sync1, sync2, cmdid, length
    RecordDateTime datetime();       // year, month, day, hour, min, sec, ms
    void navigation();               // the navigation block of record 16
    void navigation_timevalid();     // the navigation block of records 19 and 20
    void accelerations();            // accmag_lr_mg, _fb_mg, _ud_mg and imu_acc_lr, _fb, _ud
    void rtcstamp();                 // sensor clock in hundredths, rounded to 2 decimals
    void bins(int first, int last);  // bins named by their number, each value / 1000
    void lrc();

    // Derived values added at the end of the map.
    void fix_values();  // fixtype as its name, fixok, diffsoln, carrsoln
    void bin_sums();    // gte3 to gte8 and gpsload over bins "2" to "8"
    void stamp(const RecordDateTime& when, const OffsetArg& lcloffset);
    void add(const char* name, Json value);

    // The decoded map; every byte of the layout must have been read.
    Json take();

  private:
    std::uint32_t raw(std::size_t width);

    std::string_view frame_;
    std::size_t pos_ = 0;
    Json map_ = Json::object();
    std::int64_t fixtype_ = -1;
    std::int64_t flags_ = -1;
    std::vector<std::pair<int, double>> bins_;
};

// Rounds to the nearest value with `decimals` digits after the point, on the exact value of
// the double (ties to even).
double round_decimals(double value, int decimals);

// Name of a fix type code: "nofix", "deadreck", "2dfix", "3dfix", "gnss+deadreck", "timefix",
// "unknown" for any other code.
const char* fixtype_name(std::int64_t code);

}  // namespace kelvo
