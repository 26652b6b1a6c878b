// The shared upload road: a taken name is given up for a new one under the same digest, and
// every send that does not end stored leaves its failure with the clearance guard, whatever
// way it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/s3_transfer.h"
#include "devices/shared/upload_road.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;

struct Road {
    std::vector<std::string> logged;
    ClearanceGuard guard{[this](const std::string& m) { logged.push_back(m); },
                         [this](const std::string& m) { logged.push_back(m); }};
    std::vector<std::string> sent;  // key and digest of each send
    int names = 0;

    Road() { guard.download_complete(10, 10); }

    std::string next_key() { return "renamed" + std::to_string(++names); }
    std::string upload(const std::function<void(const std::string&)>& put) {
        return upload_without_replacing(
            guard, "first", "payload-digest", [this] { return next_key(); },
            [&](const std::string& key, const std::string& digest) {
                sent.push_back(key + "/" + digest);
                put(key);
            },
            [this](const std::string& m) { logged.push_back(m); });
    }
    std::string refusal() const { return guard.may_erase().reason; }
};

TEST(UploadRoad, TakenNamesAreGivenUpForNewOnesUnderTheSameDigest) {
    Road road;
    const std::string key = road.upload([](const std::string& k) {
        if (k != "renamed2") throw S3KeyTaken(k);
    });
    EXPECT_EQ(key, "renamed2");
    EXPECT_EQ(road.sent,
              (std::vector<std::string>{"first/payload-digest", "renamed1/payload-digest",
                                        "renamed2/payload-digest"}));
    // Stored under the last name: only the completion call is missing.
    EXPECT_THAT(road.refusal(), HasSubstr("the upload renamed2 was not acknowledged"));
    const RequestResult no_answer;
    EXPECT_FALSE(completion_answered(road.guard, key, no_answer));
    EXPECT_THAT(road.refusal(), HasSubstr("was not acknowledged"));
    RequestResult taken;
    taken.code = 200;
    EXPECT_TRUE(completion_answered(road.guard, key, taken));
    EXPECT_TRUE(road.guard.may_erase().allowed);
}

TEST(UploadRoad, EverySendThatDoesNotEndStoredIsRecordedAsFailed) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> put;
        const char* reason;
    };
    const Case cases[] = {
        {"S3 error",
         [](const std::string&) { throw S3Error(503, "SlowDown", "busy", "PutObject"); },
         "the upload failed: first: "},
        {"other error", [](const std::string&) { throw std::runtime_error("link gone"); },
         "the upload failed: first: link gone"},
        {"not an exception class", [](const std::string&) { throw 42; },
         "the upload failed: first: the send did not finish"},
        {"every name taken", [](const std::string& k) { throw S3KeyTaken(k); },
         "the upload failed: renamed4: another object holds the name"},
    };
    for (const Case& c : cases) {
        Road fresh;
        fresh.guard.upload_stored("earlier");  // a stored fact the failure must replace
        bool passed_on = false;
        try {
            fresh.upload(c.put);
        } catch (...) {
            passed_on = true;
        }
        EXPECT_TRUE(passed_on) << c.name;
        EXPECT_FALSE(fresh.guard.may_erase().allowed) << c.name;
        EXPECT_THAT(fresh.refusal(), HasSubstr(c.reason)) << c.name;
    }
}

}  // namespace
}  // namespace kelvo
