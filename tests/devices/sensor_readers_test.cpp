// The readers every generation shares: status lines, the settings that differ (and the ones
// that must never reach the sensor as command text), access points, charge texts, name-safe
// ids, and the text a reply's bytes become.
#include <gtest/gtest.h>

#include "devices/shared/reply_text.h"
#include "devices/shared/sensor_readers.h"

namespace kelvo {
namespace {

TEST(SensorReaders, BootloaderAndReplyText) {
    EXPECT_TRUE(says_bootloader("@ver\r\nBOOTLOADER kelvo2"));
    EXPECT_FALSE(says_bootloader("<ver\r\nkelvo2 serial:1"));
    EXPECT_EQ(utf8_text("ok \xff\xc3\xa9"), "ok ?\xc3\xa9");
    EXPECT_EQ(trim_text(" \t-ok-\r\n"), "-ok-");
    EXPECT_EQ(trim_text(" \r\n"), "");
    EXPECT_EQ(lower_text("PStat:ChrGing"), "pstat:chrging");
}

TEST(SensorReaders, StatusValuesByLine) {
    const std::string status =
        "<s\r\nwrite: 38 \r\npstat:chrging\r\nwifiver:3\r\nerror:0\r\n-ok-\r\n";
    EXPECT_EQ(status_value(status, "write"), 38);
    EXPECT_EQ(status_value(status, "pstat"), "chrging");
    EXPECT_TRUE(status_value(status, "orgid").is_null());
    EXPECT_TRUE(status_value(status, "ver").is_null());  // only at a line's start
}

TEST(SensorReaders, SettingsThatDiffer) {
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

TEST(SensorReaders, AccessPointsThatCanBeSent) {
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

TEST(SensorReaders, ChargeTextsAndNameSafeIds) {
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
