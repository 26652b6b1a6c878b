/*
 * Reads the sensor's text replies and picks out what may be sent to it. Status text is searched by
 * key for single values, and is compared with the wanted settings to find those that differ. The
 * functions keep no changing state between calls, so they can be called in any order. Input that
 * does not fit gives an empty optional, a null value or an entry in the caller's skipped list,
 * which may itself be null.
 */
#include "devices/kelvo2/kelvo2_replies.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "core/text_helpers.h"

namespace kelvo {

namespace {

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Text of nothing but whitespace gives an empty string; without that test substr would be called
// with npos and throw.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Accepts the text only as a whole: " 42\r" gives 42, while "12a", "-" and "" give nothing. stoll
// alone would read "12a" as 12, hence the digit check first; its range error for too many digits
// is caught and also gives nothing.
std::optional<long long> as_integer(std::string_view text) {
    const std::string t = trim(text);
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

// settings_to_write puts the key into a regular expression unescaped, so it may hold only
// characters that stand for themselves there.
bool plain_name(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// Catches line breaks and the other ASCII control bytes. Bytes from 0x80 up pass, so UTF-8 names
// are kept.
bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

}  // namespace

// Searches anywhere in the reply, but the four fields must follow each other in this order with
// only whitespace between. The serial stays text and has no size limit; the other three must fit
// an int.
std::optional<VerReply> parse_ver_reply(std::string_view reply) {
    static const std::regex pattern(
        R"(\s*serial:(\d+)\s+blver:(\d+)\s+appsha:(\d+)\s+fw2appsha:(\d+))", std::regex::icase);
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(reply.begin(), reply.end(), m, pattern)) return std::nullopt;
    try {
        return VerReply{m.str(1), std::stoi(m.str(2)), std::stoi(m.str(3)), std::stoi(m.str(4)),
                        says_bootloader(reply)};
    } catch (const std::exception&) {
        return std::nullopt;  // numbers out of range are no identification
    }
}

bool says_bootloader(std::string_view reply) {
    return lower(reply).find("bootloader") != std::string::npos;
}

const std::vector<std::string>& kelvo2_status_keys() {
    static const std::vector<std::string> keys = {
        "read",          "write",           "error",
        "pstat",         "wifiver",         "feid",
        "imuwhoami",     "imuisstuck",      "appsha",
        "fw2appsha",     "orgid",           "servstampa",
        "servrtcstampa", "servstampb",      "servrtcstampb",
        "pvtstampa",     "pvtrtcstampa",    "pvtstampb",
        "pvtrtcstampb",  "pvtbadstampa",    "pvtbadrtcstampa",
        "pvtbadstampb",  "pvtbadrtcstampb", "rtxt_pvt",
        "rtxt_imu",      "rtxt_gpsdbg"};
    return keys;
}

// Takes the first line that begins with "key:", in any letter case. From
// "pstat:chrging\r\nfeid:7", pstat gives the text "chrging" and feid the number 7. A key with
// nothing after the colon gives an empty string, a missing key gives null.
Json status_value(std::string_view status, std::string_view key) {
    const std::string prefix = lower(key) + ":";
    std::size_t start = 0;
    // start may equal the size, where substr still works and yields an empty line. The prefix
    // holds at least the colon, so that line cannot match, and the next step ends the loop.
    while (start <= status.size()) {
        std::size_t end = status.find('\n', start);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (lower(line.substr(0, prefix.size())) == prefix) {
            const std::string_view value = line.substr(prefix.size());
            if (const auto number = as_integer(value)) return *number;
            return std::string(value);
        }
        start = end + 1;
    }
    return nullptr;
}

// Lists only settings the status already shows as integers and whose value differs: a wanted 5
// against a reported 3 is written, a wanted 3 is not. Keys are matched without regard to case but
// returned as the dictionary spells them.
std::vector<SettingWrite> settings_to_write(const Json& devicedic, std::string_view status,
                                            std::vector<std::string>* skipped) {
    std::vector<SettingWrite> writes;
    if (!devicedic.is_object()) return writes;
    const std::string text = lower(status);
    for (const auto& [key, value] : devicedic.items()) {
        // The status reports these two as well, but they are not written as settings.
        if (key == "appsha" || key == "fw2appsha") continue;
        if (!plain_name(key)) {
            if (skipped) skipped->push_back(key);
            continue;
        }
        const std::regex place(lower(key) + R"(:(-?\d+))");
        std::smatch m;
        if (!std::regex_search(text, m, place)) continue;
        if (!value.is_number_integer()) {
            // Only reported when the sensor has such a setting: other dictionary entries
            // (owner, product, time zone) are not settings at all.
            if (skipped) skipped->push_back(key);
            continue;
        }
        const std::string wanted = trim(value_text(value));
        if (trim(m.str(1)) != wanted) writes.push_back({key, wanted});
    }
    return writes;
}

// Name and password travel in one command line joined by "::", so a control character in either,
// or "::" in the name, would break the line up wrongly. An empty password is accepted, and so is
// one containing "::".
std::vector<AccessPoint> sendable_access_points(const Json& wifiaps,
                                                std::vector<std::string>* skipped) {
    std::vector<AccessPoint> points;
    if (!wifiaps.is_array()) return points;
    for (const Json& ap : wifiaps) {
        const Json ssid = ap.is_object() ? ap.value("ssid", Json()) : Json();
        const Json password = ap.is_object() ? ap.value("password", Json()) : Json();
        // The type tests come first because get on a value that is not a string throws.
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

// Matches the two spellings exactly; any other text, a number or null shows as "Ready".
ChargeDisplay charge_display(const Json& pstat) {
    const std::string value = pstat.is_string() ? pstat.get<std::string>() : std::string();
    if (value == "chrging") return {"Charging", true};
    if (value == "nobatt") return {"No Battery", false};
    return {"Ready", false};
}

// Integers pass whatever their sign. Text passes only if it is not empty and has just letters,
// digits, "_" and "-", so path separators, dots and spaces are refused.
bool is_name_safe(const Json& value) {
    std::string text;
    if (value.is_number_integer()) return true;
    if (!value.is_string()) return false;
    text = value.get<std::string>();
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

}  // namespace kelvo
