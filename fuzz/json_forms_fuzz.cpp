// Any JSON value through the two written forms: the text must be valid JSON (after replacing
// the non-finite numbers nlohmann cannot read) and read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/json_forms.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json value;
    try {
        value = Json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const Json::exception&) {
        return 0;
    }
    const std::string payload = payload_json_text(value);
    const std::string saved = savedfile_json_text(value);
    if (Json::parse(payload) != value) std::abort();
    // Sorting keys changes only the order of object members.
    if (nlohmann::json::parse(saved) != nlohmann::json::parse(payload)) std::abort();
    for (const char c : payload) {
        if (static_cast<unsigned char>(c) >= 0x80) std::abort();  // non-ASCII is escaped
    }
    return 0;
}
