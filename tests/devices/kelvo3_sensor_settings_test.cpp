/*
 * Checks how server values become text for sensor commands and upload names. The converters return
 * nullopt for a value whose form could break a command or a name, so a line break cannot smuggle
 * in a second command. The clock stamp and the object name are then checked with fixed times.
 */
#include "devices/kelvo3/sensor_settings.h"

#include <gtest/gtest.h>

namespace kelvo::kelvo3 {
namespace {

TEST(Kelvo3SensorSettings, ServerValuesGoIntoCommandsOnlyInTheirPlainForm) {
    EXPECT_EQ(digits_value(3000417), "3000417");
    EXPECT_EQ(digits_value("3000417"), "3000417");
    for (const Json& bad : {Json("30 00"), Json("1\nclear"), Json(""), Json(-5), Json(1.5),
                            Json(nullptr), Json::array()})
        EXPECT_EQ(digits_value(bad), std::nullopt) << bad.dump();

    EXPECT_EQ(xapps_value(Json::array({"imu", "hr", "gps"})), "imu hr gps");
    EXPECT_EQ(xapps_value(nullptr), "imu hr gps") << "a record without xapps";
    EXPECT_EQ(xapps_value(Json::array()), "");
    // One bad entry rejects the whole list instead of being dropped from it.
    EXPECT_EQ(xapps_value(Json::array({"imu", "hr\nclear"})), std::nullopt);
    EXPECT_EQ(xapps_value("imu hr"), std::nullopt);

    // A missing zone counts as offset 0, and a whole number held as a double loses its ".0".
    EXPECT_EQ(tz_value(nullptr), "0");
    EXPECT_EQ(tz_value(0), "0");
    EXPECT_EQ(tz_value(0.0), "0");
    EXPECT_EQ(tz_value(-18000), "-18000");
    EXPECT_EQ(tz_value(5.5), "5.5");
    EXPECT_EQ(tz_value("3600\nclear"), std::nullopt);

    EXPECT_EQ(owner_id_text(43), "43");
    EXPECT_EQ(owner_id_text("user_7-a"), "user_7-a");
    EXPECT_EQ(owner_id_text("../x"), std::nullopt);
    EXPECT_EQ(owner_id_text(nullptr), std::nullopt);
}

TEST(Kelvo3SensorSettings, StampIsServerTimeInWholeSecondsPlusTheGpsOffset) {
    // The sum is taken before it is made whole: 1000.9 + 100.5 = 1101.4 gives 1101, where cutting
    // each part first would give 1100.
    EXPECT_EQ(sensor_stamp(1000.9, 100.5, kGpsUtcOffset), 1101 + 18);
    EXPECT_EQ(sensor_stamp(1000.2, 0.0, 0), 1000);
}

TEST(Kelvo3SensorSettings, TheObjectNameCarriesOwnerAndTimeInTheOwnersZone) {
    // 2026-12-14 17:05:09 UTC
    const double utc = 1797267909;
    EXPECT_EQ(t3_object_name("43", utc, "Europe/London"), "t3.43.2026_12_14_17-05-09.upload.gz");
    // A zone may also be an offset in seconds: -18000 is five hours back, so 17:05:09 becomes
    // 12:05:09.
    EXPECT_EQ(t3_object_name("43", utc, -18000), "t3.43.2026_12_14_12-05-09.upload.gz");
}

}  // namespace
}  // namespace kelvo::kelvo3
