#pragma once
// Values from the stats server that go into sensor commands and object names. The server is
// outside input: a value that could change what a command or a name says is refused (the
// caller skips that setting with a warning).
#include <optional>
#include <string>

#include "core/json.h"

namespace kelvo::kelvo3 {

// Seconds between GPS time, which the third generation keeps, and UTC.
inline constexpr long long kGpsUtcOffset = 18;

// The value's digits for "serial{}" and "org{}": a whole number or a text of digits only.
std::optional<std::string> digits_value(const Json& value);

// The apps for "xapps{}": the server's list joined by single blanks ("imu hr gps" when the
// record has none); each word letters and digits only.
std::optional<std::string> xapps_value(const Json& server_xapps);

// The time zone for "tz{}": the server's `lcloffset` in its ordinary decimal form, 0 when it
// is absent, none or zero; none when it is not a finite number.
std::optional<std::string> tz_value(const Json& lcloffset);

// The clock for "stamp{}": whole seconds of (local UTC time + the server's offset), plus the
// GPS offset where the unit keeps GPS time.
long long sensor_stamp(double local_utc, double server_offset, long long gps_offset);

// An owner id fit for an object name: digits, letters, "_" and "-".
std::optional<std::string> owner_id_text(const Json& userid);

// "t3." + owner id + "." + the time in the owner's time zone + ".upload.gz".
std::string t3_object_name(const std::string& owner_id, double utc, const Json& timezone);

}  // namespace kelvo::kelvo3
