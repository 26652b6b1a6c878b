/*
 * Turns JSON values from the server into the text or number that goes into a sensor command or an
 * object name, refusing what does not fit. The converters test the JSON type first and, where text
 * is accepted, its characters through all_of. They report refusal as an empty optional, on which
 * _time and _settings warn and send nothing for that value. sensor_stamp and t3_object_name check
 * nothing themselves, so an owner id has to pass owner_id_text first.
 */
#include "devices/kelvo3/sensor_settings.h"

#include <cctype>
#include <cmath>
#include <sstream>
#include <vector>

#include "core/utc_time.h"

namespace kelvo::kelvo3 {
namespace {

// An empty text fails, so callers need no length check. The loop variable is unsigned char because
// std::isdigit and std::isalnum are undefined for negative values other than EOF.
bool all_of(const std::string& text, int (*test)(int)) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!test(c)) return false;
    return true;
}

int is_name_char(int c) {
    return std::isalnum(c) || c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> digits_value(const Json& value) {
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<long long>() >= 0))
        return value.dump();
    if (value.is_string() && all_of(value.get<std::string>(), std::isdigit))
        return value.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> xapps_value(const Json& server_xapps) {
    if (server_xapps.is_null()) return std::string("imu hr gps");
    if (!server_xapps.is_array()) return std::nullopt;
    std::string joined;
    for (const Json& app : server_xapps) {
        if (!app.is_string() || !all_of(app.get<std::string>(), std::isalnum)) return std::nullopt;
        if (!joined.empty()) joined += ' ';
        joined += app.get<std::string>();
    }
    return joined;
}

std::optional<std::string> tz_value(const Json& lcloffset) {
    if (lcloffset.is_null()) return std::string("0");
    if (lcloffset.is_number_integer() || lcloffset.is_number_unsigned()) return lcloffset.dump();
    if (lcloffset.is_number_float()) {
        const double value = lcloffset.get<double>();
        if (!std::isfinite(value)) return std::nullopt;
        if (value == 0) return std::string("0");
        return lcloffset.dump();
    }
    // False counts as no offset; true falls through to the refusal.
    if (lcloffset.is_boolean() && !lcloffset.get<bool>()) return std::string("0");
    return std::nullopt;
}

// The floor comes before the GPS seconds: 1000.7 with an offset of 0.5 gives 1001, and a
// gps_offset of 18 makes it 1019.
long long sensor_stamp(double local_utc, double server_offset, long long gps_offset) {
    return static_cast<long long>(std::floor(local_utc + server_offset)) + gps_offset;
}

std::optional<std::string> owner_id_text(const Json& userid) {
    if (userid.is_number_integer() || userid.is_number_unsigned()) return userid.dump();
    if (userid.is_string() && all_of(userid.get<std::string>(), is_name_char))
        return userid.get<std::string>();
    return std::nullopt;
}

std::string t3_object_name(const std::string& owner_id, double utc, const Json& timezone) {
    UtcTime now(utc, timezone.is_null() ? OffsetArg(0) : OffsetArg(timezone));
    return "t3." + owner_id + "." + now.getstr("%Y_%m_%d_%H-%M-%S") + ".upload.gz";
}

}  // namespace kelvo::kelvo3
