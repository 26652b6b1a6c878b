#pragma once
// Readers every generation shares: what a sensor's reply says (bootloader, status lines,
// charge state) and what of the stats server's device dictionary may be written back to a
// sensor or become part of an object name.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kelvo {

// True when a reply comes from the bootloader ("bootloader" in any case).
bool says_bootloader(std::string_view reply);

// The value of the line "key:value" (key at the line's start, any case): an integer when the
// value reads as one, else the text; null without such a line.
Json status_value(std::string_view status, std::string_view key);

// One setting the sensor is to be given.
struct SettingWrite {
    std::string key;
    std::string value;  // decimal
};

// The server's settings that the status reports with another integer value, in the device
// dictionary's order; firmware ids are never settings. Values that are not JSON integers and
// keys that are not plain names are left out and reported to `skipped` (they would otherwise
// reach the sensor as command text).
std::vector<SettingWrite> settings_to_write(const Json& devicedic, std::string_view status,
                                            std::vector<std::string>* skipped = nullptr);

struct AccessPoint {
    std::string ssid;
    std::string password;
};

// The dictionary's `wifiaps` that can be sent as "wifiaddap" + ssid + "::" + password:
// texts without control characters, the ssid without "::". Others are reported by ssid only.
std::vector<AccessPoint> sendable_access_points(const Json& wifiaps,
                                                std::vector<std::string>* skipped = nullptr);

// The row's status text and spinner for a charge state (`pstat` value).
struct ChargeDisplay {
    std::string text;
    bool spinner = false;
};
ChargeDisplay charge_display(const Json& pstat);

// Owner ids and other server values that become parts of object names or paths: digits,
// letters, "_" and "-" only.
bool is_name_safe(const Json& value);

}  // namespace kelvo
