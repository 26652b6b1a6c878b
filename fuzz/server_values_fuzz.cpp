// Values from the stats server that become sensor commands or object names: whatever the
// server sends, only plain names, whole numbers and clean texts come out.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "devices/kelvo3/sensor_settings.h"
#include "devices/shared/sensor_readers.h"

using namespace kelvo;

namespace {

// Holds for an empty text too, so callers that need a value test empty() themselves. The cast
// matters because the <cctype> functions are undefined for negative char values, which bytes from
// 0x80 can be.
bool all_of(const std::string& text, int (*allowed)(int), std::string_view also = {}) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return allowed(static_cast<unsigned char>(c)) || also.find(c) != std::string_view::npos;
    });
}

bool has_control(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); });
}

// A missing key, or a dic that is no object, gives a shared null, so the readers below also run on
// absent values. contains() comes first because [] on a const object must not be given a missing
// key.
const Json& member(const Json& dic, const char* key) {
    static const Json none;
    return dic.is_object() && dic.contains(key) ? dic[key] : none;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json dic = Json::parse(std::string_view(reinterpret_cast<const char*>(data), size),
                                 nullptr, false);
    if (dic.is_discarded()) return 0;

    // Settings as "key:value" commands: a plain name and a decimal whole number.
    const Json& status = member(dic, "status");
    for (const SettingWrite& write :
         settings_to_write(dic, status.is_string() ? status.get<std::string>() : "gpsrate:1")) {
        if (write.key.empty() || !all_of(write.key, std::isalnum, "_")) std::abort();
        // One leading minus is allowed: "-5" leaves "5" and passes, while "-" leaves nothing and
        // "--5" leaves "-5", and both abort.
        const std::string digits = write.value.rfind('-', 0) == 0 ? write.value.substr(1) : write.value;
        if (digits.empty() || !all_of(digits, std::isdigit)) std::abort();
    }
    // Access points as "wifiaddap" + ssid + "::" + password on one line.
    for (const AccessPoint& ap : sendable_access_points(member(dic, "wifiaps"))) {
        // An ssid such as "a::b" would put a second separator into the command, and a newline in
        // either part would break the single line. The password may contain "::".
        if (ap.ssid.empty() || has_control(ap.ssid) || has_control(ap.password) ||
            ap.ssid.find("::") != std::string::npos)
            std::abort();
    }
    // Accepted values that are no strings are left out here, since get<std::string>() would throw
    // on them.
    if (is_name_safe(member(dic, "userid")) && member(dic, "userid").is_string() &&
        !all_of(member(dic, "userid").get<std::string>(), std::isalnum, "_-"))
        std::abort();

    // Third generation: "serial{}", "org{}", "xapps{}", "tz{}" and the object name.
    for (const char* key : {"serial", "orgid"}) {
        // An empty optional means the value was turned down, which is a valid outcome. Unlike the
        // settings above, no sign is allowed here.
        if (const auto digits = kelvo3::digits_value(member(dic, key));
            digits && (digits->empty() || !all_of(*digits, std::isdigit)))
            std::abort();
    }
    if (const auto apps = kelvo3::xapps_value(member(dic, "xapps"));
        apps && (apps->empty() || !all_of(*apps, std::isalnum, " ")))
        std::abort();
    // Checks the characters, not the number: "-9.5" passes, and so would "9-5".
    if (const auto tz = kelvo3::tz_value(member(dic, "lcloffset"));
        tz && (tz->empty() || !all_of(*tz, std::isdigit, "-.")))
        std::abort();
    if (const auto owner = kelvo3::owner_id_text(member(dic, "userid"))) {
        if (owner->empty() || !all_of(*owner, std::isalnum, "_-")) std::abort();
        // The fixed time keeps the clock out of the run, so that a failing input can be repeated.
        const std::string name = kelvo3::t3_object_name(*owner, 1717200000.0, member(dic, "tz"));
        if (name.find('/') != std::string::npos || has_control(name)) std::abort();
    }
    return 0;
}
