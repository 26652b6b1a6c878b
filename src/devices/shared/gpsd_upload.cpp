#include "devices/shared/gpsd_upload.h"

#include <cstdint>

#include "core/text_helpers.h"
#include "core/utc_time.h"
#include "engine/issued_names.h"

namespace kelvo {

std::string issue_gpsd_name(const Json& userid, const Json& timezone) {
    return issued_s3names().issue([&](std::int64_t second) {
        const UtcTime when(static_cast<double>(second), OffsetArg(timezone));
        return "gpsd." + value_text(userid) + "." + when.getstr("%Y_%m_%d_%H-%M-%S") +
               ".upload.json";
    });
}

Json upload_meta(const Json& fsmdic) {
    Json meta = fsmdic;
    if (!meta.is_object()) return meta;
    auto devicedic = meta.find("devicedic");
    if (devicedic == meta.end() || !devicedic->is_object()) return meta;
    auto wifiaps = devicedic->find("wifiaps");
    if (wifiaps == devicedic->end() || !wifiaps->is_array()) return meta;
    for (Json& ap : *wifiaps)
        if (ap.is_object()) ap.erase("password");
    return meta;
}

}  // namespace kelvo
