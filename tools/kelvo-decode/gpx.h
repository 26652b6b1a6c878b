#pragma once
// The positions of decoded records as a GPX 1.1 track, so that a session opens in any map tool.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kelvo::decode {

struct TrackPoint {
    double lat = 0;   // degrees
    double lon = 0;   // degrees
    double time = 0;  // UTC seconds since 1970
};

// The position of one decoded record: a second-generation record with numeric "lat", "lon"
// and "stamp" (decoded without a local offset) whose fix is not marked invalid ("fixok"
// false), or a first-generation position sentence ({"sentence": "$T01,FIX1,..."}). None for
// every other record.
std::optional<TrackPoint> track_point(const Json& record);

// The GPX document: one track, one segment, the points in record order.
std::string gpx_text(const std::vector<TrackPoint>& points, const std::string& name);

// "2026-12-15T10:00:00Z", or with milliseconds "2026-12-15T10:00:00.100Z".
std::string gpx_time(double seconds);

}  // namespace kelvo::decode
