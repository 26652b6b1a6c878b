#include "firmware/firmware_store.h"

#include <cstdint>

#include "core/global_pickle.h"
#include "core/json.h"
#include "firmware/page_image.h"

namespace kelvo {

std::optional<std::string> FirmwareStore::image(const std::string& id) const {
    const Json value = GlobalPickle().getkey(kFirmwareStoreName, id);
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        return std::string(bytes.begin(), bytes.end());
    }
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

bool FirmwareStore::store_mcu_image(const std::string& id, const std::string& image) {
    if (!is_sound_page_image(image)) return false;
    GlobalPickle().setkey(kFirmwareStoreName, id,
                          Json::binary(std::vector<std::uint8_t>(image.begin(), image.end())));
    return true;
}

bool FirmwareStore::store_wifi_image(const std::string& id, const std::string& image) {
    if (image.empty()) return false;
    GlobalPickle().setkey(kFirmwareStoreName, id,
                          Json::binary(std::vector<std::uint8_t>(image.begin(), image.end())));
    return true;
}

std::vector<std::string> FirmwareStore::ids() const {
    std::vector<std::string> ids;
    const Json all = GlobalPickle().get(kFirmwareStoreName);
    if (all.is_object())
        for (const auto& [key, value] : all.items()) ids.push_back(key);
    return ids;
}

}  // namespace kelvo
