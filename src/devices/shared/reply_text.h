#pragma once
// Sensor replies and server texts are kept in the state machine dictionary, which travels as
// JSON: bytes that are not UTF-8 (line noise) become "?".
#include <string>

namespace kelvo {

std::string utf8_text(const std::string& bytes);

}  // namespace kelvo
