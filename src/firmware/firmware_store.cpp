/*
 * Saves firmware images under their id in a named persistent dictionary and hands back those that
 * pass their checks. Storing and loading share one plausibility test, so an image refused on the
 * way in would also be refused on the way out. The store object has no state of its own; each
 * method goes through a new GlobalPickle.
 */
#include "firmware/firmware_store.h"

#include <cstddef>
#include <cstdint>

#include "cloud/sigv4.h"
#include "core/global_pickle.h"
#include "core/json.h"
#include "firmware/page_image.h"

namespace kelvo {
namespace {

// An ESP-12 module's flash is 4 MiB; the third generation's flash, and so any partition of it,
// at most 16 MiB.
constexpr std::size_t kWifiImageMax = std::size_t{4} << 20;
// This is 16 * 1,048,576 = 16,777,216 bytes; an image of exactly that size still passes, because
// the test is for larger ones.
constexpr std::size_t kPartitionImageMax = std::size_t{16} << 20;

// These names are written into stored entries and compared on loading, so changing one makes the
// existing entries of that kind count as missing.
const char* kind_name(FirmwareKind kind) {
    switch (kind) {
        case FirmwareKind::mcu:
            return "mcu";
        case FirmwareKind::wifi:
            return "wifi";
        case FirmwareKind::partition:
            return "partition";
    }
    return "";
}

}  // namespace

std::optional<std::string> implausible_firmware(FirmwareKind kind, std::string_view image) {
    if (image.empty()) return "empty image";
    switch (kind) {
        case FirmwareKind::mcu:
            if (!is_sound_page_image(image)) return "not a page image";
            break;
        case FirmwareKind::wifi:
            if (image.size() > kWifiImageMax) return "image too large";
            break;
        case FirmwareKind::partition:
            if (image.size() > kPartitionImageMax) return "image too large";
            break;
    }
    return std::nullopt;
}

std::optional<std::string> FirmwareStore::image(const std::string& id, FirmwareKind kind) const {
    const Json entry = GlobalPickle().getkey(kFirmwareStoreName, id);
    if (!entry.is_object()) return std::nullopt;
    const Json bytes = entry.value("image", Json());
    // A missing field reads as null and so fails its comparison or type test. The type tests must
    // come before the bytes and the digest text are extracted below.
    if (entry.value("id", Json()) != id || entry.value("kind", Json()) != kind_name(kind) ||
        !bytes.is_binary() || !entry.value("sha256", Json()).is_string())
        return std::nullopt;
    std::string image(bytes.get_binary().begin(), bytes.get_binary().end());
    // The digest is computed again from the loaded bytes, which catches an image that changed
    // after it was stored.
    if (sha256_hex(image) != entry["sha256"].get<std::string>()) return std::nullopt;
    if (implausible_firmware(kind, image)) return std::nullopt;
    return image;
}

bool FirmwareStore::store(const std::string& id, FirmwareKind kind, const std::string& image) {
    // A partition image is refused whatever its content, before the dictionary is touched.
    if (kind == FirmwareKind::partition || implausible_firmware(kind, image)) return false;
    GlobalPickle().setkey(
        kFirmwareStoreName, id,
        Json{{"id", id},
             {"kind", kind_name(kind)},
             {"sha256", sha256_hex(image)},
             {"image", Json::binary(std::vector<std::uint8_t>(image.begin(), image.end()))}});
    return true;
}

std::vector<std::string> FirmwareStore::ids() const {
    std::vector<std::string> ids;
    const Json all = GlobalPickle().get(kFirmwareStoreName);
    // A dictionary that is not a map yields an empty list.
    if (all.is_object())
        for (const auto& [key, value] : all.items()) ids.push_back(key);
    return ids;
}

}  // namespace kelvo
