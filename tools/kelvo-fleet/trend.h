#pragma once
// The figures of a series of samples over time: first, last, least, most, median, and the
// drift per ten minutes after a warm-up: the time coefficient of the least-squares fit
// value = a + drift·t + per_load·load, so that a value that follows how many sensors are in
// (a thread and a few files each) is not taken for a trend.
#include <string>
#include <vector>

namespace kelvo::fleet {

struct Point {
    double t = 0;  // seconds
    double value = 0;
    double load = 0;  // what the value follows by design (the sensors plugged in then)
};

struct Trend {
    double first = 0, last = 0, min = 0, max = 0;
    double median = 0;           // after the warm-up
    double slope_per_10min = 0;  // after the warm-up, with the load taken out
    double per_load = 0;         // what one unit of load adds
    size_t fitted = 0;           // samples after the warm-up
    double allowed = 0;          // the largest slope still called flat
    bool flat = false;
};

// Flat: |slope per 10 min| <= max(floor, share × median after the warm-up). With fewer than
// three samples after the warm-up nothing is fitted and the series is not called flat.
Trend trend_of(const std::vector<Point>& points, double warmup, double floor, double share);

}  // namespace kelvo::fleet
