#pragma once
// Calendar values without a zone, on the proleptic Gregorian calendar, years 1 to 9999, and
// their conversion to and from seconds since 1970-01-01 00:00:00 (no leap seconds). Our own
// arithmetic: the C library's time functions depend on the process's zone and locale.
#include <cstdint>
#include <string>

namespace kelvo {

struct Date {
    int year = 1900;
    int month = 1;
    int day = 1;

    bool operator==(const Date&) const = default;
};

// Unset fields default to 1900-01-01 00:00:00, the values a parse fills in for fields that
// its format does not name.
struct DateTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;

    Date date() const { return {year, month, day}; }
    bool operator==(const DateTime&) const = default;
};

// Midnight of a date.
inline DateTime midnight(const Date& date) {
    return {date.year, date.month, date.day};
}

// Broken-down fields as the C library's struct tm shows them.
struct StructTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 0;  // 0 for Monday to 6 for Sunday
    int yearday = 1;  // 1 for 1 January

    bool operator==(const StructTime&) const = default;
};

bool is_leap_year(int year);
int days_in_month(int year, int month);

// Days from 1970-01-01 to the date (negative before it), and back.
std::int64_t days_from_civil(int year, int month, int day);
Date civil_from_days(std::int64_t days);

// 0 for Monday to 6 for Sunday.
int weekday(const Date& date);
StructTime structtime(const DateTime& value);

// Raises std::invalid_argument naming the first field out of its range.
void check_datetime(const DateTime& value);
bool is_valid_datetime(const DateTime& value);

// Microseconds from the epoch to a valid calendar value (raises like check_datetime).
std::int64_t epoch_microseconds(const DateTime& value);

// The calendar value of seconds since the epoch, rounded to the nearest microsecond (exact
// halves to even). Raises std::out_of_range outside the years 1 to 9999 or when not finite.
DateTime datetime_from_epoch(double seconds);

// The value's own text form, "2017-03-05 14:02:07.123456", with the fraction only when it
// is not 0; fields are written as they are, valid or not.
std::string to_string(const DateTime& value);

}  // namespace kelvo
