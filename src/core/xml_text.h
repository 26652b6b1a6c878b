#pragma once
// XML's five predefined entities, written and read: S3's answers and requests, kelvo-sim's
// S3 and the GPX export all go through these.
#include <string>

namespace kelvo {

// Text safe inside an element or a quoted attribute: & < > " ' as entities.
std::string xml_escape(const std::string& text);

// The five predefined entities replaced by their characters, "&amp;" last so that an escaped
// entity stays what it says.
std::string xml_unescape(std::string text);

}  // namespace kelvo
