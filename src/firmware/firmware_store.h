#pragma once
// The persistent firmware store "firmwaredic": firmware id -> the image the stats server sent
// for that id. Shared by every state machine, kept across program runs, never shrinks.
//
// Each entry holds the id it was fetched for, the image and the image's SHA-256, and is
// checked before every use: an entry whose id, digest or kind does not hold (a damaged file,
// an entry of an older program, an image stored under another id) counts as missing, so it is
// fetched again instead of being written into a sensor. Only images plausible for their kind
// are stored, so a server error page, a cut-off or an empty reply never reaches a sensor.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

inline constexpr const char* kFirmwareStoreName = "firmwaredic";

enum class FirmwareKind {
    mcu,        // the microcontroller's page image (first and second generation)
    wifi,       // the second generation's WiFi module image
    partition,  // the third generation's whole firmware partition (not stored)
};

// Why an image cannot be what the sensor's firmware is; none when it can.
std::optional<std::string> implausible_firmware(FirmwareKind kind, std::string_view image);

class FirmwareStore {
  public:
    // The checked image of id; none when there is none or its entry does not hold.
    std::optional<std::string> image(const std::string& id, FirmwareKind kind) const;
    // False (nothing stored) when the image is not plausible for its kind.
    bool store(const std::string& id, FirmwareKind kind, const std::string& image);
    std::vector<std::string> ids() const;
};

}  // namespace kelvo
