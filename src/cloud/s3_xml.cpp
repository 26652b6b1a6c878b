#include "cloud/s3_xml.h"

#include <utility>

namespace kelvo {

std::string xml_unescape(std::string text) {
    static const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        for (std::size_t at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + 1))
            text.replace(at, std::char_traits<char>::length(entity), plain);
    }
    return text;
}

std::optional<std::string> xml_element(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const auto start = xml.find(open);
    if (start == std::string::npos) return std::nullopt;
    const auto end = xml.find("</" + name + ">", start);
    if (end == std::string::npos) return std::nullopt;
    return xml_unescape(xml.substr(start + open.size(), end - start - open.size()));
}

}  // namespace kelvo
