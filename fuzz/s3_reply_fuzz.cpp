// S3's XML answers through the element reader the client uses for error codes, regions and
// upload ids.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/s3_xml.h"

using namespace kelvo;

namespace {

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"Code", "Message", "Region", "UploadId"}) {
        const auto value = xml_element(xml, name);
        const std::string open = std::string("<") + name + ">";
        if (value.has_value() != (xml.find(open) != std::string::npos &&
                                  xml.find(std::string("</") + name + ">", xml.find(open)) !=
                                      std::string::npos))
            std::abort();
        // Any text S3 escapes reads back as itself.
        if (xml_element(open + escaped(xml) + "</" + name + ">", name) != xml) std::abort();
    }
    return 0;
}
