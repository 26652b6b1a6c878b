/*
 * Builds a filtered copy of a Json value by recursion. Objects lose each member whose lower-cased
 * name is on the list or contains one of two substrings, arrays are copied item by item, and
 * scalars come back unchanged.
 */
#include "core/redaction.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace kelvo {

bool is_secret_member(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::string_view kNames[] = {
        "passwd",       "secretkey",     "accesskey",        "token",
        "sessiontoken", "authorization", "aws_access_key_id"};
    // The list needs an exact match, so "token" counts but "tokens" does not; "Password2" is
    // caught by its substring.
    return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames) ||
           lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos;
}

Json redacted(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        // A dropped member is never descended into, so its whole subtree goes with it.
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!is_secret_member(it.key())) out[it.key()] = redacted(it.value());
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(redacted(item));
        return out;
    }
    return value;
}

}  // namespace kelvo
