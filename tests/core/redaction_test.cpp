/*
 * Compares a nested record with its redacted copy, in which members with secret names are gone and
 * everything else is as before.
 */
#include "core/redaction.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(Redaction, SecretMembersGoAtEveryDepthAndTheRestStays) {
    // The names differ in case and some have a prefix, as in "WifiPassword", so matching must
    // allow for both.
    const Json record = {
        {"serial", "zqk2A7K3Q"},
        {"gpsrate", 5},
        {"wifiaps", Json::array({{{"ssid", "ClubWiFi"}, {"password", "hunter2"}}, "odd"})},
        {"s3", {{"bucket", "b"}, {"secretkey", "S3CRET"}, {"AccessKey", "AKIA"}}},
        {"nested", Json::array({Json::array({{{"WifiPassword", "pw"}, {"token", "t"}}})})},
        {"SessionToken", "tok"},
        {"tokens", 3},  // a count, not a token
    };
    // Members vanish with their names, but an object emptied that way stays as {}, so arrays keep
    // their length.
    const Json expected = {
        {"serial", "zqk2A7K3Q"},
        {"gpsrate", 5},
        {"wifiaps", Json::array({{{"ssid", "ClubWiFi"}}, "odd"})},
        {"s3", {{"bucket", "b"}}},
        {"nested", Json::array({Json::array({Json::object()})})},
        {"tokens", 3},
    };
    EXPECT_EQ(redacted(record), expected);
    EXPECT_EQ(redacted(Json("password")), Json("password"));  // a value is no member name
    EXPECT_EQ(redacted(Json()), Json());
}

}  // namespace
}  // namespace kelvo
