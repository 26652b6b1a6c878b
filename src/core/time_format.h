#pragma once
// Text forms of calendar values: writing and strict reading with the directives the system
// uses, and recognition of the date-time shapes that arrive without a format.
//
// Directives: %Y four-digit year, %m month, %d day, %H hour, %M minute, %S second (two digits
// on output, one or two on input), %f microseconds (six digits on output; one to six on
// input, read as a decimal fraction: 5 is 0.5 s), %y two-digit year (69-99 are 1969-1999,
// 00-68 are 2000-2068). Every other character stands for itself.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/date_time.h"

namespace kelvo {

inline constexpr std::string_view kDefaultTimeFormat = "%Y/%m/%d %H:%M:%S.%f";

// The text does not fit the format (or names a day that does not exist).
struct TimeParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text has none of the recognised shapes and no format was given.
struct UnknownTimeFormat : TimeParseError {
    using TimeParseError::TimeParseError;
};

std::string format_datetime(const DateTime& value, std::string_view strformat);
void append_datetime(std::string& out, const DateTime& value, std::string_view strformat);

// Reads the whole text strictly against the format; fields that the format does not name
// keep their DateTime defaults (1900-01-01 00:00:00). Raises TimeParseError.
DateTime parse_datetime(std::string_view text, std::string_view strformat);

// The format of a recognised date-time shape, with the text's own separators copied into
// it ("2017-03/05" gives "%Y-%m/%d"); none when the text has no recognised shape.
std::optional<std::string> detect_time_format(std::string_view text);

// parse_datetime with the given format, or with the detected one when none is given;
// raises UnknownTimeFormat ("Unknown utctime string format:" + text) when none is detected.
DateTime parse_datetime_detect(std::string_view text,
                               std::optional<std::string_view> strformat = std::nullopt);

}  // namespace kelvo
