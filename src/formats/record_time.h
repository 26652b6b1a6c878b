#pragma once
// The time stamps of decoded records. Records with a date and time block carry UTC calendar
// fields; the compact records carry tenths of a second since the start of the year instead.
#include <cstdint>
#include <optional>

#include "core/json.h"
#include "core/utc_time.h"
#include "formats/frame_checks.h"

namespace kelvo {

// The date and time block (frame offsets 5 to 11). `ms` is a fraction of the second written
// as digits: 0 to 99 are hundredths, 100 to 255 thousandths.
struct RecordDateTime {
    int year = 0;  // within the century
    int month = 0;
    int day = 0;
    int hour = 0;
    int min = 0;
    int sec = 0;
    int ms = 0;
};

// Where "now" comes from when a stamp depends on it: the computer's clock, or a fixed instant
// (tests, replays of old dumps).
class DecodeClock {
  public:
    DecodeClock() = default;
    static DecodeClock fixed(double utc);

    // UTC seconds.
    double now() const;

  private:
    std::optional<double> fixed_;
};

// The block read as UTC, then shifted by the effective local offset of lcloffset (a zone
// label counts as 0); the offset is 0 afterwards. Raises TimeParseError for a date or time
// that does not exist (a year of 100 or more, month 0, 31 February, hour 24, ...).
UtcTime record_utctime(const RecordDateTime& when, const OffsetArg& lcloffset);

// `stamp` of a record with a date and time block: record_utctime's reading, truncated to
// milliseconds.
double record_stamp(const RecordDateTime& when, const OffsetArg& lcloffset);

// `stamp` of a record with a decisecond time: null for 0; otherwise 1 January 00:00:00 UTC of
// the record's year + pvtdecistamp / 10 s + the effective local offset. The record's year is
// the current one, unless that would place the record more than a day after now: a record
// written before New Year and read after it belongs to the year before.
Json decisecond_stamp(std::uint32_t pvtdecistamp, const OffsetArg& lcloffset,
                      const DecodeClock& clock);

// The time of any position record (ids 16 to 31) from its first 12 bytes only, without sync
// or check byte tests, as record_utctime gives it. Used to collect the dates of a download.
UtcTime pvt0_utctime_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {});

}  // namespace kelvo
