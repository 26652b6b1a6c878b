#pragma once
// The few elements the client reads from S3's XML answers (error code and message, the
// region of a wrong-region error, the id of a new multipart upload).
#include <optional>
#include <string>

#include "core/xml_text.h"

namespace kelvo {

// The unescaped text of the first <name>...</name>; none without both tags.
std::optional<std::string> xml_element(const std::string& xml, const std::string& name);

}  // namespace kelvo
