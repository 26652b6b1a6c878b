#pragma once
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace kelvo {

// The value's text form; text that is not valid UTF-8 keeps its ASCII characters only.
std::string uni2str(const Json& value);
std::string uni2str(const std::string& text);

// True when value is text made of ASCII characters only.
bool canbestr(const Json& value);

struct UnknownBool : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Loose booleans: bool as is, integers by != 0, text "1"/"0"/"true"/"false" in any case,
// trimmed; anything else raises "Unknown bool: " + the value's text.
bool sanitize_bool(const Json& value);

// Text form of a value as log lines show it: text unquoted, booleans True/False,
// null None, reals exact, containers as JSON.
std::string value_text(const Json& value);

}  // namespace kelvo
