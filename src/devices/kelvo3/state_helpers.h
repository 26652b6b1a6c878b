#pragma once
// Small pieces the third generation's states share.
#include <stdexcept>

#include "core/json.h"

namespace kelvo::kelvo3 {

// A failed state: the run loop logs it and runs the state again.
struct StateFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline bool json_text_equals(const Json& value, const char* text) {
    return value.is_string() && value.get<std::string>() == text;
}

inline bool list_holds(const Json& list, const char* word) {
    if (!list.is_array()) return false;
    for (const Json& item : list)
        if (json_text_equals(item, word)) return true;
    return false;
}

// The dictionary without the values that change on every read.
inline Json without_utc(Json dev) {
    if (dev.is_object()) dev.erase("utc");
    return dev;
}

}  // namespace kelvo::kelvo3
