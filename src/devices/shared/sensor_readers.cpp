/*
 * Turns loosely formatted sensor and server data into values the state machines can act on,
 * without sending anything itself. Reply text is lowered before matching. Dictionary entries pass
 * through filters before they become settings, access points or name parts, and the two list
 * builders report rejects only when given a skipped list. No state is shared, so the calls need no
 * order.
 */
#include "devices/shared/sensor_readers.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <regex>

#include "core/text_helpers.h"
#include "devices/shared/reply_text.h"

namespace kelvo {

namespace {

// The digits are checked first because stoll alone would read "12ab" as 12. Empty text and a lone
// sign give none, and so does a number too large for long long, on which stoll throws.
std::optional<long long> as_integer(std::string_view text) {
    const std::string t = trim_text(text);
    if (t.empty()) return std::nullopt;
    std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
    try {
        return std::stoll(t);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// These characters have no special meaning in a regular expression, so settings_to_write can put
// the key into its pattern unescaped.
bool plain_name(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// Bytes from 0x80 up pass, so an ssid with non-ASCII letters in UTF-8 is not rejected.
bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

}  // namespace

bool says_bootloader(std::string_view reply) {
    return lower_text(reply).find("bootloader") != std::string::npos;
}

Json status_value(std::string_view status, std::string_view key) {
    const std::string prefix = lower_text(key) + ":";
    std::size_t start = 0;
    while (start <= status.size()) {
        std::size_t end = status.find('\n', start);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The colon belongs to the prefix, so key "fw" does not match the line "fw2:7". On a line
        // shorter than the prefix substr just returns what there is.
        if (lower_text(line.substr(0, prefix.size())) == prefix) {
            const std::string_view value = line.substr(prefix.size());
            if (const auto number = as_integer(value)) return *number;
            return std::string(value);
        }
        // After the last line this becomes size + 1, which ends the loop.
        start = end + 1;
    }
    return nullptr;
}

std::vector<SettingWrite> settings_to_write(const Json& devicedic, std::string_view status,
                                            std::vector<std::string>* skipped) {
    std::vector<SettingWrite> writes;
    if (!devicedic.is_object()) return writes;
    const std::string text = lower_text(status);
    for (const auto& [key, value] : devicedic.items()) {
        if (key == "appsha" || key == "fw2appsha") continue;
        if (!plain_name(key)) {
            if (skipped) skipped->push_back(key);
            continue;
        }
        const std::regex place(lower_text(key) + R"(:(-?\d+))");
        std::smatch m;
        if (!std::regex_search(text, m, place)) continue;
        if (!value.is_number_integer()) {
            // Only reported when the sensor has such a setting: other dictionary entries
            // (owner, product, time zone) are not settings at all.
            if (skipped) skipped->push_back(key);
            continue;
        }
        const std::string wanted = trim_text(value_text(value));
        // Lower case serves the lookup only; the write keeps the dictionary's spelling of the key.
        if (trim_text(m.str(1)) != wanted) writes.push_back({key, wanted});
    }
    return writes;
}

std::vector<AccessPoint> sendable_access_points(const Json& wifiaps,
                                                std::vector<std::string>* skipped) {
    std::vector<AccessPoint> points;
    if (!wifiaps.is_array()) return points;
    for (const Json& ap : wifiaps) {
        // An entry that is not an object yields nulls, which fail the string tests below and are
        // reported as "null".
        const Json ssid = ap.is_object() ? ap.value("ssid", Json()) : Json();
        const Json password = ap.is_object() ? ap.value("password", Json()) : Json();
        // An empty password is accepted, an empty ssid is not. A password may hold "::", since the
        // ssid before it has none.
        const bool ok = ssid.is_string() && password.is_string() &&
                        !ssid.get<std::string>().empty() && !has_control(ssid.get<std::string>()) &&
                        !has_control(password.get<std::string>()) &&
                        ssid.get<std::string>().find("::") == std::string::npos;
        if (ok) {
            points.push_back({ssid.get<std::string>(), password.get<std::string>()});
        } else if (skipped) {
            skipped->push_back(ssid.is_string() ? ssid.get<std::string>() : ssid.dump());
        }
    }
    return points;
}

ChargeDisplay charge_display(const Json& pstat) {
    const std::string value = pstat.is_string() ? pstat.get<std::string>() : std::string();
    if (value == "chrging") return {"Charging", true};
    if (value == "nobatt") return {"No Battery", false};
    // Null, a number or an unknown text also ends up here.
    return {"Ready", false};
}

bool is_name_safe(const Json& value) {
    // Negative integers pass too, as the minus sign is also permitted in text.
    if (value.is_number_integer()) return true;
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

}  // namespace kelvo
