#pragma once
// The upload object of the first and second generation, "gpsd.<owner id>.<owner's local time
// to the second>.upload.json", and the state machine dictionary as it travels with it.
#include <string>

#include "core/json.h"

namespace kelvo {

// The object name, issued once in this process: two sensors of one owner that name their
// uploads in the same second would otherwise write the same key, and the second upload would
// replace the first. `timezone` is the owner's zone (absent: the default).
std::string issue_gpsd_name(const Json& userid, const Json& timezone);

// The dictionary as the upload's "meta" and the chunk-group call carry it: redacted (the WiFi
// passwords of the device dictionary's access points go to the sensor, never to storage).
Json upload_meta(const Json& fsmdic);

}  // namespace kelvo
