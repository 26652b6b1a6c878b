#pragma once
// UtcTime: the one time type. An instant in seconds since 1970-01-01 00:00:00 UTC together
// with a local offset, which is a number of seconds (local = UTC + offset) or a zone label.
// There is no zone database: a label is kept for what it says and counts as offset 0.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/date_time.h"
#include "core/json.h"
#include "core/time_format.h"

namespace kelvo {

class UtcTime;

// The default offset label.
std::string localoffset();

// Numbers as loosely typed arguments; a boolean is not one.
template <class T>
concept LooseNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// A loosely typed offset as callers hand it over: a number, a text, any JSON value, or
// absent (null). Only meant as a parameter type.
class OffsetArg {
  public:
    OffsetArg() = default;
    OffsetArg(std::nullopt_t) {}
    OffsetArg(std::nullptr_t) {}
    template <LooseNumber T>
    OffsetArg(T number) : value_(number) {}
    OffsetArg(const char* text) : value_(text ? Json(text) : Json()) {}
    OffsetArg(std::string_view text) : value_(std::string(text)) {}
    OffsetArg(const std::string& text) : value_(text) {}
    OffsetArg(const Json& value) : value_(value) {}

    const Json& value() const { return value_; }

  private:
    Json value_;
};

// A loosely typed time value: another UtcTime, a calendar value, a text, a number, any
// JSON value, or absent. Only meant as a parameter type (it may refer to the UtcTime given).
class TimeArg {
  public:
    using Value = std::variant<Json, const UtcTime*, DateTime, Date>;

    TimeArg() = default;
    TimeArg(std::nullopt_t) {}
    TimeArg(std::nullptr_t) {}
    TimeArg(const UtcTime& time) : value_(&time) {}
    TimeArg(const DateTime& time) : value_(time) {}
    TimeArg(const Date& time) : value_(time) {}
    template <LooseNumber T>
    TimeArg(T number) : value_(Json(number)) {}
    TimeArg(const char* text) : value_(text ? Json(text) : Json()) {}
    TimeArg(std::string_view text) : value_(Json(std::string(text))) {}
    TimeArg(const std::string& text) : value_(Json(text)) {}
    TimeArg(const Json& value) : value_(value) {}

    const Value& value() const { return value_; }

  private:
    Value value_;
};

class UtcTime {
  public:
    // The stored offset: seconds, or a label (which reads as 0).
    using Offset = std::variant<double, std::string>;

    // The current time with the default offset label.
    UtcTime();
    // The offset is 0 while `time` is applied (so a text or calendar value is read as UTC),
    // then set to `lcloffset` (absent: the default label). UtcTime(other) with one argument
    // is the plain copy; UtcTime(other, offset) follows these rules.
    explicit UtcTime(const TimeArg& time, const OffsetArg& lcloffset = {});

    void setnow();
    // A calendar value, read as local time when lcl (minus the effective offset).
    void setdatetime(const DateTime& newdatetime, bool lcl = true);
    void setdatetime(const Date& newdatetime, bool lcl = true);
    void setdate(const Date& newdate, bool lcl = true);
    // Parses with strformat, or with the detected format when none is given. Raises
    // UnknownTimeFormat or TimeParseError, leaving the instant unchanged.
    void setstr(std::string_view datetimestr,
                std::optional<std::string_view> strformat = std::nullopt, bool lcl = true);

    DateTime getdatetime(bool lcl = true) const;
    StructTime getstructtime(bool lcl = true) const;
    std::string getstr(std::string_view strformat = kDefaultTimeFormat, bool lcl = true) const;
    std::string format(std::string_view strformat = kDefaultTimeFormat, bool lcl = true) const;
    std::string datestr() const;
    std::string getmysqldatetime(bool lcl = true) const;
    int weekday() const;
    std::string_view weekdayname() const;
    std::string_view weekdayshortname() const;

    // Local midnight of the local date; round_to_endofday gives 23:59:59 local.
    void round_to_day();
    void round_to_endofday();
    // Keeps the local date, takes the time of day from "HH:MM", "HH:MM:SS" or "HH:MM:SS.f".
    void settime(std::string_view strtime);

