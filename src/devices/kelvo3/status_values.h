#pragma once
// The sensor's status values, read from the reply to "s()": one "key: value" line per value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kelvo::kelvo3 {

// The keys of a third-generation sensor, and of a gateway (no `domga`).
const std::vector<std::string>& kelvo3_status_keys();
const std::vector<std::string>& gateway_status_keys();

// A line's value when it starts with key and a colon, ignoring case; the key is a pattern in
// which "." stands for any character (as in `etc.hr`). Returns false when the line is not
// the key's.
bool status_line_value(std::string_view line, std::string_view key, std::string& value);

// The value as the state machine keeps it: a text starting with "{" as JSON, else a whole
// number, else the trimmed text itself.
Json parse_status_value(const std::string& text);

// Fills dev from the reply lines: every key of keys is present afterwards (null when not
// reported), a later line overwrites an earlier one, and `mac32` is a copy of `addr`.
void read_status_lines(const std::vector<std::string>& lines, const std::vector<std::string>& keys,
                       Json& dev);

// Status values as the state machine tests them.
// `etc.hr` holds a strap: not none, zero, an empty text or an empty map.
bool has_hr_strap(const Json& dev);
// "pair" is one of the words of `apps`.
bool in_pairing_mode(const Json& dev);
// `used` as a byte count: none when it is missing or not a non-negative whole number.
std::optional<long long> used_bytes(const Json& dev);

}  // namespace kelvo::kelvo3
