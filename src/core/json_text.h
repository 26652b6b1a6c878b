#pragma once
// The JSON texts the system writes. Numbers are written exactly: a real number as the
// shortest text that reads back to the same double (1e16 and up, or below 1e-4, in exponent
// form; integral reals keep ".0"), so that peers parsing the text get the very value.
#include <string>

#include "core/json.h"

namespace kelvo {

struct JsonTextStyle {
    bool sort_keys = false;
    int indent = -1;  // negative: one line
    const char* item_separator = ", ";
    const char* key_separator = ": ";
    bool ensure_ascii = true;  // non-ASCII characters as \uXXXX escapes
};

// Writes value in the given style. Binary values cannot be written and raise.
std::string json_text(const Json& value, const JsonTextStyle& style);
void append_json_text(std::string& out, const Json& value, const JsonTextStyle& style);

// A real number as the JSON writers print it ("NaN", "Infinity", "-Infinity" for the
// non-finite ones).
std::string json_real_text(double value);

// Log form of a map or list: keys sorted, indent 4, "," and ":".
std::string pretty(const Json& value);

}  // namespace kelvo