    // The instant truncated toward zero to whole milliseconds.
    double utc() const;
    void utc(double value);
    std::int64_t utcms() const;
    void utcms(double value);
    double time() const { return utc(); }
    void time(const TimeArg& value);
    // The effective offset: the number held, or 0 for a label.
    double lcloffset() const;
    void lcloffset(const OffsetArg& value);
    const Offset& storedoffset() const { return offset_; }

    // The UTC reading becomes what the local reading was; the offset becomes 0.
    void lcltoutc();
    // Adds delta_seconds rounded to whole seconds, exact halves to even.
    void deltaseconds(double delta_seconds);

    // {"utc": utc, "dt": getstr()}
    Json serialize() const;
    std::string str() const { return getstr(); }
    UtcTime copy() const { return *this; }

    friend bool operator==(const UtcTime& a, const UtcTime& b) { return a.utc() == b.utc(); }
    friend bool operator!=(const UtcTime& a, const UtcTime& b) { return a.utc() != b.utc(); }
    friend bool operator<(const UtcTime& a, const UtcTime& b) { return a.utc() < b.utc(); }
    friend bool operator<=(const UtcTime& a, const UtcTime& b) { return a.utc() <= b.utc(); }
    friend bool operator>(const UtcTime& a, const UtcTime& b) { return a.utc() > b.utc(); }
    friend bool operator>=(const UtcTime& a, const UtcTime& b) { return a.utc() >= b.utc(); }

  private:
    double instant_ = 0.0;
    Offset offset_ = 0.0;
};

// Values that a UtcTime can meet in a comparison: every comparison with them is false,
// inequality included.
template <class T>
concept NonUtcTimeOperand = std::is_arithmetic_v<T> || std::is_same_v<T, Json> ||
    std::is_convertible_v<const T&, std::string_view>;

template <NonUtcTimeOperand T>
bool operator==(const UtcTime&, const T&) {
    return false;
}
template <NonUtcTimeOperand T>
bool operator!=(const UtcTime&, const T&) {
    return false;
}
template <NonUtcTimeOperand T>
bool operator<(const UtcTime&, const T&) {
    return false;
}
template <NonUtcTimeOperand T>
bool operator<=(const UtcTime&, const T&) {
    return false;
}
template <NonUtcTimeOperand T>
bool operator>(const UtcTime&, const T&) {
    return false;
}
template <NonUtcTimeOperand T>
bool operator>=(const UtcTime&, const T&) {
    return false;
}
template <NonUtcTimeOperand T>
bool operator==(const T&, const UtcTime&) {
    return false;
}
template <NonUtcTimeOperand T>
bool operator!=(const T&, const UtcTime&) {
    return false;
}
template <NonUtcTimeOperand T>
bool operator<(const T&, const UtcTime&) {
    return false;
}
template <NonUtcTimeOperand T>
bool operator<=(const T&, const UtcTime&) {
    return false;
}
template <NonUtcTimeOperand T>
bool operator>(const T&, const UtcTime&) {
    return false;
}
template <NonUtcTimeOperand T>
bool operator>=(const T&, const UtcTime&) {
    return false;
}

// A UtcTime inside a JSON value is its serialize form.
void to_json(Json& json, const UtcTime& value);
std::ostream& operator<<(std::ostream& out, const UtcTime& value);

// A new UtcTime from a loosely typed value: now with the default label, the override set
// when it is a whole number or text, then the value applied by kind. Unreadable values
// raise std::invalid_argument ("Unknown Time Format '...' : type(...)"), or give none when
// raiseonfail is false.
std::optional<UtcTime> sanitize_utctime(const TimeArg& utctime, const OffsetArg& lcloffsetovrd = {},
                                        bool raiseonfail = true);

// Elapsed time split into whole units; str() is "r(day=0, hour=0, min=1, sec=2, msec=345)".
struct Elapse {
    std::int64_t day = 0;
    std::int64_t hour = 0;
    std::int64_t min = 0;
    std::int64_t sec = 0;
    std::int64_t msec = 0;

    std::string str() const;
    bool operator==(const Elapse&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Elapse& value);

// The absolute time between two values (each read as the UtcTime constructor reads it).
Elapse get_elapse(const TimeArg& utctime1, const TimeArg& utctime2);

// The calendar value in the default format, no offset applied; an invalid value gives its
// own text form.
std::string datetime_to_str(const DateTime& value);

}  // namespace kelvo
