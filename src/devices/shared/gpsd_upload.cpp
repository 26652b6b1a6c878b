/*
 * Builds upload names from owner id and local time, and redacts the dictionary sent along.
 */
#include "devices/shared/gpsd_upload.h"

#include <cstdint>

#include "core/redaction.h"
#include "core/text_helpers.h"
#include "core/utc_time.h"
#include "engine/issued_names.h"

namespace kelvo {

std::string issue_gpsd_name(const Json& userid, const Json& timezone) {
    // The issuer supplies the second, because the name has no finer part to tell two uploads
    // apart.
    return issued_s3names().issue([&](std::int64_t second) {
        const UtcTime when(static_cast<double>(second), OffsetArg(timezone));
        return "gpsd." + value_text(userid) + "." + when.getstr("%Y_%m_%d_%H-%M-%S") +
               ".upload.json";
    });
}

Json upload_meta(const Json& fsmdic) {
    return redacted(fsmdic);
}

}  // namespace kelvo
