/*
 * Does calendar arithmetic by way of a day count from 1970-01-01. days_from_civil and
 * civil_from_days are inverses, and weekday, day of the year and both epoch conversions are built
 * on them. Going to the epoch, a value is checked first and then summed up in integers; coming
 * back, the seconds are range-checked, split into whole seconds and microseconds, and then into
 * days and time of day.
 */
#include "core/date_time.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace kelvo {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMicrosPerSecond = 1000000;

// C++ division truncates toward zero, which is wrong before the epoch: -1 / 86400 is 0, but that
// second belongs to day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void check_range(int value, int low, int high, const char* message) {
    if (value < low || value > high) throw std::invalid_argument(message);
}

}  // namespace

bool is_leap_year(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Eras of 400 years repeat exactly; the year is counted from 1 March so that the leap day
// comes last (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(int year, int month, int day) {
    // January and February count as the end of the previous year.
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    // Counts days from 1 March. (153 * m + 2) / 5 gives the days before month m, with March as 0:
    // for April, (153 + 2) / 5 = 31.
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 itself: era 4, year 369 of the era, day 306, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

Date civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters only on the final day
    // of an era: for doe 146096 it gives 145999 / 365 = 399, where without it the result would be
    // 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0, so 10 and 11 are January and February of the next calendar
    // year, which the return below adds.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0)), month, day};
}

int weekday(const Date& date) {
    // 1970-01-01 was a Thursday.
    const std::int64_t days = days_from_civil(date.year, date.month, date.day);
    // The shift by 3 puts day 0 on Thursday. The floored remainder keeps earlier days in 0 to 6:
    // day -4 gives -1 + 7 = 6, a Sunday.
    return static_cast<int>(days + 3 - floor_div(days + 3, 7) * 7);
}

StructTime structtime(const DateTime& value) {
    const Date date = value.date();
    const auto yearday =
        days_from_civil(value.year, value.month, value.day) - days_from_civil(value.year, 1, 1) + 1;
    return {value.year,   value.month,  value.day,     value.hour,
            value.minute, value.second, weekday(date), static_cast<int>(yearday)};
}

void check_datetime(const DateTime& value) {
    // Year and month must pass before the day is looked at, since days_in_month indexes its table
    // with month - 1.
    check_range(value.year, 1, 9999, "year is out of range");
    check_range(value.month, 1, 12, "month must be in 1..12");
    check_range(value.day, 1, days_in_month(value.year, value.month),
                "day is out of range for month");
    check_range(value.hour, 0, 23, "hour must be in 0..23");
    check_range(value.minute, 0, 59, "minute must be in 0..59");
    check_range(value.second, 0, 59, "second must be in 0..59");
    check_range(value.microsecond, 0, 999999, "microsecond must be in 0..999999");
}

bool is_valid_datetime(const DateTime& value) {
    try {
        check_datetime(value);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

std::int64_t epoch_microseconds(const DateTime& value) {
    check_datetime(value);
    const std::int64_t seconds =
        days_from_civil(value.year, value.month, value.day) * kSecondsPerDay + value.hour * 3600 +
        value.minute * 60 + value.second;
    return seconds * kMicrosPerSecond + value.microsecond;
}

DateTime datetime_from_epoch(double seconds) {
    static const double kFirst = static_cast<double>(days_from_civil(1, 1, 1) * kSecondsPerDay);
    static const double kEnd = static_cast<double>(days_from_civil(10000, 1, 1) * kSecondsPerDay);
    // Written as a negated test so that NaN, which fails every comparison, is rejected before the
    // cast to an integer.
    if (!(seconds >= kFirst && seconds < kEnd)) throw std::out_of_range("year is out of range");

    // The fraction is split off first (exactly) so that rounding to microseconds does not
    // lose precision on today's large instants; nearbyint rounds halves to even.
    const double whole = std::floor(seconds);
    std::int64_t micros = static_cast<std::int64_t>(std::nearbyint((seconds - whole) * 1e6));
    std::int64_t total = static_cast<std::int64_t>(whole);
    // Rounding can fill up the second: a fraction of 0.9999996 becomes 1000000 microseconds, which
    // must carry over.
    if (micros == kMicrosPerSecond) {
        ++total;
        micros = 0;
    }
    if (static_cast<double>(total) >= kEnd) throw std::out_of_range("year is out of range");

    // Floored, so the time of day is never negative: -0.5 splits into second -1 and 500000
    // microseconds, giving day -1 and second 86399, or 1969-12-31 23:59:59.5.
    const std::int64_t days = floor_div(total, kSecondsPerDay);
    const std::int64_t secs = total - days * kSecondsPerDay;
    const Date date = civil_from_days(days);
    return {date.year,
            date.month,
            date.day,
            static_cast<int>(secs / 3600),
            static_cast<int>(secs % 3600 / 60),
            static_cast<int>(secs % 60),
            static_cast<int>(micros)};
}

std::string to_string(const DateTime& value) {
    // Has room for unchecked fields too: seven 32-bit numbers of up to 11 characters and six
    // separators make 83.
    char text[96];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", value.year,
                          value.month, value.day, value.hour, value.minute, value.second);
    if (value.microsecond != 0 && n > 0 && static_cast<std::size_t>(n) < sizeof text) {
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%06d",
                      value.microsecond);
    }
    return text;
}

}  // namespace kelvo
