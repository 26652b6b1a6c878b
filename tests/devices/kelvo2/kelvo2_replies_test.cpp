// Identification and status replies, the settings that differ (and the ones that must never
// reach the sensor as command text), access points, charge texts, name-safe ids.
#include <gtest/gtest.h>

#include "devices/kelvo2/kelvo2_replies.h"

namespace kelvo {
namespace {

TEST(Kelvo2Replies, Identification) {
    const auto ver =
        parse_ver_reply("<ver\r\nkelvo2 serial:2200417 blver:6 appsha:77 fw2appsha:12\r\n-ok-");
    ASSERT_TRUE(ver);
    EXPECT_EQ(ver->serial, "2200417");
    EXPECT_EQ(ver->bootloadver, 6);
    EXPECT_EQ(ver->appsha, 77);
    EXPECT_FALSE(ver->inbootloader);
    EXPECT_TRUE(parse_ver_reply("@ver\r\nBootloader kelvo2 serial:1 blver:5 appsha:0 fw2appsha:0")
                    ->inbootloader);
    EXPECT_FALSE(parse_ver_reply("<ver\r\nkelvo2 serial:2200417 blver:6 appsha:77\r\n-ok-"));
}

TEST(Kelvo2Replies, StatusValuesByLine) {
    const std::string status =
        "<s\r\nwrite: 38 \r\npstat:chrging\r\nwifiver:3\r\nerror:0\r\n-ok-\r\n";
    EXPECT_EQ(status_value(status, "write"), 38);
    EXPECT_EQ(status_value(status, "pstat"), "chrging");
    EXPECT_TRUE(status_value(status, "orgid").is_null());
    EXPECT_TRUE(status_value(status, "ver").is_null());  // only at a line's start
    EXPECT_EQ(kelvo2_status_keys().size(), 26u);
}

TEST(Kelvo2Replies, SettingsThatDiffer) {
    const std::string status = "orgid:12\r\nappsha:70\r\ngpsrate:-3\r\nwifiver:4\r\n";
    struct Case {
        Json devicedic;
        std::vector<std::string> writes;  // key + value
        std::vector<std::string> skipped;
    };
    const Case cases[] = {
        {Json{{"orgid", 12}, {"appsha", 77}}, {}, {}},
        {Json{{"gpsrate", 15}, {"unknownkey", 3}}, {"gpsrate15"}, {}},
        {Json{{"ver", 9}}, {"ver9"}, {}},  // found inside "wifiver:4": the search is not anchored
        // Values that would carry further commands to the sensor are never sent.
        {Json{{"gpsrate", "5\ngo"}, {"orgid", 13}}, {"orgid13"}, {"gpsrate"}},
        {Json{{"gpsrate", 5.5}, {"gpsrate\ngo", 1}}, {}, {"gpsrate", "gpsrate\ngo"}},
        {Json{{"username", "Ben"}, {"gpsrate", true}}, {}, {"gpsrate"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> skipped;
        std::vector<std::string> writes;
        for (const auto& w : settings_to_write(c.devicedic, status, &skipped))
            writes.push_back(w.key + w.value);
        EXPECT_EQ(writes, c.writes) << c.devicedic.dump();
        EXPECT_EQ(skipped, c.skipped) << c.devicedic.dump();
    }
}

TEST(Kelvo2Replies, AccessPointsThatCanBeSent) {
    const Json aps = Json::array(
        {Json{{"ssid", "ClubWiFi"}, {"password", "club-wifi-1"}},
         Json{{"ssid", "Evil"}, {"password", "x\ngo"}}, Json{{"ssid", "a::b"}, {"password", "p"}},
         Json{{"ssid", "Caf\xc3\xa9"}, {"password", "p w"}}, Json{{"ssid", 5}, {"password", "p"}}});
    std::vector<std::string> skipped;
    const auto points = sendable_access_points(aps, &skipped);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].ssid, "ClubWiFi");
    EXPECT_EQ(points[1].password, "p w");
    EXPECT_EQ(skipped, (std::vector<std::string>{"Evil", "a::b", "5"}));
}

TEST(Kelvo2Replies, ChargeTextsAndNameSafeIds) {
    EXPECT_EQ(charge_display("chrging").text, "Charging");
    EXPECT_TRUE(charge_display("chrging").spinner);
    EXPECT_EQ(charge_display("chrgingdone").text, "Ready");
    EXPECT_EQ(charge_display("nobatt").text, "No Battery");
    EXPECT_EQ(charge_display(nullptr).text, "Ready");
    EXPECT_TRUE(is_name_safe(42));
    EXPECT_TRUE(is_name_safe("team_7-a"));
    for (const Json& bad : {Json("../etc"), Json("a/b"), Json(""), Json(nullptr), Json(1.5)})
        EXPECT_FALSE(is_name_safe(bad)) << bad.dump();
}

}  // namespace
}  // namespace kelvo
