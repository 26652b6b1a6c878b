// The two figures the fleet measurements are judged by: the drift of a sampled series with
// the plugged sensors taken out, and the shortest time a semaphore's permits allow.
#include <gtest/gtest.h>

#include "makespan.h"
#include "trend.h"

namespace kelvo::fleet {
namespace {

// Threads that follow the sensors plugged in (one each over a base of five), sampled every
// 5 s for 30 min; `leak` threads more every ten minutes on top.
std::vector<Point> threads_following_plugs(double leak) {
    std::vector<Point> points;
    for (int i = 0; i < 360; ++i) {
        const double t = i * 5.0;
        const double plugged = (i * 7919 % 13) % 8;  // jumps about, no trend
        points.push_back({t, 5 + plugged + leak * t / 600, plugged});
    }
    return points;
}

TEST(Trend, ValuesThatFollowThePluggedSensorsAreFlatAndAGrowthOnTopIsNot) {
    const Trend steady = trend_of(threads_following_plugs(0), 300, 1, 0.02);
    EXPECT_TRUE(steady.flat);
    EXPECT_NEAR(steady.slope_per_10min, 0, 1e-6);
    EXPECT_NEAR(steady.per_load, 1, 1e-6);

    const Trend leaking = trend_of(threads_following_plugs(3), 300, 1, 0.02);
    EXPECT_FALSE(leaking.flat);
    EXPECT_NEAR(leaking.slope_per_10min, 3, 1e-6);
    EXPECT_EQ(leaking.first, 5);
    EXPECT_EQ(leaking.fitted, 300u);  // the first five minutes are the warm-up
}

TEST(Trend, TooFewSamplesAfterTheWarmUpAreNotCalledFlat) {
    const Trend t = trend_of({{0, 5}, {400, 5}}, 300, 1, 0.02);
    EXPECT_FALSE(t.flat);
    EXPECT_EQ(t.fitted, 1u);
}

TEST(Makespan, PacksJobsOfAFewSizesOnThePermits) {
    struct Case {
        std::vector<JobKind> kinds;
        int permits;
        double expected;
    };
    const std::vector<Case> cases = {
        {{{10, 20}}, 10, 20},      // two rounds of ten
        {{{10, 5}}, 10, 10},       // fewer jobs than permits: the longest job
        {{{7, 1}, {1, 3}}, 2, 7},  // the short ones fit beside the long one
        {{{3, 3}, {2, 2}}, 2, 7},  // 3+2+2 beside 3+3 (the average 6.5 cannot be reached)
        {{{25.9, 7}, {12.4, 7}, {11.4, 6}}, 10, 37.3},  // more than the average 33.58
    };
    for (const auto& c : cases)
        EXPECT_NEAR(shortest_makespan(c.kinds, c.permits), c.expected, 0.02)
            << c.kinds.size() << " kinds on " << c.permits;
}

}  // namespace
}  // namespace kelvo::fleet
