/*
 * Checks that IssuedNames gives out no name twice, to one caller or to eight threads at once.
 * issue() passes the current second to a name builder and, when the result was given out before,
 * sleeps into the next second and builds again. FakeClock makes those sleeps instant and records
 * their lengths, so waits can be counted and measured.
 */
#include "engine/issued_names.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// A clock that only moves when someone sleeps.
struct FakeClock {
    // Starts a quarter past a full second, so the first wait is about 0.75 seconds.
    std::atomic<double> now{1765795327.25};
    std::vector<double> sleeps;
    NameClock clock() {
        return NameClock{[this] { return now.load(); },
                         [this](double seconds) {
                             // A plain vector without a lock, so this clock is for tests with a
                             // single thread; the concurrent test brings its own.
                             sleeps.push_back(seconds);
                             now = now + seconds;
                         }};
    }
};

std::string t3_name(const std::string& owner, std::int64_t second) {
    return "t3." + owner + "." + std::to_string(second) + ".upload.gz";
}

TEST(IssuedNamesTest, ASecondNameInTheSameSecondWaitsForTheNextSecond) {
    FakeClock fake;
    IssuedNames names(fake.clock());
    struct Step {
        const char* owner;
        std::int64_t second;  // of the name issued, relative to the start
    };
    // Two sensors of owner 42 and one of owner 7 in the same second; then owner 42 again.
    const std::vector<Step> steps{{"42", 0}, {"42", 1}, {"7", 1}, {"42", 2}, {"42", 3}};
    // Owner 42 takes second 0, then collides and moves to second 1. Owner 7 has no name there yet
    // and does not wait. Owner 42 collides again at seconds 1 and 2, which makes three sleeps in
    // all.
    const auto start = static_cast<std::int64_t>(std::floor(fake.now.load()));
    for (const Step& step : steps) {
        const std::string name =
            names.issue([&](std::int64_t second) { return t3_name(step.owner, second); });
        EXPECT_EQ(name, t3_name(step.owner, start + step.second)) << step.owner;
    }
    EXPECT_EQ(fake.sleeps.size(), 3u) << "one wait per collision";
    for (double pause : fake.sleeps) {
        EXPECT_GT(pause, 0.0);
        EXPECT_LE(pause, 1.01) << "never more than to the next second";
    }
}

TEST(IssuedNamesTest, ANameWithoutTheTimeCannotBeMadeUniqueByWaiting) {
    FakeClock fake;
    IssuedNames names(fake.clock());
    auto fixed = [](std::int64_t) { return std::string("gpsd.42.upload.json"); };
    EXPECT_EQ(names.issue(fixed), "gpsd.42.upload.json");
    // The builder ignores the second, so after one sleep the name is still the same and issue()
    // gives up instead of looping forever.
    EXPECT_THROW(names.issue(fixed), NameAlreadyIssued);
    EXPECT_EQ(fake.sleeps.size(), 1u);
}

TEST(IssuedNamesTest, ResetForgetsEveryName) {
    FakeClock fake;
    IssuedNames names(fake.clock());
    EXPECT_TRUE(names.try_issue("a"));
    EXPECT_FALSE(names.try_issue("a"));
    names.reset();
    EXPECT_FALSE(names.issued("a"));
    EXPECT_TRUE(names.try_issue("a"));

    issued_s3names().set_clock(fake.clock());
    const std::string first =
        issued_s3names().issue([](std::int64_t s) { return t3_name("1", s); });
    reset_issued_s3names();
    EXPECT_FALSE(issued_s3names().issued(first));
}

// Sensors of one owner naming their uploads on their own threads at once all get distinct
// names.
TEST(IssuedNamesTest, ConcurrentIssuersNeverShareAName) {
    FakeClock fake;
    IssuedNames names(
        NameClock{[&] { return fake.now.load(); },
                  [&](double seconds) {
                      // Shared clock: each sleeper moves it on by its pause.
                      double expected = fake.now.load();
                      // When another thread has moved the clock, the failed exchange reloads
                      // expected and the sum is formed again, so no pause is lost.
                      while (!fake.now.compare_exchange_weak(expected, expected + seconds)) {
                      }
                  }});
    std::vector<std::string> issued(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < issued.size(); ++i) {
        // Each thread writes only its own element of a vector that is already full size, so the
        // results need no lock.
        threads.emplace_back(
            [&, i] { issued[i] = names.issue([](std::int64_t s) { return t3_name("42", s); }); });
    }
    for (auto& thread : threads) thread.join();
    std::sort(issued.begin(), issued.end());
    // Sorting puts equal names side by side, so finding no equal neighbours means that all eight
    // differ.
    EXPECT_EQ(std::adjacent_find(issued.begin(), issued.end()), issued.end());
}

}  // namespace
}  // namespace kelvo
