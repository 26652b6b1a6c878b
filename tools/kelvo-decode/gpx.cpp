/*
 * Turns decoded records into track points and writes them as a GPX 1.1 document. track_point
 * accepts two kinds of record, a text sentence or separate numbers, brings both to degrees and
 * Unix seconds, and drops what has no usable position. gpx_text then formats the points with
 * degrees and gpx_time.
 */
#include "gpx.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>

#include "core/xml_text.h"

namespace kelvo::decode {

namespace {

// The whole sentence has to match, so one with empty position fields gives no point. Groups 1 to 4
// are the time down to milliseconds, 5 to 7 month, day and year, 8 and 9 latitude and longitude.
std::optional<TrackPoint> sentence_point(const std::string& sentence) {
    // $T01,FIX1,index,HH:MM:SS:fff mm/dd/yy,lat,lon,sats,hdop,accuracy,fixquality,fixmode*cc
    static const std::regex position(
        R"(\$T01,FIX1,\d+,(\d\d):(\d\d):(\d\d):(\d\d\d) (\d\d)/(\d\d)/(\d\d),(-?\d+\.\d+),(-?\d+\.\d+),\d+,\d+\.\d+,\d+\.\d+,\d+,\d+\*\w\w)");
    std::smatch m;
    if (!std::regex_match(sentence, m, position)) return std::nullopt;
    auto number = [&](int i) { return std::stoi(m[i].str()); };
    std::tm when{};
    when.tm_hour = number(1);
    when.tm_min = number(2);
    when.tm_sec = number(3);
    when.tm_mon = number(5) - 1;
    when.tm_mday = number(6);
    // tm_year counts from 1900 and the sentence has two digits, so 24 becomes 124, the year 2024.
    when.tm_year = 100 + number(7);
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (when.tm_hour > 23 || when.tm_min > 59 || when.tm_sec > 60 || when.tm_mon > 11 ||
        when.tm_mday < 1 || when.tm_mday > 31)
        return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift each point by the machine's time zone.
    const double seconds = static_cast<double>(::timegm(&when)) + number(4) / 1000.0;
    return TrackPoint{std::stod(m[8].str()), std::stod(m[9].str()), seconds};
}

bool plausible(const TrackPoint& point) {
    return std::isfinite(point.lat) && std::isfinite(point.lon) && std::isfinite(point.time) &&
           std::fabs(point.lat) <= 90 && std::fabs(point.lon) <= 180;
}

// Seven decimals resolve about a centimetre on the ground. A value within 180 degrees needs at
// most 12 characters, well inside the buffer.
std::string degrees(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.7f", value);
    return text;
}

}  // namespace

std::optional<TrackPoint> track_point(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    std::optional<TrackPoint> point;
    // A text sentence decides alone: if it does not parse, the record gives no point, even when it
    // also has lat and lon.
    if (record.contains("sentence") && record["sentence"].is_string()) {
        point = sentence_point(record["sentence"].get<std::string>());
    } else {
        const Json lat = record.value("lat", Json());
        const Json lon = record.value("lon", Json());
        const Json stamp = record.value("stamp", Json());
        if (!lat.is_number() || !lon.is_number() || !stamp.is_number()) return std::nullopt;
        // A solution the receiver marked as no valid fix has no position worth drawing.
        if (record.contains("fixok") && !record["fixok"].is_null() &&
            (record["fixok"] == false || record["fixok"] == 0))
            return std::nullopt;
        point = TrackPoint{lat.get<double>(), lon.get<double>(), stamp.get<double>()};
    }
    if (!point || !plausible(*point)) return std::nullopt;
    return point;
}

std::string gpx_time(double seconds) {
    // floor, not truncation, keeps the fraction positive before 1970: -0.25 becomes second -1 plus
    // 750 ms.
    const double whole = std::floor(seconds);
    int ms = static_cast<int>(std::lround((seconds - whole) * 1000));
    auto t = static_cast<std::time_t>(whole);
    // Rounding can fill the second: 1.9996 gives 1000 ms, which would print as four digits, so it
    // becomes second 2 with no fraction.
    if (ms == 1000) {
        ++t;
        ms = 0;
    }
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::string out = text;
    if (ms != 0) {
        std::snprintf(text, sizeof text, ".%03d", ms);
        out += text;
    }
    return out + "Z";
}

// Points go into a single segment in the order given, without sorting. An empty list still gives a
// well-formed document with an empty segment. Only the name is free text, so only it needs
// escaping.
std::string gpx_text(const std::vector<TrackPoint>& points, const std::string& name) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gpx version=\"1.1\" creator=\"kelvo-decode\" "
        "xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
        "  <trk>\n"
        "    <name>" +
        xml_escape(name) +
        "</name>\n"
        "    <trkseg>\n";
    for (const TrackPoint& p : points) {
        out += "      <trkpt lat=\"" + degrees(p.lat) + "\" lon=\"" + degrees(p.lon) + "\"><time>" +
               gpx_time(p.time) + "</time></trkpt>\n";
    }
    out += "    </trkseg>\n  </trk>\n</gpx>\n";
    return out;
}

}  // namespace kelvo::decode
