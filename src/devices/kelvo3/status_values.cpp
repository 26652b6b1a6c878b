/*
 * Turns the sensor's status reply into a JSON object and answers questions about it.
 * read_status_lines trims each line, tries it against the keys with status_line_value and stores
 * what parse_status_value makes of the text. The predicates below then read that object, and they
 * rely on the types chosen there: a count is a number, a map is an object, and anything else stays
 * text. They expect dev to be an object already.
 */
#include "devices/kelvo3/status_values.h"

#include <cctype>
#include <charconv>
#include <sstream>

#include "devices/kelvo3/line_exchange.h"
#include "devices/shared/reply_text.h"

namespace kelvo::kelvo3 {

const std::vector<std::string>& kelvo3_status_keys() {
    static const std::vector<std::string> keys = {
        "ver",   "mac",  "addr", "mac32", "mode", "apps", "org",    "xapps",  "batstat", "batmv",
        "total", "free", "used", "freq",  "utc",  "fwid", "serial", "etc.hr", "domga"};
    return keys;
}

// Derived from the sensor's list, so a key added there reaches gateways too. The static is built
// on the first call, and the returned reference stays valid afterwards.
const std::vector<std::string>& gateway_status_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const auto& key : kelvo3_status_keys())
            if (key != "domga") out.push_back(key);
        return out;
    }();
    return keys;
}

bool status_line_value(std::string_view line, std::string_view key, std::string& value) {
    // The length test must come first, as it keeps the index inside the line. Requiring the colon
    // right after the key keeps "mac" from claiming "mac32: 5", where position 3 holds a "3".
    if (line.size() <= key.size() || line[key.size()] != ':') return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] == '.') continue;
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(key[i])))
            return false;
    }
    value = trim_text(line.substr(key.size() + 1));
    return true;
}

// "+42" becomes 42 and "0012" becomes 12, while "3.7", a lone "-" and the empty text stay text.
// Broken JSON also stays text, since parse is told not to throw.
Json parse_status_value(const std::string& text) {
    if (!text.empty() && text.front() == '{') {
        Json parsed = Json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) return parsed;
        return text;
    }
    // A whole number: an optional sign and digits, nothing else.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
        digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        long long number = 0;
        // std::from_chars accepts a minus but no plus, so the plus is stepped over. A number too
        // large for long long gives an error and is kept as text.
        const char* first = text.data() + (text.front() == '+' ? 1 : 0);
        auto [end, error] = std::from_chars(first, text.data() + text.size(), number);
        if (error == std::errc() && end == text.data() + text.size()) return number;
    }
    return text;
}

void read_status_lines(const std::vector<std::string>& lines, const std::vector<std::string>& keys,
                       Json& dev) {
    if (!dev.is_object()) dev = Json::object();
    // Only missing keys are set to null; a value from an earlier read stays until a line reports
    // the key again.
    for (const auto& key : keys)
        if (!dev.contains(key)) dev[key] = nullptr;
    std::string value;
    for (const auto& raw : lines) {
        const std::string line = trim_text(raw);
        for (const auto& key : keys) {
            if (status_line_value(line, key, value)) dev[key] = parse_status_value(value);
        }
    }
    // Runs after the loop, so it also replaces a mac32 the sensor reported itself.
    dev["mac32"] = dev["addr"];
}

// The empty object counts as no strap, which is what hr_toggled writes after an unpair.
bool has_hr_strap(const Json& dev) {
    const Json hr = dev.value("etc.hr", Json());
    if (hr.is_null()) return false;
    if (hr.is_number()) return hr.get<double>() != 0;
    if (hr.is_string()) return !hr.get<std::string>().empty();
    if (hr.is_object() || hr.is_array()) return !hr.empty();
    return hr.is_boolean() ? hr.get<bool>() : true;
}

bool in_pairing_mode(const Json& dev) {
    const Json apps = dev.value("apps", Json());
    if (!apps.is_string()) return false;
    std::istringstream words(apps.get<std::string>());
    for (std::string word; words >> word;)
        if (word == "pair") return true;
    return false;
}

// Zero is returned as 0, which callers can tell from none.
std::optional<long long> used_bytes(const Json& dev) {
    const Json used = dev.value("used", Json());
    if (!used.is_number_integer()) return std::nullopt;
    const long long bytes = used.get<long long>();
    if (bytes < 0) return std::nullopt;
    return bytes;
}

}  // namespace kelvo::kelvo3
