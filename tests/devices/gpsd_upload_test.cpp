/*
 * Checks the name and the meta block of an upload. Names come from a shared registry, run here on
 * a clock moved by hand and reset before that clock leaves scope. The meta test wants passwords
 * gone from the result but still present in the sensor's dictionary.
 */
#include "devices/shared/gpsd_upload.h"

#include <atomic>

#include <gtest/gtest.h>

#include "engine/issued_names.h"

namespace kelvo {
namespace {

TEST(GpsdUpload, TwoSensorsOfOneOwnerInOneSecondGetTwoNames) {
    std::atomic<double> now{1765795327.25};  // 2025-12-15 10:42:07.25 UTC
    issued_s3names().set_clock(
        NameClock{[&] { return now.load(); }, [&](double seconds) { now = now + seconds; }});
    // -18000 seconds is five hours behind UTC, so 10:42:07 becomes 05-42-07.
    const std::string first = issue_gpsd_name(42, -18000);
    // The first call took second 07, so this one has to move the clock on through the injected
    // sleep; no real time passes.
    const std::string second = issue_gpsd_name(42, -18000);
    const std::string other_owner = issue_gpsd_name("u-7", nullptr);
    reset_issued_s3names();
    EXPECT_EQ(first, "gpsd.42.2025_12_15_05-42-07.upload.json");  // the owner's local time
    EXPECT_EQ(second, "gpsd.42.2025_12_15_05-42-08.upload.json");
    EXPECT_EQ(other_owner.rfind("gpsd.u-7.2025_12_15_", 0), 0u) << other_owner;
}

TEST(GpsdUpload, MetaKeepsTheDictionaryButNotTheWifiPasswords) {
    const Json fsmdic = {
        {"serial", "zqk2A7K3Q"},
        {"devicedic",
         {{"gpsrate", 5},
          {"wifiaps", Json::array({{{"ssid", "ClubWiFi"}, {"password", "hunter2"}}, "odd"})}}}};
    const Json meta = upload_meta(fsmdic);
    EXPECT_EQ(meta["serial"], "zqk2A7K3Q");
    EXPECT_EQ(meta["devicedic"]["gpsrate"], 5);
    // An entry that is not an object, such as "odd", passes through unchanged.
    EXPECT_EQ(meta["devicedic"]["wifiaps"], Json::array({{{"ssid", "ClubWiFi"}}, "odd"}));
    EXPECT_EQ(meta.dump().find("hunter2"), std::string::npos);
    EXPECT_EQ(fsmdic["devicedic"]["wifiaps"][0]["password"],
              "hunter2");  // the sensor still gets it
    EXPECT_EQ(upload_meta(Json::object()), Json::object());
}

}  // namespace
}  // namespace kelvo
