/*
 * Reduces one series of samples to its range, median and drift. The range covers every point,
 * while the median and the least-squares fit use only points from the warm-up on. Each early
 * return leaves the later fields at their defaults, so flat stays false.
 */
#include "trend.h"

#include <algorithm>
#include <cmath>

namespace kelvo::fleet {

Trend trend_of(const std::vector<Point>& points, double warmup, double floor, double share) {
    Trend t;
    if (points.empty()) return t;
    t.first = points.front().value;
    t.last = points.back().value;
    t.min = t.max = t.first;
    for (const auto& p : points) {
        t.min = std::min(t.min, p.value);
        t.max = std::max(t.max, p.value);
    }
    std::vector<Point> after;
    for (const auto& p : points)
        if (p.t >= warmup) after.push_back(p);
    t.fitted = after.size();
    if (after.size() < 3) return t;

    std::vector<double> values;
    for (const auto& p : after) values.push_back(p.value);
    // For an even count this picks the upper of the two middle values: 1, 2, 3, 4 gives 3.
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    t.median = values[values.size() / 2];

    const double n = static_cast<double>(after.size());
    double mt = 0, mv = 0, ml = 0;
    for (const auto& p : after) {
        mt += p.t / n;
        mv += p.value / n;
        ml += p.load / n;
    }
    double stt = 0, stv = 0, sll = 0, slv = 0, stl = 0;
    for (const auto& p : after) {
        stt += (p.t - mt) * (p.t - mt);
        stv += (p.t - mt) * (p.value - mv);
        sll += (p.load - ml) * (p.load - ml);
        slv += (p.load - ml) * (p.value - mv);
        stl += (p.t - mt) * (p.load - ml);
    }
    if (stt <= 0) return t;
    const double det = stt * sll - stl * stl;
    // det nears zero when the load runs in a straight line with time; the two effects cannot be
    // told apart then, so time alone is fitted.
    if (sll > 0 && det > 1e-9 * stt * sll) {
        t.slope_per_10min = (stv * sll - slv * stl) / det * 600.0;
        t.per_load = (slv * stt - stv * stl) / det;
    } else {
        t.slope_per_10min = stv / stt * 600.0;  // the load never changed
    }
    t.allowed = std::max(floor, share * std::fabs(t.median));
    t.flat = std::fabs(t.slope_per_10min) <= t.allowed;
    return t;
}

}  // namespace kelvo::fleet
