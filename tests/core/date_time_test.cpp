/*
 * Checks the conversions between calendar dates, day numbers counted from 1970-01-01, and seconds
 * or microseconds since then, for the years 1 to 9999. One test walks the whole calendar; the
 * others pick values at the limits, at rounding points and with invalid fields.
 */
#include "core/date_time.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(DateTimeTest, DayNumbersRunWithoutGapsOverTheWholeCalendar) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1, 1, 1), -719162);
    EXPECT_EQ(days_from_civil(9999, 12, 31), 2932896);

    // Walking every date from 0001-01-01 to 9999-12-31 checks month lengths, leap years
    // (1900 is not one, 2000 is) and the inverse at once.
    Date expected{1, 1, 1};
    int expected_weekday = 0;  // 0001-01-01 was a Monday
    // Visits 2932896 + 719162 + 1 = 3652059 dates. The expected date is advanced by hand with
    // days_in_month, independently of civil_from_days.
    for (std::int64_t day = -719162; day <= 2932896; ++day) {
        const Date date = civil_from_days(day);
        // An ASSERT, because after one wrong day the walk could go on to report millions of
        // failures.
        ASSERT_EQ(date, expected) << day;
        ASSERT_EQ(days_from_civil(date.year, date.month, date.day), day);
        ASSERT_EQ(weekday(date), expected_weekday) << day;
        expected_weekday = (expected_weekday + 1) % 7;
        if (++expected.day > days_in_month(expected.year, expected.month)) {
            expected.day = 1;
            if (++expected.month > 12) {
                expected.month = 1;
                ++expected.year;
            }
        }
    }
    EXPECT_EQ(days_in_month(1900, 2), 28);
    EXPECT_EQ(days_in_month(2000, 2), 29);
}

TEST(DateTimeTest, ConvertsSecondsToTheNearestMicrosecond) {
    // The value 0.9999996 is nearest to 1000000 microseconds and so carries into the next second.
    // Negative seconds count back from the epoch: -0.5 is half a second before midnight.
    const struct {
        double seconds;
        DateTime value;
    } cases[] = {
        {1488722527.123456, {2017, 3, 5, 14, 2, 7, 123456}},
        {0.9999996, {1970, 1, 1, 0, 0, 1, 0}},
        {0.0000005, {1970, 1, 1, 0, 0, 0, 0}},  // a half rounds to even
        {0.0000015, {1970, 1, 1, 0, 0, 0, 2}},
        {-0.5, {1969, 12, 31, 23, 59, 59, 500000}},
        {-62135596800.0, {1, 1, 1}},
        {253402300799.0, {9999, 12, 31, 23, 59, 59}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(datetime_from_epoch(c.seconds), c.value) << c.seconds;
    }
    // The first two values lie one second outside the limits used above; the third rounds up past
    // the last second of 9999.
    for (double outside : {-62135596801.0, 253402300800.0, 253402300799.9999999,
                           std::numeric_limits<double>::quiet_NaN(), HUGE_VAL}) {
        EXPECT_THROW(datetime_from_epoch(outside), std::out_of_range) << outside;
    }
}

TEST(DateTimeTest, EpochMicrosecondsRejectInvalidFields) {
    EXPECT_EQ(epoch_microseconds({2017, 3, 5, 14, 2, 7, 123456}), 1488722527123456);
    EXPECT_EQ(epoch_microseconds({1969, 12, 31, 23, 59, 59, 999999}), -1);
    // Each value has a single field out of range, such as February 29 in a year that is not a leap
    // year, hour 24 or second 60.
    for (const DateTime& invalid :
         {DateTime{2017, 13, 1}, DateTime{2019, 2, 29}, DateTime{0, 1, 1}, DateTime{2017, 1, 1, 24},
          DateTime{2017, 1, 1, 0, 0, 60}, DateTime{2017, 1, 1, 0, 0, 0, 1000000}}) {
        EXPECT_THROW(epoch_microseconds(invalid), std::invalid_argument) << to_string(invalid);
    }
}

TEST(DateTimeTest, StructTimeAndTextForm) {
    // The last two fields are the weekday, with Monday as 0, so Saturday is 5, and the day of the
    // year, 366 in a leap year.
    EXPECT_EQ(structtime({2016, 12, 31, 23, 59, 58}),
              (StructTime{2016, 12, 31, 23, 59, 58, 5, 366}));
    EXPECT_EQ(to_string({2017, 3, 5, 14, 2, 7, 123}), "2017-03-05 14:02:07.000123");
    // Invalid fields are printed as they stand, which the failure message of the previous test
    // depends on.
    EXPECT_EQ(to_string({2017, 13, 5}), "2017-13-05 00:00:00");
}

}  // namespace
}  // namespace kelvo
