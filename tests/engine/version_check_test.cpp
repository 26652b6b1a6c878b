/*
 * Runs the version check against made-up server replies and reads what arrives on the
 * kelvosyncerscreen queue. check_status_version is called directly for good replies, and through
 * LaunchFsmUpdaterThread where the end of the thread, its log lines and the guard against parallel
 * checks matter. The request is a function handed in by the test, so a case can answer, throw or
 * hold the check open.
 */
#include "engine/version_check.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/queue_network.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

class VersionCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_qnet();
        qnet().newQueue("kelvosyncerscreen");
    }
    // Takes the messages off the queue, so a second call returns just what came in since the
    // first.
    std::vector<Json> screen() {
        std::vector<Json> out;
        for (const Json& msg : qnet().gets("kelvosyncerscreen")) out.push_back(msg);
        return out;
    }
};

TEST_F(VersionCheckTest, OneMessageForANewVersionAndNoneForTheEmptyText) {
    std::string sent;
    // The reply is copied into the returned function, but sent is shared by reference, so the test
    // can see which version was passed to the request.
    const auto reply_with = [&](Json reply) {
        return [&sent, reply](const std::string& version) {
            sent = version;
            return reply;
        };
    };
    check_status_version(
        reply_with({{"kelvosync_upgrade_version", "5.2.0"}, {"server_status", ""}}));
    EXPECT_EQ(sent, "5.1.14");
    // The message carries the version alone; server_status from the reply is left out.
    EXPECT_EQ(screen(), (std::vector<Json>{Json{{"kelvosync_upgrade_version", "5.2.0"}}}));

    check_status_version(reply_with({{"kelvosync_upgrade_version", ""}, {"server_status", ""}}));
    EXPECT_TRUE(screen().empty());
}

TEST_F(VersionCheckTest, AFailedRequestOrReplyEndsTheThreadWithoutAMessage) {
    struct Case {
        const char* what;
        StatusVersionRequest request;
    };
    const std::vector<Case> cases{
        {"no answer",
         [](const std::string&) -> Json { throw std::runtime_error("Could not connect"); }},
        {"no JSON", [](const std::string&) { return Json(); }},
        {"missing field",
         [](const std::string&) {
             return Json{{"server_status", ""}};
         }},
        {"not a text",
         [](const std::string&) {
             return Json{{"kelvosync_upgrade_version", nullptr}};
         }},
    };
    for (const Case& c : cases) {
        // A new guard per case, so one that stayed held could not block the case after it.
        auto guard = std::make_shared<SingleRunnerGuard>();
        CaptureStdout();
        CaptureStderr();
        ThreadHandle handle = LaunchFsmUpdaterThread(c.request, guard);
        ASSERT_TRUE(handle->join(20.0)) << c.what;
        // Read after the join, when the thread has written all its output.
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("Exception in thread " + handle->description())) << c.what;
        EXPECT_THAT(out, Not(HasSubstr("Exiting FsmUpdater"))) << c.what;
        EXPECT_TRUE(screen().empty()) << c.what;
        // The guard has to be released on the way out of an exception as well, or a later check
        // sharing it would be skipped.
        EXPECT_FALSE(guard->held()) << c.what;
    }
}

TEST_F(VersionCheckTest, ASecondCheckWhileOneRunsIsSkipped) {
    auto guard = std::make_shared<SingleRunnerGuard>();
    std::atomic<bool> release{false};
    std::atomic<int> requests{0};
    StatusVersionRequest slow = [&](const std::string&) {
        ++requests;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Reached after release is set, so the first check stays inside its request and holds the
        // guard meanwhile.
        return Json{{"kelvosync_upgrade_version", "5.2.0"}};
    };
    CaptureStdout();
    ThreadHandle first = LaunchFsmUpdaterThread(slow, guard);
    while (requests.load() == 0) std::this_thread::yield();
    ThreadHandle second = LaunchFsmUpdaterThread(slow, guard);
    // Joined before release is set: the second check must meet the guard while it is held.
    // Releasing earlier could let it run its own request.
    ASSERT_TRUE(second->join(20.0));
    release = true;
    ASSERT_TRUE(first->join(20.0));
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(requests.load(), 1);
    EXPECT_THAT(out, HasSubstr("WARN | FsmUpdater:SKIP FsmUpdater(" + second->description() +
                               "), BLOCKED\n"));
    // A skipped check still logs its normal exit, unlike the failed ones above.
    EXPECT_THAT(out,
                HasSubstr("INFO | FsmUpdater:Exiting FsmUpdater(" + second->description() + ")\n"));
    EXPECT_THAT(out,
                HasSubstr("INFO | FsmUpdater:Exiting FsmUpdater(" + first->description() + ")\n"));
    EXPECT_EQ(screen().size(), 1u);
    EXPECT_FALSE(guard->held());
}

}  // namespace
}  // namespace kelvo
