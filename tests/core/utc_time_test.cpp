/*
 * Pins UtcTime, an instant in UTC seconds paired with an offset that is either a number of seconds
 * or a text label. Text, calendar and weekday readings add the effective offset by default, which
 * is 0 for a label, while utc(), utcms() and the comparisons leave it out. Input differs by route:
 * the constructor reads text as UTC, but setstr reads it as local time unless told otherwise and
 * subtracts the offset. The instant keeps its full precision inside, and only the UTC readings are
 * cut to milliseconds. The free functions at the end build on this to accept loose values and to
 * measure distances.
 */
#include "core/utc_time.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvo {
namespace {

using Offset = UtcTime::Offset;

// This is 17230 whole days after the epoch and a Sunday, so even a small negative offset moves the
// local date to Saturday 4 March.
constexpr double kMar5 = 1488672000.0;  // 2017-03-05 00:00:00 UTC
constexpr double kInf = std::numeric_limits<double>::infinity();

double system_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Text turns into a number only when it has a decimal point or an exponent, so "3600" adds nothing
// while "3600.5" shifts local readings. Values too large or too small for a double become infinity
// or 0 without an error. Null, booleans and arrays select the default label.
TEST(UtcTimeTest, OffsetSetterConvertsByKind) {
    const struct {
        OffsetArg given;
        Offset stored;
        double effective;
    } cases[] = {
        {3600, 3600.0, 3600},
        {-3600.5, -3600.5, -3600.5},
        {"3600", "3600", 0},  // a whole number as text stays text: a label
        {" -36 ", " -36 ", 0},
        {"3600.5", 3600.5, 3600.5},
        {" -1e3 ", -1000.0, -1000},
        {"+2.5E1", 25.0, 25},
        {".5", 0.5, 0.5},
        {"1e999", kInf, kInf},
        {"1e-999", 0.0, 0},
        {"  US/Eastern\t", "US/Eastern", 0},
        {"nan", "nan", 0},  // only decimal and exponent notation are numbers
        {"1e", "1e", 0},
        {"", "", 0},
        {std::nullopt, "US/Central", 0},
        {Json(true), "US/Central", 0},
        {Json::array({3600}), "US/Central", 0},
    };
    for (const auto& c : cases) {
        // Starting from 7200 shows that null and unusable kinds replace the old offset with the
        // default instead of keeping it.
        UtcTime t(0.0, 7200);
        t.lcloffset(c.given);
        EXPECT_EQ(t.storedoffset(), c.stored) << c.given.value();
        EXPECT_EQ(t.lcloffset(), c.effective) << c.given.value();
    }
}

TEST(UtcTimeTest, LocalReadingsAddTheEffectiveOffset) {
    const UtcTime eastern(kMar5, "US/Eastern");
    EXPECT_EQ(eastern.lcloffset(), 0);
    EXPECT_EQ(eastern.getstr(), eastern.getstr(kDefaultTimeFormat, false));

    const UtcTime ahead(kMar5 + 0.25, 3600);
    EXPECT_EQ(ahead.getstr(), "2017/03/05 01:00:00.250000");
    EXPECT_EQ(ahead.getstr(kDefaultTimeFormat, false), "2017/03/05 00:00:00.250000");
    EXPECT_EQ(ahead.format("%H"), "01");
    EXPECT_EQ(ahead.getmysqldatetime(), "2017-03-05 01:00:00");
    EXPECT_EQ(ahead.getmysqldatetime(false), "2017-03-05 00:00:00");
    EXPECT_EQ(ahead.getdatetime(), (DateTime{2017, 3, 5, 1, 0, 0, 250000}));
    // The last two numbers are the weekday, counted from Monday as 0, and the day of the year: 31
    // + 28 + 5 = 64.
    EXPECT_EQ(ahead.getstructtime(), (StructTime{2017, 3, 5, 1, 0, 0, 6, 64}));

    // Half a second is enough to cross midnight, so the offset has to be added, fraction included,
    // before the date is worked out.
    const UtcTime behind(kMar5, -0.5);
    EXPECT_EQ(behind.datestr(), "2017/03/04");
    EXPECT_EQ(behind.getstr(), "2017/03/04 23:59:59.500000");
}

// The offset given here never shifts the time being read: "2024/01/01" with 3600 is still midnight
// UTC. Another UtcTime passes on its millisecond reading, so 1.23456 arrives as 1.234, and its own
// offset is dropped: without a second argument the result gets the default label.
TEST(UtcTimeTest, ConstructionReadsTimeAsUtcThenSetsTheOffset) {
    const UtcTime source(kMar5 + 1.23456, "US/Eastern");
    const UtcTime numeric_source(kMar5, 3600.5);
    const struct {
        TimeArg time;
        OffsetArg lcloffset;
        double utc;
        Offset stored;
    } cases[] = {
        {"2024/01/01", 3600, 1704067200.0, 3600.0},
        {"2017-03/05_14:02:07.5", std::nullopt, 1488722527.5, "US/Central"},
        {DateTime{2017, 3, 5, 14, 2, 7}, 3600, 1488722527.0, 3600.0},
        {Date{2017, 3, 5}, "US/Eastern", kMar5, "US/Eastern"},
        {1500000000, std::nullopt, 1500000000.0, "US/Central"},
        {1.5, 0, 1.5, 0.0},
        {Json(1.25), -60, 1.25, -60.0},
        {source, 7200, kMar5 + 1.234, 7200.0},
        {source, std::nullopt, kMar5 + 1.234, "US/Central"},
    };
    for (const auto& c : cases) {
        const UtcTime t(c.time, c.lcloffset);
        EXPECT_DOUBLE_EQ(t.utc(), c.utc) << t;
        EXPECT_EQ(t.storedoffset(), c.stored) << t;
    }

    // The time setter on its own takes another value's truncated instant and its offset.
    UtcTime t(0.0, "x");
    t.time(numeric_source);
    EXPECT_EQ(t.storedoffset(), Offset(3600.5));
    // A label is not carried over as text. It arrives as its effective offset, so "US/Eastern"
    // becomes the number 0.0.
    t.time(source);
    EXPECT_EQ(t.storedoffset(), Offset(0.0));
    EXPECT_EQ(t.utc(), source.utc());

    // The one-argument form is the ordinary copy, not the construction rules.
    const UtcTime copied(source);
    EXPECT_EQ(copied.storedoffset(), source.storedoffset());
}

// The same text and offset give instants 3600 seconds apart: setstr takes local midnight and
// subtracts the offset, 1704067200 - 3600 = 1704063600. Passing false as the third argument gives
// the constructor's reading.
TEST(UtcTimeTest, TextIsReadAsUtcAtConstructionButLocalBySetstr) {
    EXPECT_EQ(UtcTime("2024/01/01", 3600).utc(), 1704067200.0);
    UtcTime t(0.0, 3600);
    t.setstr("2024/01/01");
    EXPECT_EQ(t.utc(), 1704063600.0);
    t.setstr("2024/01/01", std::nullopt, false);
    EXPECT_EQ(t.utc(), 1704067200.0);
}

// A missing time and a JSON null both mean the current time. The clock is read before and after,
// so the results only have to lie between the two.
TEST(UtcTimeTest, WithoutTimeItIsNow) {
    const double before = system_seconds();
    const UtcTime labelled;
    const UtcTime zero(std::nullopt, 0);
    const UtcTime from_null(Json(nullptr), 0);
    const double after = system_seconds();
    for (const UtcTime* t : {&labelled, &zero, &from_null}) {
        // utc() drops the part below a millisecond and can fall just under the earlier clock
        // reading, so the lower bound is cut the same way. The upper bound needs no change,
        // because truncation only lowers a positive time.
        EXPECT_GE(t->utc(), std::floor(before * 1000) / 1000);
        EXPECT_LE(t->utc(), after);
    }
    EXPECT_EQ(labelled.storedoffset(), Offset("US/Central"));
    EXPECT_EQ(zero.storedoffset(), Offset(0.0));
    EXPECT_EQ(localoffset(), "US/Central");
}

// Multiplying by 1000 and casting is not enough, as 1.001 would then read 1000 ms. Cutting toward
// zero also means that -1.9999 gives -1.999 and not -2.
TEST(UtcTimeTest, UtcReadingsTruncateTowardZeroToWholeMilliseconds) {
    const struct {
        double instant;
        double utc;
        std::int64_t utcms;
    } cases[] = {
        {1.9999, 1.999, 1999},
        {-1.9999, -1.999, -1999},
        {1.999, 1.999, 1999},
        {1.001, 1.001, 1001},  // 1.001 * 1000 is 1000.9999999999999
        {-2.002, -2.002, -2002},
        {0.1 + 0.2, 0.3, 300},
        {0.0005, 0.0, 0},
        {-0.0005, 0.0, 0},
        {1488722527.123456, 1488722527.123, 1488722527123},
        {1704067200.0, 1704067200.0, 1704067200000},
    };
    for (const auto& c : cases) {
        const UtcTime t(c.instant, 0);
        EXPECT_EQ(t.utc(), c.utc) << c.instant;
        EXPECT_EQ(t.time(), c.utc) << c.instant;
        EXPECT_EQ(t.utcms(), c.utcms) << c.instant;
    }
    UtcTime t(0.0, 0);
    t.utcms(1999);
    EXPECT_EQ(t.utc(), 1.999);
    t.utc(-0.0005);
    // Negative zero compares equal to zero, so the table above cannot tell them apart; the sign
    // bit can.
    EXPECT_FALSE(std::signbit(t.utc()));
    // The setter accepts NaN, and the error comes only when an integer is asked for, since NaN has
    // no integer value.
    t.utc(std::nan(""));
    EXPECT_THROW(t.utcms(), std::domain_error);
}

// Only the delta is rounded, to whole seconds, and the fraction of the instant stays: 100.25 with
// 2.5 gives 102.25. Both 2.5 and 1.5 add 2, while 0.5 adds nothing. The values are exact in
// binary, so plain equality works.
TEST(UtcTimeTest, DeltasecondsRoundsHalvesToEven) {
    const struct {
        double delta;
        double added;
    } cases[] = {{2.5, 2},   {1.5, 2}, {0.5, 0},  {-0.5, 0},
                 {-1.5, -2}, {0.6, 1}, {-0.4, 0}, {86399, 86399}};
    for (const auto& c : cases) {
        UtcTime t(100.25, 0);
        t.deltaseconds(c.delta);
        EXPECT_EQ(t.utc(), 100.25 + c.added) << c.delta;
    }
}

// Rounding has to work on local time: with offset 3600, midnight UTC would read 01:00. Setting and
// reading go through the same offset, so one expected text serves for each offset.
TEST(UtcTimeTest, RoundsToTheLocalDayWhateverTheOffset) {
    for (const OffsetArg& offset :
         {OffsetArg(0), OffsetArg(3600), OffsetArg(-18000.5), OffsetArg("US/Eastern")}) {
        for (const char* local :
             {"2017/03/05 00:00:00.0", "2017/03/05 12:34:56.789", "2017/03/05 23:59:59.999999"}) {
            UtcTime t(0.0, offset);
            t.setstr(local);
            // Both rounding calls change the object in place, so the start of the day is worked
            // out on a copy while t still holds the original time.
            UtcTime start = t.copy();
            start.round_to_day();
            EXPECT_EQ(start.getstr(), "2017/03/05 00:00:00.000000")
                << local << " " << offset.value();
            t.round_to_endofday();
            EXPECT_EQ(t.getstr(), "2017/03/05 23:59:59.000000") << local << " " << offset.value();
            // The end of the day is its last whole second, 86399 after the start, not the next
            // midnight and not 23:59:59.999.
            EXPECT_EQ(t.utc() - start.utc(), 86399);
        }
    }
}

// Only the time of day is replaced, and parts left out become zero: "14:02" also clears the old 58
// seconds.
TEST(UtcTimeTest, SettimeKeepsTheLocalDate) {
    const struct {
        const char* strtime;
        const char* local;
    } cases[] = {
        {"14:02", "2017/03/05 14:02:00.000000"},
        {"14:02:07", "2017/03/05 14:02:07.000000"},
        {"14:02:07.25", "2017/03/05 14:02:07.250000"},
    };
    for (const auto& c : cases) {
        UtcTime t(kMar5 + 23 * 3600, 3600);  // local 2017/03/06 00:00
        t.deltaseconds(-2);                  // local 2017/03/05 23:59:58
        t.settime(c.strtime);
        EXPECT_EQ(t.getstr(), c.local) << c.strtime;
    }
    UtcTime t(kMar5, 0);
    // "14" and "4:02" have no known shape and fail in detection, while "25:00" has the shape but
    // no valid hour and fails in the parser. None of them moves the instant.
    EXPECT_THROW(t.settime("14"), UnknownTimeFormat);
    EXPECT_THROW(t.settime("4:02"), UnknownTimeFormat);
    EXPECT_THROW(t.settime("25:00"), TimeParseError);
    EXPECT_EQ(t.utc(), kMar5);
}

TEST(UtcTimeTest, FailedParsesLeaveTheInstantUnchanged) {
    UtcTime t(5.5, 0);
    try {
        t.setstr("2017.03.05");
        ADD_FAILURE() << "no error";
    } catch (const UnknownTimeFormat& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Unknown utctime string format:"));
    }
    // 30 February has a known shape, so it gets past detection and fails as a date. The next text
    // would be detected too, but the given format takes its place.
    EXPECT_THROW(t.setstr("2017/02/30"), TimeParseError);
    EXPECT_THROW(t.setstr("2017/03/05", "%Y-%m-%d"), TimeParseError);
    EXPECT_EQ(t.utc(), 5.5);

    t.utc(1e300);  // beyond the calendar
    // The setter takes such a value without complaint, so the error appears only at the first
    // calendar reading.
    EXPECT_THROW(t.getstr(), std::out_of_range);
}

// The "45" after the last colon is a fraction, .45. Reading with false keeps the offset out of the
// parse, then lcltoutc adds it to the instant and sets it to 0, giving 1488726127.45.
TEST(UtcTimeTest, RecordStampIsReadAsUtcThenShiftedByTheOffset) {
    UtcTime t(0.0, 3600);
    t.setstr("14:02:07:45 03/05/17", "%H:%M:%S:%f %m/%d/%y", false);
    EXPECT_EQ(t.utc(), 1488722527.45);
    t.lcltoutc();
    EXPECT_EQ(t.utc(), 1488722527.45 + 3600);
    EXPECT_EQ(t.storedoffset(), Offset(0.0));
}

TEST(UtcTimeTest, WeekdayNamesFollowTheLocalDate) {
    const char* names[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                           "Friday", "Saturday", "Sunday"};
    const char* short_names[] = {"M", "T", "W", "Th", "F", "Sat", "Sun"};
    for (int day = 0; day < 7; ++day) {
        // day - 6 counts back from Sunday 5 March, so day 0 is six days earlier, a Monday, and the
        // index matches the name tables.
        const UtcTime t(kMar5 + (day - 6) * 86400.0 + 43200, 0);  // noon, Monday 27 Feb to Sunday
        EXPECT_EQ(t.weekday(), day);
        EXPECT_EQ(t.weekdayname(), names[day]);
        EXPECT_EQ(t.weekdayshortname(), short_names[day]);
    }
    // One second before midnight it is still Saturday in UTC, and an offset of a single second
    // makes it Sunday.
    EXPECT_EQ(UtcTime(kMar5 - 1, 0).weekdayname(), "Saturday");
    EXPECT_EQ(UtcTime(kMar5 - 1, 1).weekdayname(), "Sunday");
}

// The two fields differ in zone and precision: "utc" is the UTC reading in milliseconds, "dt" the
// local text with microseconds. With offset 3600, 14:02:07 UTC therefore shows as 15:02:07.
TEST(UtcTimeTest, SerializedAndTextForms) {
    const UtcTime t(1488722527.123456, 3600);
    const Json expected =
        Json::parse(R"({"utc": 1488722527.123, "dt": "2017/03/05 15:02:07.123456"})");
    EXPECT_EQ(t.serialize(), expected);
    EXPECT_EQ(t.serialize().dump(), expected.dump());  // "utc" comes first
    // A UtcTime put straight into a Json value becomes the same object that serialize() returns.
    const Json in_map = {{"stamp", t}};
    EXPECT_EQ(in_map["stamp"], expected);
    EXPECT_EQ(t.str(), "2017/03/05 15:02:07.123456");
    std::ostringstream out;
    out << t;
    EXPECT_EQ(out.str(), t.str());
}

TEST(UtcTimeTest, CopyAndLcltoutc) {
    UtcTime original(kMar5 + 0.0004, "US/Eastern");
    UtcTime copy = original.copy();
    // The changes go to the copy and the checks read the original, which shows that the two share
    // no state.
    copy.deltaseconds(1);
    copy.lcloffset(60);
    EXPECT_EQ(original.storedoffset(), Offset("US/Eastern"));
    EXPECT_EQ(original.getstr(), "2017/03/05 00:00:00.000400");  // the full precision is kept

    UtcTime local(kMar5, -3600.5);
    const std::string before = local.getstr();
    // Local time is the instant plus the offset. Moving the offset into the instant and then
    // zeroing it keeps that sum, so the local text stays the same although utc() changes.
    local.lcltoutc();
    EXPECT_EQ(local.utc(), kMar5 - 3600.5);
    EXPECT_EQ(local.getstr(), before);
    EXPECT_EQ(local.lcloffset(), 0);
}

// Comparison uses the millisecond readings, so 10.0001 and 10.0009 are equal. Offsets do not
// count: the value at 10.001 is later even though its local time is an hour earlier.
TEST(UtcTimeTest, ComparesUtcReadings) {
    const UtcTime a(10.0001, 0);
    const UtcTime same(10.0009, "US/Eastern");  // the same millisecond
    const UtcTime later(10.001, -3600);
    EXPECT_TRUE(a == same && a <= same && a >= same);
    EXPECT_FALSE(a != same || a < same || a > same);
    EXPECT_TRUE(a != later && a < later && a <= later && later > a && later >= a);
    EXPECT_FALSE(a == later || a > later || a >= later);
}

// Against another kind even != is false, so a != b cannot be replaced by !(a == b). This holds for
// 1.5 too, the very number that t.utc() returns.
TEST(UtcTimeTest, ComparisonsWithOtherKindsAreAllFalse) {
    const UtcTime t(1.5, 0);
    const Json number = 1.5;
    const Json null;
    // Each operator is tried with the UtcTime on either side, because the two orders may resolve
    // to different overloads.
    const auto all_false = [&t](const auto& other) {
        return !(t == other || t != other || t < other || t <= other || t > other || t >= other ||
                 other == t || other != t || other < t || other <= t || other > t || other >= t);
    };
    EXPECT_TRUE(all_false(1.5));
    EXPECT_TRUE(all_false(2));
    EXPECT_TRUE(all_false(number));
    EXPECT_TRUE(all_false(null));
    EXPECT_TRUE(all_false("1970/01/01 00:00:01.500000"));
    EXPECT_TRUE(all_false(std::string("x")));
}

// Text, DateTime and Date are taken as local time under the override, so midnight with 3600
// becomes kMar5 - 3600. A UtcTime is already an instant: it keeps its own offset, label included,
// unless an override replaces it.
TEST(UtcTimeTest, SanitizeUtctimeAcceptsLooseValues) {
    const UtcTime eastern(100.0, "US/Eastern");
    const struct {
        TimeArg utctime;
        OffsetArg override;
        double utc;
        Offset stored;
    } cases[] = {
        {1500000000.0, 3600, 1500000000.0, 3600.0},  // numbers are not shifted by the override
        {1500000000, std::nullopt, 1500000000.0, "US/Central"},
        {Json(1.5), 3600.0, 1.5, "US/Central"},  // a fractional override is ignored
        {"2017/03/05", 3600, kMar5 - 3600, 3600.0},
        {"2017/03/05", "3600.5", kMar5 - 3600.5, 3600.5},
        {"2017/03/05", "US/Eastern", kMar5, "US/Eastern"},
        {DateTime{2017, 3, 5}, 3600, kMar5 - 3600, 3600.0},
        {Date{2017, 3, 5}, -60, kMar5 + 60, -60.0},
        {eastern, std::nullopt, 100.0, "US/Eastern"},
        {eastern, 3600, 100.0, 3600.0},
    };
    for (const auto& c : cases) {
        const auto t = sanitize_utctime(c.utctime, c.override);
        // An empty result has to end the test here, because the next lines dereference it.
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->utc(), c.utc) << *t;
        EXPECT_EQ(t->storedoffset(), c.stored) << *t;
    }
}

