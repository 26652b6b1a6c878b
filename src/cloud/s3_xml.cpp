/*
 * Finds an element by plain text search rather than parsing, so the first match at any depth wins
 * and a tag with attributes is not matched.
 */
#include "cloud/s3_xml.h"

namespace kelvo {

std::optional<std::string> xml_element(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const auto start = xml.find(open);
    if (start == std::string::npos) return std::nullopt;
    const auto end = xml.find("</" + name + ">", start);
    if (end == std::string::npos) return std::nullopt;
    return xml_unescape(xml.substr(start + open.size(), end - start - open.size()));
}

}  // namespace kelvo
