#pragma once
// The persistent firmware store "firmwaredic": firmware id -> image bytes as the stats server
// sent them. Shared by every state machine, kept across program runs, never shrinks.
// Microcontroller images are stored only when they are sound page images, so a server error
// page or a cut-off reply can never be written into a sensor later.
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

inline constexpr const char* kFirmwareStoreName = "firmwaredic";

class FirmwareStore {
  public:
    std::optional<std::string> image(const std::string& id) const;
    // False (nothing stored) when the bytes are not a sound page image.
    bool store_mcu_image(const std::string& id, const std::string& image);
    // WiFi-module images are the module's own format; an empty reply is never one (false,
    // nothing stored).
    bool store_wifi_image(const std::string& id, const std::string& image);
    std::vector<std::string> ids() const;
};

}  // namespace kelvo