// Values and type names are spelled as in Python, such as None, True and dict, and the whole
// message is compared. Unknown shapes and impossible dates give the same message form.
TEST(UtcTimeTest, SanitizeUtctimeReportsUnreadableValues) {
    const struct {
        TimeArg utctime;
        const char* message;
    } cases[] = {
        {"2017.03.05", "Unknown Time Format '2017.03.05' : type(str)"},
        {"2017/02/30", "Unknown Time Format '2017/02/30' : type(str)"},
        {std::nullopt, "Unknown Time Format 'None' : type(NoneType)"},
        {Json(true), "Unknown Time Format 'True' : type(bool)"},
        {Json::array({1}), "Unknown Time Format '[1]' : type(list)"},
        {Json::object(), "Unknown Time Format '{}' : type(dict)"},
    };
    for (const auto& c : cases) {
        try {
            sanitize_utctime(c.utctime, 3600);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // With false as the third argument the same inputs give an empty result instead of an
        // exception.
        EXPECT_EQ(sanitize_utctime(c.utctime, 3600, false), std::nullopt) << c.message;
    }
}

// 90061.5 is 86400 + 3600 + 60 + 1.5, one of each unit and 500 ms. The distance has no sign, so
// the arguments may be swapped. 62.345 has no exact binary form, so its 345 also checks that no
// millisecond is lost.
TEST(UtcTimeTest, GetElapseSplitsTheDistanceEitherWay) {
    const UtcTime start(1000.25, 0);
    const Elapse expected{1, 1, 1, 1, 500};
    EXPECT_EQ(get_elapse(start, 1000.25 + 90061.5), expected);
    EXPECT_EQ(get_elapse(1000.25 + 90061.5, start), expected);
    EXPECT_EQ(get_elapse("2017/03/05", kMar5 + 62.345).str(),
              "r(day=0, hour=0, min=1, sec=2, msec=345)");
    std::ostringstream out;
    out << get_elapse(start, start);
    EXPECT_EQ(out.str(), "r(day=0, hour=0, min=0, sec=0, msec=0)");
}

TEST(UtcTimeTest, DatetimeToStr) {
    EXPECT_EQ(datetime_to_str({2017, 3, 5, 14, 2, 7, 123456}), "2017/03/05 14:02:07.123456");
    // Month 13 does not exist, yet the call returns text instead of throwing, and the dashes set
    // it apart from the usual form.
    EXPECT_EQ(datetime_to_str({2017, 13, 5}), "2017-13-05 00:00:00");
}

}  // namespace
}  // namespace kelvo
