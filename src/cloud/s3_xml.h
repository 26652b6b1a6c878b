#pragma once
// The few elements the client reads from S3's XML answers (error code and message, the
// region of a wrong-region error, the id of a new multipart upload).
#include <optional>
#include <string>

namespace kelvo {

// The five predefined entities replaced by their characters, "&amp;" last so that an escaped
// entity stays what it says.
std::string xml_unescape(std::string text);

// The unescaped text of the first <name>...</name>; none without both tags.
std::optional<std::string> xml_element(const std::string& xml, const std::string& name);

}  // namespace kelvo
