/*
 * Checks how times in records become Unix stamps, for full date blocks and for counts of tenths
 * that carry no year. A numeric offset is added to the stamp, while a zone label adds nothing.
 * Date blocks need no clock; tenths take their year from a DecodeClock, which the tests fix so
 * that results do not depend on the day they run.
 */
#include "formats/record_time.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/time_format.h"
#include "formats/record_builder.h"

namespace kelvo {
namespace {

using testing::RecordBuilder;

const RecordDateTime k2018{18, 3, 5, 14, 2, 7, 5};  // 5 March 2018, 14:02:07.05 UTC

TEST(RecordTimeTest, StampOfTheDateBlock) {
    // The fraction byte has two scales: below 100 it counts hundredths (7 gives .07, 99 gives
    // .99), from 100 up thousandths (123 gives .123). Two-digit years split at 69: 0 to 68 belong
    // to the 2000s, 69 and later to the 1900s.
    const struct {
        RecordDateTime when;
        OffsetArg offset;
        double stamp;
    } cases[] = {
        {k2018, 0, 1520258527.05},
        {k2018, 3600, 1520262127.05},
        {k2018, -18000.5, 1520240527.05 - 0.5},
        {k2018, "US/Eastern", 1520258527.05},  // a zone label counts as 0
        {k2018, {}, 1520258527.05},            // absent: the default label
        {{18, 3, 5, 14, 2, 7, 123}, 0, 1520258527.123},
        {{18, 3, 5, 14, 2, 7, 7}, 0, 1520258527.07},
        {{18, 3, 5, 14, 2, 7, 45}, 0, 1520258527.45},
        {{18, 3, 5, 14, 2, 7, 99}, 0, 1520258527.99},
        {{18, 3, 5, 14, 2, 7, 100}, 0, 1520258527.1},
        {{18, 3, 5, 14, 2, 7, 255}, 0, 1520258527.255},
        {{0, 1, 1, 0, 0, 0, 0}, 0, 946684800.0},         // 2000
        {{68, 12, 31, 23, 59, 59, 0}, 0, 3124223999.0},  // 2068
        {{69, 1, 1, 0, 0, 0, 0}, 0, -31536000.0},        // 1969
        {{20, 2, 29, 12, 0, 0, 0}, 0, 1582977600.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record_stamp(c.when, c.offset), c.stamp) << c.offset.value().dump();
    }
}

TEST(RecordTimeTest, DatesThatDoNotExistFail) {
    // Each row but the last breaks a single field, so a missing range check cannot hide behind
    // another. 29 February 2019 and 31 April need the real length of the month.
    const RecordDateTime bad[] = {
        {100, 1, 1, 0, 0, 0, 0},
        {18, 0, 1, 0, 0, 0, 0},
        {18, 13, 1, 0, 0, 0, 0},
        {18, 1, 0, 0, 0, 0, 0},
        {18, 1, 32, 0, 0, 0, 0},
        {19, 2, 29, 0, 0, 0, 0},
        {18, 4, 31, 0, 0, 0, 0},
        {18, 1, 1, 24, 0, 0, 0},
        {18, 1, 1, 0, 60, 0, 0},
        {18, 1, 1, 0, 0, 60, 0},
        {255, 255, 255, 255, 255, 255, 255},
    };
    for (const auto& when : bad) {
        EXPECT_THROW(record_stamp(when, 0), TimeParseError)
            << when.year << "/" << when.month << "/" << when.day << " " << when.hour << ":"
            << when.min << ":" << when.sec;
    }
}

TEST(RecordTimeTest, PositionTimeReadsOnlyTheFirstTwelveBytes) {
    // Sync, check byte and size are not looked at: the download collects dates before decoding.
    std::string frame = RecordBuilder().date(18, 3, 5, 23, 59, 59, 0).frame(19);
    // Twelve bytes are the five header bytes and the seven of the date. Damage outside the date
    // must not matter here, though a full decoder would reject this frame.
    frame[0] = 'x';
    frame.back() = 0;
    const UtcTime when = pvt0_utctime_decoder(frame);
    EXPECT_EQ(when.utc(), 1520294399.0);
    EXPECT_EQ(when.lcloffset(), 0);
    EXPECT_EQ(when.datestr(), "2018/03/05");
    // The offset goes into utc() itself; one hour moves this last second of the day into the next.
    EXPECT_EQ(pvt0_utctime_decoder(frame, 3600).utc(), 1520294399.0 + 3600);
    EXPECT_THROW(pvt0_utctime_decoder(frame.substr(0, 11)), FrameError);
    EXPECT_THROW(pvt0_utctime_decoder(RecordBuilder().date(18, 2, 30, 0, 0, 0, 0).frame(16)),
                 TimeParseError);
}

TEST(RecordTimeTest, DecisecondStamps) {
    const double y2024 = 1704067200.0;
    const double y2025 = 1735689600.0;
    const DecodeClock june2024 = DecodeClock::fixed(1717200000.0);
    const DecodeClock new_year_2025 = DecodeClock::fixed(y2025 + 1800);  // 1 January 2025, 00:30
    const std::uint32_t december30 = 364 * 864000;                       // 2024 is a leap year
    // A count of 0 means no time and gives null. Otherwise the year is the clock's, unless that
    // puts the record too far ahead. At 00:30 on New Year's Day, 54000 tenths is 01:30, one hour
    // ahead, and stays in 2025; 30 December falls back to 2024. The last row shows that the offset
    // is added after the year is chosen, since ten more hours do not push it back.
    const struct {
        std::uint32_t deci;
        OffsetArg offset;
        // Refers to the clocks declared above, which must outlive the table.
        const DecodeClock& clock;
        Json stamp;
    } cases[] = {
        {0, 0, june2024, nullptr},
        {864000, 0, june2024, 1704153600.0},
        {864000, 3600, june2024, 1704153600.0 + 3600},
        {864000, "Europe/Zurich", june2024, 1704153600.0},
        {5, 0, june2024, y2024 + 0.5},
        // More tenths than a year holds: no year fits, the record goes one year back only.
        {4294967295u, 0, june2024, 1672531200.0 + 429496729.5},
        // Written before New Year, read after it: the year before.
        {december30, 0, new_year_2025, y2024 + 364 * 86400.0},
        // Written after New Year (or a sensor clock a little ahead): this year.
        {6000, 0, new_year_2025, y2025 + 600},
        {36000 + 18000, 0, new_year_2025, y2025 + 5400},
        {36000 + 18000, 36000, new_year_2025, y2025 + 5400 + 36000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decisecond_stamp(c.deci, c.offset, c.clock), c.stamp) << c.deci;
    }
}

TEST(RecordTimeTest, DefaultClockIsTheComputersClock) {
    const double now = DecodeClock().now();
    // std::time drops the fraction of a second and the two calls are not simultaneous, hence the
    // tolerance.
    EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_EQ(DecodeClock::fixed(12.5).now(), 12.5);
}

}  // namespace
}  // namespace kelvo
