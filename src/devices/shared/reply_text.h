#pragma once
// Turning sensor replies and server texts into the text the state machine keeps. Its
// dictionary travels as JSON: bytes that are not UTF-8 (line noise) become "?".
#include <string>
#include <string_view>

namespace kelvo {

std::string utf8_text(const std::string& bytes);

// The text without leading and trailing white space (blank, tab, line ends, form feeds).
std::string trim_text(std::string_view text);

// The text with ASCII letters in lower case; other bytes as they are.
std::string lower_text(std::string_view text);

}  // namespace kelvo
